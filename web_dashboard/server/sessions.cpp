/*
 * Keeps the map from session id to shared Session under one table lock, hands out cookies carrying
 * 64-character random ids, and reads those ids back from the Cookie header. Every find and open
 * first sweeps idle sessions out of the map. The swept sessions are marked ended under each
 * session's own lock only after the table lock is released. open reserves a slot in starting_
 * before building the page outside the lock, so sessions still being connected count against the
 * limits until they are inserted.
 */
#include "server/sessions.h"

#include "apperror.h"
#include "clock.h"

#include <algorithm>
#include <sodium.h>

namespace {

const char* const kCookie = "skyrail_session";

// 32 random bytes give 64 hex digits; the buffer's one extra byte holds the terminating NUL that
// sodium_bin2hex writes.
std::string new_session_id() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

// The session cookie's value from the Cookie header, empty when there is none.
std::string cookie_value(const HttpRequest& req) {
    const std::string header = req.header("Cookie");
    const std::string name = std::string(kCookie) + "=";
    std::size_t pos = 0;
    while (pos < header.size()) {
        while (pos < header.size() && (header[pos] == ' ' || header[pos] == ';')) ++pos;
        // Each cookie runs to the next ';' or the header's end, and the first one starting with
        // the name wins: "a=1; skyrail_session=ab" yields "ab".
        const std::size_t end = std::min(header.find(';', pos), header.size());
        if (header.compare(pos, name.size(), name) == 0) return header.substr(pos + name.size(), end - pos - name.size());
        pos = end;
    }
    return {};
}

// Path=/ sends the cookie with every request, and HttpOnly keeps page scripts from reading it.
std::string session_cookie(const std::string& id) {
    return std::string(kCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict";
}

} // namespace

SessionTable::SessionTable(const QString& programFolder, Clock& clock, const ServerOptions& options)
    : cur_(programFolder), clock_(clock), options_(options) {}

void SessionTable::sweep(std::vector<std::shared_ptr<Session>>& ended) {
    const std::int64_t now = clock_.nowMs();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // With idleMs 600000, a session last used at 0 ends once the clock reads 600000.
        if (now - it->second->lastUsed >= options_.idleMs) {
            ended.push_back(it->second);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

void SessionTable::finish(std::vector<std::shared_ptr<Session>>& ended) {
    // Outside the table's lock: a running request of the session finishes first.
    for (const auto& s : ended) {
        // Taking the session's lock waits for a request of that session that is still running
        // before ended is set.
        std::lock_guard lock(s->mutex);
        s->ended = true;
    }
    ended.clear();
}

std::shared_ptr<Session> SessionTable::find(const HttpRequest& req) {
    const std::string id = cookie_value(req);
    std::vector<std::shared_ptr<Session>> ended;
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(mutex_);
        // Sweeping first keeps a session that is past its idle time from being returned and its
        // use renewed.
        sweep(ended);
        if (!id.empty()) {
            const auto it = sessions_.find(id);
            if (it != sessions_.end()) {
                s = it->second;
                // Use is noted under the table lock because sweep reads lastUsed under that same
                // lock.
                s->lastUsed = clock_.nowMs();
            }
        }
    }
    finish(ended);
    return s;
}

// A full table makes room from the address holding the most sessions not logged in, or from the
// loading address's own when it would then hold as many: loads cycling through many addresses
// cannot push out a session whose address holds no more than the others.
bool SessionTable::open(const std::string& address, HttpResponse& res) {
    std::vector<std::shared_ptr<Session>> ended;
    {
        std::lock_guard lock(mutex_);
        sweep(ended);
        // The longest idle session not logged in of the address given.
        auto oldest = [&](const std::string& of) {
            auto victim = sessions_.end();
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
                if (!it->second->loggedIn && it->second->address == of &&
                    (victim == sessions_.end() || it->second->lastUsed < victim->second->lastUsed))
                    victim = it;
            return victim;
        };
        // Sessions not logged in per address, those being started included.
        std::map<std::string, int> held = starting_;
        for (const auto& [id, s] : sessions_)
            if (!s->loggedIn) ++held[s->address];
        const int anonymous = held[address];
        auto victim = sessions_.end();
        // Room is needed when the address is at its own cap or when the whole table, reservations
        // included, is full.
        if (anonymous >= options_.anonymousPerAddress ||
            int(sessions_.size()) + startingAll_ >= options_.maxSessions) {
            if (anonymous < options_.anonymousPerAddress) {
                const auto most = std::max_element(held.begin(), held.end(),
                                                   [](const auto& a, const auto& b) { return a.second < b.second; });
                // If the loading address holds 1 and another holds 3, then 3 > 2 and that address
                // loses its oldest. If the other held 2 instead, the loader's own oldest would go.
                if (most->second > anonymous + 1) victim = oldest(most->first);
            }
            if (victim == sessions_.end()) victim = oldest(address);
            if (victim == sessions_.end()) {
                // Drops the zero entry that reading starting_[address] would otherwise leave
                // behind.
                if (!starting_[address]) starting_.erase(address);
                finish(ended);
                res.status = 503;
                res.set_content("Too many open sessions; try again later.", "text/plain; charset=utf-8");
                return false;
            }
            ended.push_back(victim->second);
            sessions_.erase(victim);
        }
        ++starting_[address];
        ++startingAll_;
    }
    finish(ended);
    // Undoes the reservation made above; each call is made with mutex_ held.
    auto done = [&] {
        --startingAll_;
        if (--starting_[address] <= 0) starting_.erase(address);
    };
    auto s = std::make_shared<Session>(clock_, address);
    try {
        // Runs outside the table lock because connecting can be slow, so other finds and opens
        // proceed meanwhile.
        s->page.IWAppFormCreate(cur_);
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(mutex_);
            done();
        }
        res.status = 500;
        res.set_content(error_message(e).toStdString(), "text/plain; charset=utf-8");
        return false;
    }
    const std::string id = new_session_id();
    {
        std::lock_guard lock(mutex_);
        done();
        // Stamped after connecting, so the connection time does not count as idle time.
        s->lastUsed = clock_.nowMs();
        sessions_[id] = s;
    }
    res.set_header("Set-Cookie", session_cookie(id));
    return true;
}

void SessionTable::renew(const std::shared_ptr<Session>& s, HttpResponse& res) {
    const std::string id = new_session_id();
    {
        std::lock_guard lock(mutex_);
        // Searches linearly for the old id and removes it, so the earlier cookie no longer finds
        // the session.
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->second == s) {
                sessions_.erase(it);
                break;
            }
        sessions_[id] = s;
    }
    res.set_header("Set-Cookie", session_cookie(id));
}

void SessionTable::endAll() {
    std::map<std::string, std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the table at once; the sessions are marked ended outside the lock, as
        // in finish.
        sessions.swap(sessions_);
    }
    for (auto& [id, s] : sessions) {
        std::lock_guard lock(s->mutex);
        s->ended = true;
    }
}

int SessionTable::count() const {
    std::lock_guard lock(mutex_);
    return int(sessions_.size());
}
