// A stand-in data module for tests and benchmarks: every call goes to a real one, after before()
// has seen the call's name (where a stand-in fails or counts it).
#pragma once

#include "engine_data.h"

// Each override for the queue, stats and module-desk calls hands before() its own name and only
// then calls the real module, so a subclass can throw or count first. Positions, URL fetches,
// commands, state writes and link watching pass straight through without before(), so before()
// alone cannot fail or count them.
class ForwardingData : public EngineData {
public:
    // real_ is a reference: the wrapped module must outlive this object.
    explicit ForwardingData(EngineData& real) : real_(real) {}

    void append_queue(int position, int index, int manual) override {
        // If before() throws, the real insert never runs, so a failed call leaves the queue as it
        // was.
        before("append_queue");
        real_.append_queue(position, index, manual);
    }
    std::optional<QueueEntry> next_call() override {
        before("next_call");
        return real_.next_call();
    }
    void set_queue_order_id(int aa, int orderId) override {
        before("set_queue_order_id");
        real_.set_queue_order_id(aa, orderId);
    }
    long long announced_calls() override {
        before("announced_calls");
        return real_.announced_calls();
    }
    void mark_all_announced() override {
        before("mark_all_announced");
        real_.mark_all_announced();
    }
    void clear_announced() override {
        before("clear_announced");
        real_.clear_announced();
    }
    void delete_desk_calls(int index, bool customerIn) override {
        before("delete_desk_calls");
        real_.delete_desk_calls(index, customerIn);
    }
    void delete_calls_outside(int deskCount) override {
        before("delete_calls_outside");
        real_.delete_calls_outside(deskCount);
    }
    bool desk_has_calls(int index) override {
        before("desk_has_calls");
        return real_.desk_has_calls(index);
    }
    void clear_queue() override {
        before("clear_queue");
        real_.clear_queue();
    }
    void record_stat(const std::optional<int>& position, int action) override {
        before("record_stat");
        real_.record_stat(position, action);
    }
    bool has_module_desks() override {
        before("has_module_desks");
        return real_.has_module_desks();
    }
    std::vector<PositionRow> positions() override { return real_.positions(); }
    QString GetURLAsString2(const QString& url) override { return real_.GetURLAsString2(url); }
    QString post_module(const QString& url, const std::atomic<bool>& cancel, QString& error) override {
        return real_.post_module(url, cancel, error);
    }
    std::optional<QString> read_command() override { return real_.read_command(); }
    bool mark_command(const QString& title) override { return real_.mark_command(title); }
    void write_command(const QString& title) override { real_.write_command(title); }
    bool write_state(const QString& title, const std::optional<QString>& over) override {
        return real_.write_state(title, over);
    }
    LinkWatch watch_link(std::int64_t nowMs) override { return real_.watch_link(nowMs); }
    bool link_down() override { return real_.link_down(); }

    // The calls that read (the rest write).
    static bool is_read(const char* call) {
        // Names are compared by text, not by pointer, so any string with the same letters matches.
        // Example: "next_call" gives true and "clear_queue" gives false. Every other name that
        // reaches before() counts as a write.
        const QString c = QString::fromLatin1(call);
        return c == QLatin1String("next_call") || c == QLatin1String("announced_calls") ||
               c == QLatin1String("desk_has_calls") || c == QLatin1String("has_module_desks");
    }

protected:
    // The default does nothing, so a plain ForwardingData behaves like the module it wraps. The
    // names it receives are the string literals in the overrides above.
    virtual void before(const char* call) { (void)call; }
    EngineData& real_;
};
