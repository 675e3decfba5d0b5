// Password checks: threads of their own, taking the waiting check of the lowest rank first (then
// the latest: a burst of equal ones does not hold back one that comes after it), one every
// interval at most over all threads. Past the capacity a new check takes the place of the one that
// would be served last unless that one's rank is lower; the check that finds no place is turned away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CheckQueue {
public:
    // job(true) makes the check; job(false) tells it was turned away.
    using Job = std::function<void(bool)>;
    CheckQueue(int threads, int perSecond, int capacity);
    ~CheckQueue();
    CheckQueue(const CheckQueue&) = delete;
    CheckQueue& operator=(const CheckQueue&) = delete;
    void post(int rank, Job job);
    // Turns away the checks still waiting and ends the threads once their checks are made.
    void stop();

private:
    struct Entry {
        int rank;
        std::uint64_t seq;
        Job job;
        // Whether a is served before b.
        static bool first(const Entry& a, const Entry& b) { return a.rank != b.rank ? a.rank < b.rank : a.seq > b.seq; }
    };
    void run();
    const std::chrono::steady_clock::duration interval_;
    const int capacity_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Entry> jobs_;
    std::vector<std::thread> threads_;
    std::chrono::steady_clock::time_point next_{};
    std::uint64_t seq_ = 0;
    bool stopping_ = false;
};
