// The presence detection of the camera window: the analysis tick that compares the watched area of
// the live picture with the reference, the reference pictures and the area file, and the desk lines
// that report customers in and out (with the manual clicks on the lamps).
#pragma once

#include "area_file.h"
#include "camera_reader.h"
#include "clock.h"
#include "lamp.h"
#include "task_runner.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <set>

class CameraLineSender;
class QCheckBox;
class QLabel;
class QLineEdit;
class QObject;
class TImageView;

// The window's controls the detection reads and paints.
struct DetectorControls {
    TLamp* Shape4 = nullptr;  // status lamp, its label the tick count
    TLamp* shIN = nullptr;
    TLamp* shOUT = nullptr;
    TLamp* Shape3 = nullptr;  // snapshot lamp
    QLabel* Label1 = nullptr; // previous and current match
    QLabel* lcount = nullptr; // stable-tick count
    QLineEdit* EditIP = nullptr;
    QLineEdit* basefloat = nullptr;
    QLineEdit* inactivity_time = nullptr;
    QLineEdit* cmd_in = nullptr;
    QLineEdit* cmd_out = nullptr;
    QCheckBox* open_image_url = nullptr;
    QCheckBox* autosave = nullptr;
    QCheckBox* hourlysnapshot = nullptr;
    TImageView* stream_image = nullptr;
    TImageView* saved_image = nullptr;
};

// What the detection asks of the window.
struct DetectorHost {
    std::function<bool()> reading;     // between Start and Stop
    std::function<bool()> streamDown;  // the stream is not being read
    std::function<QRgb()> healthy;     // the status lamp's colour when the tick went well
    std::function<void(const QString& why, bool log)> cameraProblem;
    std::function<void(const QString& kind, const QString& text)> setProblem;
    std::function<void(const QImage&)> showLive; // a fetched picture into the live view
};

class PresenceDetector {
public:
    struct Setup {
        QString cur;    // program folder with a trailing "/"
        QString camKey;
        CameraTimeouts timeouts;
        int serverTimeoutMs = 3000;
    };
    PresenceDetector(Setup setup, const DetectorControls& controls, DetectorHost host, Clock& clock,
                     TaskRunner& runner, std::shared_ptr<WindowPoster> poster);
    ~PresenceDetector();

    // Start: ticks every intervalMs, the area loaded again at the first. Stop: the tick cancelled.
    void start(int intervalMs);
    void stop();
    void disconnect(); // closing: the desk line connection ends

    // Handlers by their window event.
    void streamTimerTimer();
    void open_photoTimer();
    void Shape3MouseDown();
    void shINMouseDown();
    void shOUTMouseDown();
    void stream_imageSelectionChange();
    void load_image();
    void save_image();
    void send_signal(bool in);
    void cancelTick();
    void paintLamps();

    // State (read by tests).
    double prev_diff = 0;
    int countdown = 0;
    int incount = 0;
    bool first_image = false;
    bool selection_changed = false;
    bool load_selected_area_once = false;
    bool in_lit = false, out_lit = false;
    double lastP = 0;
    QImage prox_image;
    Timer streamTimer, open_photo, in_flash, out_flash;

    const TArea& area() const { return area_; }
    void setArea(const TArea& a);
    bool areaUnsaved() const { return areaUnsaved_; }
    bool tickRunning() const { return bool(aTask); }
    CameraLineSender& sender() { return *sender_; }
    const QStringList& sentCommands() const { return sent_; }
    QString referencePath() const;
    QString areaPath() const;

private:
    struct Tick;
    void tickAnalyse(const std::shared_ptr<Tick>& t);
    void tickDecide(const std::shared_ptr<Tick>& t, double p, bool empty);
    void tickEnd(const std::shared_ptr<Tick>& t);
    void loadArea(const QImage& live);
    void forceReference();
    void writeReference(const QString& path, const QImage& img);

    Setup setup_;
    const DetectorControls& c_;
    DetectorHost host_;
    Clock& clock_;
    TaskRunner& runner_;
    std::shared_ptr<WindowPoster> poster_;
    TArea area_;
    // True while the area drawn is only in memory: its file could not be written.
    bool areaUnsaved_ = false;
    std::shared_ptr<Tick> aTask;
    bool inFlash_ = false, outFlash_ = false;
    QStringList sent_;
    std::unique_ptr<CameraLineSender> sender_;
    // Reference files whose newest picture is only in memory (a write pending or failed): the reload
    // must not bring the older file back.
    std::map<QString, int> refPending_;
    std::set<QString> refFailed_;
};
