#include "namedlock.h"
#include "runtime.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

NamedLock::~NamedLock() {
    release();
}

QString NamedLock::lockFile(const QString& name) {
    const QString dir = runtime_dir();
    if (dir.isEmpty()) return {};
    const QByteArray hash = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex();
    return dir + "/lock-" + QString::fromLatin1(hash);
}

bool NamedLock::isHeld(const QString& name) {
    const QString path = lockFile(name);
    if (path.isEmpty()) return false;
    // A shared lock is refused while a holder's exclusive one stands; taken, it is given back at
    // once (a holder starting in that instant is refused as a second one would be).
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int rc;
    do {
        rc = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    const bool held = rc != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

NamedLock::Result NamedLock::acquire(const QString& name) {
    release();
    const QString path = lockFile(name);
    if (path.isEmpty()) return Result::Failed;
    // Close-on-exec, so that programs started from here do not inherit the lock.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Result::Failed;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool taken = errno == EWOULDBLOCK;
        ::close(fd);
        return taken ? Result::Taken : Result::Failed;
    }
    fd_ = fd;
    return Result::Acquired;
}

void NamedLock::release() {
    if (fd_ < 0) return;
    ::close(fd_); // closing the only descriptor releases the lock; the file stays for the next holder
    fd_ = -1;
}
