// Writes of the files the programs keep: a file is replaced whole or not at all, and an append-only
// file loses at most what a failed append brought.
#pragma once

#include <QByteArray>
#include <QString>

// Writes bytes to a new file beside path, checks every write, flushes it to the disk and only then
// renames it over path. On any failure path keeps its old content (or stays missing), the new file
// is removed and false is returned with the reason in *why. A replaced file keeps its mode and,
// where allowed, its owner; a symbolic link is followed.
bool try_replace_file(const QString& path, const QByteArray& bytes, QString* why = nullptr);
// The same, raising FileError "Cannot write "<path>": <reason>".
void replace_file(const QString& path, const QByteArray& bytes);

// Appends bytes to path, creating it when missing; a failed append cuts the file back to its old
// length. Raises FileError like replace_file.
void append_file(const QString& path, const QByteArray& bytes);
