// The application's standard error handling: an error that ends a handler is shown to the user and
// the program goes on. The sink is replaceable (tests record, console tools print).
#pragma once

#include <QString>
#include <exception>
#include <functional>

using ErrorSink = std::function<void(const QString& message)>;

// Hands the message to the current sink. Safe from any thread and from inside paint handling: the
// default sink shows a message box from the event loop (or writes to stderr without a GUI).
void report_error(const QString& message);

// Installs a sink and returns the previous one; an empty sink restores the default.
ErrorSink set_error_sink(ErrorSink sink);

// The text shown for an exception: a VekError's message, else what() in the locale's encoding.
QString error_message(const std::exception& e);

// Runs the handler; an exception ends it and is reported. Returns false when one was reported.
bool run_reporting(const std::function<void()>& handler);

// Message boxes of the application widen to show their caption in full (a window manager cuts a
// caption that is wider than the box). Installed once, after the QApplication exists.
void fit_message_box_captions();
