// Database figures of the queue database, opened embedded and then through a local Firebird server
// (as the PCs of a shop reach it): round trips per second of one auto-committed "stats" insert and of
// the call queue's "select first 1" on a queue of 50 rows, and the time of the dashboard's
// "statsmanual" query for one month and for a year over a large "stats" table (a year of 1.24
// million rows: --rows 2500000 --visits 212); then the ratios of the two paths.
//
// bench_db [--rows N] [--desks K] [--visits V] [--embedded-only]: N rows of "stats" (default
// 1,000,000), made of K desks (default 8) with V visits each per day (default 85), one service start
// and stop a day.
#include "createdb.h"
#include "dbs.h"
#include "errors.h"
#include "firebird_server.h"
#include "stats_fill.h"
#include "vektools.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

namespace {

int option(const QStringList& args, const QString& name, int fallback) {
    const int i = int(args.indexOf(name));
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
}

double perSecond(int count, qint64 nsecs) {
    return nsecs > 0 ? count * 1e9 / double(nsecs) : 0;
}

struct Figures {
    double inserts = 0;
    double selects = 0;
    double monthMedian = 0;
    double yearMedian = 0;
};

// Runs the dashboard's statement (its range set on the connection first, as the page does) runs
// times and prints its figures; returns the median in ms.
double statsmanual(Tdbs& dbs, const QDateTime& apo, const QDateTime& ews, int runs, const char* target) {
    const QString range = "select rdb$set_context('USER_SESSION', 'statsmanual_from', cast(cast(:apo as timestamp) "
                          "as varchar(24))), rdb$set_context('USER_SESSION', 'statsmanual_to', cast(cast(:ews as "
                          "timestamp) as varchar(24))) from rdb$database";
    const QString sql = "select * from \"statsmanual\"\r\n"
                        "where \"statsmanual\".\"visit_date\">=:apo and \"statsmanual\".\"visit_date\"<=:ews";
    QList<double> times;
    QueryResult r;
    QElapsedTimer t;
    for (int i = 0; i < runs; ++i) {
        t.restart();
        dbs.genquery.exec(range, {apo, ews});
        r = dbs.genquery.exec(sql, {apo, ews});
        times << t.nsecsElapsed() / 1e6;
    }
    qlonglong customers = 0;
    for (const QVariantList& row : r.rows) customers += row[4].toLongLong();
    const double firstRun = times.first();
    std::sort(times.begin(), times.end());
    std::printf("  statsmanual for %s to %s: %d rows, %lld visits; first run %.1f ms, median %.1f ms, "
                "best %.1f ms (target: %s)\n",
                qPrintable(apo.toString("yyyy-MM-dd")), qPrintable(ews.toString("yyyy-MM-dd HH:mm")),
                r.RecordCount(), customers, firstRun, times[times.size() / 2], times.first(), target);
    return times[times.size() / 2];
}

// Runs the three measurements on an open data module; fills "stats" first when asked, so both
// paths meet a table of the same size.
Figures measure(Tdbs& dbs, int rows, int desks, int visits, bool fill) {
    Figures out;
    QElapsedTimer t;
    t.start();
    const int perDay = desks * visits * 2 + 2;
    const int days = std::max(1, (rows + perDay - 1) / perDay); // as fill_stats makes them
    if (fill) {
        fill_stats(dbs.genquery, rows, desks, visits);
        const qint64 fillMs = t.elapsed();
        const qlonglong total = dbs.genquery.exec("select count(*) from \"stats\"").rows[0][0].toLongLong();
        std::printf("  stats filled: %lld rows over %d days in %lld ms\n", total, days, fillMs);
    }

    const int rounds = std::clamp(rows / 300, 50, 3000);
    t.restart();
    for (int i = 0; i < rounds; ++i)
        dbs.genquery.exec("INSERT INTO \"stats\" (\"aa\",\"created\",\"position\",\"action\") VALUES "
                          "(NULL,'now',NULL,7)");
    out.inserts = perSecond(rounds, t.nsecsElapsed());
    std::printf("  stats insert (auto-committed): %.0f per second (%d inserts)\n", out.inserts, rounds);

    dbs.genquery.exec("delete from \"queue\"");
    for (int i = 0; i < 50; ++i) dbs.queue.append_call(1 + i % desks, i % desks, i % 7 == 0 ? 1 : 0);
    const QString next =
        "select first 1 \"aa\",\"position\",\"order_id\",\"index_\",\"manual\" from \"queue\" "
        "where \"order_id\" is null order by \"manual\" desc, \"aa\" asc";
    t.restart();
    for (int i = 0; i < rounds; ++i) dbs.queue.Open(next);
    out.selects = perSecond(rounds, t.nsecsElapsed());
    std::printf("  queue select first 1 of 50 rows: %.0f per second (%d selects)\n", out.selects, rounds);

    // The month in the middle of the filled days, and the first calendar year of them.
    const QDate first = QDate(2024, 1, 1).addDays(days / 2);
    const QDateTime apo(QDate(first.year(), first.month(), 1), QTime(0, 0));
    const QDateTime ews(apo.date().addMonths(1).addDays(-1), QTime(23, 59));
    out.monthMedian = statsmanual(dbs, apo, ews, 7, "under 200 ms");
    out.yearMedian = statsmanual(dbs, QDateTime(QDate(2024, 1, 1), QTime(0, 0)),
                                 QDateTime(QDate(2024, 12, 31), QTime(23, 59)), 3, "under 2 s");
    return out;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int rows = option(args, "--rows", 1000000);
    const int desks = std::max(1, option(args, "--desks", 8));
    const int visits = std::max(1, option(args, "--visits", 85));

    try {
        QTemporaryDir dir;
        FirebirdServer server;
        const QString file = server.dataFolder() + "/main.fdb";
        create_database_if_missing(file);
        Figures embedded, remote;
        {
            std::printf("embedded:\n");
            ini_write(dir.filePath("settings.ini"), "DB", "path", file);
            Tdbs dbs(dir.path());
            dbs.DataModuleCreate();
            embedded = measure(dbs, rows, desks, visits, true);
        }
        if (args.contains("--embedded-only")) return 0;
        // The same file, now opened by the server alone.
        server.start();
        std::printf("through a local server (%s):\n", qPrintable(server.path(file)));
        ini_write(dir.filePath("settings.ini"), "DB", "path", server.path(file));
        ini_write(dir.filePath("settings.ini"), "DB", "password", server.password());
        Tdbs dbs(dir.path());
        dbs.DataModuleCreate();
        remote = measure(dbs, rows, desks, visits, false);
        std::printf("server / embedded: month query %.2fx (target: at most 2x), year query %.2fx, inserts %.2fx, "
                    "selects %.2fx; server inserts %.0f per second (target: at least 100)\n",
                    remote.monthMedian / embedded.monthMedian, remote.yearMedian / embedded.yearMedian,
                    remote.inserts / embedded.inserts,
                    remote.selects / embedded.selects, remote.inserts);
    } catch (const VekError& e) {
        std::fprintf(stderr, "bench_db: %s\n", qPrintable(e.message()));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_db: %s\n", e.what());
        return 1;
    }
    return 0;
}
