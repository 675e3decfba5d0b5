/*
 * Builds the statements of the two statistics views and reads "statsmanual" over a range.
 * read_statsmanual runs two statements in order on one connection. The first stores the range in
 * session context variables, which the view reads. The second selects the rows within the same
 * bounds. The columns are then found by name and copied into StatsRow values.
 */
#include "stats_views.h"

QString statsanalysis_statement() {
    // Pairs each arrival (action 0) with the first departure (action 1) after it. The duration is
    // the minutes between them, cast to real and divided by 60, so 90 minutes gives 1.5.
    static const char* const lines[] = {
        "CREATE OR ALTER VIEW \"statsanalysis\" as",
        "select a.\"created\" indate,",
        "(select first 1 b.\"created\" from \"stats\" b where b.\"action\"=1 and b.\"created\">a.\"created\" "
        "order by b.\"created\" asc) outdate,",
        "  cast(",
        "         (",
        " datediff (minute from a.\"created\" to",
        "     (select first 1 b.\"created\" from \"stats\" b where b.\"action\"=1 and "
        "b.\"created\">a.\"created\" "
        "order by b.\"created\" asc )",
        ")",
        "         ) AS real",
        "      )/60 AS duration,",
        "\"positions\".\"title\" as title",
        "from \"stats\" a",
        "left join \"positions\" on  \"positions\".\"aa\"=a.\"position\"",
        "where  a.\"action\"=0",
        "order by a.\"created\" asc",
    };
    QString text;
    // Every line gets CR LF, the last one included, so the text ends in CR LF.
    for (const char* line : lines) text += QString::fromUtf8(line) + QStringLiteral("\r\n");
    return text;
}

QString stats_range_statement() {
    // Each bound is cast to timestamp and then to text of at most 24 characters, because
    // rdb$set_context stores strings. Selecting from rdb$database yields one row, so each context
    // is set once.
    return QStringLiteral("select rdb$set_context('USER_SESSION', 'statsmanual_from', "
                          "cast(cast(:apo as timestamp) as varchar(24))), "
                          "rdb$set_context('USER_SESSION', 'statsmanual_to', "
                          "cast(cast(:ews as timestamp) as varchar(24))) from rdb$database");
}

QList<StatsRow> read_statsmanual(Database& db, const QDateTime& from, const QDateTime& to) {
    // The view sums the visits that arrived within the range of these two variables.
    db.genquery.exec(stats_range_statement(), {from, to});
    // The same from and to are bound again, so the view's summing range and the visit-date filter
    // agree.
    const QueryResult r = db.genquery.exec(
        QStringLiteral("select * from \"statsmanual\"\r\nwhere \"statsmanual\".\"visit_date\">=:apo and "
                       "\"statsmanual\".\"visit_date\"<=:ews"),
        {from, to});
    // Columns are found by name without regard to case, so their order in the view does not
    // matter.
    const int cDate = r.column(QStringLiteral("visit_date")), cPos = r.column(QStringLiteral("position")),
              cMin = r.column(QStringLiteral("total_min")), cAvg = r.column(QStringLiteral("average_visit")),
              cCust = r.column(QStringLiteral("total_cust"));
    // Checked before any row is read, because a missing column gives -1, which cannot index a row.
    if (cDate < 0 || cPos < 0 || cMin < 0 || cAvg < 0 || cCust < 0)
        throw VekError(QStringLiteral("The view \"statsmanual\" lacks one of its columns visit_date, position, "
                                      "total_min, average_visit, total_cust"));
    QList<StatsRow> rows;
    rows.reserve(r.rows.size());
    // Values are copied without conversion, so a NULL stays a null QVariant.
    for (const QVariantList& v : r.rows) rows.append(StatsRow{v[cDate], v[cPos], v[cMin], v[cAvg], v[cCust]});
    return rows;
}
