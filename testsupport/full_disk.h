// A small tmpfs of this test process's own, in a private mount namespace, that a test fills up
// before a write. Nothing of it is seen outside the process, and it goes with the process.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

class FullDisk {
public:
    // Mounts a tmpfs of kib KiB on the folder at (an existing one, whose files it then hides), or on a
    // new empty folder; skipReason() says why not when it cannot.
    explicit FullDisk(int kib = 64, const QString& at = {}) {
        if (!enter_namespace(&skip_)) return;
        if (at.isEmpty()) {
            base_ = std::make_unique<QTemporaryDir>();
            at_ = base_->path();
        } else {
            at_ = QDir(at).absolutePath();
        }
        const QByteArray dir = QFile::encodeName(at_);
        const QByteArray options = "size=" + QByteArray::number(kib) + "k";
        if (::mount("tmpfs", dir.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
            skip_ = QStringLiteral("cannot mount a tmpfs: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        mounted_ = true;
    }
    ~FullDisk() {
        if (mounted_) ::umount2(QFile::encodeName(at_).constData(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    const QString& skipReason() const { return skip_; }
    // The mounted folder, with a trailing "/".
    QString path() const { return at_ + u'/'; }

    // Takes every free block with a filler file; true when the file system is full afterwards.
    bool fill() {
        const QByteArray name = QFile::encodeName(path() + QStringLiteral(".filler"));
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        const QByteArray block(4096, '\0');
        for (;;) {
            const ssize_t n = ::write(fd, block.constData(), size_t(block.size()));
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        // A last page's slack taken byte by byte.
        while (::write(fd, "", 1) == 1) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }
    // Gives the filler's space back.
    void release() { QFile::remove(path() + QStringLiteral(".filler")); }

private:
    // Moves this process into a mount namespace of its own, once; mounts made there stay there.
    static bool enter_namespace(QString* why) {
        static QString reason = [] {
            if (::unshare(CLONE_NEWNS) != 0)
                return QStringLiteral("no private mount namespace: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return QStringLiteral("mounts cannot be made private: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return QString();
        }();
        *why = reason;
        return reason.isEmpty();
    }

    QString skip_;
    std::unique_ptr<QTemporaryDir> base_;
    QString at_;
    bool mounted_ = false;
};
