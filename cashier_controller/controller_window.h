// switch's cashier window: CALL and BUSY buttons, the On/Off switch, the system-wide function keys and
// the tray icon; every action sends one desk line to the line server.
#pragma once

#include "clock.h"
#include "justone.h"
#include "line_sender.h"

#include <QWidget>
#include <functional>

class OnOffToggle;
class QAction;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class Tcontroller_settings;

class Tcontroller_inout : public QWidget {
    Q_OBJECT
public:
    // guard: arm the single-instance guard first (the program does; tests of the window logic don't).
    explicit Tcontroller_inout(Clock& clock = Clock::instance(), bool guard = true, QWidget* parent = nullptr);
    ~Tcontroller_inout() override;

    // Key codes (112 to 123 for F1 to F12; 0 disables the key) and the two switches of controller.ini.
    int get_call = 0;
    int get_stop = 0;
    int onoff_btn = 0;
    bool on_by_default = true;
    bool busy_button = true;
    bool closeact = false;

    QFrame* graph_call;
    QFrame* graph_stop;
    QPushButton* btn_call;
    QPushButton* btn_stop;
    QLabel* Label1;
    // "not connected" under the switch while lines cannot be delivered.
    QLabel* link_label;
    OnOffToggle* toggle_cashier;
    SwitchLineSender IdTCPClient1;
    Timer Timer1;
    Timer led_Timer;
    Timer on_off;
    Timer on_off_refresh;
    QSystemTrayIcon* TrayIcon = nullptr; // none without a notification area
    QMenu* PopupMenu1;
    QAction* settings_btn;
    QAction* Exit1;
    TXJustOne XJustOne;
    Tcontroller_settings* controller_settings;

    void toggle_cashierClick();
    void btn_stopClick(QPushButton* sender);
    void send_text_now(const QString& eis);
    static int get_char(const QString& eis);
    void settings_btnClick();
    void Timer1Timer(Timer& t);
    void led_TimerTimer(Timer& t);
    void on_offTimer(Timer& t);
    void on_off_refreshTimer(Timer& t);
    void TrayIconClick();
    void Exit1Click();

    // The desk title as read from controller.ini; false when it holds a line break (nothing is sent).
    const QString& title() const { return title_; }
    bool title_valid() const { return titleValid_; }
    // 0 white until the first state line, 1 off (red), 2 on (green).
    int tray_image() const { return trayImage_; }
    QString tray_hint() const;
    bool connected_hint() const { return connectedHint_; }
    bool port_valid() const { return portValid_; }
    // Lines written to an open connection and lines dropped, since start.
    int written_count() const { return written_; }
    int dropped_count() const { return dropped_; }

    // Runs when the user ends the program (Exit, then Yes); quits the application by default.
    std::function<void()> onEnd;

    static constexpr const char* kIniFile = "controller.ini";
    static constexpr const char* kTrayHint = "Vek - Tillmaster controller";

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    enum class Frame { Call, Stop };
    // Reads controller.ini into the fields and the client; onDefault is on_by_default's default.
    void read_settings(const QString& onDefault, bool afterSave);
    void apply_title();
    void send_line(const QString& line, std::function<void(bool)> written);
    void line_done(bool written);
    void light(Frame frame);
    void set_tray_image(int index);
    void update_tray_hint();
    void place_window();
    void hide_to_tray();

    QString title_;
    bool titleValid_ = true;
    bool portValid_ = true;
    int trayImage_ = 0;
    bool connectedHint_ = true;
    bool placedWithFrame_ = false;
    bool closeBoxOnly_ = false;
    int written_ = 0;
    int dropped_ = 0;
};
