#include "placement.h"
#include "clock.h"
#include "errors.h"
#include "platform/runtime.h"
#include "vekshell.h"
#include "vektools.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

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

// The frame's widths as the platform knows them now (none before the window manager has told).
QMargins frame_margins(const QWidget* w) {
    const QWindow* handle = w->windowHandle();
    if (handle && w->isVisible()) return handle->frameMargins();
    return QMargins(w->geometry().left() - w->frameGeometry().left(), w->geometry().top() - w->frameGeometry().top(),
                    w->frameGeometry().right() - w->geometry().right(),
                    w->frameGeometry().bottom() - w->geometry().bottom());
}

// A window placed before its frame was known (X11 with a window manager tells it only once the
// window is mapped) had its outer size applied as the client's, and so had every size the program
// gave it until then. At the first expose that knows the frame the window takes, at the place
// asked for, that size as its outer size (the client keeps its width where only the outer height
// was asked for), unless it is maximised or has no frame by then; without a frame nothing changes.
class FramePlacement : public QObject {
public:
    // clientWidth: the client keeps its width (the outer width follows the frame).
    FramePlacement(QWidget* w, const QPoint& outerTopLeft, bool clientWidth)
        : QObject(w), widget_(w), topLeft_(outerTopLeft), clientWidth_(clientWidth) {
        setObjectName(kName);
        // The place is the program's own, also where it equals the platform's first guess, so
        // that the window manager does not place the window itself.
        QWindow* handle = w->windowHandle();
        handle->setPosition(handle->position());
        handle->installEventFilter(this);
        // Nothing is waited for beyond the first seconds of the window.
        bound_.setInterval(kBoundMs);
        bound_.onTimer = [this](Timer& t) {
            t.setEnabled(false);
            deleteLater();
        };
        bound_.setEnabled(true);
    }
    static constexpr int kBoundMs = 15000;
    static inline const QString kName = QStringLiteral("frame placement");

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type t = event->type();
        if (t == QEvent::Expose || t == QEvent::Move || t == QEvent::Resize) {
            // Handled after the event, when the widget knows its new geometry.
            QMetaObject::invokeMethod(this, [this] { check(); }, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void check() {
        if (done_) return;
        const QWindow* handle = widget_->windowHandle();
        if (!handle || !handle->isExposed()) return;
        if ((widget_->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) ||
            (widget_->windowFlags() & Qt::FramelessWindowHint)) {
            finish();
            return;
        }
        const QMargins m = handle->frameMargins();
        if (m.isNull()) return;
        const int width = clientWidth_ ? widget_->width() : widget_->width() - m.left() - m.right();
        widget_->setGeometry(topLeft_.x() + m.left(), topLeft_.y() + m.top(), width,
                             widget_->height() - m.top() - m.bottom());
        finish();
    }
    void finish() {
        done_ = true;
        bound_.setEnabled(false);
        deleteLater();
    }

    QWidget* widget_;
    QPoint topLeft_;
    bool clientWidth_;
    Timer bound_{Clock::instance()};
    bool done_ = false;
};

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
    const QRect g = window->geometry().marginsAdded(frame_margins(window));
    const Qt::WindowStates s = window->windowState();
    const char state = s & Qt::WindowMinimized ? '1' : s & Qt::WindowMaximized ? '2' : '0';
    return QString(window->isVisible() ? u'1' : u'0') + field(g.left()) + field(g.top()) + field(g.width()) +
           field(g.height()) + QChar::fromLatin1(state);
}

void coordinatesVARdecode(QWidget* window, const QString& text, int defaultWidth, int defaultHeight, int cascade) {
    // A platform window of its own lets the frame be known (where the platform tells it before the
    // window is shown), so that outer sizes are applied as outer sizes.
    if (window->isWindow()) window->winId();
    if (is_blank(text)) {
        const QRect screen = primary_screen();
        window->move((screen.width() - defaultWidth) / 2 + cascade, (screen.height() - defaultHeight) / 2 + cascade);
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
    if (is_remote_session()) {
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
    // Shown later, the window takes this outer rectangle once its frame is known.
    for (QObject* earlier : window->findChildren<QObject*>(FramePlacement::kName, Qt::FindDirectChildrenOnly))
        delete earlier;
    if (window->isWindow() && !window->isVisible() && window->windowHandle() && frame_margins(window).isNull())
        new FramePlacement(window, window->frameGeometry().topLeft(), is_blank(text));
}

void delayed_maximise(QWidget* window, Clock& clock) {
    if (window) new PendingMaximise(window, clock);
}
