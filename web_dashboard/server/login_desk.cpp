#include "server/login_desk.h"

#include "apperror.h"
#include "server/page_json.h"

#include <QJsonDocument>
#include <algorithm>

LoginDesk::LoginDesk(SessionTable& sessions, DashboardApi& api, Clock& clock, const ServerOptions& options)
    : sessions_(sessions), api_(api), options_(options), limits_(clock, options.loginChecks, options.loginWindowMs) {}

void LoginDesk::start(WorkerPool& workers) {
    workers_ = &workers;
    checker_ = std::make_unique<CheckQueue>(options_.loginThreads, options_.loginChecksPerSecond, options_.loginQueue);
}

void LoginDesk::stop() {
    if (checker_) checker_->stop();
}

void LoginDesk::reset() {
    checker_.reset();
    workers_ = nullptr;
}

// Counted before it is checked; past the address's limit the entry is answered as wrong unchecked.
// The address with the fewest logins of the window goes first (a user's own logins that matched
// not counted, so logging in again does not rank it behind the guessers).
void LoginDesk::login(const HttpRequest& req, HttpResponse& res, std::function<void()> done) {
    const std::shared_ptr<Session> s = sessions_.find(req);
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body));
    // Refusals (no session, another site, no JSON object) are answered by the API as for any call.
    if (!s || (req.has_header("Origin") && req.header("Origin") != "http://" + req.header("Host")) ||
        (!req.body.empty() && !doc.isObject())) {
        answer(req, res, std::move(done), Result::Unchecked, -1);
        return;
    }
    const QString typed = doc.object().value("password").toString();
    const std::string address = req.remote_addr;
    std::int64_t attempt = -1;
    const int rank = limits_.takeAttempt(address, attempt);
    std::int64_t waitMs = 0;
    const std::int64_t counted = limits_.takeCheck(address, &waitMs);
    if (counted < 0) {
        answer(req, res, std::move(done), Result::Limited, -1, waitMs);
        return;
    }
    // Set at the session's start and never changed after: readable without its lock.
    const QString admin = s->page.admin_pass, viewer = s->page.viewer_pass;
    checker_->post(rank, [this, &req, &res, done = std::move(done), admin, viewer, typed, address, counted,
                          attempt](bool admitted) {
        if (!admitted) {
            limits_.giveCheck(address, counted);
            answer(req, res, done, Result::TryAgain, -1);
            return;
        }
        ++passwordChecks_;
        const bool matched = login_matches(admin, viewer, typed);
        if (matched) limits_.giveAttempt(address, attempt);
        answer(req, res, done, matched ? Result::Matched : Result::Wrong, counted);
    });
}

void LoginDesk::answer(const HttpRequest& request, HttpResponse& response, std::function<void()> done, Result result,
                       std::int64_t counted, std::int64_t waitMs) {
    if (result == Result::TryAgain) {
        // At once, with no state: a flood of logins turned away takes no worker and no session's lock.
        send_json(response,
                  QJsonObject{{"error", QStringLiteral("Many logins are being checked; try again in a moment")},
                              {"busy", true}},
                  503);
        response.set_header("Retry-After", "1");
        done();
        return;
    }
    workers_->post([this, &request, &response, done = std::move(done), result, counted, waitMs] {
        const auto action = [this, result, counted, waitMs](const HttpRequest& req, const std::shared_ptr<Session>& s,
                                                            const QJsonObject&, HttpResponse& res) {
            Twebmain& p = s->page;
            if (result != Result::Matched) {
                QJsonObject state = state_json(p);
                if (result == Result::Wrong) {
                    state["login_message"] = QStringLiteral("Wrong password");
                } else if (result == Result::Limited) {
                    const std::int64_t seconds = std::max<std::int64_t>(1, (waitMs + 999) / 1000);
                    state["login_message"] = QStringLiteral("Too many wrong passwords: try again in %1 second%2")
                                                 .arg(seconds)
                                                 .arg(seconds == 1 ? "" : "s");
                }
                send_json(res, state);
                return;
            }
            p.login_checked();
            limits_.giveCheck(req.remote_addr, counted);
            sessions_.renew(s, res);
            send_json(res, state_json(p));
        };
        try {
            api_.run(request, response, false, action);
        } catch (const std::exception& e) {
            response = HttpResponse{};
            send_error(response, 500, error_message(e));
        }
        done();
    });
}
