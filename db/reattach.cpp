#include "reattach.h"

#include "connection_internal.h"

#include <mutex>
#include <thread>

// An attachment tried on a worker thread; the caller's thread takes the result once done.
struct LinkAttempt {
    std::mutex m;
    bool done = false;
    bool abandoned = false; // the owner has gone or gave the attempt up: the worker closes what it opened
    std::unique_ptr<soci::session> session;
    QString error;
};

Reattach::~Reattach() {
    if (attempt_) {
        std::lock_guard lock(attempt_->m);
        attempt_->abandoned = true;
    }
}

bool Reattach::step(Database& database, const DbSettings& keys, std::int64_t nowMs, int retryMs) {
    DbConnection* db = database.db_.get();
    if (attempt_) {
        std::unique_lock lock(attempt_->m);
        if (!attempt_->done) {
            // An attempt that hangs (a server that takes the connection and does not answer yet) is
            // given up: its thread closes whatever it still opens, and the next step tries anew.
            if (nowMs - lastAttemptMs_ >= kAttemptGiveUpMs) {
                attempt_->abandoned = true;
                lock.unlock();
                attempt_.reset();
            }
            return false;
        }
        std::unique_ptr<soci::session> session = std::move(attempt_->session);
        lock.unlock();
        attempt_.reset();
        if (!session) return false;
        install_session(db, std::move(session), keys.path);
        return true;
    }
    if (attempted_ && nowMs - lastAttemptMs_ < retryMs) return false;
    attempted_ = true;
    lastAttemptMs_ = nowMs;
    ConnectTarget target;
    try {
        target = connect_target(keys.library, keys.username, keys.password, keys.path);
    } catch (const VekError&) {
        return false; // the file is not there yet, say: the next attempt looks again
    }
    auto attempt = std::make_shared<LinkAttempt>();
    attempt_ = attempt;
    // The lost attachment is closed on the worker too: on a dead network that may take its time.
    std::thread([attempt, target = std::move(target), poll = std::move(db->commandPoll),
                 old = std::move(db->session)]() mutable {
        close_link(std::move(poll), std::move(old));
        std::unique_ptr<soci::session> session;
        QString error;
        try {
            session = open_session(target);
        } catch (const VekError& e) {
            error = e.message();
        }
        std::unique_lock lock(attempt->m);
        if (attempt->abandoned) {
            lock.unlock();
            close_link(nullptr, std::move(session));
            return;
        }
        attempt->session = std::move(session);
        attempt->error = error;
        attempt->done = true;
    }).detach();
    return false;
}
