#include "lamp_relay.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

using Steady = std::chrono::steady_clock;

struct LampRelay::Job {
    std::function<void(Worker&)> run;
    int requests = 1;
    bool off = false;                          // a lone relay-off: what the relay is left at
    Steady::time_point expires = Steady::time_point::max(); // not sent after this
};

struct LampRelay::Worker {
    LampRelay& relay;
    QString url;
    std::mutex m;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool busy = false;
    bool quit = false;
    std::atomic<bool> cancel{false}; // ends the request under way and every later one of this worker
    std::atomic<int> unsent{0};      // requests given up after cancel
    int dropped = 0;                 // requests dropped since the queue last ran dry
    std::thread thread;

    Worker(LampRelay& r, const QString& u) : relay(r), url(u), thread([this] { run(); }) {}
    ~Worker() {
        stop();
        if (thread.joinable()) thread.join();
    }
    int queued() const {
        int n = 0;
        for (const Job& j : jobs) n += j.requests;
        return n;
    }
    // Empties the queue and cancels the job under way; returns the requests dropped from the queue.
    int stop() {
        int n = 0;
        {
            std::lock_guard lock(m);
            n = queued();
            jobs.clear();
            quit = true;
            cancel = true;
        }
        cv.notify_all();
        return n;
    }
    // Under m: adds the job, first making room for it; returns the requests dropped for it.
    int add(Job job) {
        if (job.off && !jobs.empty() && jobs.back().off) return 0;
        int n = 0;
        while (!jobs.empty() && queued() + job.requests > kMaxQueued) {
            // The oldest request that still waits, a relay-off only when another off comes after it.
            auto victim = std::find_if(jobs.begin(), jobs.end(), [](const Job& j) { return !j.off; });
            if (victim == jobs.end()) victim = jobs.begin();
            n += victim->requests;
            jobs.erase(victim);
        }
        jobs.push_back(std::move(job));
        return n;
    }
    void report_dropped(int n) {
        if (n <= 0) return;
        bool first = false;
        {
            std::lock_guard lock(m);
            first = dropped == 0;
            dropped += n;
        }
        if (first && relay.onDropped) relay.onDropped(url, n, false);
    }
    // Under m: drops what waits past its time, counted, and merges relay-offs that now follow one
    // another (the relay ends off either way).
    int purge() {
        const auto now = Steady::now();
        int n = 0;
        std::erase_if(jobs, [&](const Job& j) {
            if (now <= j.expires) return false;
            n += j.requests;
            return true;
        });
        for (auto it = jobs.begin(); it != jobs.end();) {
            const auto next = std::next(it);
            if (it->off && next != jobs.end() && next->off)
                it = jobs.erase(it);
            else
                it = next;
        }
        return n;
    }
    void run() {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [this] { return quit || !jobs.empty(); });
            if (jobs.empty()) return; // quit with nothing left to send
            const int late = purge();
            const bool first = late > 0 && dropped == 0;
            dropped += late;
            std::optional<Job> job;
            if (!jobs.empty()) {
                job = std::move(jobs.front());
                jobs.pop_front();
                busy = true;
            }
            lock.unlock();
            if (first && relay.onDropped) relay.onDropped(url, late, false);
            if (job) {
                try {
                    job->run(*this);
                } catch (...) {
                }
            }
            lock.lock();
            busy = false;
            if (jobs.empty() && dropped > 0 && !quit) {
                const int total = dropped;
                dropped = 0;
                lock.unlock();
                if (relay.onDropped) relay.onDropped(url, total, true);
                lock.lock();
            }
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

LampRelay::LampRelay(CheckedPost post) : post_(std::move(post)) {}

LampRelay::LampRelay(CancellablePost post)
    : post_([post = std::move(post)](const QString& url, const std::atomic<bool>& cancel, QString&) {
          return post(url, cancel);
      }) {}

LampRelay::LampRelay(Post post)
    : post_([post = std::move(post)](const QString& url, const std::atomic<bool>&, QString&) { return post(url); }) {}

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

void LampRelay::enqueue(const QString& statusUrl, Job job) {
    Worker* w = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto& slot = workers_[statusUrl];
        if (!slot) slot = std::make_unique<Worker>(*this, statusUrl);
        w = slot.get();
    }
    int dropped = 0;
    {
        std::lock_guard lock(w->m);
        dropped = w->add(std::move(job));
    }
    w->cv.notify_all();
    w->report_dropped(dropped);
}

namespace {
// One request of a worker; after the cancel it is not sent, or it is given up, and counted as unsent.
template <class W>
void request(const LampRelay::CheckedPost& post, W& w, const QString& url) {
    QString error;
    if (!w.cancel) post(url, w.cancel, error);
    if (w.cancel) {
        ++w.unsent;
        return;
    }
    if (w.relay.onAnswer) w.relay.onAnswer(w.url, error);
}

Steady::time_point valid_until(int validMs) {
    return validMs < 0 ? Steady::time_point::max() : Steady::now() + std::chrono::milliseconds(validMs);
}
} // namespace

void LampRelay::send(const QString& statusUrl, const QString& arg, int validMs) {
    const QString url = statusUrl + arg;
    Job job;
    job.run = [post = post_, url](Worker& w) { request(post, w, url); };
    job.off = arg == QLatin1String("?r1=0");
    job.expires = valid_until(validMs);
    enqueue(statusUrl, std::move(job));
}

void LampRelay::pulse(const QString& statusUrl, int pulseMs, int validMs) {
    const QString on = statusUrl + QStringLiteral("?r1=1");
    const QString off = statusUrl + QStringLiteral("?r1=0");
    Job job;
    job.run = [post = post_, on, off, pulseMs](Worker& w) {
        request(post, w, on);
        w.pause(pulseMs);
        request(post, w, off); // sent even when the first request failed
    };
    job.requests = 2;
    job.expires = valid_until(validMs);
    enqueue(statusUrl, std::move(job));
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
