/*
 * Answers platform questions from the password database, the environment and QStandardPaths. These
 * are the process's user name, the host name, whether the session or X display is remote, and
 * folders looked up by shell special folder number. No state is kept between calls.
 */
#include "sysinfo.h"

#include <QHostInfo>
#include <QStandardPaths>

#include <pwd.h>
#include <unistd.h>
#include <vector>

std::optional<QString> platform_user_name() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit, and then 16384 bytes are used; a buffer that is too
    // small makes getpwuid_r fail and the result none.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // found stays null when the uid has no entry.
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_name)
        return std::nullopt;
    return QString::fromLocal8Bit(found->pw_name);
}

QString computer_name() {
    return QHostInfo::localHostName();
}

bool platform_remote_session() {
    for (const char* v : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "XRDP_SESSION"})
        if (!qEnvironmentVariable(v).isEmpty()) return true;
    // DISPLAY is [host]:number[.screen]; a host other than this one means a remote X display.
    const QString display = qEnvironmentVariable("DISPLAY");
    // lastIndexOf keeps the host whole when it holds colons: "::1:0" gives host "::1" and
    // "myhost:0.0" gives "myhost".
    const qsizetype colon = display.lastIndexOf(':');
    // A display starting with '/' is a socket path, and ":0" has its colon at 0 with no host, so
    // both count as local.
    if (display.startsWith('/') || colon <= 0) return false;
    const QString host = display.left(colon);
    if (host == "unix" || host == "localhost" || host.startsWith("127.") || host == "::1") return false;
    // The comparison ignores case, so "MyHost:0" on a computer named "myhost" is local.
    return host.compare(computer_name(), Qt::CaseInsensitive) != 0;
}

QString app_data_folder() {
    QString dir = qEnvironmentVariable("APPDATA");
    // A set $APPDATA is used as given, even when it is not a folder.
    if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    while (dir.size() > 1 && dir.endsWith('/')) dir.chop(1);
    return dir;
}

QString platform_special_folder(int csidl) {
    // writableLocation may give an empty string when the platform has no such location.
    auto location = [](QStandardPaths::StandardLocation l) { return QStandardPaths::writableLocation(l); };
    switch (csidl) {
    case 0x00: // desktop
    case 0x10: // desktop directory
        return location(QStandardPaths::DesktopLocation);
    case 0x05: // documents
        return location(QStandardPaths::DocumentsLocation);
    case 0x0D: // music
        return location(QStandardPaths::MusicLocation);
    case 0x0E: // videos
        return location(QStandardPaths::MoviesLocation);
    case 0x27: // pictures
        return location(QStandardPaths::PicturesLocation);
    case 0x1A: // application data
        return app_data_folder();
    case 0x1C: // local application data
        return location(QStandardPaths::GenericDataLocation);
    case 0x28: // profile
        return location(QStandardPaths::HomeLocation);
    default:
        return {};
    }
}
