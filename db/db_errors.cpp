/*
 * Decides whether a failure is a write conflict, either by its DbConflictError type or by the
 * client library's message, matched without regard to case.
 */
#include "db_errors.h"

bool is_conflict_text(const QString& message) {
    const QString m = message.toLower();
    return m.contains(QLatin1String("deadlock")) || m.contains(QLatin1String("update conflicts")) ||
           m.contains(QLatin1String("lock conflict"));
}

bool is_write_conflict(const std::exception& e) {
    return dynamic_cast<const DbConflictError*>(&e) || is_conflict_text(QString::fromUtf8(e.what()));
}
