#include "lamp_relay.h"

#include <algorithm>
#include <chrono>
#include <vector>

struct LampRelay::Worker {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool busy = false;
    bool quit = false;
    std::thread thread;

    Worker() : thread([this] { run(); }) {}
    ~Worker() {
        {
            std::lock_guard lock(m);
            quit = true;
        }
        cv.notify_all();
        thread.join();
    }
    void run() {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [this] { return quit || !jobs.empty(); });
            if (jobs.empty()) return; // quit with nothing left to send
            auto job = std::move(jobs.front());
            jobs.pop_front();
            busy = true;
            lock.unlock();
            try {
                job();
            } catch (...) {
            }
            lock.lock();
            busy = false;
            cv.notify_all();
        }
    }
    void wait_idle() {
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return jobs.empty() && !busy; });
    }
    bool wait_idle_until(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(m);
        return cv.wait_until(lock, until, [this] { return jobs.empty() && !busy; });
    }
};

LampRelay::LampRelay(Post post) : post_(std::move(post)) {}

LampRelay::~LampRelay() {
    std::lock_guard lock(mutex_);
    workers_.clear();
}

LampRelay::Worker& LampRelay::worker(const QString& statusUrl) {
    std::lock_guard lock(mutex_);
    auto& w = workers_[statusUrl];
    if (!w) w = std::make_unique<Worker>();
    return *w;
}

void LampRelay::enqueue(const QString& statusUrl, std::function<void()> job) {
    Worker& w = worker(statusUrl);
    {
        std::lock_guard lock(w.m);
        w.jobs.push_back(std::move(job));
    }
    w.cv.notify_all();
}

void LampRelay::send(const QString& statusUrl, const QString& arg) {
    const QString url = statusUrl + arg;
    enqueue(statusUrl, [post = post_, url] { post(url); });
}

void LampRelay::pulse(const QString& statusUrl, int pulseMs) {
    const QString on = statusUrl + QStringLiteral("?r1=1");
    const QString off = statusUrl + QStringLiteral("?r1=0");
    enqueue(statusUrl, [post = post_, on, off, pulseMs] {
        post(on);
        std::this_thread::sleep_for(std::chrono::milliseconds(pulseMs));
        post(off); // sent even when the first request failed
    });
}

void LampRelay::flush() {
    std::vector<Worker*> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [url, w] : workers_) all.push_back(w.get());
    }
    for (Worker* w : all) w->wait_idle();
}

bool LampRelay::flush_for(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::vector<Worker*> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [url, w] : workers_) all.push_back(w.get());
    }
    bool done = true;
    for (Worker* w : all) done = w->wait_idle_until(until) && done;
    return done;
}
