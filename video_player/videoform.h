// Reelmont's window: plays the clip announced for its screen, shows the wait banner and the lamp strip,
// and restarts itself when a value it reads from settings.ini changes, or cashiers.csv changes.
#pragma once

#include "clock.h"
#include "colors.h"
#include "justone.h"
#include "lamp_colours.h"
#include "media_control.h"

#include <QHash>
#include <QLabel>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TvekButtonGroup;
class QFrame;

// The number of separator characters in the text, plus one when it holds any other character.
int count_fields(const QString& text, QChar separator);

// What tells one version of a file from another: a rewrite by rename changes the identity even
// within one timestamp tick. A missing file is the zero stamp.
struct FileStamp {
    bool exists = false;
    std::int64_t mtimeNs = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    std::int64_t size = 0;
    bool operator==(const FileStamp&) const = default;
    static FileStamp of(const QString& path);
};

// The banner over the bottom of the video.
class TWaitLabel : public QLabel {
public:
    explicit TWaitLabel(QWidget* parent = nullptr);
    // The banner text as the file gives it (lines each ended by CR LF).
    void setCaption(const QString& text);
    const QString& caption() const { return caption_; }

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    // The letters at 67 pixels, smaller only as far as every line fits the banner.
    void fitFont();
    QString caption_;
};

// Thrown by the window's start when it cannot run (a screen number that is not one).
class StartError : public std::runtime_error {
public:
    explicit StartError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

class Tvideoform : public QWidget {
public:
    // arguments: the program's command line (the program first); cur: the program folder ending
    // in "/"; player: the media component, placed between the panels.
    Tvideoform(const QStringList& arguments, const QString& cur, std::unique_ptr<MediaControl> player,
               Clock& clock = Clock::instance());
    ~Tvideoform() override;

    // ---- fields
    QString screennumber;
    QString cur;
    double medialength = 0;
    bool full_screen = false;
    int pause_seconds = 10;
    int screen = 0;
    bool horizontal = true;
    TColor cashierback_color = kCashierBackColour;
    TColor cashieron_color = kCashierOnColour;
    TColor cashieroff_color = kCashierOffColour;
    TColor cashierclose_color = kCashierCloseColour;
    FileStamp ini_last_modified;
    FileStamp cashiers_last_modified;
    QStringList waittime; // buffer of the wait banner file
    QStringList proxfn;   // buffer of the screen signal file
    QStringList check_condition;

    // ---- components
    QFrame* Panel1 = nullptr;
    QFrame* Panel2 = nullptr;
    TWaitLabel* waitlabel = nullptr;
    TvekButtonGroup* led = nullptr;
    MediaControl& winplayer() { return *player_; }
    TXJustOne oneonly;

    Timer videotimer;
    Timer streampause;
    Timer positiontimer;
    Timer only_once_delay;
    Timer check_cond;
    Timer reload_settings;

    // ---- handlers
    void videotimerTimer();
    void streampauseTimer();
    void positiontimerTimer();
    void only_once_delayTimer();
    void check_condTimer();
    void reload_settingsTimer();
    void winplayerPlayStateChange(int newState);
    void panelClick();
    void build_strip();

    // Starts the program again with its own arguments and ends this process at once; when the
    // program cannot be started, reports it and goes on, trying again at every reload tick.
    void restart_self();
    // Replaces restart_self's start and end (tests).
    std::function<void()> onRestart;

    // The clip set last has reached its playing state.
    bool clip_playing() const { return clipPlaying_; }
    // Lines written to stderr (screen, file), kept for tests.
    QStringList reports;

    QString settings_path() const { return cur + QStringLiteral("settings.ini"); }
    QString cashiers_path() const { return cur + QStringLiteral("cashiers.csv"); }
    QString signal_path() const;
    QString banner_path() const { return cur + QStringLiteral("camsettings/signalavg.tmp"); }
    QString condition_path() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A [Viewer] key as read at start; the values read are kept for the reload.
    QString viewer(const QString& key, const QString& fallback);
    // A failure (a default that cannot be written back) gives the fallback and is reported once.
    QString read_viewer(const QString& key, const QString& fallback);
    QString settingsReported_;
    // The [Viewer] keys read at start that hold another value now.
    QStringList changed_values();
    TColor viewer_colour(const QString& key, TColor fallback);
    void store_placement();
    void take_banner();
    bool take_signal();
    void report(const QString& what, const QString& file);
    void apply_monitor();
    void layout_children();
    // The start's parts, in the start's order.
    void set_up_window();
    void build_video();
    void build_led();
    void read_settings();
    void colour_led();
    void restore_placement();
    void cover_monitor();
    void start_timers();

    QStringList arguments_;
    std::unique_ptr<MediaControl> player_;
    QString playingLocation_;
    bool clipPlaying_ = false;
    bool restartDue_ = false;     // a restart whose program could not be started
    QString unreadableReported_;  // the signal file reported as unreadable
    FileStamp incompleteSeen_;    // a signal file without its final line end, seen one poll ago
    QByteArray lastCondition_;
    QHash<QString, int> lampByHint_;
    QHash<QString, std::pair<QString, QString>> readValues_; // key: (default, value read)
    std::vector<bool> deskLamp_; // per lamp: a desk, not a spacer
};
