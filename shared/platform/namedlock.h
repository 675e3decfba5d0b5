// A per-user named lock: held by one process at a time, released by the system when it ends.
#pragma once

#include <QString>

class NamedLock {
public:
    enum class Result { Acquired, Taken, Failed };

    NamedLock() = default;
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    ~NamedLock();

    // Takes the lock of the name (any length, any characters) without waiting: Taken when another
    // holder has it, Failed when the lock file cannot be opened.
    Result acquire(const QString& name);
    void release();
    bool held() const { return fd_ >= 0; }

    // The lock file of a name in the runtime folder (empty when there is no runtime folder).
    static QString lockFile(const QString& name);
    // Some process (this one too) holds the lock of the name.
    static bool isHeld(const QString& name);

private:
    int fd_ = -1;
};
