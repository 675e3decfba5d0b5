#include "safefile.h"

#include "errors.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString reason(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

QString cannot_write(const QString& path, const QString& why) {
    return QStringLiteral("Cannot write \"%1\": %2").arg(path, why);
}

// Writes all of bytes; false with errno set on an error or a write that made no progress.
bool write_all(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

bool sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // A file system without sync has nothing to flush.
        if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) return true;
        return false;
    }
    return true;
}

// The file a write goes to: the target of a symbolic link, else path itself.
QString write_target(const QString& path) {
    const QFileInfo info(path);
    if (!info.isSymLink()) return path;
    const QString target = info.symLinkTarget();
    return target.isEmpty() ? path : target;
}

} // namespace

bool try_replace_file(const QString& path, const QByteArray& bytes, QString* why) {
    const QString target = write_target(path);
    const QByteArray final = QFile::encodeName(target);
    auto fail = [&](const QString& text) {
        if (why) *why = text;
        return false;
    };

    struct stat old {};
    const bool existed = ::stat(final.constData(), &old) == 0;
    if (existed && !S_ISREG(old.st_mode)) return fail(QStringLiteral("not a file"));
    if (existed && ::access(final.constData(), W_OK) != 0) return fail(reason(errno));

    // A new name beside the file, made by this call alone; 0666 lets the umask decide a new file's mode.
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = final + '.' + QByteArray::number(QRandomGenerator::global()->generate64() & 0xFFFFFFFFFFull, 36);
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return fail(reason(errno));
    }
    if (fd < 0) return fail(reason(EEXIST));

    int err = 0;
    if (!write_all(fd, bytes) || !sync_fd(fd)) err = errno;
    if (!err && existed) {
        // Only root may give the file away; otherwise it stays the writer's.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        }
        if (::fchmod(fd, old.st_mode & 07777) != 0) err = errno;
    }
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(temp.constData(), final.constData()) != 0) err = errno;
    if (err) {
        ::unlink(temp.constData());
        return fail(reason(err));
    }
    return true;
}

void replace_file(const QString& path, const QByteArray& bytes) {
    QString why;
    if (!try_replace_file(path, bytes, &why)) throw FileError(cannot_write(path, why));
}

void append_file(const QString& path, const QByteArray& bytes) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw FileError(cannot_write(path, reason(errno)));
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    if (!err && (!write_all(fd, bytes) || !sync_fd(fd))) {
        err = errno;
        // What a failed append left is cut off again: the file ends where it ended before.
        if (::ftruncate(fd, st.st_size) != 0) {
        }
    }
    if (::close(fd) != 0 && !err) err = errno;
    if (err) throw FileError(cannot_write(path, reason(err)));
}
