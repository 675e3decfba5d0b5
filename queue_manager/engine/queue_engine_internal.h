// Private to the QueueEngine sources: what more than one of them needs.
#pragma once

#include "queue_engine.h"

#include <QString>
#include <array>
#include <memory>

namespace {

inline QString num(long long n) {
    return QString::number(n);
}

} // namespace

struct QueueEngine::Task {
    int index = -1;
    std::array<QString, 5> vid;
    unsigned generation = 0;
    bool done = false;
    std::unique_ptr<Timer> timer;
};
