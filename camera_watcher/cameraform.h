// Lookwell's window: settings, lamps, the live and reference views, and the start-up, Start, Stop and
// Save of the watcher. The camera reading (CameraReading) and the presence detection with its desk
// lines (PresenceDetector) are parts of their own that the window drives.
#pragma once

#include "camera_reading.h"
#include "clock.h"
#include "field_text.h"
#include "image_view.h"
#include "lamp.h"
#include "presence_detector.h"
#include "task_runner.h"

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

class CameraLineSender;
class TXJustOne;
class QHBoxLayout;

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
    static std::function<void(const QString&)>& logSink() { return lookwell_log_sink(); }
    // The desk title the stderr lines name; set at window creation.
    static QString& logDesk() { return lookwell_log_desk(); }

    // Handlers by their window event.
    void FormCreate();
    void gotimerTimer();
    void start_buttonClick();
    void area_buttonClick();
    void BitBtn1Click();
    void Shape3MouseDown() { detector_->Shape3MouseDown(); }
    void shINMouseDown() { detector_->shINMouseDown(); }
    void shOUTMouseDown() { detector_->shOUTMouseDown(); }

    // The parts.
    PresenceDetector& detector() { return *detector_; }
    CameraReading& camera() { return *camera_; }

    // State (read by tests).
    bool fAborting = false;
    QString cur, camKey, deskTitle;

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
    QLineEdit* cmd_in;
    QLineEdit* cmd_out;

    Timer gotimer;
    // The line under the live view that names what cannot be written; hidden while all is well.
    QLabel* notice;

    // The watched area as the live view holds it.
    const TArea& area() const { return detector_->area(); }
    void setArea(const TArea& a) { detector_->setArea(a); }
    // A picture into the live view, as a frame of the stream does.
    void setLivePicture(const QImage& image);
    const QImage& livePicture() const { return stream_image->picture(); }
    bool reading() const { return readingState_; }
    bool tickRunning() const { return detector_->tickRunning(); }
    bool streamDown() const { return camera_->down(); }
    std::uint64_t framesShown() const { return framesShown_; }
    CameraLineSender& sender() { return detector_->sender(); }
    // Every command handed to the sender, in order.
    const QStringList& sentCommands() const { return detector_->sentCommands(); }
    // Reference file of the current mode.
    QString referencePath() const { return detector_->referencePath(); }
    QString areaPath() const { return detector_->areaPath(); }
    QString camSettingsPath() const { return cur + QStringLiteral("camsettings/settings.ini"); }
    QImage savedPicture() const { return saved_image->picture(); }
    // The texts the notice line shows, by kind ("settings", "area").
    const std::map<QString, QString>& problems() const { return problems_; }
    // True while the area drawn is only in memory: its file could not be written.
    bool areaUnsaved() const { return detector_->areaUnsaved(); }

    static constexpr int kPlacementStep = 40;

    // True when the camera key can name files inside camsettings/.
    static bool valid_camera_key(const QString& key);

protected:
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    // The window's parts, each built on its own.
    QWidget* buildPanel();
    void buildAddressRow(QWidget* panel, QHBoxLayout* row);
    void buildLampRow(QWidget* panel, QHBoxLayout* row);
    void buildMatchRow(QWidget* panel, QHBoxLayout* row);
    void buildSnapshotRow(QWidget* panel, QHBoxLayout* row);
    void buildStartButtons(QWidget* panel, QHBoxLayout* row);
    void buildCommands();
    void buildViews(QWidget* panel);
    void buildReading();
    void buildDetector();
    void connectControls();

    QString cs(const QString& stem, const QString& def);
    // A start-up read: a value that cannot be written back is reported and `def` is used.
    QString csRead(const QString& stem, const QString& def);
    // The field checks of Start and Save; false after the message naming the field.
    bool fieldsValid();
    // The text goes to the log line too when it changes and log is set.
    void setProblem(const QString& kind, const QString& text, bool log = true);
    // The camera cannot be read (why), or can again (empty): the notice line and the live view.
    void cameraProblem(const QString& why, bool log);
    // Lime without problems; the note that watching did not start is no problem of the reading.
    QRgb healthy() const {
        for (const auto& [kind, text] : problems_)
            if (kind != QLatin1String("enabled")) return kLampWarn;
        return kLampLime;
    }
    void readingFailed(const QString& why, bool again);
    void minimise();
    // The first place of the window: centred on the primary screen, stepped kPlacementStep pixels
    // right and down per desk number (the number that ends the camera key), so that the watchers of
    // one start do not lie on one another.
    void placeFirst();

    DetectorControls controls_;
    std::shared_ptr<WindowPoster> poster_;
    std::unique_ptr<CameraReading> camera_;
    std::unique_ptr<PresenceDetector> detector_;
    bool readingState_ = false;
    bool minimiseOnEnd_ = false;
    std::uint64_t framesShown_ = 0;
    std::unique_ptr<TXJustOne> JustOnce;
    std::map<QString, QString> problems_;
};
