/*
 * Keeps process-wide state behind free functions: a title that overrides the application name once
 * set, one listener told of each title change, and a guarded pointer to the main window that turns
 * null when the widget is destroyed. It also finds the per-user runtime folder and checks it on
 * every call.
 */
#include "runtime.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QWidget>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString g_title;
bool g_titleSet = false;
QPointer<QWidget> g_mainWindow;
std::function<void()> g_titleListener;

// Creates the folder when missing and makes sure that only this user can use it.
bool private_folder(const QString& path) {
    const QByteArray p = QFile::encodeName(path);
    // mkdir creates only the last level with 0700; when it fails for another reason than EEXIST,
    // such as missing parents, mkpath builds the whole chain.
    if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) {
        if (!QDir().mkpath(path)) return false;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link standing in for the folder fails the S_ISDIR
    // test.
    if (::lstat(p.constData(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Group or other bits, e.g. 0755 masked to 055, are cleared rather than refused.
    if ((st.st_mode & 077) != 0 && ::chmod(p.constData(), 0700) != 0) return false;
    return true;
}
} // namespace

QString runtime_dir() {
    QString dir = qEnvironmentVariable("VEK_RUNTIME_DIR");
    if (dir.isEmpty()) {
        const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (!xdg.isEmpty() && QFileInfo(xdg).isDir())
            dir = xdg + "/vek";
        else
            dir = QString("/tmp/vek-%1").arg(::geteuid());
    }
    while (dir.size() > 1 && dir.endsWith('/')) dir.chop(1);
    return private_folder(dir) ? dir : QString();
}

QString application_title() {
    // g_titleSet tells a title set to empty from none set: after set_application_title("") the
    // result is "", not the application name.
    return g_titleSet ? g_title : QCoreApplication::applicationName();
}

void set_application_title(const QString& title) {
    g_title = title;
    g_titleSet = true;
    if (g_titleListener) g_titleListener();
}

void set_application_title_listener(std::function<void()> listener) {
    g_titleListener = std::move(listener);
}

QWidget* main_window() {
    return g_mainWindow.data();
}
void set_main_window(QWidget* window) {
    g_mainWindow = window;
}
