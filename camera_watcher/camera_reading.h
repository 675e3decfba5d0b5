// The camera reading of the window's Starts: one stream reader at a time, its pictures handed to the
// window thread (the newest wins, no queue), a reading that ends by itself or brings no good picture
// for a while read again after a pause, and the reader's troubles logged at most once per kind in 10 s.
#pragma once

#include "camera_reader.h"
#include "clock.h"

#include <QImage>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>

class CameraReading : public QObject {
public:
    struct Settings {
        CameraTimeouts timeouts;
        int restartMs = 10000; // a stream that ended by itself is read again after this
        int pictureMs = 10000; // a stream that brings no good picture for this long has failed
    };
    CameraReading(Clock& clock, Settings settings);
    ~CameraReading() override; // stops the reader and joins its thread

    // Window thread, each: a picture of the reading; the end of a reading by itself (before it is
    // taken as failed); a failed reading, with the reason and whether it is read again.
    std::function<void(const QImage&)> onPicture;
    std::function<void()> onEnded;
    std::function<void(const QString& why, bool again)> onFailed;
    // True while images mode is chosen: the ticks fetch the pictures, an ended stream is no failure
    // and no picture is waited for.
    std::function<bool()> imagesMode;

    // A Start: the address of this Start (also for reading again); read() then reads it.
    void begin(const QString& url);
    void read();
    // Stop or close: the reader stopped, nothing read again.
    void stop();
    // Stop and draw: as stop, and the reading is no longer taken as down.
    void reset();

    const QString& url() const { return url_; }
    bool active() const { return active_; }
    // The stream is not being read (it ended or failed) until it is read again.
    bool down() const { return down_; }
    bool readerRunning() const { return bool(reader_); }

    Timer restart_timer, picture_watch;

private:
    struct Slot;
    void startReader();
    void stopReader();
    void takeFrame();
    void ended(quint64 id, bool aborted, const QString& why);
    void trouble(quint64 id, const QString& kind, const QString& text);
    void failed(const QString& why);

    Clock& clock_;
    Settings settings_;
    std::unique_ptr<StreamReader> reader_;
    std::shared_ptr<Slot> slot_;
    quint64 readingId_ = 0;
    QString url_;
    bool active_ = false;
    bool down_ = false;
    std::map<QString, std::int64_t> lastTrouble_;
};
