// The statistics workbook: a header row of the grid's titles, then one row per statistics row
// with the visit date as a date cell, the title as a string (never a formula) and the figures as
// numbers. Written by libxlsxwriter in a private temporary folder and returned as bytes.
#pragma once

#include "webmain.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

// "Visit date", "Position", "Total customers", "Total duration", "Average visit".
const QStringList& grid_titles();

// Raises VekError when the workbook cannot be written.
QByteArray stats_workbook(const QList<StatsRow>& rows);
