// Helpers shared by the queue service tests: the child programs' argument lists, the paths a module
// stand-in was asked for and the title of the service's row.
#pragma once

#include "iomodule_standin.h"
#include "service_fixture.h"

#include <QStringList>

namespace {

const QStringList kFiveBlanks{" ", " ", " ", " ", " "};

inline QStringList lookwell_args(int index, const QString& title) {
    return QStringList{"cam" + QString::number(index), title + "|i", title + "|o"} + kFiveBlanks;
}

inline QStringList reelmont_args(int screen) {
    return QStringList{" ", QString::number(screen), " "} + kFiveBlanks;
}

inline QStringList targets(const IoModuleStandIn& m) {
    QStringList out;
    for (const auto& r : m.requests()) out << QString::fromStdString(r.target);
    return out;
}

inline QString row_title(ServiceFixture& f) {
    return f.dbs->genquery.exec("select \"title\" from \"actions\" where \"aa\"=100").rows.value(0).value(0).toString();
}

} // namespace
