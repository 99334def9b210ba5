/*
 * Thin wrappers over POSIX path calls, each path passed through QFile::encodeName: lstat checks of
 * existence and identity, strerror text, a rename that refuses to overwrite, fsync of a file or
 * its parent folder, and a search for an unused name. renameNoReplace falls back on nameTaken,
 * syncFolder on syncToDisk, and freeName on nameTaken when given no predicate.
 */
#include "base/file_steps.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool nameTaken(const QString &path)
{
    struct stat st;
    // lstat, not stat, so a dangling symlink still counts as taken.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool sameFile(const QString &a, const QString &b)
{
    struct stat sa, sb;
    return ::lstat(QFile::encodeName(a).constData(), &sa) == 0 && ::lstat(QFile::encodeName(b).constData(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

QString systemSays(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

int renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray f = QFile::encodeName(from), t = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL or ENOSYS means this file system or kernel lacks the flag; any other error is
    // returned as it is.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // link fails with EEXIST when `to` exists, so it never replaces anything; once linked, the old
    // name is dropped.
    if (::link(f.constData(), t.constData()) == 0) {
        if (::unlink(f.constData()) == 0)
            return 0;
        const int error = errno;
        ::unlink(t.constData());
        return error;
    }
    if (errno == EEXIST)
        return EEXIST;
    // link failed another way, as it does for a folder, so plain rename is used only once `to` is
    // seen free.
    if (nameTaken(to))
        return EEXIST;
    return ::rename(f.constData(), t.constData()) == 0 ? 0 : errno;
}

bool syncToDisk(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0 || errno == EINVAL;
    const int error = errno;
    ::close(fd);
    // close may overwrite errno; fsync's value is put back so the caller can report it.
    errno = error;
    return synced;
}

bool syncFolder(const QString &file)
{
    return syncToDisk(QFileInfo(file).absolutePath());
}

QString freeName(const QString &base, const std::function<bool(const QString &)> &isFree)
{
    for (int k = 1;; ++k) {
        // With "a" and "a-2" taken, k = 1 and k = 2 fail and k = 3 gives "a-3"; no "a-1" is ever
        // tried.
        const QString name = k == 1 ? base : QString("%1-%2").arg(base).arg(k);
        if (isFree ? isFree(name) : !nameTaken(name))
            return name;
    }
}
