#pragma once
// Small file-system steps the cache's files are changed with, each of them
// safe to be cut short by a crash: a rename that never replaces a file, a
// free name beside taken ones, and the sync that makes a change last a
// power cut.
#include <QString>

#include <functional>

// Whether a name is taken (by anything: a dangling link too).
bool nameTaken(const QString &path);

// Whether two names are one file.
bool sameFile(const QString &a, const QString &b);

// What the system says of an errno value.
QString systemSays(int error);

// Renames without ever replacing a file: 0, or the errno (EEXIST when `to`
// is taken). A file system that cannot rename so (EINVAL) gets a second
// name and loses the first; a folder, which cannot have two names, is
// renamed once `to` is seen free (other instances keep off under the
// cache's lock).
int renameNoReplace(const QString &from, const QString &to);

// Makes what was written to the file, or a folder's names, last a power
// cut. A file system that cannot sync a folder (EINVAL) is taken at its word.
bool syncToDisk(const QString &path);
// The folder that holds `file`.
bool syncFolder(const QString &file);

// `base` when it is free, else "<base>-2", "<base>-3", ...: the first name
// for which `isFree` holds (by default: the name is not taken).
QString freeName(const QString &base, const std::function<bool(const QString &)> &isFree = {});
