// Exceptions that the shared routines raise to their callers.
#pragma once

#include <QString>
#include <stdexcept>

class VekError : public std::runtime_error {
public:
    explicit VekError(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

// A file that cannot be created, opened, read or written.
class FileError : public VekError {
public:
    using VekError::VekError;
};

// A text that does not hold the number it should.
class ConvertError : public VekError {
public:
    using VekError::VekError;
};
