#include "videoform.h"

#include "cashiers_csv.h"
#include "errors.h"
#include "placement.h"
#include "platform/runtime.h"
#include "platform/winregistry.h"
#include "screen_files.h"
#include "vekbuttongroup.h"
#include "vekshell.h"
#include "vektools.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

int count_fields(const QString& text, QChar separator) {
    int separators = 0;
    bool other = false;
    for (QChar c : text) {
        if (c == separator)
            ++separators;
        else
            other = true;
    }
    return separators + (other ? 1 : 0);
}

FileStamp FileStamp::of(const QString& path) {
    struct stat st {};
    FileStamp s;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return s;
    s.exists = true;
    s.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.inode = st.st_ino;
    s.device = st.st_dev;
    s.size = st.st_size;
    return s;
}

namespace {

// The whole file, or nothing when it cannot be opened or read (a folder of that name included).
std::optional<QByteArray> read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

bool all_digits(const QString& s) {
    if (s.isEmpty()) return false;
    for (QChar c : s)
        if (c < u'0' || c > u'9') return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------- banner

namespace {
constexpr int kBannerPixels = 67;
} // namespace

TWaitLabel::TWaitLabel(QWidget* parent) : QLabel(parent) {
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(Qt::yellow));
    p.setColor(QPalette::WindowText, to_qcolor(clHighlight));
    setPalette(p);
    setAlignment(Qt::AlignCenter);
    QFont f(QStringLiteral("Arial Black"));
    f.setBold(true);
    f.setPixelSize(kBannerPixels);
    setFont(f);
}

void TWaitLabel::setCaption(const QString& text) {
    caption_ = text;
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    while (shown.endsWith(u'\n')) shown.chop(1);
    setText(shown);
    fitFont();
}

void TWaitLabel::resizeEvent(QResizeEvent* e) {
    QLabel::resizeEvent(e);
    fitFont();
}

void TWaitLabel::fitFont() {
    QFont f = font();
    const QSize room = contentsRect().size();
    int px = kBannerPixels;
    for (; px > 8; --px) {
        f.setPixelSize(px);
        const QSize need = QFontMetrics(f).size(0, text());
        if (need.width() <= room.width() && need.height() <= room.height()) break;
    }
    f.setPixelSize(px);
    if (f != font()) setFont(f);
}

// ---------------------------------------------------------------- window

namespace {
// Set in a successor's environment by restart_self.
constexpr char kRestartedVariable[] = "VEK_REELMONT_RESTARTED";
} // namespace

Tvideoform::Tvideoform(const QStringList& arguments, const QString& curFolder,
                       std::unique_ptr<MediaControl> player, Clock& clock)
    : oneonly(this), videotimer(clock), streampause(clock), positiontimer(clock), only_once_delay(clock),
      check_cond(clock), reload_settings(clock), arguments_(arguments), player_(std::move(player)) {
    // 1. The screen number: the second argument, "1" when missing or blank. It names files that
    //    get deleted, so it is digits only.
    const QString arg = arguments.value(2);
    screennumber = is_blank(arg) ? QStringLiteral("1") : arg;
    if (!all_digits(screennumber))
        throw StartError(QStringLiteral("Reelmont: the screen number \"%1\" is not a number (digits only)")
                             .arg(screennumber));
    cur = curFolder;
    // 2.-4.
    set_up_window();
    build_video();
    build_led();
    waitlabel = new TWaitLabel(this);
    waitlabel->hide();

    // 5.-7.
    read_settings();
    // 8.
    apply_monitor();
    // 9.
    colour_led();
    // 10.
    restore_placement();
    // 11.
    full_screen = ini_bool(viewer(QStringLiteral("full_screen"), QStringLiteral("0")), false);
    if (full_screen) cover_monitor();
    layout_children();
    // 12.
    build_strip();
    start_timers();
}

void Tvideoform::set_up_window() {
    setWindowTitle(QStringLiteral("Reelmont ") + screennumber + QStringLiteral(" - Vek systems"));
    // A player started again by its own reload (after a Save in Tillmaster) shows without taking the
    // focus, so Tillmaster and its message box stay in front.
    if (qEnvironmentVariableIsSet(kRestartedVariable)) {
        qunsetenv(kRestartedVariable);
        setAttribute(Qt::WA_ShowWithoutActivating);
    }
    oneonly.setZudavuToPrevious(true);
    oneonly.setApplicationTitle(QStringLiteral("videoform ") + screennumber);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(11);
    setFont(f);
}

void Tvideoform::build_video() {
    Panel1 = new QFrame(this);
    Panel2 = new QFrame(this);
    for (QFrame* p : {Panel1, Panel2}) {
        p->setFrameShape(QFrame::NoFrame);
        p->installEventFilter(this);
    }
    QWidget* video = player_->widget();
    video->setParent(this);
    player_->onClick = [this] { panelClick(); };
    player_->onPlayStateChange = [this](int s) { winplayerPlayStateChange(s); };
    player_->onFailed = [this](const QString& location, const QString& reason) {
        report(QStringLiteral("cannot play the clip (%1)").arg(reason), location);
    };
}

void Tvideoform::build_led() {
    led = new TvekButtonGroup(this);
    led->setEnabled(false);
    led->hide();
    led->setButtonWidth(100);
    led->setButtonHeight(100);
    led->setDarkButtonColor(clBlack);
    led->setRegularButtonColor(0x1111FF);
    led->setRegularButtonColor2(0xC0C0C0);
    led->setBorderShadowButtonColor(clBlack);
    led->setMultiLine(true);
    led->setButtonBorder(true);
    led->setWhenContainedColor2(QString());
    led->setButtonCentered(true);
    led->setButtonVerticalCentered(true);
    led->setShowScrollBar(false);
    // The window's font in bold: the captions read from across the shop on every lamp colour.
    QFont bold = font();
    bold.setBold(true);
    led->setFont(bold);
}

void Tvideoform::read_settings() {
    // 5. The settings file's version before any key is read: the next reload tick compares the
    //    values read with the file's.
    ini_last_modified = FileStamp::of(settings_path());
    // 6.
    pause_seconds = ini_int(viewer(QStringLiteral("pause_seconds"), QStringLiteral("10")), 10);
    streampause.setInterval(pause_seconds > 0 ? pause_seconds * 1000 : 0);
    // 7.
    screen = ini_int(viewer(QStringLiteral("screen"), QStringLiteral("0")), 0);
    cashierback_color = viewer_colour(QStringLiteral("cashierback_color"), kCashierBackColour);
    cashieron_color = viewer_colour(QStringLiteral("cashieron_color"), kCashierOnColour);
    cashieroff_color = viewer_colour(QStringLiteral("cashieroff_color"), kCashierOffColour);
    cashierclose_color = viewer_colour(QStringLiteral("cashierclose_color"), kCashierCloseColour);
    horizontal = ini_bool(viewer(QStringLiteral("horizontal"), QStringLiteral("1")), true);
}

void Tvideoform::colour_led() {
    led->setHotButtonColor(cashieron_color);
    led->setSelectedButtonColor(cashieron_color);
    led->setBorderButtonColor(cashierback_color);
    led->setBGColor(cashierback_color);
}

void Tvideoform::restore_placement() {
    try {
        // A first start: screen N lies N steps below and right of Tillmaster's centred window.
        coordinatesVARdecode(this, viewer(QStringLiteral("position") + screennumber, QString()), 800, 600,
                             40 * std::clamp(screennumber.toInt(), 0, 5));
    } catch (const ConvertError&) {
        // The fields before the faulty one are applied.
    }
}

// Borderless and on top, over the whole monitor of the window's centre (the nearest one when the
// centre lies on none).
void Tvideoform::cover_monitor() {
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    const QPoint centre = frameGeometry().center();
    QScreen* s = QGuiApplication::screenAt(centre);
    if (!s) {
        // The monitor nearest to the window.
        qint64 best = -1;
        for (QScreen* c : QGuiApplication::screens()) {
            const QPoint d = c->geometry().center() - centre;
            const qint64 dist = qint64(d.x()) * d.x() + qint64(d.y()) * d.y();
            if (best < 0 || dist < best) {
                best = dist;
                s = c;
            }
        }
    }
    if (s) setGeometry(s->geometry());
}

void Tvideoform::start_timers() {
    check_cond.setInterval(1000);
    check_cond.onTimer = [this](Timer&) { check_condTimer(); };
    streampause.onTimer = [this](Timer&) { streampauseTimer(); };
    // The guard is armed first: both it and the first poll fall due at one second.
    only_once_delay.setInterval(1000);
    only_once_delay.onTimer = [this](Timer&) { only_once_delayTimer(); };
    only_once_delay.setEnabled(true);
    videotimer.setInterval(1000);
    videotimer.onTimer = [this](Timer&) { videotimerTimer(); };
    videotimer.setEnabled(true);
    positiontimer.setInterval(100);
    positiontimer.onTimer = [this](Timer&) { positiontimerTimer(); };
    positiontimer.setEnabled(true);
    reload_settings.setInterval(2000);
    reload_settings.onTimer = [this](Timer&) { reload_settingsTimer(); };
    reload_settings.setEnabled(true);
}

Tvideoform::~Tvideoform() = default;

QString Tvideoform::signal_path() const {
    return signal_file_path(cur, screennumber);
}

QString Tvideoform::condition_path() const {
    return condition_file_path(cur);
}

QString Tvideoform::read_viewer(const QString& key, const QString& fallback) {
    try {
        return ini_read(settings_path(), QStringLiteral("Viewer"), key, fallback);
    } catch (const FileError& e) {
        if (settingsReported_ != e.message())
            report(QStringLiteral("cannot use the settings file (%1)").arg(e.message()), settings_path());
        settingsReported_ = e.message();
        return fallback;
    }
}

QString Tvideoform::viewer(const QString& key, const QString& fallback) {
    const QString value = read_viewer(key, fallback);
    readValues_.insert(key, {fallback, value});
    return value;
}

QStringList Tvideoform::changed_values() {
    QStringList keys;
    for (auto it = readValues_.begin(); it != readValues_.end(); ++it)
        if (read_viewer(it.key(), it.value().first) != it.value().second) keys << it.key();
    return keys;
}

TColor Tvideoform::viewer_colour(const QString& key, TColor fallback) {
    try {
        return colour_from_text(viewer(key, colour_to_hex_text(fallback)));
    } catch (const ConvertError&) {
        return fallback;
    }
}

void Tvideoform::apply_monitor() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* s =
        screen >= 0 && screen < screens.size() ? screens.at(screen) : QGuiApplication::primaryScreen();
    if (s) setGeometry(s->geometry());
}

void Tvideoform::layout_children() {
    const int w = width(), h = height();
    Panel1->setGeometry(0, 0, w, 5);
    Panel2->setGeometry(0, h - 5, w, 5);
    player_->widget()->setGeometry(0, 5, w, std::max(0, h - 10));
    waitlabel->setGeometry(16, h - 13 - 98, std::max(0, w - 16 - 14), 98);
    waitlabel->raise();
    led->raise();
}

void Tvideoform::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layout_children();
}

void Tvideoform::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() &&
        (windowState() & Qt::WindowMinimized))
        setWindowState(windowState() & ~Qt::WindowMinimized);
}

bool Tvideoform::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == Panel1 || watched == Panel2) && event->type() == QEvent::MouseButtonRelease) panelClick();
    return QWidget::eventFilter(watched, event);
}

void Tvideoform::report(const QString& what, const QString& file) {
    const QString line = QStringLiteral("Reelmont %1: %2: %3").arg(screennumber, what, file);
    reports.append(line);
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

// ---------------------------------------------------------------- guard

void Tvideoform::only_once_delayTimer() {
    only_once_delay.setEnabled(false);
    if (!oneonly.enabled()) oneonly.setEnabled(true);
}

// ---------------------------------------------------------------- poll

void Tvideoform::take_banner() {
    const QString path = banner_path();
    if (!QFile::exists(path)) return;
    const std::optional<QByteArray> bytes = read_file(path);
    if (bytes) waittime = split_text_lines(decode_screen_text(*bytes));
    if (waittime.isEmpty()) {
        waitlabel->hide();
    } else {
        waitlabel->setVisible(waittime.first() != QStringLiteral("*"));
        waitlabel->setCaption(with_line_ends(waittime));
    }
    QFile::remove(path);
}

bool Tvideoform::take_signal() {
    const QString path = signal_path();
    const FileStamp stamp = FileStamp::of(path);
    if (!stamp.exists) {
        unreadableReported_.clear();
        incompleteSeen_ = {};
        return false;
    }
    const std::optional<QByteArray> peek = read_file(path);
    if (!peek) {
        // Not taken: the previous clip is not played again.
        if (unreadableReported_ != path) report(QStringLiteral("cannot read the signal file"), path);
        unreadableReported_ = path;
        return false;
    }
    unreadableReported_.clear();
    const SignalFile seen = decode_signal_file(*peek);
    if (seen.blank) return false;
    // A file without its final line end may still be written: it waits one poll.
    if (!seen.complete && !(incompleteSeen_ == stamp)) {
        incompleteSeen_ = stamp;
        return false;
    }
    incompleteSeen_ = {};
    // Taken by a rename: a file written after this moment is a new file, left for the next poll.
    const QString taken = cur + QStringLiteral("camsettings/.signal") + screennumber + QStringLiteral(".") +
                          QString::number(QCoreApplication::applicationPid()) + QStringLiteral(".taken");
    QFile::remove(taken);
    if (!QFile::rename(path, taken)) return false;
    const std::optional<QByteArray> bytes = read_file(taken);
    QFile::remove(taken);
    if (!bytes) {
        report(QStringLiteral("cannot read the signal file"), path);
        return false;
    }
    const SignalFile signal = decode_signal_file(*bytes);
    if (signal.blank) return false;
    proxfn = signal.lines;
    return true;
}

void Tvideoform::videotimerTimer() {
    // A take is only ever made by the instance that holds the screen's guard.
    if (!oneonly.enabled()) only_once_delayTimer();
    try {
        take_banner();
    } catch (...) {
    }
    if (streampause.enabled()) return;
    bool taken = false;
    try {
        taken = take_signal();
    } catch (...) {
    }
    if (!taken) return;
    const QString location = signal_location(proxfn);
    if (pause_seconds > 0) streampause.setEnabled(true);
    videotimer.setEnabled(false);
    try {
        playingLocation_ = location;
        clipPlaying_ = false;
        player_->setURL(location);
        if (screennumber != QStringLiteral("1")) player_->setMute(true);
        player_->play();
    } catch (const std::exception& e) {
        report(QStringLiteral("cannot start the clip (%1)").arg(QString::fromLocal8Bit(e.what())), location);
    } catch (...) {
        report(QStringLiteral("cannot start the clip"), location);
    }
    // A failed start does not end the poll.
    videotimer.setEnabled(true);
}

void Tvideoform::streampauseTimer() {
    streampause.setEnabled(false);
}

void Tvideoform::winplayerPlayStateChange(int newState) {
    if (newState != 3) return;
    medialength = player_->duration();
    clipPlaying_ = true;
}

void Tvideoform::positiontimerTimer() {
    // Until the clip set last plays, the position and length are not its own.
    if (!clipPlaying_) return;
    const double p = player_->currentPosition();
    if (std::isnan(p) || std::isnan(medialength) || p > medialength - 0.2) player_->pause();
}

void Tvideoform::panelClick() {
    Qt::WindowFlags flags = windowFlags() & ~(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    if (flags != windowFlags()) {
        const QRect g = geometry();
        const bool shown = isVisible();
        setWindowFlags(flags);
        setGeometry(g);
        if (shown) show();
    }
    setWindowState(windowState() & ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
}

// ---------------------------------------------------------------- close

void Tvideoform::store_placement() {
    if (full_screen) return;
    const QString key = QStringLiteral("position") + screennumber;
    const QString text = coordinatesVARencode(this);
    try {
        // Written only when it differs, so that a round of restarts of several players ends.
        if (ini_read(settings_path(), QStringLiteral("Viewer"), key, text) != text)
            ini_write(settings_path(), QStringLiteral("Viewer"), key, text);
    } catch (const FileError& e) {
        report(QStringLiteral("cannot store the window position (%1)").arg(e.message()), settings_path());
    }
}

void Tvideoform::closeEvent(QCloseEvent* event) {
    store_placement();
    positiontimer.setEnabled(false);
    videotimer.setEnabled(false);
    QWidget::closeEvent(event);
}

// ---------------------------------------------------------------- lamp strip

void Tvideoform::build_strip() {
    if (!QFile::exists(cashiers_path())) return;
    cashiers_last_modified = FileStamp::of(cashiers_path());
    led->clearItems();
    led->button_color.clear();
    lampByHint_.clear();
    deskLamp_.clear();
    const std::optional<QByteArray> bytes = read_file(cashiers_path());
    if (!bytes) return;
    const QList<QStringList> rows = cashiers_csv_rows(*bytes);
    check_condition.clear();
    int m = 0;
    std::vector<int> fieldCounts;
    fieldCounts.reserve(std::size_t(rows.size()));
    for (const QStringList& fields : rows) {
        check_condition.append(fields.join(u'|'));
        const int n = count_fields(check_condition.last(), u'|');
        fieldCounts.push_back(n);
        m = std::max(m, n);
    }
    // No line, or no field in any line: as without the file.
    if (rows.isEmpty() || m == 0) {
        check_condition.clear();
        return;
    }
    led->show();
    QRect strip;
    if (horizontal) {
        led->setRotateDegrees(0);
        strip = QRect(0, 0, width(), height() / 7);
    } else {
        led->setRotateDegrees(270);
        strip = QRect(0, 0, width() / 10, height());
    }
    led->setGeometry(strip);
    const int bh = strip.height() / int(rows.size());
    const int bw = strip.width() / m - 1;
    if (bh >= 1) led->setButtonHeight(bh);
    if (bw >= 1) led->setButtonWidth(bw);
    const bool fullCaption = horizontal || bw > 80;
    led->beginUpdate();
    for (qsizetype r = 0; r < rows.size(); ++r) {
        const QStringList& fields = rows.at(r);
        for (int f = 0; f < fieldCounts[std::size_t(r)]; ++f) {
            const QString& field = fields.at(f);
            const QString caption =
                fullCaption ? field
                            : get_field(field, 1, u' ').left(3) + QChar(u'\r') + get_field(field, 2, u' ');
            const int index = led->addItem(caption, -1, field);
            led->button_color.push_back(is_blank(field) ? cashierback_color : cashieroff_color);
            deskLamp_.push_back(!is_blank(field));
            if (!lampByHint_.contains(field)) lampByHint_.insert(field, index);
        }
    }
    led->endUpdate();
    led->raise();
    check_cond.setEnabled(true);
}

void Tvideoform::check_condTimer() {
    try {
        const QString path = condition_path();
        if (!QFile::exists(path)) return;
        const std::optional<QByteArray> bytes = read_file(path);
        if (!bytes) return;
        // The same bytes give the same colours.
        if (*bytes == lastCondition_) return;
        lastCondition_ = *bytes;
        const ConditionFile file = decode_condition_file(*bytes);
        // An empty file: the service is stopped, every desk is off.
        if (file.empty) {
            bool changed = false;
            for (std::size_t i = 0; i < deskLamp_.size() && i < led->button_color.size(); ++i) {
                if (!deskLamp_[i] || led->button_color[i] == cashierclose_color) continue;
                led->button_color[i] = cashierclose_color;
                changed = true;
            }
            check_condition.clear();
            if (changed) led->redraw();
            return;
        }
        check_condition = file.lines;
        bool changed = false;
        for (const DeskConditionLine& desk : file.desks) {
            const auto it = lampByHint_.constFind(desk.title);
            if (it == lampByHint_.constEnd()) continue;
            const TColor c = desk.condition == DeskCondition::Busy     ? cashieroff_color
                             : desk.condition == DeskCondition::Closed ? cashierclose_color
                                                                       : cashieron_color;
            TColor& lamp = led->button_color[std::size_t(it.value())];
            if (lamp != c) {
                lamp = c;
                changed = true;
            }
        }
        if (changed) led->redraw();
    } catch (...) {
    }
}

// ---------------------------------------------------------------- settings reload

void Tvideoform::reload_settingsTimer() {
    const FileStamp ini = FileStamp::of(settings_path());
    const FileStamp cashiers = FileStamp::of(cashiers_path());
    bool changed = restartDue_ || (cashiers.exists && !(cashiers == cashiers_last_modified));
    // A settings file that is gone is no change until it is back. A new version of it is a change
    // only when a value this player reads differs: another program's keys, another screen's
    // placement and a write of the same values leave it running.
    QStringList keys;
    if (ini.exists && !(ini == ini_last_modified)) {
        ini_last_modified = ini;
        keys = changed_values();
        changed = changed || !keys.isEmpty();
    }
    if (!changed) return;
    // A placement given from outside is the one the new process takes.
    if (!keys.contains(QStringLiteral("position") + screennumber)) store_placement();
    restart_self();
}

void Tvideoform::restart_self() {
    // The successor checks the screen's guard as it starts: this process gives it up first, or a
    // successor quicker than this process's end would take itself for a second player and end.
    oneonly.release();
    if (onRestart) {
        onRestart();
        return;
    }
    // The same arguments as this process had, no more. The successor learns from its environment
    // that it is a restart, so that its window does not come up over the window that is in use.
    const QString program = QCoreApplication::applicationFilePath();
    qputenv(kRestartedVariable, "1");
    if (start_program(program, arguments_.mid(1))) ::_exit(0);
    qunsetenv(kRestartedVariable);
    // Not started (the program file gone or not runnable): this process stays the screen's player,
    // its guard taken again, and tries again at every reload tick.
    if (!restartDue_) report(QStringLiteral("cannot restart"), program);
    restartDue_ = true;
    if (oneonly.enabled()) oneonly.setEnabled(true);
}
