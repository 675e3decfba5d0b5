// The queue engine's view of Tillmaster's data module, with the HTTP client of the I/O modules.
#pragma once

#include "dbs.h"
#include "engine_data.h"
#include "http_post.h"

class DbsEngineData : public EngineData {
public:
    // Only a reference is kept, so the Tdbs must outlive this object. All database work runs
    // through it on the main thread.
    explicit DbsEngineData(Tdbs& dbs) : dbs_(dbs) {}

    void append_queue(int position, int index, int manual) override;
    std::optional<QueueEntry> next_call() override;
    void set_queue_order_id(int aa, int orderId) override;
    long long announced_calls() override;
    void mark_all_announced() override;
    void clear_announced() override;
    void delete_desk_calls(int index, bool customerIn) override;
    void delete_calls_outside(int deskCount) override;
    bool desk_has_calls(int index) override;
    void clear_queue() override;
    void record_stat(const std::optional<int>& position, int action) override;
    bool has_module_desks() override;
    std::vector<PositionRow> positions() override;
    QString GetURLAsString2(const QString& url) override;
    std::optional<QString> read_command() override;
    bool mark_command(const QString& title) override;
    void write_command(const QString& title) override;
    bool write_state(const QString& title, const std::optional<QString>& over) override;
    LinkWatch watch_link(std::int64_t nowMs) override;
    bool link_down() override;
    // Unlike the base version, this can drop a request as soon as cancel is set, and it reports
    // why the module did not answer.
    QString post_module(const QString& url, const std::atomic<bool>& cancel, QString& error) override;

    HttpPost HTTPpost; // may be used from any thread

private:
    // Shared with the rest of the program: the dataset, statements and command row are those of
    // the one data module.
    Tdbs& dbs_;
};
