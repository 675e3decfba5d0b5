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

QString EngineData::post_module(const QString& url, const std::atomic<bool>&, QString&) {
    return GetURLAsString2(url);
}

void EngineData::write_command(const QString& title) {
    exec(QStringLiteral("update \"actions\" set \"title\"='") + title + QStringLiteral("' where \"aa\"=100"));
}

bool EngineData::write_state(const QString& title, const std::optional<QString>&) {
    write_command(title);
    return true;
}

LinkWatch EngineData::watch_link(std::int64_t) {
    return {};
}

bool EngineData::link_down() {
    return false;
}
