// Tillmaster window figures, offscreen, on a real embedded database:
//  1. start to first expose with 50 positions, beside the data module's start alone;
//  2. Save with nothing changed, beside its durable work: one ini_value write and the positions' re-read;
//  3. microseconds per log_add at 0 and at 100,000 lines.
// Usage: bench_window [rounds=5]
#include "apperror.h"
#include "engine_fixture.h"
#include "tillmaster_window.h"
#include "vektools.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <cstdio>

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    QTemporaryDir env;
    qputenv("APPDATA", env.filePath("appdata").toUtf8());
    QDir().mkpath(env.filePath("run"));
    qputenv("VEK_RUNTIME_DIR", env.filePath("run").toUtf8());
    set_error_sink([](const QString& m) { std::fprintf(stderr, "error: %s\n", qPrintable(m)); });

    EngineFixture f;
    QString error;
    if (!f.open(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QList<DeskSpec> desks;
    for (int i = 0; i < 50; ++i) desks << DeskSpec(QStringLiteral("Desk %1").arg(i + 1));
    f.add_positions(desks);
    f.dbs.reset();
    f.engine.reset();
    f.data.reset();

    // 1. start to first expose
    std::vector<double> dataOnly, whole;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        {
            Tdbs dbs(f.cur);
            dbs.DataModuleCreate();
            dataOnly.push_back(t.nsecsElapsed() / 1e6);
        }
        t.restart();
        Tdbs dbs(f.cur);
        dbs.DataModuleCreate();
        DbsEngineData data(dbs);
        QueueEngine engine(data, dbs.cur);
        TTillmaster_ w(engine, dbs);
        w.show();
        if (!QTest::qWaitForWindowExposed(&w)) return 1;
        whole.push_back(t.nsecsElapsed() / 1e6);
    }
    const double own = median(whole) - median(dataOnly);
    std::printf("start to first expose: %.1f ms, data module alone %.1f ms, own share %.1f ms (target < 200) %s\n",
                median(whole), median(dataOnly), own, own < 200 ? "ok" : "OVER");

    // 2. Save with nothing changed
    Tdbs dbs(f.cur);
    dbs.DataModuleCreate();
    DbsEngineData data(dbs);
    QueueEngine engine(data, dbs.cur);
    TTillmaster_ w(engine, dbs);
    w.show_message = [](const QString&) {};
    // Save's durable work is one settings-file write and the positions' re-read (a database
    // transaction that the database flushes to disk): both are measured beside it, round by round,
    // so that the disk's speed weighs the same on both sides of the ratio.
    std::vector<double> saves, writes, rereads;
    const QString ini = f.cur + "settings.ini";
    for (int r = 0; r < rounds * 4; ++r) {
        QElapsedTimer t;
        t.start();
        w.save_Click();
        saves.push_back(t.nsecsElapsed() / 1e3);
        t.restart();
        ini_write(ini, "General", "lightdelay", w.settings.lightdelay);
        writes.push_back(t.nsecsElapsed() / 1e3);
        t.restart();
        dbs.positions.Refresh();
        rereads.push_back(t.nsecsElapsed() / 1e3);
    }
    const double durable = median(writes) + median(rereads);
    const double ratio = median(saves) / durable;
    std::printf("Save unchanged: %.0f us; one ini_value write %.0f us (Save alone against it %.2f); the positions' "
                "re-read %.0f us; ratio to write + re-read %.2f (target <= 3) %s\n",
                median(saves), median(writes), median(saves) / median(writes), median(rereads), ratio, ratio <= 3 ? "ok" : "OVER");

    // 3. log_add at 0 and 100,000 lines
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) return 1;
    auto perLine = [&](int lines) {
        const int n = 2000;
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < n; ++i) w.log_add(QStringLiteral("signal:%1 sample line of the activity log").arg(i));
        QCoreApplication::processEvents();
        (void)lines;
        return t.nsecsElapsed() / 1e3 / n;
    };
    perLine(0); // warm-up
    engine.logs.clear();
    const double at0 = perLine(0);
    engine.logs.clear();
    for (int i = 0; i < 100000; ++i) engine.logs.append(QStringLiteral("filler %1").arg(i));
    const double at100k = perLine(100000);
    std::printf("log_add: %.2f us at 0 lines, %.2f us at 100,000 lines, ratio %.2f (target <= 1.5) %s\n", at0,
                at100k, at100k / at0, at100k / at0 <= 1.5 ? "ok" : "OVER");
    set_error_sink({});
    return 0;
}
