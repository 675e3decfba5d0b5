/*
 * Queues error texts from the error sink and shows them one at a time as critical boxes captioned
 * with the application title and owned by the main window. install_error_boxes sets the sink: it
 * appends a text unless the same text already waits, then posts show_next to the event loop.
 * show_next and show_pending_errors share pending and showing under pendingMutex. showing stops a
 * second box from opening while one is up, even from the nested loop of an open box. At close,
 * show_pending_errors drains the rest against a deadline.
 */
#include "error_boxes.h"

#include "apperror.h"
#include "platform/runtime.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <mutex>

namespace {

// Guards pending and showing; every box is shown with the lock released, so the sink can still
// append while a box is open.
std::mutex pendingMutex;
// While showing is true, the head of pending is the text on screen; it is removed only after its
// box closes, so the sink's duplicate check also covers the text being shown.
QStringList pending;
bool showing = false;

void show_next() {
    for (;;) {
        QString text;
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            // A second posted call that runs inside an open box's event loop returns here. After
            // the first box closes, the outer loop shows the texts added meanwhile, so texts A
            // then B still come one after the other.
            if (showing || pending.isEmpty()) return;
            text = pending.first();
            showing = true;
        }
        QPointer<QWidget> owner = main_window();
        QMessageBox::critical(owner, application_title(), text);
        std::lock_guard<std::mutex> lock(pendingMutex);
        pending.removeFirst();
        showing = false;
    }
}

} // namespace

void install_error_boxes() {
    set_error_sink([](const QString& message) {
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            if (pending.contains(message)) return;
            pending.append(message);
        }
        // Posted rather than shown at once, so the box opens from the event loop and not inside
        // the caller's code; with no application instance the text just waits in pending.
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [] { show_next(); }, Qt::QueuedConnection);
    });
}

void show_pending_errors(int ms) {
    QElapsedTimer since;
    since.start();
    // A box already open (the close came from its loop) keeps its own text; no other box opens meanwhile.
    bool wasShowing = false;
    {
        std::lock_guard<std::mutex> lock(pendingMutex);
        wasShowing = showing;
        showing = true;
    }
    // When a box was already open, index 0 is its text, still in pending, so the drain starts at
    // index 1 and leaves that text for show_next to remove.
    const int first = wasShowing ? 1 : 0;
    for (;;) {
        QString text;
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            if (pending.size() <= first) break;
            text = pending.takeAt(first);
        }
        bool answered = false;
        // The deadline counts from entry: with ms 4500 and 3000 already spent, the next box gets
        // 1500 ms; with ms 0 every text goes straight to standard error.
        const qint64 left = ms - since.elapsed();
        if (left > 0 && qobject_cast<QApplication*>(QCoreApplication::instance()) && QGuiApplication::primaryScreen()) {
            QMessageBox box(QMessageBox::Critical, application_title(), text, QMessageBox::Ok, main_window());
            bool expired = false;
            // At the deadline the timer rejects the box; expired tells this apart from the user's
            // OK, so an expired text is also written to standard error.
            QTimer::singleShot(int(left), &box, [&box, &expired] {
                expired = true;
                box.reject();
            });
            box.exec();
            answered = !expired;
        }
        if (!answered) std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
    std::lock_guard<std::mutex> lock(pendingMutex);
    // Restored rather than cleared, so a show_next whose box was open on entry still owns it.
    showing = wasShowing;
}
