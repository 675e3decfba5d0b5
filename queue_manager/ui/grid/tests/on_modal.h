// Tests that answer a modal dialog opened by the code under test.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>

// Runs `act` on the next modal window to appear while `trigger` runs (the trigger blocks in exec).
inline bool onModal(const std::function<void(QWidget*)>& act, const std::function<void()>& trigger) {
    bool seen = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* m = QApplication::activeModalWidget();
        if (!m || seen || !m->isVisible()) return;
        seen = true;
        poll.stop();
        act(m);
    });
    poll.start();
    trigger();
    poll.stop();
    return seen;
}
