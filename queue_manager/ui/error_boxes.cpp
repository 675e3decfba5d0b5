#include "error_boxes.h"

#include "apperror.h"
#include "platform/runtime.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <mutex>

namespace {

std::mutex pendingMutex;
QStringList pending;
bool showing = false;

void show_next() {
    for (;;) {
        QString text;
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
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
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [] { show_next(); }, Qt::QueuedConnection);
    });
}
