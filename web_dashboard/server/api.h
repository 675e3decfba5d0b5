// The JSON API's calls over a session's page: each runs under the session's lock, refused (403)
// without a live session, from a page of another site or, where the call needs it, before login.
// What a call raises is answered with the session's state and the message.
#pragma once

#include "server/http_message.h"
#include "server/sessions.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

class DashboardApi {
public:
    using Action = std::function<void(const HttpRequest&, const std::shared_ptr<Session>&, const QJsonObject&,
                                      HttpResponse&)>;
    DashboardApi(SessionTable& sessions, const ServerOptions& options);

    // Whether path is a call of the API.
    bool has(const std::string& path) const { return apis_.count(path) > 0; }
    // Runs the call of req.path. False, with nothing done, when mayWait is false and the session's
    // lock is taken.
    bool run(const HttpRequest& req, HttpResponse& res, bool mayWait = true);
    // Runs action as a call (the login's answer).
    bool run(const HttpRequest& req, HttpResponse& res, bool needsLogin, const Action& action, bool mayWait = true);

    // A Refresh holds a worker for as long as its query runs: refused with a busy answer while the
    // session's own are running or waiting, or half the workers run Refreshes. An admitted one
    // holds its session in held until refreshDone.
    bool admitRefresh(const HttpRequest& req, HttpResponse& res, std::shared_ptr<Session>& held);
    void refreshDone(const std::shared_ptr<Session>& held);

private:
    void api(const char* path, bool needsLogin, Action action) { apis_[path] = {needsLogin, std::move(action)}; }
    void routes();

    SessionTable& sessions_;
    const ServerOptions& options_;
    std::map<std::string, std::pair<bool, Action>> apis_; // path: needs login, action
    std::atomic<int> refreshesRunning_{0};                 // over all sessions, at most half the workers
};
