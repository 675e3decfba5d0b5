// The statistics views: Tillmaster rewrites "statsanalysis" at its start; Skyrail reads
// "statsmanual" over a range of arrivals.
#pragma once

#include "database.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>

// The statement that rewrites the view "statsanalysis": fifteen lines, each ending in CR LF.
QString statsanalysis_statement();

// Sets the range of arrivals that "statsmanual" sums on the connection that runs it: parameters apo
// and ews, the range's start and end, both included.
QString stats_range_statement();

// One row of "statsmanual"; a NULL value stays a null QVariant.
struct StatsRow {
    QVariant visit_date;    // QDateTime
    QVariant position;      // QString
    QVariant total_min;     // qlonglong
    QVariant average_visit; // double
    QVariant total_cust;    // qlonglong
};

// The rows of "statsmanual" whose visit date lies in the range from ... to (both included), summed
// over the arrivals of that range. Raises VekError (DbLinkError on a broken connection), also when
// the view lacks one of its columns.
QList<StatsRow> read_statsmanual(Database& db, const QDateTime& from, const QDateTime& to);
