// Test helper for the browser test, doing what the other side of the database would:
//   skyrail_peer hash PASSWORD      prints the stored form Tillmaster saves
//   skyrail_peer star DB            marks the web command as taken ("*" appended)
//   skyrail_peer row DB             prints the web command row
//   skyrail_peer seed DB N          N desks (two with markup in their titles), one visit each today
//   skyrail_peer days DB N          two more desks, one visit each on each of the N days before today
#include "database.h"
#include "errors.h"
#include "password.h"

#include <QCoreApplication>
#include <QDateTime>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    try {
        if (a.size() == 3 && a[1] == "hash") {
            std::printf("%s\n", qPrintable(password_hash(a[2])));
            return 0;
        }
        if (a.size() < 3) return 2;
        Database db;
        db.connect(QString(), "SYSDBA", QString(), a[2]);
        if (a[1] == "star") {
            db.genquerycom.mark_taken();
        } else if (a[1] == "row") {
            std::printf("%s\n", qPrintable(db.genquerycom.read().value_or("(none)")));
        } else if (a[1] == "seed" && a.size() == 4) {
            const int n = a[3].toInt();
            const QDateTime start(QDate::currentDate(), QTime(8, 0));
            for (int i = 0; i < n; ++i) {
                const QString title = i == 0   ? QStringLiteral("<script>window.pwned=1</script>")
                                      : i == 1 ? QStringLiteral("<img src=x onerror=\"window.pwned=2\">")
                                               : QStringLiteral("Desk %1").arg(i, 3, 10, QLatin1Char('0'));
                db.genquery.exec("insert into \"positions\" (\"title\",\"active\",\"delay\") values (:t, 1, 5)", {title});
                const int aa = db.genquery.exec("select max(\"aa\") from \"positions\"").rows[0][0].toInt();
                const QString insert = "insert into \"stats\" (\"created\",\"position\",\"action\") values (:c, :p, :a)";
                db.genquery.exec(insert, {start.addSecs(60 * i), aa, 0});
                db.genquery.exec(insert, {start.addSecs(60 * i + 120 + i), aa, 1});
            }
        } else if (a[1] == "days" && a.size() == 4) {
            for (const char* title : {"Early desk", "Late desk"}) {
                db.genquery.exec("insert into \"positions\" (\"title\",\"active\",\"delay\") values (:t, 1, 5)",
                                 {QString::fromLatin1(title)});
                const int aa = db.genquery.exec("select max(\"aa\") from \"positions\"").rows[0][0].toInt();
                db.genquery.exec(QString(R"(insert into "stats" ("created","position","action")
with recursive d as (select 1 i from rdb$database union all select i + 1 from d where i < %1),
  a as (select 0 i from rdb$database union all select 1 from rdb$database)
select dateadd(-d.i * 86400 + 32400 + a.i * (60 + mod(d.i * 37, 900)) second to cast(:today as timestamp)), %2, a.i
from d cross join a)")
                                     .arg(a[3].toInt())
                                     .arg(aa),
                                 {QDateTime(QDate::currentDate(), QTime(0, 0))});
            }
        } else {
            return 2;
        }
    } catch (const VekError& e) {
        std::fprintf(stderr, "skyrail_peer: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
