// Lookwell's window: settings, lamps, the live and reference views, the camera reading and the
// analysis tick that reports customers in and out.
#pragma once

#include "area_file.h"
#include "camera_reader.h"
#include "clock.h"
#include "image_view.h"

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QToolButton>
#include <QWidget>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>

class CameraLineSender;
class TXJustOne;

// Where the tick's steps run: worker steps on a worker thread, window steps back on the window
// thread. The inline form runs both at once on the caller (timed tests).
class TaskRunner {
public:
    virtual ~TaskRunner() = default;
    virtual void worker(std::function<void()> step) = 0;
    virtual void window(QObject* context, std::function<void()> step) = 0;
    virtual bool isInline() const { return false; }
};
TaskRunner& pool_runner();  // the process-wide thread pool
TaskRunner& inline_runner();

// A lamp: a coloured box that reports presses.
class TLamp : public QLabel {
public:
    explicit TLamp(QWidget* parent = nullptr);
    void setColour(QRgb rgb);
    QRgb colour() const { return colour_; }
    std::function<void()> onPress;

protected:
    void mousePressEvent(QMouseEvent*) override;

private:
    QRgb colour_ = 0;
};

constexpr QRgb kLampRed = 0xFFFF0000, kLampGrey = 0xFF808080, kLampLime = 0xFF00FF00, kLampBlue = 0xFF0000FF;
// In place of lime while a file of the watcher cannot be written.
constexpr QRgb kLampWarn = 0xFFFFA500;

class Tcameraform : public QWidget {
public:
    struct Options;

private:
    QStringList args_;
    std::unique_ptr<Options> optHolder_;
    const Options& opt_;
    Clock& clock_;
    TaskRunner& runner_;

public:
    struct Options {
        QString cur;                  // program folder with a trailing "/"
        Clock* clock = nullptr;       // Clock::instance() when null
        TaskRunner* runner = nullptr; // pool_runner() when null
        CameraTimeouts timeouts;
        int serverTimeoutMs = 3000;
        int restartMs = 10000; // a stream that ended by itself is read again after this
        int pictureMs = 10000; // a stream that brings no good picture for this long has failed
        bool guard = true;     // single-instance guard (off in in-process tests)
        bool readCamera = true; // off: Start reads nothing, pictures come through setLivePicture
    };

    // args: the command-line arguments after the program name.
    Tcameraform(const QStringList& args, Options options);
    ~Tcameraform() override;

    // Messages shown to the user ("Saved", refused Start, failed Save): a modal box unless replaced.
    static std::function<void(const QString&)>& messageSink();
    // Log lines (stream ended, unreadable area file): stderr unless replaced, there after
    // "lookwell (<desk title>): ".
    static std::function<void(const QString&)>& logSink();
    // The desk title the stderr lines name; set at window creation.
    static QString& logDesk();

    // Handlers by their window event.
    void FormCreate();
    void gotimerTimer();
    void start_buttonClick();
    void area_buttonClick();
    void BitBtn1Click();
    void streamTimerTimer();
    void open_photoTimer();
    void Shape3MouseDown();
    void shINMouseDown();
    void shOUTMouseDown();
    void stream_imageSelectionChange();
    void load_image();
    void save_image();
    void send_signal(bool in);

    // State (read by tests).
    double prev_diff = 0;
    int countdown = 0;
    int incount = 0;
    bool first_image = false;
    bool selection_changed = false;
    bool load_selected_area_once = false;
    bool fAborting = false;
    bool in_lit = false, out_lit = false;
    QString cur, camKey, deskTitle;
    double lastP = 0;

    // Controls.
    QLineEdit* EditIP;
    QCheckBox* open_image_url;
    QToolButton* save_;
    QCheckBox* Enabled_;
    QLineEdit* check_interval;
    TLamp* Shape4;
    QLabel* Label10;
    TLamp* shIN;
    QLabel* Label8;
    TLamp* shOUT;
    QLabel* Label9;
    QLabel* Label1;
    QLineEdit* basefloat;
    TLamp* Shape3;
    QLabel* Label5;
    QLabel* lcount;
    QCheckBox* autosave;
    QLineEdit* inactivity_time;
    QCheckBox* hourlysnapshot;
    QPushButton* start_button;
    QPushButton* area_button;
    TImageView* stream_image;
    TImageView* saved_image;
    QImage prox_image;
    QLineEdit* cmd_in;
    QLineEdit* cmd_out;

    Timer gotimer, streamTimer, open_photo, restart_timer, picture_watch, in_flash, out_flash;
    // The line under the live view that names what cannot be written; hidden while all is well.
    QLabel* notice;

    // The watched area as the live view holds it.
    const TArea& area() const { return area_; }
    void setArea(const TArea& a);
    // A picture into the live view, as a frame of the stream does.
    void setLivePicture(const QImage& image);
    const QImage& livePicture() const { return stream_image->picture(); }
    bool reading() const { return readingState_; }
    bool tickRunning() const { return bool(aTask); }
    bool streamDown() const { return streamDown_; }
    std::uint64_t framesShown() const { return framesShown_; }
    CameraLineSender& sender() { return *sender_; }
    // Every command handed to the sender, in order.
    const QStringList& sentCommands() const { return sent_; }
    // Reference file of the current mode.
    QString referencePath() const;
    QString areaPath() const { return cur + QStringLiteral("camsettings/") + camKey + QStringLiteral(".area"); }
    QString camSettingsPath() const { return cur + QStringLiteral("camsettings/settings.ini"); }
    QImage savedPicture() const { return saved_image->picture(); }
    // The texts the notice line shows, by kind ("settings", "area").
    const std::map<QString, QString>& problems() const { return problems_; }
    // True while the area drawn is only in memory: its file could not be written.
    bool areaUnsaved() const { return areaUnsaved_; }

    // True when the camera key can name files inside camsettings/.
    static bool valid_camera_key(const QString& key);

protected:
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    struct Tick;
    struct Slot;
    QString cs(const QString& stem, const QString& def);
    // A start-up read: a value that cannot be written back is reported and `def` is used.
    QString csRead(const QString& stem, const QString& def);
    // The field checks of Start and Save; false after the message naming the field.
    bool fieldsValid();
    // log: the text also goes to the log line when it changes.
    void setProblem(const QString& kind, const QString& text, bool log = true);
    // The camera cannot be read (why), or can again (empty): the notice line and the live view.
    void cameraProblem(const QString& why, bool log);
    // Lime without problems; the note that watching did not start is no problem of the reading.
    QRgb healthy() const {
        for (const auto& [kind, text] : problems_)
            if (kind != QLatin1String("enabled")) return kLampWarn;
        return kLampLime;
    }
    void readingFailed(const QString& why);
    void tickAnalyse(const std::shared_ptr<Tick>& t);
    void tickDecide(const std::shared_ptr<Tick>& t, double p, bool empty);
    void tickEnd(const std::shared_ptr<Tick>& t);
    void cancelTick();
    void forceReference();
    void writeReference(const QString& path, const QImage& img);
    void startReader();
    void stopReader();
    void takeFrame();
    void readingEnded(quint64 id, bool aborted, const QString& why);
    void readingTrouble(quint64 id, const QString& kind, const QString& text);
    void paintLamps();
    void flash(TLamp* lamp, Timer& t, bool in);
    void minimise();

    TArea area_;
    std::shared_ptr<Tick> aTask;
    std::unique_ptr<StreamReader> reader_;
    std::shared_ptr<Slot> slot_;
    quint64 readingId_ = 0;
    QString readingUrl_;
    bool readingState_ = false;
    bool streamDown_ = false;
    bool minimiseOnEnd_ = false;
    bool inFlash_ = false, outFlash_ = false;
    std::uint64_t framesShown_ = 0;
    QStringList sent_;
    std::unique_ptr<CameraLineSender> sender_;
    std::unique_ptr<TXJustOne> JustOnce;
    // Reference files whose newest picture is only in memory (a write pending or failed): the reload
    // must not bring the older file back.
    std::map<QString, QString> problems_;
    std::map<QString, std::int64_t> lastTrouble_;
    bool areaUnsaved_ = false;
    std::map<QString, int> refPending_;
    std::set<QString> refFailed_;
    struct Poster;
    std::shared_ptr<Poster> poster_;
};
