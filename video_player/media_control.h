// The operations the player window needs of its media component.
#pragma once

#include <QString>
#include <functional>

class QWidget;

class MediaControl {
public:
    virtual ~MediaControl() = default;

    // The widget that shows the picture; it fills the window between the panels.
    virtual QWidget* widget() = 0;

    // Sets the clip location and starts loading it.
    virtual void setURL(const QString& location) = 0;
    virtual void setMute(bool on) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    // Seconds; NaN while no clip has a position.
    virtual double currentPosition() const = 0;
    // Seconds of the current clip; NaN when it is not known.
    virtual double duration() const = 0;

    // 3: the clip set last has reached its playing state.
    std::function<void(int newState)> onPlayStateChange;
    std::function<void()> onClick;
    // The clip set last cannot be played (missing, unreadable, not a clip): location and reason.
    std::function<void(const QString& location, const QString& reason)> onFailed;
};
