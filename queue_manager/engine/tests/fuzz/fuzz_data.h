// The fuzz targets' data stand-in: the engine's calls are accepted and forgotten, every seventh
// one failing.
#pragma once

#include "engine_data.h"

#include <stdexcept>

// Calls are accepted and forgotten; every seventh one fails, to drive the failure guards.
class FuzzData : public EngineData {
public:
    unsigned calls = 0;
    void step() {
        if (++calls % 7 == 0) throw std::runtime_error("statement failed");
    }
    long long announced_calls() override {
        step();
        return calls % 4;
    }
    void mark_all_announced() override { step(); }
    void clear_announced() override { step(); }
    void delete_desk_calls(int, bool) override { step(); }
    void delete_calls_outside(int) override { step(); }
    bool desk_has_calls(int) override {
        step();
        return calls % 2 == 0;
    }
    void clear_queue() override { step(); }
    void record_stat(const std::optional<int>&, int) override { step(); }
    bool has_module_desks() override {
        step();
        return calls % 4 == 0;
    }
    std::optional<QueueEntry> next_call() override {
        step();
        return std::nullopt;
    }
    void set_queue_order_id(int, int) override { step(); }
    void append_queue(int, int, int) override { step(); }
    std::vector<PositionRow> positions() override { return {}; }
    QString GetURLAsString2(const QString&) override { return {}; }
};
