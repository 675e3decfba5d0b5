/*
 * Runs one dashboard session's page. A login check opens a database connection, and logout or a
 * new session drops it. The mode and run-state toggles write the command their visible buttons
 * stand for, and the timed poll reads it back once Tillmaster marks it taken with a star. Refresh
 * turns the four range edits into two date-times before reading the statistics, and Export packs
 * the rows of the last read. dbase is only dereferenced after ensure_connection, which only
 * connects while logged_in is set.
 */
#include "webmain.h"

#include "clock.h"
#include "password.h"
#include "vektools.h"
#include "xlsexport.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>
#include <chrono>
#include <sodium.h>
#include <thread>

bool login_matches(const QString& admin_pass, const QString& viewer_pass, const QString& typed) {
    if (admin_pass.isEmpty() && viewer_pass.isEmpty()) return typed.isEmpty();
    // Both checked, so the time taken does not tell which one is set.
    const bool admin = !admin_pass.isEmpty() && password_matches(admin_pass, typed);
    const bool viewer = !viewer_pass.isEmpty() && password_matches(viewer_pass, typed);
    return admin || viewer;
}

// A function-local static, so every session shares this one mutex, and it is built on the first
// call.
std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

Twebmain::Twebmain(Clock& clock) : clock_(clock) {}

void Twebmain::IWAppFormCreate(const QString& programFolder) {
    cur = programFolder;
    if (!cur.endsWith(QLatin1Char('/'))) cur += QLatin1Char('/');
    QDir().mkdir(cur + QStringLiteral("dbs"));

    const QString ini = cur + QStringLiteral("settings.ini");
    {
        std::lock_guard lock(settings_mutex());
        db_ = read_db_settings(cur);
    }
    dbase = std::make_unique<Database>();
    dbase->connect(db_.library, db_.username, db_.password, db_.path);

    const QDate today = clock_.currentDateTime().date();
    // Both ends are today in yyyy-MM-dd, the form parseDate tries first.
    from_ = to_ = today.toString(QStringLiteral("yyyy-MM-dd"));
    from_time = QStringLiteral("00:00");
    to_time = QStringLiteral("23:59");

    {
        std::lock_guard lock(settings_mutex());
        const QString general = QStringLiteral("General");
        admin_pass = ini_read(ini, general, QStringLiteral("admin_pass"), QString());
        viewer_pass = ini_read(ini, general, QStringLiteral("viewer_pass"), QString());
        weblink = ini_read(ini, QStringLiteral("Skyrail"), QStringLiteral("weblink"), QString());
    }

    login_hide = true;
    logged_in = false;
    // The connection opened above is dropped here, so an anonymous session holds none until
    // login_checked.
    dbase.reset();
}

bool Twebmain::IWButton2AsyncClick(const QString& text) {
    if (!login_matches(admin_pass, viewer_pass, text)) return false;
    login_checked();
    return true;
}

// The new connection is kept in a local and moved in only after connect returns, so a throwing
// connect leaves dbase empty and logged_in still false.
void Twebmain::login_checked() {
    if (!dbase) {
        auto db = std::make_unique<Database>();
        db->connect(db_.library, db_.username, db_.password, db_.path);
        dbase = std::move(db);
    }
    login_hide = false;
    logged_in = true;
}

void Twebmain::IWButton3AsyncClick() {
    login_hide = true;
    logged_in = false;
    dbase.reset();
}

bool Twebmain::connection_works() const {
    return dbase && dbase->is_connected();
}

void Twebmain::drop_connection() {
    dbase.reset();
}

void Twebmain::ensure_connection() {
    // A session that is not logged in never connects. A connection that still reports connected is
    // kept. Otherwise it is replaced the same local-then-move way.
    if (!logged_in || (dbase && dbase->connected())) return;
    auto db = std::make_unique<Database>();
    db->connect(db_.library, db_.username, db_.password, db_.path);
    dbase = std::move(db);
}

QString Twebmain::command() const {
    // E.g. button_manual visible and button_stopped hidden give "manual started".
    return QStringLiteral("%1 %2").arg(button_manual.visible ? QStringLiteral("manual") : QStringLiteral("auto"),
                                       button_stopped.visible ? QStringLiteral("stopped")
                                                              : QStringLiteral("started"));
}

QString Twebmain::hub_message() const {
    return hub_silent ? QStringLiteral("Tillmaster does not answer") : QString();
}

void Twebmain::set_action_by_buttons() {
    ensure_connection();
    const QString value = command();
    const auto start = std::chrono::steady_clock::now();
    // The loop ends by returning after a write or by rethrowing once eight retries or a second
    // have gone by.
    for (int attempt = 0;; ++attempt) {
        try {
            dbase->genquerycom.write(value);
            // This restarts dbcommandsAsyncTimer's count of untaken polls for the new command.
            untaken_polls = 0; // a new command: counted from here
            return;
        } catch (const DbConflictError&) {
            // Another writer got the row first: the later write wins. Many pages toggling at once
            // meet each other again at once, so the tries are spread out (at most about a second).
            if (attempt >= 8 || std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) throw;
            // The pause doubles from 10 ms and is capped at 200. The sleep is pause/2 plus a
            // random value below pause. E.g. attempt 2 gives pause 40 and a sleep of 20 to 59 ms,
            // and attempts from 5 on give 100 to 299 ms.
            const int pause = std::min(200, 10 << attempt);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause / 2 + int(randombytes_uniform(unsigned(pause)))));
        }
    }
}

void Twebmain::button_stoppedAsyncClick() {
    if (!logged_in) return;
    // Copies of all four buttons, so a failed write puts back exactly the state before the click.
    const PageButton stopped = button_stopped, started = button_started, manual = button_manual,
                     automatic = button_auto;
    const bool wasStopped = button_stopped.visible;
    // Stopped showing becomes Started showing and the reverse. The mode buttons are enabled only
    // while Stopped shows.
    button_started.visible = wasStopped;
    button_stopped.visible = !wasStopped;
    button_manual.enabled = button_auto.enabled = button_stopped.visible;
    try {
        set_action_by_buttons();
    } catch (...) {
        button_stopped = stopped;
        button_started = started;
        button_manual = manual;
        button_auto = automatic;
        throw;
    }
}

void Twebmain::button_autoAsyncClick() {
    if (!logged_in) return;
    // The click passes only when Stopped shows and the visible mode button is enabled.
    if (!button_stopped.visible || !(button_manual.visible ? button_manual.enabled : button_auto.enabled))
        throw PageError(409, QStringLiteral("The mode changes only while the service is stopped"));
    const PageButton manual = button_manual, automatic = button_auto;
    const bool wasManual = button_manual.visible;
    button_auto.visible = wasManual;
    button_manual.visible = !wasManual;
    try {
        set_action_by_buttons();
    } catch (...) {
        button_manual = manual;
        button_auto = automatic;
        throw;
    }
}

void Twebmain::dbcommandsAsyncTimer() {
    if (!logged_in) return;
    ensure_connection();
    const std::optional<QString> title = dbase->genquerycom.poll();
    if (!title || is_blank(*title)) return;
    // No star means the command has not been taken. With polls 3 s apart, a command still untaken
    // at the second poll in a row sets hub_silent.
    if (!title->contains(QLatin1Char('*'))) {
        // A command waiting: Tillmaster takes it within its own 3-second poll.
        if (++untaken_polls >= 2) hub_silent = true;
        return;
    }
    untaken_polls = 0;
    hub_silent = false;
    // Each pair follows a substring of the starred title. E.g. "manual stopped*" shows Manual and
    // Stopped and enables the mode buttons.
    button_manual.visible = title->contains(QLatin1String("manual"));
    button_auto.visible = !button_manual.visible;
    button_stopped.visible = title->contains(QLatin1String("stopped"));
    button_started.visible = !button_stopped.visible;
    button_manual.enabled = button_auto.enabled = button_stopped.visible;
}

namespace {

// field is the edit's label as the page shows it; a text that is no date or time adds its message to
// wrong and gives an invalid value.
QDate parseDate(const QString& field, const QString& text, QStringList& wrong) {
    const QString t = text.trimmed();
    static const QRegularExpression iso(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    // A text that does not match the ISO pattern is read day first, so 7/3/yyyy is the 7th of
    // March.
    const QDate d = iso.match(t).hasMatch() ? QDate::fromString(t, QStringLiteral("yyyy-MM-dd"))
                                            : QDate::fromString(t, QStringLiteral("d/M/yyyy"));
    // The message quotes the text as typed, before trimming.
    if (t.isEmpty() || !d.isValid()) wrong << QStringLiteral("%1: \"%2\" is not a date").arg(field, text);
    return d;
}

// Hours and minutes, with seconds and their fraction as a browser's time input may send them.
QTime parseTime(const QString& field, const QString& text, QStringList& wrong) {
    const QString t = text.trimmed();
    static const QRegularExpression form(QStringLiteral("^(\\d{1,2}):(\\d{2})(?::(\\d{2})(?:\\.(\\d{1,3}))?)?$"));
    const QRegularExpressionMatch m = form.match(t);
    QTime tm;
    if (m.hasMatch()) {
        // The fraction is padded on the right to milliseconds: ".5" gives 500 ms and ".05" gives
        // 50 ms.
        const int ms = m.captured(4).isEmpty() ? 0 : m.captured(4).leftJustified(3, QLatin1Char('0')).toInt();
        // Out-of-range parts, such as hour 25 or minute 61, give an invalid QTime and so a
        // message.
        tm = QTime(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).isEmpty() ? 0 : m.captured(3).toInt(), ms);
    }
    if (!tm.isValid()) wrong << QStringLiteral("%1: \"%2\" is not a time").arg(field, text);
    return tm;
}

} // namespace

void Twebmain::IWButton1Click() {
    if (!logged_in) return;
    QStringList wrong;
    const QDate fromDate = parseDate(QStringLiteral("From"), from_, wrong);
    const QTime fromTime = parseTime(QStringLiteral("From time"), from_time, wrong);
    const QDate toDate = parseDate(QStringLiteral("To"), to_, wrong);
    const QTime toTime = parseTime(QStringLiteral("To time"), to_time, wrong);
    // All four fields are parsed before this throw, so one 400 names every bad field.
    if (!wrong.isEmpty()) throw PageError(400, wrong.join(QStringLiteral("; ")));
    const QDateTime from(fromDate, fromTime);
    const QDateTime to(toDate, toTime);
    // apo and ews take the new range before the read, so a failing read leaves them on it while
    // statsmanual keeps the earlier rows.
    apo = from;
    ews = to;
    ensure_connection();
    statsmanual = read_statsmanual(*dbase, apo, ews);
    refreshed = true;
}

Download Twebmain::export_buttonAsyncClick() {
    // A session that is not logged in gets an empty Download, with no name and no bytes.
    if (!logged_in) return {};
    Download d;
    d.fileName = clock_.currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmm")) + QStringLiteral(".xlsx");
    d.bytes = stats_workbook(statsmanual);
    return d;
}

QString Twebmain::logo_link() const {
    // StrictMode rejects malformed text. An address without a host, or with a scheme other than
    // http or https, gives an empty link.
    const QUrl url(weblink.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return QString();
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ? url.toString(QUrl::FullyEncoded)
                                                                               : QString();
}
