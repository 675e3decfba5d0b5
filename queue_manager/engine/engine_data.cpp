#include "engine_data.h"

EngineData::~EngineData() = default;

bool EngineData::has_rows(const QString& sql) {
    return select_number(QStringLiteral("select count(*) from (") + sql + QStringLiteral(")")) > 0;
}
