#include "apperror.h"

#include "errors.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <cstdio>
#include <exception>
#include <mutex>

namespace {
std::mutex sinkMutex;
ErrorSink currentSink;

void default_sink(const QString& message) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    // Shown from the event loop, never inside the handler (or paint) that failed.
    QMetaObject::invokeMethod(
        app,
        [message] {
            QPointer<QWidget> owner = QApplication::activeWindow();
            QMessageBox::critical(owner, QApplication::applicationName(), message);
        },
        Qt::QueuedConnection);
}
} // namespace

void report_error(const QString& message) {
    ErrorSink sink;
    {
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
