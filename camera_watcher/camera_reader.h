// Reading a network camera with libcurl: an abortable transfer (the multi interface, woken at once by
// an abort), the stream reader thread that cuts the body into pictures and decodes them, and the
// single-picture fetch of images mode.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct CameraTimeouts {
    int connectMs = 10000;
    int silentMs = 60000; // a stream that brings no byte for this long ends
    int fetchMs = 10000;  // whole images-mode fetch
};

// The address as read: trimmed, and one typed without a scheme ("127.0.0.1:8090/x") taken as http.
QString camera_address(const QString& url);
// True for the schemes read: http, https and ftp.
bool camera_scheme_supported(const QString& url);
// The address with any password replaced, for messages.
QString redact_url(const QString& url);

// One transfer, run on the calling thread; abort() from any thread ends it at once.
class CameraTransfer {
public:
    CameraTransfer();
    ~CameraTransfer();
    CameraTransfer(const CameraTransfer&) = delete;
    CameraTransfer& operator=(const CameraTransfer&) = delete;

    // Returns false when the transfer failed (connection, error status, time-out) or was aborted;
    // `sink` gets every piece of the body and may return false to end it.
    bool run(const QString& url, const CameraTimeouts& t, bool wholeLimit,
             const std::function<bool(const char*, std::size_t)>& sink, QString* error = nullptr);
    void abort();
    bool aborted() const { return aborted_.load(); }

private:
    std::mutex m_;
    void* multi_ = nullptr;
    std::atomic<bool> aborted_{false};
};

// Images mode: one GET into memory (at most maxBytes) and its decode.
bool fetch_picture(CameraTransfer& transfer, const QString& url, const CameraTimeouts& t, QImage& out,
                   QString* error = nullptr, std::size_t maxBytes = 16u * 1024u * 1024u);

// The stream reading of one Start: a thread reads the address through the splitter and decodes each
// picture; pictures reach the owner through onFrame (reader thread), the end through onEnded.
class StreamReader {
public:
    StreamReader(QString url, CameraTimeouts t);
    ~StreamReader(); // aborts and joins
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    std::function<void(const QImage&)> onFrame;
    // Called once on the reader thread when the reading has ended; aborted tells a Stop from an end.
    std::function<void(bool aborted, const QString& why)> onEnded;
    // A picture that was dropped (kind "decode": it could not be decoded; "size": it grew past the
    // splitter's limit), with the reason; reader thread. Stderr, rate-limited, when not set.
    std::function<void(const QString& kind, const QString& text)> onTrouble;

    void start();
    void abort();
    void join();
    std::uint64_t pictures() const { return pictures_.load(); }
    std::uint64_t failedDecodes() const { return failed_.load(); }

private:
    void run();
    QString url_;
    CameraTimeouts t_;
    CameraTransfer transfer_;
    std::thread thread_;
    std::atomic<std::uint64_t> pictures_{0}, failed_{0};
};
