// Relay requests to the desks' I/O modules, sent off the main thread.
// Each module address has its own worker that sends its requests one at a time in the order given,
// so one module that does not answer holds back only its own desk.
#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class LampRelay {
public:
    // A request that gives up (empty text) as soon as cancel becomes true.
    using CancellablePost = std::function<QString(const QString& url, const std::atomic<bool>& cancel)>;
    using Post = std::function<QString(const QString& url)>;
    explicit LampRelay(CancellablePost post);
    // A post that cannot be cancelled: shutdown waits for the request under way.
    explicit LampRelay(Post post);
    ~LampRelay(); // drops what is still queued, cancels what is under way and stops the workers
    LampRelay(const LampRelay&) = delete;
    LampRelay& operator=(const LampRelay&) = delete;

    // One request to statusUrl + arg.
    void send(const QString& statusUrl, const QString& arg);
    // The call pulse: relay on, pulseMs later relay off, with no other request of the module between.
    void pulse(const QString& statusUrl, int pulseMs);
    // Blocks until every queued request has been sent (tests, shutdown).
    void flush();
    // The same, waiting at most timeoutMs in all; false when requests were still unsent then.
    bool flush_for(int timeoutMs);
    // The end: sends what is queued for at most timeoutMs, then drops what is left, cancels what is
    // under way and stops the workers. Returns the number of requests not sent (dropped or cancelled).
    // A later request starts a worker anew.
    int shutdown(int timeoutMs);

private:
    struct Worker;
    void enqueue(const QString& statusUrl, std::function<void(Worker&)> job, int requests);

    CancellablePost post_;
    std::mutex mutex_;
    std::map<QString, std::unique_ptr<Worker>> workers_;
};
