// Tillmaster's main window: the Activity tab (lamp rows, activity log, state and mode buttons,
// indicators, logo) and the Settings tab. It draws the engine's models and the service's flags and
// forwards every click; the service's handlers are hooks bound by main.cpp (an unset hook does nothing).
#pragma once

#include "color_button.h"
#include "grid_editors.h"
#include "tillmaster_settings.h"

#include <QElapsedTimer>
#include <QWidget>
#include <functional>

class Clock;
class TPositionsGrid;
class LampRow;
class LogList;
class NumericEdit;
class PasswordEdit;
class QueueEngine;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QToolButton;
class QVBoxLayout;
class Tdbs;
class TvekButtonGroup;

class TTillmaster_ : public QWidget, public ChooserSettings {
    Q_OBJECT
public:
    // The log list keeps at most this many lines; the oldest go first.
    static constexpr int max_log_lines = 100000;

    // Creates the window and runs FormCreate (settings, placement). The database may be closed.
    // addresses replaces the PC's list of IPv4 addresses (tests).
    TTillmaster_(QueueEngine& engine, Tdbs& dbs, QWidget* parent = nullptr,
                 std::function<QList<QHostAddress>()> addresses = {});
    ~TTillmaster_() override;

    QueueEngine& engine() { return engine_; }
    Tdbs& dbs() { return dbs_; }
    TillmasterSettings settings;
    QString settingsFile() const;

    // ---- hooks of the service
    std::function<void()> stop_buttonClick;
    std::function<void()> auto_buttonClick;
    std::function<void(int index)> cam_openClick;
    std::function<void()> shortcutClick;
    std::function<void()> FormActivate;      // every activation of the window
    std::function<bool()> pw;                // the "Please wait" flag
    std::function<bool()> mode_buttons_enabled; // unset: enabled while the service is stopped
    std::function<bool()> Panel3_visible;       // the flag-file indicator
    std::function<bool()> building;             // the desks are being built: a close waits for the start to end
    std::function<void()> cancel_start;         // a close during the building ends the start at its next step
    std::function<void()> closing_started;      // the first close request (the close's bound counts from here)
    // Save's grid step: commit the grid's open editor; false (its message given) ends Save with
    // nothing written. grid_reload runs after the positions were applied.
    std::function<bool()> grid_post;
    std::function<void()> grid_reload;
    std::function<void(const QString&)> show_message; // "Ok" and the guard's text

    // Shows the errors the close steps reported, taking at most ms (main.cpp: show_pending_errors).
    std::function<void(int ms)> show_close_errors;
    // How long after the first close request the close's error messages may stay open.
    int close_box_ms = 5000;

    // Draws the engine's and service's flags again (run state, mode, indicators, busy panel).
    void refresh();
    void log_add(const QString& line);
    void logsDblClick();
    void Image1Click();
    void save_Click();
    void PageControl1Change(int index);
    // Pushes the settings fields into the engine.
    void push_settings();
    // Shows the settings fields (after load, or after the model changed).
    void show_settings();

    // ---- Activity tab
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr; // "Activity"
    QWidget* TabSheet2 = nullptr; // "Settings"
    TvekButtonGroup* led = nullptr;
    TvekButtonGroup* led_in = nullptr;
    TvekButtonGroup* led_out = nullptr;
    TvekButtonGroup* openclose = nullptr;
    TvekButtonGroup* cam_open = nullptr;
    LogList* logs = nullptr;
    QPushButton* stop_button = nullptr;  // "Started"
    QPushButton* start_button = nullptr; // "Stopped"
    QPushButton* auto_button = nullptr;
    QPushButton* manual_button = nullptr;
    QFrame* pause_led = nullptr;
    QFrame* queuesystem = nullptr;
    QFrame* Panel3 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* pw_panel = nullptr;
    QProgressBar* pb = nullptr;

    // ---- Settings tab
    QToolButton* save = nullptr;
    QLineEdit* serverip = nullptr;
    QLineEdit* serverport = nullptr;
    QPushButton* check_cam = nullptr;       // caption check_cam_title, hint check_cam
    QToolButton* check_cam_clear = nullptr; // "X"
    QCheckBox* auto_start = nullptr;
    QCheckBox* forcequeuecheck = nullptr;
    QCheckBox* logs_state = nullptr;
    QCheckBox* forcebuttons = nullptr;
    NumericEdit* numofcustomers = nullptr;
    NumericEdit* lightdelay = nullptr;
    NumericEdit* entrancedelay = nullptr;
    NumericEdit* minimumvisit = nullptr;
    PasswordEdit* admin_pass = nullptr;
    PasswordEdit* viewer_pass = nullptr;
    QLineEdit* fullcashiers = nullptr;
    QToolButton* fullcashiers_browse = nullptr; // ".."
    QLineEdit* closedcashiers = nullptr;
    QToolButton* closedcashiers_browse = nullptr;
    NumericEdit* pause_seconds = nullptr;
    QCheckBox* horizontal = nullptr;
    QCheckBox* full_screen = nullptr;
    NumericEdit* number_of_displays = nullptr;
    QToolButton* shortcut = nullptr;     // "Create  shortcodes" ".."
    QToolButton* edit_cashiers = nullptr; // "Edit cashiers" ".."
    TColorPickerButton* cashieron_color = nullptr;
    TColorPickerButton* cashieroff_color = nullptr;
    TColorPickerButton* cashierclose_color = nullptr;
    TColorPickerButton* cashierback_color = nullptr;
    QPushButton* add_position = nullptr;
    QPushButton* delete_position = nullptr;
    QWidget* grid_area = nullptr; // the positions grid goes into its layout
    QVBoxLayout* grid_layout = nullptr;
    TPositionsGrid* gram = nullptr;      // the positions grid
    GridEditors* grid_editors = nullptr; // add and delete, the choosers, the colour dialog, the editor

    // Sets check_cam and check_cam_title together (the "Check camera" chooser and its "X").
    void set_check_cam(const QString& aa, const QString& title) override;
    // The video choosers' fields.
    void set_fullcashiers(const QString& path) override;
    void set_closedcashiers(const QString& path) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void FormClose();
    void FormResize();
    void build_activity();
    void build_lamp_rows(QVBoxLayout* v);
    void build_log(QVBoxLayout* v);
    void build_run_buttons(QVBoxLayout* v);
    void build_wait_panel();
    void build_settings();
    void build_save_button(QVBoxLayout* v);
    QWidget* build_server_group();
    QWidget* build_timers_group();
    QWidget* build_web_group();
    QWidget* build_display_group();
    void build_positions(QVBoxLayout* v);
    void bind_row(LampRow& row, TvekButtonGroup* group);
    void wire_fields();
    void message(const QString& text);

    QueueEngine& engine_;
    Tdbs& dbs_;
    bool guard_ = false;
    bool closing_ = false;
    QElapsedTimer close_clock_; // from the first close request
    bool pw_shown_ = false;
};
