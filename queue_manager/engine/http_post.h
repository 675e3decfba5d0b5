// The HTTP client of the desks' I/O modules.
#pragma once

#include <QString>
#include <atomic>

class HttpPost {
public:
    HttpPost();
    // Sends an HTTP POST with an empty body to url and returns the reply body as UTF-8 text, whatever
    // the status code; the empty text on any failure (bad address, no connection, time-out, a body
    // longer than max_body_bytes). Blocks until done. Safe to call from several threads at once: each
    // call has its own handle.
    QString GetURLAsString2(const QString& url) const;
    // The same; the call ends at once with the empty text as soon as *cancel becomes true (checked at
    // least once a second while the transfer waits). A failure other than the cancel is told in *error
    // (left as it is when the call succeeded).
    QString GetURLAsString2(const QString& url, const std::atomic<bool>* cancel, QString* error = nullptr) const;

    // Connection time-out, and the longest stall while sending or waiting for the reply.
    int timeout_ms = 60000;
    // Longest reply body kept; a longer reply fails the call.
    qsizetype max_body_bytes = 1 << 20;
};
