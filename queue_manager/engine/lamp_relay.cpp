#include "lamp_relay.h"

#include <algorithm>
#include <chrono>
#include <vector>

struct LampRelay::Worker {
    struct Job {
        std::function<void(Worker&)> run;
        int requests = 1;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool busy = false;
    bool quit = false;
    std::atomic<bool> cancel{false}; // ends the request under way and every later one of this worker
    std::atomic<int> unsent{0};      // requests given up after cancel
    std::thread thread;

    Worker() : thread([this] { run(); }) {}
    ~Worker() {
        stop();
        if (thread.joinable()) thread.join();
    }
    // Empties the queue and cancels the job under way; returns the requests dropped from the queue.
    int stop() {
        int n = 0;
        {
            std::lock_guard lock(m);
            for (const Job& j : jobs) n += j.requests;
            jobs.clear();
            quit = true;
            cancel = true;
        }
        cv.notify_all();
        return n;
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
                job.run(*this);
            } catch (...) {
            }
            lock.lock();
            busy = false;
            cv.notify_all();
        }
    }
    bool wait_idle_until(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(m);
        return cv.wait_until(lock, until, [this] { return jobs.empty() && !busy; });
    }
    void wait_idle() {
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return jobs.empty() && !busy; });
    }
    // Sleeps ms, or less when cancelled.
    void pause(int ms) {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancel.load(); });
    }
};

LampRelay::LampRelay(CancellablePost post) : post_(std::move(post)) {}

LampRelay::LampRelay(Post post)
    : post_([post = std::move(post)](const QString& url, const std::atomic<bool>&) { return post(url); }) {}

LampRelay::~LampRelay() {
    shutdown(0);
}

int LampRelay::shutdown(int timeoutMs) {
    if (timeoutMs > 0) flush_for(timeoutMs);
    std::map<QString, std::unique_ptr<Worker>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(workers_);
    }
    int dropped = 0;
    for (auto& [url, w] : all) dropped += w->stop();
    for (auto& [url, w] : all) {
        w->thread.join(); // the request under way ends at once on its cancel
        dropped += w->unsent;
    }
    return dropped;
}

void LampRelay::enqueue(const QString& statusUrl, std::function<void(Worker&)> job, int requests) {
    Worker* w = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto& slot = workers_[statusUrl];
        if (!slot) slot = std::make_unique<Worker>();
        w = slot.get();
    }
    {
        std::lock_guard lock(w->m);
        w->jobs.push_back({std::move(job), requests});
    }
    w->cv.notify_all();
}

namespace {
// One request of a worker; after the cancel it is not sent, or it is given up, and counted as unsent.
template <class W>
void request(const LampRelay::CancellablePost& post, W& w, const QString& url) {
    if (!w.cancel) post(url, w.cancel);
    if (w.cancel) ++w.unsent;
}
} // namespace

void LampRelay::send(const QString& statusUrl, const QString& arg) {
    const QString url = statusUrl + arg;
    enqueue(statusUrl, [post = post_, url](Worker& w) { request(post, w, url); }, 1);
}

void LampRelay::pulse(const QString& statusUrl, int pulseMs) {
    const QString on = statusUrl + QStringLiteral("?r1=1");
    const QString off = statusUrl + QStringLiteral("?r1=0");
    enqueue(statusUrl,
            [post = post_, on, off, pulseMs](Worker& w) {
                request(post, w, on);
                w.pause(pulseMs);
                request(post, w, off); // sent even when the first request failed
            },
            2);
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
