#include "placement.h"
#include "clock.h"
#include "errors.h"
#include "platform/runtime.h"
#include "vekshell.h"
#include "vektools.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace {

QString field(int value) {
    return pad_number(std::clamp(value, -9999, 99999), 5, u' ');
}

// The number in the text's characters from..from+4 (1-based): leading blanks and a minus sign allowed.
int number_at(const QString& text, int from) {
    const QString f = text.mid(from - 1, 5);
    qsizetype i = 0;
    while (i < f.size() && f.at(i) == u' ') ++i;
    const QString digits = f.mid(i);
    const qsizetype first = digits.startsWith(u'-') ? 1 : 0;
    bool ok = f.size() == 5 && digits.size() > first;
    for (qsizetype k = first; ok && k < digits.size(); ++k) ok = digits.at(k) >= u'0' && digits.at(k) <= u'9';
    if (!ok) throw ConvertError(QString("'%1' is not a valid integer value").arg(f));
    return digits.toInt();
}

// Outer (frame) size and place of a top-level window, as far as the platform knows its frame.
int frame_extra_width(const QWidget* w) {
    return w->frameGeometry().width() - w->width();
}
int frame_extra_height(const QWidget* w) {
    return w->frameGeometry().height() - w->height();
}
void set_outer_width(QWidget* w, int width) {
    w->resize(width - frame_extra_width(w), w->height());
}
void set_outer_height(QWidget* w, int height) {
    w->resize(w->width(), height - frame_extra_height(w));
}
void set_left(QWidget* w, int left) {
    w->move(left, w->frameGeometry().top());
}
void set_top(QWidget* w, int top) {
    w->move(w->frameGeometry().left(), top);
}

QRect primary_screen() {
    const QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->geometry() : QRect();
}

class PendingMaximise : public QObject {
public:
    PendingMaximise(QWidget* w, Clock& clock) : QObject(w), window_(w), timer_(clock) {
        timer_.setInterval(500);
        timer_.onTimer = [this](Timer&) { tick(); };
        timer_.setEnabled(true);
    }

private:
    void tick() {
        const QWidget* main = main_window() ? main_window() : window_;
        if (!main->isVisible() && rechecks_ < 12) {
            ++rechecks_;
            return;
        }
        timer_.setEnabled(false);
        const QRect screen = primary_screen();
        window_->move(0, 0);
        window_->resize(screen.width() - frame_extra_width(window_),
                        screen.height() - frame_extra_height(window_));
        window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
        deleteLater();
    }

    QWidget* window_;
    Timer timer_;
    int rechecks_ = 0;
};

} // namespace

QString coordinatesVARencode(const QWidget* window) {
    const QRect g = window->frameGeometry();
    const Qt::WindowStates s = window->windowState();
    const char state = s & Qt::WindowMinimized ? '1' : s & Qt::WindowMaximized ? '2' : '0';
    return QString(window->isVisible() ? u'1' : u'0') + field(g.left()) + field(g.top()) + field(g.width()) +
           field(g.height()) + QChar::fromLatin1(state);
}

void coordinatesVARdecode(QWidget* window, const QString& text, int defaultWidth, int defaultHeight) {
    // A platform window of its own lets the frame be known (where the platform tells it before the
    // window is shown), so that outer sizes are applied as outer sizes.
    if (window->isWindow()) window->winId();
    if (is_blank(text)) {
        const QRect screen = primary_screen();
        window->move((screen.width() - defaultWidth) / 2, (screen.height() - defaultHeight) / 2);
        window->resize(defaultWidth, window->height());
        set_outer_height(window, defaultHeight);
    } else {
        set_left(window, number_at(text, 2));
        set_top(window, number_at(text, 7));
        set_outer_width(window, number_at(text, 12));
        set_outer_height(window, number_at(text, 17));
        if (text.size() >= 22 && text.at(21) == u'2' && !is_remote_session())
            delayed_maximise(window, Clock::instance());
    }
    if (!is_remote_session()) return;
    const QRect frame = window->frameGeometry();
    const int left = frame.left(), top = frame.top();
    const QList<QScreen*> screens = QGuiApplication::screens();
    const bool onMonitor = std::any_of(screens.begin(), screens.end(), [&](const QScreen* s) {
        const QRect m = s->geometry();
        return m.left() <= left && left <= m.left() + m.width() && m.top() <= top &&
               top <= m.top() + m.height();
    });
    if (!onMonitor && !screens.isEmpty()) window->move(screens.first()->geometry().topLeft());
}

void delayed_maximise(QWidget* window, Clock& clock) {
    if (window) new PendingMaximise(window, clock);
}
