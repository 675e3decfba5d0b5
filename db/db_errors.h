// The database library's errors, beside the project's own VekError that every other failure raises.
#pragma once

#include "errors.h"

#include <exception>

// A write that met another transaction's write of the same row (an update conflict, a deadlock or
// a lock conflict): nothing was written, and the same statement may succeed when run again.
class DbConflictError : public VekError {
public:
    using VekError::VekError;
};

// The connection is gone (the server ended, the network failed): nothing was done, and nothing runs
// on this connection again; a new attachment is needed.
class DbLinkError : public VekError {
public:
    using VekError::VekError;
};

// Whether a failure is a write conflict: a DbConflictError, or the client library's text of one
// (the one place where Firebird's conflict texts are recognised).
bool is_write_conflict(const std::exception& e);
bool is_conflict_text(const QString& message);
