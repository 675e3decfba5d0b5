/*
 * A fixed set of threads takes jobs off a shared deque under one mutex, woken by a condition
 * variable. After stop, post runs jobs on the caller's thread. Threads exit only once the deque is
 * empty, so jobs queued earlier still run.
 */
#include "server/worker_pool.h"

WorkerPool::WorkerPool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    stop();
}

void WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(m_);
        if (!stopping_) {
            jobs_.push_back(std::move(job));
            // Nulling the moved-from job tells the code below that the job was queued.
            job = nullptr;
        }
    }
    if (job)
        job();
    else
        cv_.notify_one();
}

void WorkerPool::stop() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}
