// Logins: each counted against its address's limits before its password is checked, the check
// made on threads of its own (CheckQueue) and the answer made on a worker under the session's lock.
// The check runs off the session's lock and off the workers, so page loads, polls and Refreshes
// never wait behind it.
#pragma once

#include "server/api.h"
#include "server/check_queue.h"
#include "server/login_limits.h"
#include "server/worker_pool.h"

#include <atomic>
#include <functional>
#include <memory>

class LoginDesk {
public:
    LoginDesk(SessionTable& sessions, DashboardApi& api, Clock& clock, const ServerOptions& options);

    // The checks' threads start; answers are made on workers.
    void start(WorkerPool& workers);
    // Turns away the checks still waiting (their answers go to the workers) and ends the threads.
    void stop();
    // After the workers have stopped: nothing of the last start is left.
    void reset();

    // A login: done is called once res holds its answer, on whichever thread made it.
    void login(const HttpRequest& req, HttpResponse& res, std::function<void()> done);

    // Password checks made since the start.
    int passwordChecks() const { return passwordChecks_; }

private:
    // Unchecked: refused as any call is; Limited: the address's checks of the window are used up,
    // for waitMs more.
    enum class Result { Unchecked, Wrong, Matched, TryAgain, Limited };
    void answer(const HttpRequest& req, HttpResponse& res, std::function<void()> done, Result result,
                std::int64_t counted, std::int64_t waitMs = 0);

    SessionTable& sessions_;
    DashboardApi& api_;
    const ServerOptions& options_;
    LoginLimits limits_;
    std::unique_ptr<CheckQueue> checker_;
    WorkerPool* workers_ = nullptr;
    std::atomic<int> passwordChecks_{0};
};
