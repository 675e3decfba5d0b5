// Positions grid figures over 500 rows of an embedded queue database: the grid's first paint, and
// 500 rows edited through the grid's model plus Save's ApplyUpdates (with its re-read) against the
// same 500 bound updates and the re-read written by hand in one transaction on its own connection.
//
// bench_grid [--rows N] [--rounds R]: N rows (default 500), best of R rounds (default 5).
#include "createdb.h"
#include "dbs.h"
#include "positions_grid.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <soci/soci.h>

namespace {

// Returns the integer after the first occurrence of name, or fallback when name is absent or is
// the last argument; a non-numeric value becomes 0 through toInt, which main raises to 1.
int option(const QStringList& args, const QString& name, int fallback) {
    const int i = int(args.indexOf(name));
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
}

double ms(qint64 ns) {
    return double(ns) / 1e6;
}

// The same updates through a statement prepared once, then the re-read, in one transaction.
qint64 handWritten(soci::session& s, int rows, int round) {
    QElapsedTimer t;
    t.start();
    // One transaction covers the key read, every update and the re-read, and the commit is inside
    // the timing, so the figure includes the commit's cost.
    s.begin();
    // Holds the first rows keys in ascending order of aa. If the table holds fewer rows, the
    // remaining entries stay 0 and their updates match no row.
    std::vector<int> keys(rows);
    {
        // The rowset lives in its own block, so its statement is gone before the update statement
        // is prepared.
        soci::rowset<int> rs = (s.prepare << "select \"aa\" from \"positions\" order by \"aa\"");
        int i = 0;
        for (int aa : rs)
            if (i < rows) keys[i++] = aa;
    }
    // soci::use binds these variables by reference, so assigning them before each execute sends
    // new values through the statement prepared once.
    std::string title, controls, v1, v2, v3, v4, v5;
    int active = 1, camera = 0, delay = 5, aa = 0;
    // With the null indicator bound, controls and video2 to video5 are written as NULL on every
    // update, while title and video1 carry text.
    soci::indicator nul = soci::i_null;
    soci::statement st =
        (s.prepare
             << "update \"positions\" set \"title\"=:title, \"active\"=:active, \"controls\"=:controls, "
                "\"camera\"=:camera, \"delay\"=:delay, \"video1\"=:video1, \"video2\"=:video2, "
                "\"video3\"=:video3, \"video4\"=:video4, \"video5\"=:video5 where \"aa\"=:aa",
         soci::use(title), soci::use(active), soci::use(controls, nul), soci::use(camera), soci::use(delay),
         soci::use(v1), soci::use(v2, nul), soci::use(v3, nul), soci::use(v4, nul), soci::use(v5, nul),
         soci::use(aa));
    for (int i = 0; i < rows; ++i) {
        title = QStringLiteral("Hand %1 %2").arg(round).arg(i).toStdString();
        v1 = QStringLiteral("clip%1.mp4").arg(i).toStdString();
        // Delay stays within 1 to 60 and shifts with the round, so each round writes new values; i
        // = 10 in round 2 gives 13.
        delay = 1 + (i + round) % 60;
        aa = keys[i];
        st.execute(true);
    }
    // The re-read, as the dataset does after applying.
    soci::rowset<soci::row> all = (s.prepare << "select * from \"positions\" order by \"aa\"");
    std::vector<std::vector<std::string>> texts;
    // Each row becomes a list of strings in which NULLs and non-string columns are empty, so every
    // column is fetched but only text columns are converted.
    for (const soci::row& r : all) {
        std::vector<std::string> line;
        for (std::size_t c = 0; c < r.size(); ++c)
            line.push_back(r.get_indicator(c) == soci::i_null ||
                                   r.get_properties(c).get_data_type() != soci::dt_string
                               ? std::string()
                               : r.get<std::string>(c));
        texts.push_back(std::move(line));
    }
    s.commit();
    return t.nsecsElapsed();
}

// Changes three cells per row through setData and then saves through store_positions; the returned
// time covers both. Its delay formula adds 7, so in round 0 row 0 the grid writes 8 where
// handWritten writes 1, and each path changes the rows the other has just written.
qint64 throughGrid(TPositionsGrid& gram, int rows, int round) {
    PositionsModel* m = gram.positionsModel();
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < rows; ++i) {
        m->setData(m->index(i, PositionsModel::ColTitle), QStringLiteral("Grid %1 %2").arg(round).arg(i));
        m->setData(m->index(i, PositionsModel::ColVideo1), QStringLiteral("clip%1.mp4").arg(i));
        m->setData(m->index(i, PositionsModel::ColDelay), 1 + (i + round + 7) % 60);
    }
    const qint64 edits = t.nsecsElapsed();
    gram.store_positions();
    // With BENCH_GRID_DETAIL set, the round's time is also split into edits and save.
    if (qEnvironmentVariableIsSet("BENCH_GRID_DETAIL"))
        std::printf("  round %d: edits %.1f ms, save %.1f ms\n", round, ms(edits),
                    ms(t.nsecsElapsed() - edits));
    return t.nsecsElapsed();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Rows and rounds are at least 1, so the best and median figures always have a sample.
    const int rows = std::max(1, option(args, "--rows", 500));
    const int rounds = std::max(1, option(args, "--rounds", 5));
    try {
        QTemporaryDir dir;
        const QString db = dir.filePath("dbs/main.fdb");
        create_database_if_missing(db);
        Tdbs dbs(dir.path());
        dbs.DataModuleCreate();
        // The recursive query counts from 1 to rows, so one statement inserts every row: rows = 3
        // gives Desk 1, Desk 2 and Desk 3. Refresh makes the dataset re-read them before the grid
        // is built.
        dbs.genquery.exec(
            QStringLiteral("insert into \"positions\" (\"title\",\"active\",\"camera\",\"delay\",\"video1\") "
                           "select 'Desk ' || i, 1, 0, 5, 'clip.mp4' from (with recursive n as "
                           "(select 1 i from rdb$database union all select i + 1 from n where i < %1) "
                           "select i from n)")
                .arg(rows));
        dbs.positions.Refresh();

        // The timer runs across building, showing and the first grab, so firstPaint includes
        // construction; built marks where construction ended.
        QElapsedTimer t;
        t.start();
        QWidget window;
        window.resize(1200, 700);
        auto* gram = new TPositionsGrid(dbs.positions, &window);
        gram->resize(window.size());
        window.show();
        const qint64 built = t.nsecsElapsed();
        // grab paints the widget into a pixmap at once, without waiting for the event loop to
        // paint it.
        const QPixmap painted = gram->grab();
        const double firstPaint = ms(t.nsecsElapsed());
        if (qEnvironmentVariableIsSet("BENCH_GRID_DETAIL")) {
            // A second grab of the same grid shows the paint cost with everything already built.
            QElapsedTimer again;
            again.start();
            gram->grab();
            std::printf("  built and shown %.1f ms, painted %.1f ms, painted again %.1f ms\n", ms(built),
                        firstPaint - ms(built), ms(again.nsecsElapsed()));
        }
        std::printf("grid first paint with %d rows: %.1f ms (target under 100 ms)%s\n", rows, firstPaint,
                    firstPaint < 100 ? "" : "  ** over target **");

        // A fresh grid in the running program (fonts and style already loaded), best of three.
        double fresh = 1e9;
        for (int k = 0; k < 3; ++k) {
            QElapsedTimer f;
            f.start();
            // Each window is local to its pass and owns its grid, so both are destroyed before the
            // next of the three tries.
            QWidget w;
            w.resize(1200, 700);
            auto* g = new TPositionsGrid(dbs.positions, &w);
            g->resize(w.size());
            w.show();
            g->grab();
            fresh = std::min(fresh, ms(f.nsecsElapsed()));
        }
        std::printf("a fresh grid's first paint in the running program: %.1f ms (best of 3)\n", fresh);

        // The hand path reaches the same database file through the soci Firebird backend, outside
        // the grid's own data module.
        const soci::connection_parameters params(
            "firebird", "service=" + db.toStdString() + " user=SYSDBA password=plumtiger charset=UTF8");
        qint64 bestGrid = -1, bestHand = -1;
        std::vector<qint64> grids, hands;
        for (int r = 0; r < rounds; ++r) {
            const qint64 g = throughGrid(*gram, rows, r);
            qint64 h = 0;
            {
                // Its own connection for the round only, so that no transaction of it stays open
                // while the grid saves.
                soci::session s(params);
                s.commit();
                h = handWritten(s, rows, r);
            }
            grids.push_back(g);
            hands.push_back(h);
            if (qEnvironmentVariableIsSet("BENCH_GRID_DETAIL"))
                std::printf("  round %d: by hand %.1f ms\n", r, ms(h));
            // -1 stands for no sample yet, which no measured time can be, so the first round sets
            // each best.
            bestGrid = bestGrid < 0 ? g : std::min(bestGrid, g);
            bestHand = bestHand < 0 ? h : std::min(bestHand, h);
        }
        // Above 1 means the grid path is slower: 120 ms against 80 ms gives 1.50, which still
        // meets the target.
        const double ratio = double(bestGrid) / double(bestHand);
        std::printf("%d rows edited through the model + ApplyUpdates: %.1f ms; by hand in one transaction: "
                    "%.1f ms; ratio %.2f (target at most 1.5)%s\n",
                    rows, ms(bestGrid), ms(bestHand), ratio, ratio <= 1.5 ? "" : "  ** over target **");
        std::sort(grids.begin(), grids.end());
        std::sort(hands.begin(), hands.end());
        // With the default 5 rounds the median is index 2 of each sorted list; for an even count
        // it is the upper middle.
        const double medianRatio = double(grids[grids.size() / 2]) / double(hands[hands.size() / 2]);
        std::printf("median of %d rounds: %.1f ms against %.1f ms, ratio %.2f\n", rounds,
                    ms(grids[grids.size() / 2]), ms(hands[hands.size() / 2]), medianRatio);
        // Both paths only update rows, so the dataset must still hold exactly the rows inserted;
        // any other count ends with exit code 1.
        if (dbs.positions.RecordCount() != rows) {
            std::fprintf(stderr, "row count changed\n");
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_grid: %s\n", e.what());
        return 1;
    }
    return 0;
}
