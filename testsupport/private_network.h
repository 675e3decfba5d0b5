// Moves the calling process, and every process it starts afterwards, into a network of its own with
// only a loopback that is up, so that the default ports of the programs meet nothing else.
#pragma once

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace private_network_detail {

inline bool write_text(const char* path, const QByteArray& text) {
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return ok;
}

} // namespace private_network_detail

// As another user than root, inside a user namespace where it is root. "" or the reason it cannot.
inline QString enter_private_network() {
    using private_network_detail::write_text;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) return QStringLiteral("unshare: %1").arg(std::strerror(errno));
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return QStringLiteral("unshare: %1").arg(std::strerror(errno));
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", QByteArray("0 ") + QByteArray::number(uid) + " 1") ||
            !write_text("/proc/self/gid_map", QByteArray("0 ") + QByteArray::number(gid) + " 1"))
            return QStringLiteral("user namespace map: %1").arg(std::strerror(errno));
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    const QString why = up ? QString() : QStringLiteral("loopback: %1").arg(std::strerror(errno));
    if (s >= 0) ::close(s);
    return why;
}
