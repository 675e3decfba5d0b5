// Service start figures: a start with N desks (each with an I/O module stand-in and a camera), five
// screens, automatic mode, on a real embedded database with the child-program doubles, beside the sum
// of its unavoidable waits measured alone in the same run: N status POSTs in a row, the start's
// statements, and N + 5 bare launches of the double.
// Then the close: a real Tillmaster with N desks, one in ten of them on a module that answers its
// status and then falls silent, the service running and its desk lines coming in, from SIGTERM to
// the process's end, beside the close's bound of 10 s.
// Usage: bench_service [desks=50]
#include "createdb.h"
#include "iomodule_standin.h"
#include "service_fixture.h"
#include "silent_module.h"
#include "vekshell.h"
#include "vektools.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <cstdio>

namespace {

// Milliseconds from SIGTERM to the end of a Tillmaster run over desks positions (silent ones among
// them); -1 when it could not be set up, or did not end within 60 s.
double close_figure(int desks, int silentCount) {
    QTemporaryDir dir;
    const QString cur = dir.path() + QStringLiteral("/");
    if (!QFile::copy(QStringLiteral(VEK_BIN) + QStringLiteral("/tillmaster"), cur + QStringLiteral("tillmaster")))
        return -1;
    if (!create_database_if_missing(cur + QStringLiteral("dbs/main.fdb"))) return -1;
    std::vector<std::unique_ptr<IoModuleStandIn>> modules;
    std::vector<std::unique_ptr<SilentModule>> silent;
    {
        Database d;
        d.connect(QString(), QStringLiteral("SYSDBA"), QString(), cur + QStringLiteral("dbs/main.fdb"));
        for (int i = 0; i < desks; ++i) {
            QString address;
            if (i % std::max(1, desks / silentCount) == 0 && int(silent.size()) < silentCount) {
                silent.push_back(std::make_unique<SilentModule>(1));
                address = silent.back()->address();
            } else {
                modules.push_back(std::make_unique<IoModuleStandIn>());
                if (!modules.back()->start()) return -1;
                address = modules.back()->address();
            }
            d.genquery.exec(QStringLiteral("insert into \"positions\" (\"title\",\"active\",\"controls\",\"camera\") "
                                           "values (:t,1,:c,0)"),
                            {QStringLiteral("Desk %1").arg(i + 1), address});
        }
    }
    const quint16 port = free_tcp_port();
    const QString ini = cur + QStringLiteral("settings.ini");
    ini_write(ini, QStringLiteral("General"), QStringLiteral("serverport"), QString::number(port));
    ini_write(ini, QStringLiteral("General"), QStringLiteral("auto_start"), QStringLiteral("1"));
    QDir(cur).mkpath(QStringLiteral("run"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("VEK_RUNTIME_DIR"), cur + QStringLiteral("run"));
    env.insert(QStringLiteral("APPDATA"), cur + QStringLiteral("appdata"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(cur + QStringLiteral("run"));
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(cur + QStringLiteral("tillmaster"), {});
    if (!p.waitForStarted()) return -1;
    // Running: every silent module holds a relay request, and the line server takes lines.
    const bool up = wait_until(
        [&] {
            for (const auto& m : silent)
                if (m->accepted() < 2) return false;
            return true;
        },
        60000);
    QTcpSocket line;
    line.connectToHost(QHostAddress::LocalHost, port);
    if (!up || !line.waitForConnected(5000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    // One second of 200 desk lines a second: arrivals and departures pulse the relays.
    QElapsedTimer t;
    t.start();
    for (int k = 0; k < 200; ++k) {
        line.write(QStringLiteral("Desk %1|%2\r\n").arg(k % desks + 1).arg(k % 2 ? QStringLiteral("i") : QStringLiteral("o")).toUtf8());
        line.flush();
        wait_until([&] { return t.elapsed() >= 5 * (k + 1); }, 100);
    }
    t.restart();
    ::kill(pid_t(p.processId()), SIGTERM);
    const bool ended = p.waitForFinished(60000);
    const double ms = t.nsecsElapsed() / 1e6;
    if (!ended) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return ms;
}

} // namespace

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
        f.data->HTTPpost.GetURLAsString2(QStringLiteral("http://") + m->address() + QStringLiteral("/status.xml"));
    const double posts = t.nsecsElapsed() / 1e6;
    t.restart();
    f.data->has_module_desks();
    f.data->clear_queue();
    f.data->record_stat(std::nullopt, 7);
    f.dbs->genquery.exec(QStringLiteral("update \"actions\" set \"title\"='auto started*' where \"aa\"=100"));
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

    const int silentCount = std::max(1, desks / 10);
    const double close = close_figure(desks, silentCount);
    std::printf("desks %d, %d of them on silent modules, service running, 200 desk lines a second\n", desks,
                silentCount);
    std::printf("  close (SIGTERM to end)%8.1f ms  (bound 10000 ms)\n", close);
    return ok && close >= 0 && close < 10000 ? 0 : 1;
}
