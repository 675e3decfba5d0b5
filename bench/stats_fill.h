// The statistics fill shared by the benchmarks: K desks with V visits each per day and one service
// start and stop a day, cut at N rows of "stats" (the table is emptied first).
#pragma once

#include "dbs.h"

#include <QString>
#include <algorithm>

// Returns the number of days filled, from 2024-01-01.
inline int fill_stats(GenQuery& q, int rows, int desks, int visits) {
    for (int d = 0; d < desks; ++d)
        q.exec("insert into \"positions\" (\"title\",\"active\",\"delay\") values (:t, 1, 5)",
               {QString("Desk %1").arg(d + 1)});
    q.exec("delete from \"stats\"");
    const int perDay = desks * visits * 2 + 2;
    const int days = std::max(1, (rows + perDay - 1) / perDay);
    // Two statements, each one transaction: a service start at 08:00 and a stop at 20:30 every
    // day, and the visits of every desk (arrival, departure 2 to 6 minutes later, the next
    // arrival 8 minutes after the last), cut at the wanted number of rows.
    q.exec(QString(R"(insert into "stats" ("created","position","action")
with recursive d as (select 0 i from rdb$database union all select i + 1 from d where i < %1),
  a as (select 7 i, 28800 s from rdb$database union all select 8, 73800 from rdb$database)
select dateadd(d.i * 86400 + a.s second to timestamp '2024-01-01 00:00:00'), null, a.i from d cross join a)")
               .arg(days - 1));
    q.exec(QString(R"(insert into "stats" ("created","position","action")
with recursive d as (select 0 i from rdb$database union all select i + 1 from d where i < %1),
  j as (select 0 i from rdb$database union all select i + 1 from j where i < %2),
  k as (select 0 i from rdb$database union all select i + 1 from k where i < %3),
  a as (select 0 i from rdb$database union all select 1 from rdb$database)
select dateadd(d.i * 86400 + 28800 + j.i * 480 + k.i * 7 + a.i * (120 + mod(j.i * 37 + k.i * 11, 241)) second
               to timestamp '2024-01-01 00:00:00'), k.i + 1, a.i
from d cross join j cross join k cross join a
where ((d.i * %4 + j.i) * %5 + k.i) * 2 + a.i < %6)")
               .arg(days - 1)
               .arg(visits - 1)
               .arg(desks - 1)
               .arg(visits)
               .arg(desks)
               .arg(qlonglong(rows) - 2LL * days));
    return days;
}
