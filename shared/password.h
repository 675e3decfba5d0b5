// Stored web passwords: a salted one-way hash ("$argon2id$...") or, in older files, the password itself.
#pragma once

#include <QString>

// A new salted hash of the password (a new salt each call). Raises VekError when hashing fails.
QString password_hash(const QString& password);
// True when the stored form has a hash form and is that password's hash, or is the same text
// (compared in constant time). An empty stored value therefore matches only an empty entry.
bool password_matches(const QString& stored, const QString& typed);
// True when the stored form is a hash rather than the password itself.
bool is_password_hash(const QString& stored);
