// Attaching a lost connection again without blocking the caller: each attempt runs on a worker
// thread, one at a time.
#pragma once

#include "database.h"
#include "db_settings.h"

#include <cstdint>
#include <memory>

struct LinkAttempt;

class Reattach {
public:
    Reattach() = default;
    ~Reattach(); // an attempt under way is abandoned: its thread closes what it opens
    Reattach(const Reattach&) = delete;
    Reattach& operator=(const Reattach&) = delete;

    // An attempt has begun and not yet been taken.
    bool busy() const { return bool(attempt_); }
    // One step, never blocking: true once a new attachment with the keys is in place in db (the lost
    // one closed on the worker). Otherwise an attempt may begin, each at least retryMs after the last
    // began (nowMs on the caller's clock); one still under way after 10 s is given up.
    bool step(Database& db, const DbSettings& keys, std::int64_t nowMs, int retryMs);

private:
    std::shared_ptr<LinkAttempt> attempt_;
    std::int64_t lastAttemptMs_ = 0;
    static constexpr std::int64_t kAttemptGiveUpMs = 10000;
    bool attempted_ = false;
};
