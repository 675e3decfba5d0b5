#include "server/login_limits.h"

#include "clock.h"

#include <algorithm>
#include <iterator>

LoginLimits::LoginLimits(Clock& clock, int checks, std::int64_t windowMs)
    : clock_(clock), checksAllowed_(checks), windowMs_(windowMs) {}

std::int64_t LoginLimits::takeCheck(const std::string& address, std::int64_t* waitMs) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_.nowMs();
    if (checks_.size() > 10000) {
        // Addresses come and go; drop those whose window has passed, never grow without end.
        for (auto it = checks_.begin(); it != checks_.end();)
            it = !it->second.empty() && now - it->second.back() < windowMs_ ? std::next(it) : checks_.erase(it);
    }
    std::deque<std::int64_t>& times = checks_[address];
    while (!times.empty() && now - times.front() >= windowMs_) times.pop_front();
    if (int(times.size()) >= checksAllowed_) {
        // Until the oldest counted check leaves the window.
        if (waitMs) *waitMs = times.front() + windowMs_ - now;
        return -1;
    }
    times.push_back(now);
    return now;
}

int LoginLimits::takeAttempt(const std::string& address, std::int64_t& at) {
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_.nowMs();
    if (attempts_.size() > 10000) {
        for (auto it = attempts_.begin(); it != attempts_.end();)
            it = !it->second.empty() && now - it->second.back() < windowMs_ ? std::next(it) : attempts_.erase(it);
    }
    std::deque<std::int64_t>& times = attempts_[address];
    while (!times.empty() && now - times.front() >= windowMs_) times.pop_front();
    const int before = int(times.size());
    // Only the count matters: a flood of one address is remembered as a few thousand.
    at = -1;
    if (before < 4096) {
        times.push_back(now);
        at = now;
    }
    return before;
}

namespace {
// Takes one counted time back from an address's times.
void give_back(std::map<std::string, std::deque<std::int64_t>>& times, const std::string& address, std::int64_t at) {
    const auto it = times.find(address);
    if (it == times.end()) return;
    const auto t = std::find(it->second.begin(), it->second.end(), at);
    if (t != it->second.end()) it->second.erase(t);
}
} // namespace

void LoginLimits::giveCheck(const std::string& address, std::int64_t at) {
    std::lock_guard lock(mutex_);
    give_back(checks_, address, at);
}

void LoginLimits::giveAttempt(const std::string& address, std::int64_t at) {
    std::lock_guard lock(mutex_);
    give_back(attempts_, address, at);
}
