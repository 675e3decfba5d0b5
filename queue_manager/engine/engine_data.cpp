#include "engine_data.h"

#include "errors.h"

EngineData::~EngineData() = default;

bool EngineData::has_rows(const QString& sql) {
    return select_number(QStringLiteral("select count(*) from (") + sql + QStringLiteral(")")) > 0;
}

std::optional<QString> EngineData::read_command() {
    throw VekError(QStringLiteral("The web command row is not available"));
}

bool EngineData::mark_command(const QString&) {
    throw VekError(QStringLiteral("The web command row is not available"));
}
