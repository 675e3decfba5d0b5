// Per-user runtime folder, application title and main window shared by the platform routines.
#pragma once

#include <QString>
#include <functional>

class QWidget;

// The per-user folder that holds the instance locks and the window registry: $VEK_RUNTIME_DIR when
// set, else $XDG_RUNTIME_DIR/vek, else /tmp/vek-<uid>. Created with mode 0700 when missing; the
// empty text when it cannot be created or belongs to someone else. Ends without a "/".
QString runtime_dir();

// The application's title: set by the program, else the application name.
QString application_title();
void set_application_title(const QString& title);
// Called after every change of the application title (the registry keeps its entry in step).
void set_application_title_listener(std::function<void()> listener);

// The application's main window (nullptr when none is set or it is gone).
QWidget* main_window();
void set_main_window(QWidget* window);
