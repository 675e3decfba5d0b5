// Desk lines to Tillmaster's line server: one sender thread writes them in order, each as UTF-8 and
// CR LF. A line that cannot be written is dropped; the caller never waits.
#pragma once

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CameraLineSender {
public:
    // Gives host and port each time the sender connects (the shared settings are read there).
    using Address = std::function<void(QString& host, QString& port)>;

    explicit CameraLineSender(Address address, int connectTimeoutMs = 3000);
    ~CameraLineSender(); // drops what is not sent yet, closes the connection
    CameraLineSender(const CameraLineSender&) = delete;
    CameraLineSender& operator=(const CameraLineSender&) = delete;

    void send(const QString& text);
    // Closes the connection once the lines queued before it are handled.
    void disconnect();
    // Waits until the queue is empty (tests).
    void flush();

    // Lines written and dropped so far.
    int written() const;
    int dropped() const;

private:
    void run();
    bool ensureConnected();
    void closeSocket();

    Address address_;
    int timeoutMs_;
    mutable std::mutex m_;
    std::condition_variable cv_, idle_;
    std::deque<QString> queue_; // a null text is a disconnect request
    bool busy_ = false;
    bool quit_ = false;
    int fd_ = -1;
    int written_ = 0, dropped_ = 0;
    std::thread thread_;
};
