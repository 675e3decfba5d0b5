/*
 * Each worker thread loops in run, taking the best entry under m_ and calling it with the lock
 * released; post and stop share that mutex and condition variable, and every job that is posted is
 * called once, with true on a worker or with false from post or stop.
 */
#include "server/check_queue.h"

#include <algorithm>

CheckQueue::CheckQueue(int threads, int perSecond, int capacity)
    : interval_(std::chrono::microseconds(1000000 / std::max(1, perSecond))), capacity_(std::max(1, capacity)) {
    for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { run(); });
}

CheckQueue::~CheckQueue() {
    stop();
}

void CheckQueue::post(int rank, Job job) {
    Job refused;
    {
        std::lock_guard lock(m_);
        bool take = !stopping_;
        if (take && int(jobs_.size()) >= capacity_) {
            // With first as the order, the maximum is the entry served last: the highest rank and,
            // among equal ranks, the oldest.
            const auto worst = std::max_element(jobs_.begin(), jobs_.end(), &Entry::first);
            // An equal rank gives way too, since the newcomer would be served before it.
            if (worst->rank >= rank) {
                refused = std::move(worst->job);
                jobs_.erase(worst);
            } else {
                take = false;
            }
        }
        if (take)
            jobs_.push_back(Entry{rank, seq_++, std::move(job)});
        else
            refused = std::move(job);
    }
    cv_.notify_one();
    // Called after the lock is released, so the refused job may post again without deadlocking on
    // m_.
    if (refused) refused(false);
}

void CheckQueue::stop() {
    std::vector<Entry> left;
    {
        std::lock_guard lock(m_);
        stopping_ = true;
        left.swap(jobs_);
    }
    cv_.notify_all();
    for (Entry& e : left) e.job(false);
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void CheckQueue::run() {
    std::unique_lock lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        const auto now = std::chrono::steady_clock::now();
        if (next_ > now) {
            // Only stopping ends this wait early; continue then rechecks, as another thread may
            // have emptied the queue meanwhile.
            cv_.wait_until(lock, next_, [this] { return stopping_; });
            continue;
        }
        const auto best = std::min_element(jobs_.begin(), jobs_.end(), &Entry::first);
        Job job = std::move(best->job);
        jobs_.erase(best);
        // next_ is never later than now here, so the next check, on any thread, starts one
        // interval after this one.
        next_ = std::max(next_, now) + interval_;
        lock.unlock();
        job(true);
        lock.lock();
    }
}
