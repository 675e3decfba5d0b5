// Service start figures: a start with N desks (each with an I/O module stand-in and a camera), five
// screens, automatic mode, on a real embedded database with the child-program doubles, beside the sum
// of its unavoidable waits measured alone in the same run: N status POSTs in a row, the start's
// statements, and N + 5 bare launches of the double.
// Usage: bench_service [desks=50]
#include "iomodule_standin.h"
#include "service_fixture.h"
#include "vekshell.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int desks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    if (qEnvironmentVariableIsEmpty("VEK_TEST_BIN_DIR")) qputenv("VEK_TEST_BIN_DIR", VEK_TEST_BIN);

    ServiceFixture f;
    QString err;
    if (!f.open_service(&err)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(err));
        return 1;
    }
    std::vector<std::unique_ptr<IoModuleStandIn>> modules;
    QList<DeskSpec> specs;
    for (int i = 0; i < desks; ++i) {
        modules.push_back(std::make_unique<IoModuleStandIn>());
        if (!modules.back()->start()) return 1;
        specs << DeskSpec(QStringLiteral("Desk %1").arg(i + 1), 1, modules.back()->address(), 1);
    }
    f.add_positions(specs);
    f.engine->set_mode(true);
    f.engine->settings.number_of_displays = 5;

    // The waits alone.
    QElapsedTimer t;
    t.start();
    for (const auto& m : modules)
        f.dbs->HTTPpost.GetURLAsString2(QStringLiteral("http://") + m->address() + QStringLiteral("/status.xml"));
    const double posts = t.nsecsElapsed() / 1e6;
    t.restart();
    f.data->has_rows(QStringLiteral("select * from \"positions\" where \"controls\" <> ''"));
    f.data->exec(QStringLiteral("delete from \"queue\""));
    f.data->exec(QStringLiteral("INSERT INTO \"stats\" (\"aa\",\"created\",\"position\",\"action\") VALUES "
                                "(NULL, 'now',NULL,7)"));
    f.data->exec(QStringLiteral("update \"actions\" set \"title\"='auto started*' where \"aa\"=100"));
    (void)f.data->positions();
    const double statements = t.nsecsElapsed() / 1e6;

    // Doubles that run as the start's do, in a folder of their own; they end when it is removed.
    const QString scratch = f.cur + QStringLiteral("scratch");
    QDir().mkpath(scratch);
    qputenv("VEK_DOUBLE_DIR", scratch.toUtf8());
    t.restart();
    for (int i = 0; i < desks + 5; ++i)
        launch_program(QStringLiteral("lookwell"), QStringLiteral("cam%1").arg(i), QStringLiteral("Alone %1|i").arg(i),
                       QStringLiteral("Alone %1|o").arg(i));
    const double launches = t.nsecsElapsed() / 1e6;
    wait_until([&] { return QDir(scratch).entryList({QStringLiteral("*.txt")}).size() >= desks + 5; }, 20000);
    QDir(scratch).removeRecursively();
    qputenv("VEK_DOUBLE_DIR", f.doubleDir.toUtf8());
    QThread::msleep(500);
    for (auto& m : modules) m->clear();

    // The start.
    t.restart();
    f.service->stop_buttonClick();
    const double start = t.nsecsElapsed() / 1e6;
    const bool ok = f.service->running() && f.engine->desk_count() == desks && f.reported.isEmpty();

    const double waits = posts + statements + launches;
    std::printf("desks %d, screens 5, automatic\n", desks);
    std::printf("  start                 %8.1f ms\n", start);
    std::printf("  waits alone           %8.1f ms  (status POSTs %.1f, statements %.1f, %d launches %.1f)\n",
                waits, posts, statements, desks + 5, launches);
    std::printf("  ratio                 %8.2f  (target <= 1.5; start under 1000 ms)\n", start / waits);
    f.clock.advance(3000);
    f.flush();
    f.settled(desks + 5, 10000);
    return ok ? 0 : 1;
}
