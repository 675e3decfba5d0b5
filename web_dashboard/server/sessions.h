// The browser sessions: one Twebmain each, found by the session cookie, ended when idle too long.
// A page load without a live session starts one; sessions not logged in are capped per address,
// and a full table makes room fairly between addresses.
#pragma once

#include "server/http_message.h"
#include "webmain.h"
#include "webserver.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One browser session: its page and the lock that lets one of its requests run at a time.
struct Session {
    Session(Clock& clock, std::string from) : page(clock), address(std::move(from)) {}
    std::mutex mutex;
    Twebmain page;
    const std::string address;         // of the page load that started it
    bool ended = false;                // set under mutex when the session ends
    std::atomic<bool> loggedIn{false}; // page.logged_in, readable without the session's lock
    std::int64_t lastUsed = 0;         // under the table's lock
    std::atomic<int> refreshes{0};     // Refreshes running or waiting for the lock
};

class SessionTable {
public:
    // programFolder is each session's `cur`.
    SessionTable(const QString& programFolder, Clock& clock, const ServerOptions& options);

    // The live session of the request's cookie (its use noted), or none.
    std::shared_ptr<Session> find(const HttpRequest& req);
    // Starts a session for a page load from the address: its page object connects first, so a
    // failed connection answers 500 with the reason and leaves no session behind; a table with no
    // room answers 503. True with the session's cookie set on res, false with res the refusal.
    bool open(const std::string& address, HttpResponse& res);
    // A new id for the session at login, its cookie set on res: one known before it gives no
    // logged-in session.
    void renew(const std::shared_ptr<Session>& s, HttpResponse& res);
    // Ends every session.
    void endAll();
    int count() const;

private:
    // Ends sessions idle too long; the caller holds mutex_.
    void sweep(std::vector<std::shared_ptr<Session>>& ended);
    static void finish(std::vector<std::shared_ptr<Session>>& ended);

    const QString cur_;
    Clock& clock_;
    const ServerOptions& options_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::map<std::string, int> starting_; // per address, sessions being connected (counted against the limits)
    int startingAll_ = 0;
};
