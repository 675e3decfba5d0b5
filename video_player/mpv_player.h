// The media component on libmpv: the picture through mpv's render API into an OpenGL widget, or no
// picture at all (vo=null) where there is no OpenGL (the offscreen platform). mpv's callbacks arrive
// on its own threads and are handed to the window thread.
#pragma once

#include "media_control.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

struct mpv_handle;
class MpvView;

class MpvPlayer : public QObject, public MediaControl {
    Q_OBJECT
public:
    // withPicture false: no OpenGL is used and nothing is shown (every rule still runs).
    explicit MpvPlayer(bool withPicture);
    ~MpvPlayer() override;

    // True when the running platform can show OpenGL pictures.
    static bool picture_available();

    QWidget* widget() override;
    void setURL(const QString& location) override;
    void setMute(bool on) override;
    void play() override;
    void pause() override;
    // The last reported position, carried on by the time since while the clip plays (mpv reports
    // it once a frame).
    double currentPosition() const override;
    double duration() const override { return duration_; }

    mpv_handle* handle() const { return mpv_; }
    // Frames of the clip set last that reached the picture (tests and benchmarks).
    std::uint64_t shown_frames() const { return shownFrames_; }
    // Called on the window thread after each frame of the current clip is drawn into the picture.
    std::function<void()> onFrameShown;

private slots:
    void drainEvents();

private:
    friend class MpvView;
    void frameShown();
    void reportPlaying();

    mpv_handle* mpv_ = nullptr;
    QWidget* widget_ = nullptr;
    MpvView* view_ = nullptr;
    QString location_;
    std::int64_t entry_ = -1;       // playlist entry of the clip set last
    bool started_ = false;          // its start-file event has come
    bool accept_ = false;           // its frames may replace the picture
    bool refused_ = false;          // it is no file: nothing was loaded
    double position_;
    std::int64_t positionAtNs_ = 0;
    bool paused_ = false;
    bool restartPending_ = false; // playing, its length not yet reported
    double duration_;
    std::uint64_t shownFrames_ = 0;
};
