/*
 * Routes error messages to a replaceable sink, by default a queued message box or stderr.
 * report_error copies the sink under a mutex that set_error_sink also takes, and run_reporting
 * turns a handler's exception into a report_error call through error_message.
 * fit_message_box_captions installs one application-wide event filter that widens each message box
 * the first time it is shown.
 */
#include "apperror.h"

#include "errors.h"

#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QSpacerItem>
#include <cstdio>
#include <exception>
#include <mutex>

namespace {
std::mutex sinkMutex;
ErrorSink currentSink;

void default_sink(const QString& message) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Without a QApplication, as in console tools, there is no box to show, so the message goes to
    // stderr in the local encoding.
    if (!app) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    // Shown from the event loop, never inside the handler (or paint) that failed.
    QMetaObject::invokeMethod(
        app,
        [message] {
            // The active window is looked up when the box is shown, not when the error was
            // reported; with none, the box has no parent.
            QPointer<QWidget> owner = QApplication::activeWindow();
            QMessageBox::critical(owner, QApplication::applicationName(), message);
        },
        Qt::QueuedConnection);
}
// Adds a spacer as wide as the caption (in bold, as title bars draw it, plus the frame's buttons) to
// every message box that is shown.
class CaptionFit : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show) return false;
        auto* box = qobject_cast<QMessageBox*>(watched);
        // The property marks a box already widened, so showing it again adds no second spacer.
        if (!box || box->property("captionFitted").toBool()) return false;
        box->setProperty("captionFitted", true);
        auto* grid = qobject_cast<QGridLayout*>(box->layout());
        if (!grid) return false;
        QFont bold = box->font();
        bold.setBold(true);
        // Example: a bold title 200 pixels wide asks for a box at least 340 wide.
        const int width = QFontMetrics(bold).horizontalAdvance(box->windowTitle()) + 140;
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
        return false;
    }
};

} // namespace

void fit_message_box_captions() {
    static QPointer<CaptionFit> fit;
    // The filter is a child of the application, so it goes with it and the QPointer then reads
    // null.
    if (fit || !QCoreApplication::instance()) return;
    fit = new CaptionFit(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(fit);
}

void report_error(const QString& message) {
    ErrorSink sink;
    {
        // The sink is copied under the lock and called outside it, so a sink may itself call
        // set_error_sink or report_error without deadlocking.
        std::lock_guard<std::mutex> lock(sinkMutex);
        sink = currentSink;
    }
    if (sink)
        sink(message);
    else
        default_sink(message);
}

ErrorSink set_error_sink(ErrorSink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    ErrorSink previous = std::move(currentSink);
    currentSink = std::move(sink);
    return previous;
}

QString error_message(const std::exception& e) {
    if (const auto* vek = dynamic_cast<const VekError*>(&e)) return vek->message();
    return QString::fromLocal8Bit(e.what());
}

bool run_reporting(const std::function<void()>& handler) {
    try {
        handler();
        return true;
    } catch (const std::exception& e) {
        report_error(error_message(e));
    } catch (...) {
        report_error(QStringLiteral("Unknown error"));
    }
    return false;
}
