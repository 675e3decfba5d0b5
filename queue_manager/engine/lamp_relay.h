// Relay requests to the desks' I/O modules, sent off the main thread.
// Each module address has its own worker that sends its requests one at a time in the order given,
// so one module that does not answer holds back only its own desk. A module's queue holds only what
// still matters: a request whose time has passed is not sent late, and the queue has a bound.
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
    // A request that also tells why the module did not answer (error empty when it answered).
    using CheckedPost =
        std::function<QString(const QString& url, const std::atomic<bool>& cancel, QString& error)>;
    explicit LampRelay(CheckedPost post);
    explicit LampRelay(CancellablePost post);
    // A post that cannot be cancelled: shutdown waits for the request under way.
    explicit LampRelay(Post post);
    ~LampRelay(); // drops what is still queued, cancels what is under way and stops the workers
    LampRelay(const LampRelay&) = delete;
    LampRelay& operator=(const LampRelay&) = delete;

    // Requests queued per module at most; past it the oldest that still waits is dropped (a relay-off
    // only when a later one follows). A relay-off given right after another that still waits is the
    // same request: it is not queued twice.
    static constexpr int kMaxQueued = 16;

    // One request to statusUrl + arg; not sent when it cannot go out within validMs of now (-1: always
    // sent).
    void send(const QString& statusUrl, const QString& arg, int validMs = -1);
    // The call pulse: relay on, pulseMs later relay off, with no other request of the module between.
    // Not given at all when it cannot begin within validMs of now (-1: always given).
    void pulse(const QString& statusUrl, int pulseMs, int validMs = -1);

    // Told from a module's worker thread (set before the first request). onAnswer after each request
    // sent: error empty when the module answered (any reply), else why not. onDropped when the module
    // first has requests dropped (ended false), and once its queue has run dry again (ended true),
    // with the number dropped in all.
    std::function<void(const QString& statusUrl, const QString& error)> onAnswer;
    std::function<void(const QString& statusUrl, int dropped, bool ended)> onDropped;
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
    struct Job;
    void enqueue(const QString& statusUrl, Job job);

    CheckedPost post_;
    std::mutex mutex_;
    std::map<QString, std::unique_ptr<Worker>> workers_;
};
