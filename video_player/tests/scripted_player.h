// A media component whose state the test sets: records each operation, reports what it is told.
#pragma once

#include "media_control.h"

#include <QStringList>
#include <QWidget>
#include <limits>
#include <stdexcept>

class ScriptedPlayer : public MediaControl {
public:
    QWidget* view = new QWidget; // owned by the window it is placed in
    QStringList calls;
    double pos = std::numeric_limits<double>::quiet_NaN();
    double dur = std::numeric_limits<double>::quiet_NaN();
    bool failStart = false;

    QWidget* widget() override { return view; }
    void setURL(const QString& location) override {
        calls << "url:" + location;
        if (failStart) throw std::runtime_error("no such device");
    }
    void setMute(bool on) override { calls << (on ? "mute" : "unmute"); }
    void play() override { calls << "play"; }
    void pause() override { calls << "pause"; }
    double currentPosition() const override { return pos; }
    double duration() const override { return dur; }

    // The clip reaches its playing state.
    void playing(double duration) {
        dur = duration;
        pos = 0;
        if (onPlayStateChange) onPlayStateChange(3);
    }
    int count(const QString& call) const { return int(calls.count(call)); }
    QStringList take() {
        QStringList c = calls;
        calls.clear();
        return c;
    }
};
