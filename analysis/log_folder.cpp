#include "analysis/log_folder.h"

#include "analysis/spectrum_file.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace LogFolder {

QString detectorFolder(int detector)
{
    return QString("det%1").arg(detector + 1);
}

QString groupFolderName(quint32 group, const QString &kind, int n)
{
    QString name = QString("group%1").arg(group, 5, 10, QChar('0'));
    if (n >= 2)
        name += "_" + kind;
    if (n >= 3)
        name += QString::number(n - 1);
    return name;
}

bool isLeftover(const QString &name)
{
    if (name == QLatin1String(kClaimFile))
        return true;
    QString target;
    if (!isWholeFilePart(name, &target))
        return false;
    // Parts only of the files written whole into a group folder.
    static const QRegularExpression spectrum(
        QString("^(?:%1|%2)\\d+%3$")
            .arg(QRegularExpression::escape(kRecordPrefix), QRegularExpression::escape(kUnitRecordPrefix),
                 QRegularExpression::escape(kSpectrumSuffix)));
    return target == QLatin1String(kBackgroundFile) || spectrum.match(target).hasMatch();
}

bool holdsNothing(const QString &path)
{
    if (!QFileInfo(path).isDir())
        return false;
    // Stops at the first entry that is data, however many there are.
    QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isFile() || !isLeftover(it.fileName()))
            return false;
    }
    return true;
}

FolderClaim::~FolderClaim()
{
    release();
}

FolderClaim::FolderClaim(FolderClaim &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_marker(std::move(other.m_marker))
{
}

FolderClaim &FolderClaim::operator=(FolderClaim &&other) noexcept
{
    if (this != &other) {
        release();
        m_fd = std::exchange(other.m_fd, -1);
        m_marker = std::move(other.m_marker);
    }
    return *this;
}

FolderClaim::Result FolderClaim::take(const QString &folder)
{
    release();
    const QByteArray marker = QFile::encodeName(folder + "/" + kClaimFile);
    // A holder that releases removes the marker: the one opened here may be
    // gone from the folder by the time it is locked, and then the next
    // claimer makes a new one. The lock counts only on the marker in place.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::open(marker.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return NoLock;
        int r;
        do
            r = ::flock(fd, LOCK_EX | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                return Taken;
            qDebug() << "group folder: cannot lock" << folder << std::strerror(error);
            return NoLock;
        }
        struct stat opened, named;
        if (::fstat(fd, &opened) == 0 && ::stat(marker.constData(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            m_fd = fd;
            m_marker = marker;
            return Held;
        }
        ::close(fd);
    }
    return Taken;
}

void FolderClaim::release()
{
    if (m_fd < 0)
        return;
    // Removed while still locked: whoever opens it later makes a new one.
    ::unlink(m_marker.constData());
    ::close(m_fd);
    m_fd = -1;
    m_marker.clear();
}

QString claimGroupFolder(const QString &exportPath, quint32 group, const QString &kind,
                         const std::function<bool(const QString &)> &takes, int *n,
                         FolderClaim *claim)
{
    *n = 0;
    if (claim)
        claim->release();
    if (exportPath.isEmpty() || !QFileInfo(exportPath).isDir())
        return QString();
    const QDir root(exportPath);
    for (int k = 1; k <= kMaxGroupFolders; ++k) {
        const QString name = groupFolderName(group, kind, k);
        const QString path = root.filePath(name);
        const bool made = root.mkdir(name);
        if (!claim) {
            if (made || takes(path)) {
                *n = k;
                return path;
            }
            continue;
        }
        // Another program may have made the folder a moment ago, or be
        // about to write into one made here: only the holder decides.
        FolderClaim held;
        if (held.take(path) == FolderClaim::Taken)
            continue;
        if ((made && holdsNothing(path)) || takes(path)) {
            *claim = std::move(held);
            *n = k;
            return path;
        }
    }
    return QString();
}

QString recordFileName(const char *prefix, quint32 id)
{
    return QString("%1%2%3")
        .arg(QLatin1String(prefix))
        .arg(id, 6, 10, QChar('0'))
        .arg(QLatin1String(kSpectrumSuffix));
}

bool appendWhole(QFile &file, const QByteArray &bytes, bool *cutBack, QString *why)
{
    if (cutBack)
        *cutBack = true;
    const qint64 before = file.size();
    errno = 0;
    if (file.write(bytes) == bytes.size())
        return true;
    // Before the resize, which forgets it. A write cut short (a file-size
    // limit) leaves no error in the file: the system's is in errno.
    const int error = errno;
    if (why)
        *why = file.error() != QFileDevice::NoError || error == 0 ? file.errorString()
                                                                 : QString::fromLocal8Bit(strerror(error));
    // Nothing of what failed may stay for the next line to be glued to.
    if (!file.resize(before)) {
        qDebug() << "measurement log: cannot cut back" << file.fileName();
        if (cutBack)
            *cutBack = false;
    }
    return false;
}

bool appendWhole(const QString &path, const QByteArray &bytes, QString *why)
{
    QFile file(path);
    // Unbuffered: no part of a failed write is left to go out at close.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text |
                   QIODevice::Unbuffered)) {
        if (why)
            *why = file.errorString();
        return false;
    }
    return appendWhole(file, bytes, nullptr, why);
}

QString whyNoFolderIn(const QString &parent, bool parentsMade)
{
    QFileInfo at(parent);
    while (parentsMade && !at.exists() && !at.isRoot() && !at.absolutePath().isEmpty() &&
           at.absolutePath() != at.absoluteFilePath())
        at = QFileInfo(at.absolutePath());
    if (!at.exists())
        return QString::fromLocal8Bit(strerror(ENOENT));
    if (!at.isDir())
        return QString::fromLocal8Bit(strerror(ENOTDIR));
    const QByteArray path = QFile::encodeName(at.absoluteFilePath());
    // EACCES, or EROFS for a read-only disk.
    if (::access(path.constData(), W_OK | X_OK) != 0)
        return QString::fromLocal8Bit(strerror(errno));
    struct statvfs disk = {};
    if (::statvfs(path.constData(), &disk) == 0 && (disk.f_bavail == 0 || disk.f_favail == 0))
        return QString::fromLocal8Bit(strerror(ENOSPC));
    return QString();
}

QString cannotCreateText(const QString &path, const QString &reason)
{
    return QString("Cannot create file to save data!\n%1\n%2")
        .arg(QDir::toNativeSeparators(path), reason.isEmpty() ? QString("The reason is not known.") : reason);
}

QString numberedFolderName(const QString &base, int n)
{
    return n >= 2 ? QString("%1_%2").arg(base).arg(n) : base;
}

QStringList claimNumberedFolders(const QString &root, const QStringList &bases, int *n)
{
    if (n)
        *n = 0;
    if (root.isEmpty() || bases.isEmpty())
        return {};
    const QDir dir(root);
    for (int k = 1; k <= kMaxNumberedFolders; ++k) {
        QStringList made;
        bool taken = false;
        for (const QString &base : bases) {
            const QString path = dir.filePath(numberedFolderName(base, k));
            // mkdir, not QDir::mkdir: only a name that exists sends us to
            // the next number; a folder we may not write to or a full disk
            // ends here.
            if (::mkdir(QFile::encodeName(path).constData(), 0777) == 0) {
                made << path;
                continue;
            }
            const int error = errno;
            // Made just now and still empty: no one else writes into it.
            for (const QString &m : made)
                ::rmdir(QFile::encodeName(m).constData());
            if (error != EEXIST) {
                qDebug() << "numbered folders: cannot make" << path << strerror(error);
                return {};
            }
            taken = true;
            break;
        }
        if (!taken) {
            if (n)
                *n = k;
            return made;
        }
    }
    return {};
}

QString downloadAllFolderName(int n)
{
    return numberedFolderName(QLatin1String(kDownloadAllFolder), n);
}

QString claimDownloadAllFolder(const QString &exportPath, int *n)
{
    if (n)
        *n = 0;
    if (exportPath.isEmpty() || !QDir().mkpath(exportPath))
        return QString();
    return claimNumberedFolders(exportPath, {QLatin1String(kDownloadAllFolder)}, n).value(0);
}

bool recordIdOf(const QString &name, quint32 *id)
{
    static const QRegularExpression pattern(QString("^%1(\\d+)%2$")
                                                .arg(QRegularExpression::escape(kRecordPrefix),
                                                     QRegularExpression::escape(kSpectrumSuffix)));
    const QRegularExpressionMatch m = pattern.match(name);
    bool ok = false;
    const quint32 value = m.hasMatch() ? m.captured(1).toUInt(&ok) : 0;
    if (ok)
        *id = value;
    return ok;
}

QHash<quint32, double> readDoseRates(const QString &logPath, QString *unit)
{
    if (unit)
        unit->clear();
    QHash<quint32, double> rates;
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly))
        return rates;
    // Only whole lines count: a line without its end was cut off while
    // written (a crash), and its last field may be a number cut short.
    auto fields = [](const QByteArray &line) { return line.trimmed().split(kDelimiter); };
    const QByteArray headerLine = file.readLine(kMaxLineBytes);
    if (!headerLine.endsWith('\n'))
        return rates;
    const QList<QByteArray> header = fields(headerLine);
    int column = -1;
    for (int i = 1; i < header.size() && column < 0; ++i)
        if (header[i].startsWith(kDoseRateColumn))
            column = i;
    if (column < 0)
        return rates;
    const QByteArray named = header[column].mid(int(qstrlen(kDoseRateColumn))).trimmed();
    if (unit && named.size() > 2 && named.startsWith('[') && named.endsWith(']'))
        *unit = QString::fromUtf8(named.mid(1, named.size() - 2).trimmed());
    QSet<quint32> seen;
    bool inLongLine = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine(kMaxLineBytes);
        // A line too long to be one of ours is passed over to its end.
        if (inLongLine || !line.endsWith('\n')) {
            inLongLine = !line.endsWith('\n');
            continue;
        }
        const QList<QByteArray> f = fields(line);
        if (f.size() <= column)
            continue;
        bool idOk = false, rateOk = false;
        const quint32 id = f[0].toUInt(&idOk);
        const double rate = f[column].toDouble(&rateOk);
        if (!idOk)
            continue;
        if (seen.contains(id)) {
            rates.remove(id);
            continue;
        }
        seen.insert(id);
        if (rateOk && std::isfinite(rate))
            rates.insert(id, rate);
    }
    return rates;
}

} // namespace LogFolder
