// The JSON the page draws: a session's state (login, buttons, range, logo address, Tillmaster's
// silence) and the grid's rows.
#pragma once

#include "webmain.h"

#include <QJsonArray>
#include <QJsonObject>

QJsonObject state_json(const Twebmain& p);

// The grid's rows in its column order: visit date (dd/mm/yyyy, the time only when not midnight),
// position, total customers, total duration, average visit.
QJsonArray rows_json(const QList<StatsRow>& rows);
