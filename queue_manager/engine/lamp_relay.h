// Relay requests to the desks' I/O modules, sent off the main thread.
// Each module address has its own worker that sends its requests one at a time in the order given,
// so one module that does not answer holds back only its own desk.
#pragma once

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class LampRelay {
public:
    using Post = std::function<QString(const QString& url)>;
    explicit LampRelay(Post post);
    ~LampRelay(); // sends what is queued, then stops the workers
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

private:
    struct Worker;
    Worker& worker(const QString& statusUrl);
    void enqueue(const QString& statusUrl, std::function<void()> job);

    Post post_;
    std::mutex mutex_;
    std::map<QString, std::unique_ptr<Worker>> workers_;
};
