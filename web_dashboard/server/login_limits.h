// What each client address may still try at the login within the window: the password checks it
// has used up and the logins it has sent (an address's rank among those waiting for a check).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

class Clock;

class LoginLimits {
public:
    // checks: password checks per address within windowMs (on the clock).
    LoginLimits(Clock& clock, int checks, std::int64_t windowMs);

    // Counts a password check of the address before it runs: its time, or -1 (nothing counted)
    // when the address's checks of the window are used up. A check that opens the page gives its
    // count back (giveCheck), so only wrong entries use the limit up.
    std::int64_t takeCheck(const std::string& address, std::int64_t* waitMs = nullptr);
    void giveCheck(const std::string& address, std::int64_t at);
    // Counts a login of the address; the number it had sent within the window before, and in at
    // the time counted (-1: none). A login whose password matches gives it back (giveAttempt):
    // only entries that were wrong or turned away rank an address behind others.
    int takeAttempt(const std::string& address, std::int64_t& at);
    void giveAttempt(const std::string& address, std::int64_t at);

private:
    using Times = std::map<std::string, std::deque<std::int64_t>>; // per address, times counted
    Clock& clock_;
    const int checksAllowed_;
    const std::int64_t windowMs_;
    std::mutex mutex_;
    Times checks_;   // times of password checks
    Times attempts_; // times of logins sent
};
