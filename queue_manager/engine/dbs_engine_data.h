// The queue engine's view of Tillmaster's data module.
#pragma once

#include "dbs.h"
#include "engine_data.h"

class DbsEngineData : public EngineData {
public:
    explicit DbsEngineData(Tdbs& dbs) : dbs_(dbs) {}

    void exec(const QString& sql) override;
    long long select_number(const QString& sql) override;
    std::optional<QueueEntry> open_queue(const QString& sql) override;
    void set_queue_order_id(int aa, int orderId) override;
    void append_queue(int position, int index, int manual) override;
    std::vector<PositionRow> positions() override;
    QString GetURLAsString2(const QString& url) override;
    bool has_rows(const QString& sql) override;
    std::optional<QString> read_command() override;
    bool mark_command(const QString& title) override;
    void write_command(const QString& title) override;
    bool write_state(const QString& title, const std::optional<QString>& over) override;
    LinkWatch watch_link(std::int64_t nowMs) override;
    bool link_down() override;
    QString post_module(const QString& url, const std::atomic<bool>& cancel, QString& error) override;

private:
    Tdbs& dbs_;
};
