/*
 * Routes the dashboard's JSON API calls to actions on a session's page. The constructor fills the
 * route table through routes(). run refuses a foreign Origin, an unknown session, an ended
 * session, or a logged-out one on a login route with 403. It then locks the session, parses the
 * body, runs the action, and turns thrown errors into JSON answers that carry the page state.
 * admitRefresh and refreshDone bound Refresh calls per session and overall, and each admission
 * that fills held needs exactly one refreshDone.
 */
#include "server/api.h"

#include "apperror.h"
#include "server/page_json.h"

#include <QJsonDocument>
#include <algorithm>

DashboardApi::DashboardApi(SessionTable& sessions, const ServerOptions& options)
    : sessions_(sessions), options_(options) {
    routes();
}

bool DashboardApi::run(const HttpRequest& req, HttpResponse& res, bool mayWait) {
    // A path with no route makes at() throw std::out_of_range, so only registered paths may come
    // here.
    const auto& [needsLogin, action] = apis_.at(req.path);
    return run(req, res, needsLogin, action, mayWait);
}

bool DashboardApi::run(const HttpRequest& req, HttpResponse& res, bool needsLogin, const Action& action,
                       bool mayWait) {
    // A page of another site may not drive this one.
    if (req.has_header("Origin") && req.header("Origin") != "http://" + req.header("Host")) {
        res.status = 403;
        return true;
    }
    std::shared_ptr<Session> s = sessions_.find(req);
    if (!s) {
        res.status = 403;
        return true;
    }
    std::unique_lock lock(s->mutex, std::defer_lock);
    // With mayWait false, a session busy with another request gives false and leaves res untouched
    // so the caller can try later; true always means res holds the answer.
    if (mayWait)
        lock.lock();
    else if (!lock.try_lock())
        return false;
    // Checked only once the lock is held, so a session that ended while this request waited is
    // still refused.
    if (s->ended || (needsLogin && !s->page.logged_in)) {
        res.status = 403;
        return true;
    }
    QJsonObject body;
    // An empty body leaves body as an empty object, so actions that read keys find none.
    if (!req.body.empty()) {
        QJsonParseError pe{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &pe);
        if (pe.error != QJsonParseError::NoError || !doc.isObject()) {
            send_error(res, 400, QStringLiteral("The request is not a JSON object"));
            return true;
        }
        body = doc.object();
    }
    try {
        action(req, s, body, res);
    } catch (const PageError& e) {
        QJsonObject o = state_json(s->page);
        o.insert("error", e.message());
        send_json(res, o, e.status());
    } catch (const DbConflictError&) {
        // The command row stayed taken by other writers through every try: the page sends again.
        QJsonObject o = state_json(s->page);
        o.insert("error", QStringLiteral("The command row is busy; trying again"));
        o.insert("busy", true);
        res.set_header("Retry-After", "1");
        send_json(res, o, 503);
    } catch (const std::exception& e) {
        QJsonObject o = state_json(s->page);
        o.insert("error", error_message(e));
        // A connection that no longer works is let go: the session's next request connects anew.
        if (s->page.logged_in && !s->page.connection_works()) s->page.drop_connection();
        send_json(res, o, 500);
    }
    // Runs after a thrown error as well, since every catch answers and falls through, so loggedIn
    // follows the page even after a failed action.
    s->loggedIn = s->page.logged_in;
    return true;
}

void DashboardApi::routes() {
    using Req = const HttpRequest&;
    using Ses = const std::shared_ptr<Session>&;
    using Body = const QJsonObject&;
    using Res = HttpResponse&;

    // Logins go through the login desk (LoginDesk); this answers one as a wrong entry, unchecked.
    api("/api/login", false, [](Req, Ses s, Body, Res res) { send_json(res, state_json(s->page)); });
    // The page's timer before login: the session stays while the page is open.
    api("/api/keepalive", false, [](Req, Ses s, Body, Res res) {
        send_json(res, QJsonObject{{"logged_in", s->page.logged_in}});
    });
    api("/api/logout", true, [](Req, Ses s, Body, Res res) {
        s->page.IWButton3AsyncClick();
        send_json(res, state_json(s->page));
    });
    api("/api/run", true, [](Req, Ses s, Body, Res res) {
        s->page.button_stoppedAsyncClick();
        send_json(res, state_json(s->page));
    });
    api("/api/mode", true, [](Req, Ses s, Body, Res res) {
        s->page.button_autoAsyncClick();
        send_json(res, state_json(s->page));
    });
    api("/api/poll", true, [](Req, Ses s, Body, Res res) {
        s->page.dbcommandsAsyncTimer();
        send_json(res, state_json(s->page));
    });
    api("/api/refresh", true, [](Req, Ses s, Body body, Res res) {
        Twebmain& p = s->page;
        // Only keys present in the body replace the page's range fields; absent ones keep the
        // session's earlier values.
        for (const auto& [key, field] : {std::pair{"from_", &p.from_}, std::pair{"from_time", &p.from_time},
                                         std::pair{"to_", &p.to_}, std::pair{"to_time", &p.to_time}})
            if (body.contains(QLatin1String(key))) *field = body.value(QLatin1String(key)).toString();
        p.IWButton1Click();
        QJsonObject o = state_json(p);
        o.insert("rows", rows_json(p.statsmanual));
        // A range that ends before it starts finds nothing: said as such, not as an empty range.
        if (p.statsmanual.isEmpty() && p.ews < p.apo)
            o.insert("note", QStringLiteral("No rows: the range ends before it starts (To is before From)"));
        send_json(res, o);
    });
    api("/api/export", true, [](Req, Ses s, Body, Res res) {
        const Download d = s->page.export_buttonAsyncClick();
        res.set_header("Content-Disposition", "attachment; filename=\"" + d.fileName.toStdString() + "\"");
        res.set_content(d.bytes.toStdString(), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    });
}

bool DashboardApi::admitRefresh(const HttpRequest& req, HttpResponse& res, std::shared_ptr<Session>& held) {
    std::shared_ptr<Session> s = sessions_.find(req);
    // held stays empty here, so run() gives the 403 and refreshDone must not be called for this
    // request.
    if (!s) return true; // refused by run()
    // fetch_add returns the count before the increment. With refreshesPerSession 1, the first call
    // sees 0 and is admitted, and a second overlapping one sees 1, undoes its increment and gets
    // 429. A limit of zero or less still admits one.
    if (s->refreshes.fetch_add(1) >= std::max(1, options_.refreshesPerSession)) {
        --s->refreshes;
        send_json(res, QJsonObject{{"error", QStringLiteral("The last Refresh of this page is still running")},
                                   {"busy", true}},
                  429);
        return false;
    }
    // The overall limit is half the threads, at least 1. With threads 8, four run at once, and a
    // fifth undoes both its increments before the 503.
    if (refreshesRunning_.fetch_add(1) >= std::max(1, options_.threads / 2)) {
        --refreshesRunning_;
        --s->refreshes;
        res.set_header("Retry-After", "2");
        send_json(res, QJsonObject{{"error", QStringLiteral("Many Refreshes are running; try again in a moment")},
                                   {"busy", true}},
                  503);
        return false;
    }
    held = std::move(s);
    return true;
}

// Undoes the two increments of an admitRefresh that filled held; calling it twice for one
// admission would drive both counts below their true value.
void DashboardApi::refreshDone(const std::shared_ptr<Session>& held) {
    --held->refreshes;
    --refreshesRunning_;
}
