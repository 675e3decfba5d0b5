#include "engine_data.h"

EngineData::~EngineData() = default;

bool EngineData::has_rows(const QString& sql) {
    return select_number(QStringLiteral("select count(*) from (") + sql + QStringLiteral(")")) > 0;
}

std::optional<QString> EngineData::read_command() {
    return std::nullopt;
}

bool EngineData::mark_command(const QString&) {
    return false;
}
