/*
 * Builds and runs the cashier's small always-on-top window, with CALL and BUSY buttons, an On/Off
 * switch, two labels and an optional tray icon with a menu. Every button press, function key,
 * switch change or timer tick becomes one desk line handed to IdTCPClient1. Whether that line was
 * written or dropped feeds the counters, the tray hint and the "not connected" label. Settings
 * come from the ini file at construction and again after the settings dialog is saved. The
 * constructor arms the instance guard first, then reads settings, places the window and sets the
 * title, and only then starts the key-polling and on/off timers.
 */
#include "controller_window.h"

#include "apperror.h"
#include "controller_settings.h"
#include "desk_line.h"
#include "errors.h"
#include "onoff_toggle.h"
#include "pictures.h"
#include "platform/keystate.h"
#include "vektools.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>

namespace {

// Every key in the ini file is read from and written to this one section.
const QString kSection = QStringLiteral("settings");

// Makes a hidden 69-pixel square filled with the given colour at column x. light() shows one of
// them behind its button to mark a written line.
QFrame* shape(QWidget* parent, int x, const QColor& colour) {
    auto* f = new QFrame(parent);
    f->setGeometry(x, 0, 69, 69);
    f->setFrameShape(QFrame::NoFrame);
    f->setAutoFillBackground(true);
    QPalette p = f->palette();
    p.setColor(QPalette::Window, colour);
    f->setPalette(p);
    f->hide();
    return f;
}

// The 60-pixel buttons sit 4 pixels inside their frames: CALL at 4 inside the frame at 0, and BUSY
// at 72 inside the frame at 68.
QPushButton* button(QWidget* parent, int x, const QString& caption) {
    auto* b = new QPushButton(caption, parent);
    b->setGeometry(x, 4, 60, 60);
    return b;
}

} // namespace

Tcontroller_inout::Tcontroller_inout(Clock& clock, bool guard, QWidget* parent)
    : QWidget(parent), IdTCPClient1(clock), Timer1(clock), led_Timer(clock), on_off(clock),
      on_off_refresh(clock), XJustOne(this) {
    setWindowTitle(QStringLiteral("Vek - Tillmaster switch"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowStaysOnTopHint);
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(11);
    setFont(f);
    setFixedSize(224, 67);

    // The frames lie behind the buttons.
    graph_call = shape(this, 0, QColor(0x00, 0xff, 0x00));
    graph_stop = shape(this, 68, QColor(0xff, 0x00, 0x00));
    btn_call = button(this, 4, QStringLiteral("CALL"));
    btn_call->setProperty("Tag", 2);
    btn_stop = button(this, 72, QStringLiteral("BUSY"));
    btn_stop->setProperty("Tag", 1);
    Label1 = new QLabel(QStringLiteral("-"), this);
    Label1->setGeometry(144, 8, 73, 16);
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    link_label = new QLabel(QStringLiteral("not connected"), this);
    link_label->setGeometry(136, 53, 88, 14);
    link_label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    link_label->setStyleSheet(QStringLiteral("color: #c00000;"));
    link_label->hide();
    toggle_cashier = new OnOffToggle(this);
    toggle_cashier->setGeometry(144, 32, 72, 20);
    connect(btn_call, &QPushButton::clicked, this, [this] { btn_stopClick(btn_call); });
    connect(btn_stop, &QPushButton::clicked, this, [this] { btn_stopClick(btn_stop); });
    connect(toggle_cashier, &OnOffToggle::toggled, this, [this] { toggle_cashierClick(); });

    PopupMenu1 = new QMenu(this);
    settings_btn = PopupMenu1->addAction(QStringLiteral("Settings"));
    Exit1 = PopupMenu1->addAction(QStringLiteral("Exit"));
    connect(settings_btn, &QAction::triggered, this, [this] { settings_btnClick(); });
    connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(); });
    // Without a notification area TrayIcon stays null, and every later use checks for that.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        TrayIcon = new QSystemTrayIcon(this);
        TrayIcon->setContextMenu(PopupMenu1);
        connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) TrayIconClick();
        });
    }

    // Timer1 polls the keys every 200 ms, led_Timer is the one-second press lock, on_off fires
    // once 2 s after start, and on_off_refresh resends the switch state every 40 s.
    Timer1.setName(QStringLiteral("Timer1"));
    Timer1.setInterval(200);
    Timer1.onTimer = [this](Timer& t) { Timer1Timer(t); };
    led_Timer.setName(QStringLiteral("led_Timer"));
    led_Timer.setInterval(1000);
    led_Timer.onTimer = [this](Timer& t) { led_TimerTimer(t); };
    on_off.setName(QStringLiteral("on_off"));
    on_off.setInterval(2000);
    on_off.onTimer = [this](Timer& t) { on_offTimer(t); };
    on_off_refresh.setName(QStringLiteral("on_off_refresh"));
    on_off_refresh.setInterval(40000);
    on_off_refresh.onTimer = [this](Timer& t) { on_off_refreshTimer(t); };

    // 1. The guard first: a second instance ends here, before it connects or sends anything.
    XJustOne.onAlreadyExist = [this](TXJustOne&) {
        if (TrayIcon) TrayIcon->hide();
    };
    if (guard) XJustOne.setEnabled(true);

    if (TrayIcon) {
        set_tray_image(0);
        update_tray_hint();
        TrayIcon->show();
    }

    // 2. The settings; the window goes to the bottom-right corner of the work area; 3. the title.
    read_settings(QStringLiteral("1"), false);
    place_window();
    apply_title();

    // The settings dialog is created once and reused, and it is owned by this window as its
    // parent.
    controller_settings = new Tcontroller_settings(this);

    // led_Timer is left off here, because only a CALL or BUSY press starts it.
    Timer1.setEnabled(true);
    on_off.setEnabled(true);
    on_off_refresh.setEnabled(true);
}

// The timers are stopped first, so no tick reaches a handler while the window's members are being
// destroyed.
Tcontroller_inout::~Tcontroller_inout() {
    Timer1.setEnabled(false);
    led_Timer.setEnabled(false);
    on_off.setEnabled(false);
    on_off_refresh.setEnabled(false);
}

// Accepts only "F1" to "F12": an F, then one or two digits with no leading zero, from 1 to 12. For
// example, "F5" gives VK_F1 + 4. "F05" fails the leading-zero test, "F13" is out of range, and
// "f5" or "F5 " fail the format, so each of those returns 0.
int Tcontroller_inout::get_char(const QString& eis) {
    if (eis.size() < 2 || eis.size() > 3 || eis.at(0) != u'F') return 0;
    for (QChar c : QStringView(eis).mid(1))
        if (c < u'0' || c > u'9') return 0;
    const int n = eis.mid(1).toInt();
    if (eis.at(1) == u'0' || n < 1 || n > 12) return 0;
    return VK_F1 + n - 1;
}

// Every ini read goes through the read lambda. A failing read yields its default and keeps only
// the first error message, which is reported once at the end. The order of reads therefore decides
// whose message is shown.
void Tcontroller_inout::read_settings(const QString& onDefault, bool afterSave) {
    QString error;
    auto read = [&](const char* key, const QString& def) {
        try {
            return ini_read(QString::fromLatin1(kIniFile), kSection, QString::fromLatin1(key), def);
        } catch (const VekError& e) {
            if (error.isEmpty()) error = e.message();
            return def;
        }
    };
    auto readSwitches = [&] {
        on_by_default = ini_bool(read("on_by_default", onDefault));
        busy_button = ini_bool(read("busy_button", QStringLiteral("1")));
        btn_stop->setVisible(busy_button);
    };
    // After a save the two switches are read first, and at start they are read last. Either way,
    // btn_stop's visibility follows busy_button.
    if (afterSave) readSwitches();
    title_ = read("cashier", QStringLiteral("CASHIER 1"));
    get_call = get_char(read("call_btn", QStringLiteral("F5")));
    get_stop = get_char(read("stop_btn", QStringLiteral("F6")));
    onoff_btn = get_char(read("onoff_btn", QStringLiteral("F4")));
    const QString host = read("server_ip", QStringLiteral("127.0.0.1"));
    bool ok = false;
    // Surrounding spaces are trimmed, so " 888 " gives 888. Text such as "abc" or a port such as
    // 70000 leaves portValid_ false, and the client then fails every line.
    const int port = read("server_port", QStringLiteral("888")).trimmed().toInt(&ok);
    portValid_ = ok && port >= 1 && port <= 65535;
    IdTCPClient1.setServer(host, port, portValid_);
    if (!afterSave) readSwitches();
    if (!error.isEmpty()) report_error(error);
}

// The tooltips carry the data that is sent. Each button's tooltip is its complete desk line, which
// btn_stopClick sends as it stands. The switch's tooltip is the bare title that the on/off lines
// are built from. Call this again whenever title_ changes.
void Tcontroller_inout::apply_title() {
    // A line break in the title would make one action send two lines.
    titleValid_ = !title_.contains(u'\r') && !title_.contains(u'\n');
    btn_stop->setToolTip(desk_line(title_, QStringLiteral("i*")));
    btn_call->setToolTip(desk_line(title_, QStringLiteral("o*")));
    Label1->setText(titleValid_ ? title_ : QStringLiteral("Title not valid"));
    Label1->setToolTip(titleValid_ ? QString() : QStringLiteral("The cashier title must be one line"));
    toggle_cashier->setToolTip(title_);
}

void Tcontroller_inout::send_text_now(const QString& eis) {
    send_line(eis, {});
}

// A line holding CR or LF never reaches the client. It is counted as dropped, and the callback is
// told false at once.
void Tcontroller_inout::send_line(const QString& line, std::function<void(bool)> written) {
    if (line.contains(u'\r') || line.contains(u'\n')) {
        line_done(false);
        if (written) written(false);
        return;
    }
    // The client calls this once per line. The counters update first, and then the caller's
    // callback runs.
    IdTCPClient1.send(line, [this, written = std::move(written)](bool ok) {
        line_done(ok);
        if (written) written(ok);
    });
}

// connectedHint_ follows the result of the latest line, so one written line clears "not
// connected". The tray hint and label are refreshed only when that result changes.
void Tcontroller_inout::line_done(bool written) {
    if (written)
        ++written_;
    else
        ++dropped_;
    if (connectedHint_ != written) {
        connectedHint_ = written;
        update_tray_hint();
    }
}

QString Tcontroller_inout::tray_hint() const {
    const QString hint = QString::fromLatin1(kTrayHint);
    return connectedHint_ ? hint : hint + QStringLiteral(" - not connected");
}

// The label shows while the last line failed, and its tooltip names the host and port the client
// is set to.
void Tcontroller_inout::update_tray_hint() {
    if (TrayIcon) TrayIcon->setToolTip(tray_hint());
    link_label->setVisible(!connectedHint_);
    link_label->setToolTip(connectedHint_ ? QString()
                                          : QStringLiteral("Lines to %1:%2 cannot be delivered")
                                                .arg(IdTCPClient1.host(), QString::number(IdTCPClient1.port())));
}

void Tcontroller_inout::set_tray_image(int index) {
    trayImage_ = index;
    if (TrayIcon) TrayIcon->setIcon(QIcon(tray_picture(index)));
}

// Runs on every toggled signal, including programmatic setChecked calls, and on each 40 s refresh.
// It sets tray image 2 for on or 1 for off, whether or not the line is written.
void Tcontroller_inout::toggle_cashierClick() {
    if (toggle_cashier->isChecked()) {
        send_text_now(desk_line(toggle_cashier->toolTip(), QStringLiteral("1*")));
        set_tray_image(2);
    } else {
        send_text_now(desk_line(toggle_cashier->toolTip(), QStringLiteral("0*")));
        set_tray_image(1);
    }
}

// Ignored while the switch is off or the one-second lock runs. For example, CALL at 0 s is sent, a
// second press at 0.5 s is ignored, and a press at 1.2 s is sent again.
void Tcontroller_inout::btn_stopClick(QPushButton* sender) {
    if (!toggle_cashier->isChecked() || led_Timer.enabled()) return;
    const Frame frame = sender == btn_stop ? Frame::Stop : Frame::Call;
    // The lock runs from the press, whatever becomes of the line; the frame shows once it is written.
    led_Timer.setEnabled(true);
    send_line(sender->toolTip(), [this, frame](bool ok) {
        if (ok) light(frame);
    });
}

// Shows exactly one frame, the one for the button whose line was written, and hides the other.
void Tcontroller_inout::light(Frame frame) {
    graph_call->setVisible(frame == Frame::Call);
    graph_stop->setVisible(frame == Frame::Stop);
    graph_call->update();
    graph_stop->update();
    // Written after the lock ended (a slow connect): the frame still shows for its second.
    led_Timer.setEnabled(true);
}

// The lock's single tick ends the lock and clears both frames. The timer disables itself, so it
// fires only once per start.
void Tcontroller_inout::led_TimerTimer(Timer& t) {
    t.setEnabled(false);
    graph_call->hide();
    graph_stop->hide();
    btn_call->update();
    btn_stop->update();
}

// Fires once, 2 s after start, and sets the switch to the configured default, sending the matching
// state line and setting the tray image.
void Tcontroller_inout::on_offTimer(Timer& t) {
    t.setEnabled(false);
    if (on_by_default) {
        toggle_cashier->setChecked(true);
        send_text_now(desk_line(toggle_cashier->toolTip(), QStringLiteral("1*")));
        set_tray_image(2);
    } else {
        toggle_cashier->setChecked(false);
        send_text_now(desk_line(toggle_cashier->toolTip(), QStringLiteral("0*")));
        set_tray_image(1);
    }
}

void Tcontroller_inout::on_off_refreshTimer(Timer&) {
    toggle_cashierClick();
}

// Every 200 ms all 256 key codes are polled, so a held key is seen again on each tick. Repeated
// CALL and BUSY presses are held back by the lock. Flipping the switch emits toggled, which sends
// the new state. One code set for two roles triggers both.
void Tcontroller_inout::Timer1Timer(Timer&) {
    for (int vk = 0; vk <= 255; ++vk) {
        if (!async_key_state(vk)) continue;
        if (vk == get_call) btn_stopClick(btn_call);
        if (vk == get_stop) btn_stopClick(btn_stop);
        if (vk == onoff_btn) toggle_cashier->setChecked(!toggle_cashier->isChecked());
    }
}

// The dialog is filled from the file rather than from the values in memory, so unsaved edits from
// an earlier cancel are lost.
void Tcontroller_inout::settings_btnClick() {
    Tcontroller_settings& d = *controller_settings;
    // Already open (the tray menu chosen again): it only comes forward, its fields as they are.
    if (d.isVisible()) {
        d.raise();
        d.activateWindow();
        return;
    }
    const QString file = QString::fromLatin1(kIniFile);
    QString error;
    auto read = [&](const char* key, const QString& def) {
        try {
            return ini_read(file, kSection, QString::fromLatin1(key), def);
        } catch (const VekError& e) {
            if (error.isEmpty()) error = e.message();
            return def;
        }
    };
    // 1. Fill, in the file's key order.
    d.cashier->setText(read("cashier", QStringLiteral("CASHIER 1")));
    d.call_btn->setEditText(read("call_btn", QStringLiteral("F5")));
    d.stop_btn->setEditText(read("stop_btn", QStringLiteral("F6")));
    d.onoff_btn->setEditText(read("onoff_btn", QStringLiteral("F4")));
    d.server_ip->setText(read("server_ip", QStringLiteral("127.0.0.1")));
    d.server_port->setText(read("server_port", QStringLiteral("888")));
    d.on_by_default->setChecked(ini_bool(read("on_by_default", QStringLiteral("0"))));
    d.busy_button->setChecked(ini_bool(read("busy_button", QStringLiteral("1"))));
    // Read errors are reported once, and the dialog still opens with defaults in place of the
    // failed keys.
    if (!error.isEmpty()) report_error(error);

    // 2. Modal; 3. stored and applied only when closed by Save.
    if (d.exec() != QDialog::Accepted) return;
    // A failing write stops at that key. Keys written before it stay in the file, and nothing is
    // reloaded or applied.
    try {
        auto write = [&](const char* key, const QString& value) {
            ini_write(file, kSection, QString::fromLatin1(key), value);
        };
        // True is stored as "-1" and false as "0".
        auto flag = [](bool on) { return on ? QStringLiteral("-1") : QStringLiteral("0"); };
        write("cashier", d.cashier->text());
        write("call_btn", d.call_btn->currentText());
        write("stop_btn", d.stop_btn->currentText());
        write("onoff_btn", d.onoff_btn->currentText());
        write("server_ip", d.server_ip->text());
        write("server_port", d.server_port->text());
        write("on_by_default", flag(d.on_by_default->isChecked()));
        write("busy_button", flag(d.busy_button->isChecked()));
    } catch (const VekError& e) {
        report_error(e.message());
        return;
    }
    QMessageBox box(QMessageBox::Information, QStringLiteral("switch"), QStringLiteral("Saved"), QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();

    // Reloads with the saved values and then closes the connection, so the next line connects to
    // the server now configured. Any lines still waiting on an attempt are dropped. apply_title
    // then rebuilds the tooltips, so the next press sends the new title.
    read_settings(QStringLiteral("0"), true);
    IdTCPClient1.close();
    apply_title();
}

void Tcontroller_inout::TrayIconClick() {
    // Clears only the minimised bit and keeps any other window state.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

// closeact marks the close as coming from Exit. A close from the window's own button leaves it
// false and only hides the window.
void Tcontroller_inout::Exit1Click() {
    closeact = true;
    close();
}

void Tcontroller_inout::closeEvent(QCloseEvent* event) {
    if (closeact) {
        // Reset before asking, so a declined Exit or a later close from the window's own button
        // does not ask again.
        closeact = false;
        QMessageBox box(QMessageBox::Question, windowTitle(), QStringLiteral("Exit?"),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() == QMessageBox::Yes) {
            event->accept();
            if (onEnd)
                onEnd();
            else
                QCoreApplication::quit();
            return;
        }
    }
    // Every close other than a confirmed Exit keeps the program running.
    event->ignore();
    hide_to_tray();
}

void Tcontroller_inout::hide_to_tray() {
    // Without a notification area a hidden window could never come back.
    if (TrayIcon)
        hide();
    else
        showMinimized();
}

// Puts the frame's bottom-right corner on the work area's. For example, an area ending at x 1919
// with a 240-wide frame gives x = 1919 - 240 + 1 = 1680. Called from the constructor, the frame
// may not include decorations yet, so showEvent places the window again.
void Tcontroller_inout::place_window() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // The frame's right and bottom edges on those of the work area (move() places the frame).
    const QRect frame = frameGeometry();
    move(area.right() - frame.width() + 1, area.bottom() - frame.height() + 1);
}

void Tcontroller_inout::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!closeBoxOnly_ && TrayIcon && windowHandle() && QGuiApplication::platformName() == QLatin1String("xcb")) {
        // Window managers that take the Motif hints show only the close box; openbox ignores them
        // for its buttons and adds minimise and maximise, which leave the caption too little room
        // at this width. It shows only the close box on a window typed as a toolbar (a small
        // palette that stays on top, as this one is); the type is applied before the first map.
        // Without a notification area a close minimises, and that needs the minimise function, so
        // the window keeps the normal type there.
        closeBoxOnly_ = true;
        QWindow* w = windowHandle();
        w->setProperty("_q_xcb_wm_window_type", 0x8); // toolbar, then normal for the others
        // The flags are changed twice, first with one flag flipped and then back, so the window
        // ends with the flags it already had.
        const Qt::WindowFlags flags = w->flags();
        w->setFlags(flags ^ Qt::WindowDoesNotAcceptFocus);
        w->setFlags(flags);
    }
    // The delayed placement runs only after the first show, so a window the user has moved is not
    // moved back on later shows.
    if (placedWithFrame_) return;
    placedWithFrame_ = true;
    // The frame is known once the window is mapped.
    QTimer::singleShot(50, this, [this] { place_window(); });
}
