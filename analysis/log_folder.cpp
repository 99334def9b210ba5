#include "analysis/log_folder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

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

QString claimGroupFolder(const QString &exportPath, quint32 group, const QString &kind,
                         const std::function<bool(const QString &)> &takes, int *n)
{
    *n = 0;
    if (exportPath.isEmpty() || !QFileInfo(exportPath).isDir())
        return QString();
    const QDir root(exportPath);
    for (int k = 1; k <= kMaxGroupFolders; ++k) {
        const QString name = groupFolderName(group, kind, k);
        const QString path = root.filePath(name);
        if (root.mkdir(name) || takes(path)) {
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

bool appendWhole(QFile &file, const QByteArray &bytes, bool *cutBack)
{
    if (cutBack)
        *cutBack = true;
    const qint64 before = file.size();
    if (file.write(bytes) == bytes.size())
        return true;
    // Nothing of what failed may stay for the next line to be glued to.
    if (!file.resize(before)) {
        qDebug() << "measurement log: cannot cut back" << file.fileName();
        if (cutBack)
            *cutBack = false;
    }
    return false;
}

bool appendWhole(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Unbuffered: no part of a failed write is left to go out at close.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text |
                   QIODevice::Unbuffered))
        return false;
    return appendWhole(file, bytes);
}

QString downloadAllFolderName(int n)
{
    return n >= 2 ? QString("%1_%2").arg(QLatin1String(kDownloadAllFolder)).arg(n)
                  : QString(kDownloadAllFolder);
}

QString claimDownloadAllFolder(const QString &exportPath, int *n)
{
    if (n)
        *n = 0;
    if (exportPath.isEmpty() || !QDir().mkpath(exportPath))
        return QString();
    const QDir root(exportPath);
    for (int k = 1; k <= kMaxDownloadAllFolders; ++k) {
        const QString path = root.filePath(downloadAllFolderName(k));
        // mkdir, not QDir::mkdir: only a name that exists sends us to the
        // next one; a folder we may not write to or a full disk ends here.
        if (::mkdir(QFile::encodeName(path).constData(), 0777) == 0) {
            if (n)
                *n = k;
            return path;
        }
        if (errno != EEXIST) {
            qDebug() << "download all: cannot make" << path << strerror(errno);
            return QString();
        }
    }
    return QString();
}

} // namespace LogFolder
