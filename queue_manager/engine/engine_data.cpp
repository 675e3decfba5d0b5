/*
 * Default bodies for the optional members: reads find nothing, marks fail, writes do nothing and
 * the link stays Up.
 */
#include "engine_data.h"

EngineData::~EngineData() = default;

std::optional<QString> EngineData::read_command() {
    return std::nullopt;
}

bool EngineData::mark_command(const QString&) {
    return false;
}

QString EngineData::post_module(const QString& url, const std::atomic<bool>&, QString&) {
    return GetURLAsString2(url);
}

void EngineData::write_command(const QString&) {}

// over is ignored, and success is always reported.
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
