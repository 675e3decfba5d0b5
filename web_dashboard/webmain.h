// The dashboard page of one browser session: its fields, the visibility and enabling of its
// buttons, its own database connection, the range edits and the last statistics read. The web
// server calls the handlers by name, one request of a session at a time; nothing here is shared
// between sessions except the lock around the settings reads.
#pragma once

#include "database.h"
#include "db_settings.h"
#include "errors.h"
#include "stats_views.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>
#include <memory>
#include <mutex>

class Clock;

// A request the page refuses: the HTTP status to answer and the message shown.
class PageError : public VekError {
public:
    PageError(int status, const QString& message) : VekError(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

struct PageButton {
    bool visible = true;
    bool enabled = true;
};

// A workbook sent to the browser as a download.
struct Download {
    QString fileName;
    QByteArray bytes;
};

// True when the typed text opens the dashboard: while both stored values are empty (no password
// set) only an empty entry does; otherwise an empty stored value is no password of that kind and
// the entry must match a set one (a hash or the plain text, as password_matches compares).
bool login_matches(const QString& admin_pass, const QString& viewer_pass, const QString& typed);

// The lock held around every session's settings reads (a read can write a missing key back).
std::mutex& settings_mutex();

class Twebmain {
public:
    explicit Twebmain(Clock& clock);

    // Session start: cur, dbs/, the [DB] keys with the data module's defaults, the connection, the
    // range of today 00:00 to 23:59, the two passwords and the logo's address, then the login
    // overlay. Raises VekError (the data module's message) when the connection fails. The
    // connection is closed again until a login: a session not logged in holds none.
    void IWAppFormCreate(const QString& programFolder);

    // Login: true and logged in when the text matches, connected again with the keys read at
    // session start (raising VekError, still logged out, when that fails); otherwise nothing changes.
    bool IWButton2AsyncClick(const QString& text);
    // The same once the text has been found to match elsewhere (the server checks it off the
    // session's lock): connects again and logs in.
    void login_checked();
    // Logout; the connection is closed.
    void IWButton3AsyncClick();
    // The run-state toggle and the mode toggle (the latter refused with 409 while "Started"
    // shows); each writes the command of the buttons, or on failure puts them back and raises.
    void button_stoppedAsyncClick();
    void button_autoAsyncClick();
    // Writes the command of the visible buttons; an update conflict is tried again, spread over
    // about a second (a row lock held longer raises DbConflictError after its wait).
    void set_action_by_buttons();
    // The 3-second poll: a starred value of the web command row sets the buttons. A command that
    // two polls in a row find not taken means that Tillmaster does not answer (hub_silent) until a
    // poll finds a starred value again.
    void dbcommandsAsyncTimer();
    // Refresh: the range from the edits (400 naming each field that holds no date or time), then the
    // statistics of that range.
    void IWButton1Click();
    // Export: the rows of the last Refresh (none before it) as a workbook named by the local time.
    Download export_buttonAsyncClick();

    // The command the visible buttons stand for, e.g. "manual stopped".
    QString command() const;
    // The logo's address when it is an http(s) address, else empty.
    QString logo_link() const;

    QString cur;
    QString admin_pass;
    QString viewer_pass;
    bool logged_in = false;
    bool login_hide = true; // the login overlay is shown
    QString weblink;

    PageButton button_stopped{true, true};
    PageButton button_started{false, true};
    PageButton button_manual{true, true};
    PageButton button_auto{false, true};

    // Tillmaster has not taken a command within two polls: the buttons show the last state it wrote
    // (or the command asked for), not its state now.
    bool hub_silent = false;
    int untaken_polls = 0; // polls in a row that found a command not taken
    // What the page says about it: empty while Tillmaster answers.
    QString hub_message() const;

    // Whether the page holds a connection that still works.
    bool connection_works() const;
    // A logged-in page whose connection failed lets it go; its next request connects anew.
    void drop_connection();
    // Connects anew with the keys read at session start when logged in without a working
    // connection; raises VekError (the data module's message) when that fails.
    void ensure_connection();

    // The range edits as the browser's date and time inputs hold them: yyyy-mm-dd and hh:mm, or
    // hh:mm:ss with an optional fraction (a date typed day first, dd/mm/yyyy, is read too).
    QString from_, from_time, to_, to_time;
    QDateTime apo, ews;

    std::unique_ptr<Database> dbase; // while logged in
    bool refreshed = false;
    QList<StatsRow> statsmanual;

private:
    Clock& clock_;
    DbSettings db_;
};
