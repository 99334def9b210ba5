#include "data/cache/sqlite_log.h"
#include "data/cache/sqlite_files.h"
#include "data/cache/sqlite_log_header.h"
#include "data/cache/work_progress.h"

#include "base/file_steps.h"

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cerrno>

SqliteLogEnd readSqliteLogEnd(const QString &wal, const std::atomic<bool> *stop)
{
    SqliteLogEnd end;
    // Read before any connection of the process opens the file
    // (sqlite_files.h): one that has it read it already.
    if (openInThisProcess(wal)) {
        qWarning() << "sqlite log:" << wal << "is open here: not read";
        return end;
    }
    QFile f(wal);
    if (!f.open(QIODevice::ReadOnly))
        return end;
    const SqliteLogHeader header = readSqliteLogHeader(f.read(SqliteLogHeader::SIZE));
    if (!header.whole) {
        end.read = f.pos() == f.size();
        return end; // no frame
    }
    end.headerBroken = !header.known || !header.checksumHolds;
    // A page size none SQLite writes: no frame can be told from another.
    if (header.pageSize == 0)
        return end;
    const qint64 pageSize = header.pageSize;
    const bool bigEndian = header.bigEndian;
    SqliteLogSum sum = header.sum;
    end.read = true;
    const qint64 frameSize = 24 + pageSize;
    end.frames = (f.size() - SqliteLogHeader::SIZE) / frameSize;
    // The log's salts: the header's, or (its header broken) the first
    // frame's, which SQLite drops with all the others.
    quint32 salt1 = header.salt1, salt2 = header.salt2;
    bool ended = end.headerBroken;
    QByteArray frame;
    for (qint64 i = 0; i < end.frames; ++i) {
        if (stop && stop->load())
            return SqliteLogEnd();
        frame = f.read(frameSize);
        if (frame.size() != frameSize) {
            end.read = false; // could not be read to its end
            break;
        }
        workReach(f.pos());
        const auto *p = reinterpret_cast<const uchar *>(frame.constData());
        if (i == 0 && end.headerBroken) {
            salt1 = qFromBigEndian<quint32>(p + 8);
            salt2 = qFromBigEndian<quint32>(p + 12);
        }
        const bool ours = qFromBigEndian<quint32>(p) != 0 && qFromBigEndian<quint32>(p + 8) == salt1 &&
                          qFromBigEndian<quint32>(p + 12) == salt2;
        const bool commit = qFromBigEndian<quint32>(p + 4) != 0;
        if (!ended) {
            SqliteLogSum next = sum;
            addToSqliteLogSum(&next, p, 8, bigEndian);
            addToSqliteLogSum(&next, p + 24, pageSize, bigEndian);
            if (ours && next.s1 == qFromBigEndian<quint32>(p + 16) && next.s2 == qFromBigEndian<quint32>(p + 20)) {
                sum = next;
                ++end.framesRead;
                continue;
            }
            // The end SQLite takes. The frame that fails counts among
            // those dropped only where later frames show the log went on.
            ended = true;
            if (ours && commit)
                ++end.commitsDropped;
            continue;
        }
        if (!ours)
            continue;
        ++end.framesDropped;
        if (commit)
            ++end.commitsDropped;
    }
    end.readBytes = end.headerBroken ? 0 : SqliteLogHeader::SIZE + end.framesRead * frameSize;
    if (end.framesDropped == 0 && !end.headerBroken)
        end.commitsDropped = 0; // a frame cut off as it was written ends the log: nothing after it
    return end;
}

DroppedLog keepDroppedLog(const QString &database, const std::atomic<bool> *stop)
{
    DroppedLog dropped;
    const QString wal = database + "-wal";
    // A copy cut off as it was made (a kill, a power cut) is none.
    const QFileInfo walInfo(wal);
    for (const QString &part : walInfo.absoluteDir().entryList({walInfo.fileName() + ".damaged-*.part"}, QDir::Files))
        QFile::remove(walInfo.absoluteDir().filePath(part));
    if (walInfo.size() == 0)
        return dropped;
    dropped.end = readSqliteLogEnd(wal, stop);
    if (dropped.end.commitsDropped == 0)
        return dropped;
    const QString base =
        QString("%1.damaged-%2").arg(wal, QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss"));
    const QString copy = freeName(base);
    const QString part = copy + ".part";
    QFile::remove(part);
    if (!QFile::copy(wal, part)) {
        dropped.error = QString("it could not be copied");
    } else if (!syncToDisk(part)) {
        dropped.error = systemSays(errno);
    } else if (const int error = renameNoReplace(part, copy)) {
        dropped.error = systemSays(error);
    } else if (!syncFolder(copy)) {
        dropped.error = systemSays(errno);
        dropped.keptAs = copy;
    } else {
        dropped.keptAs = copy;
    }
    if (dropped.keptAs.isEmpty()) {
        QFile::remove(part);
        return dropped;
    }
    // Stopped (a quit) before the log is cut: the copy goes, the log stays
    // as found for the next start, which copies and tells it.
    if (stop && stop->load()) {
        QFile::remove(dropped.keptAs);
        return DroppedLog();
    }
    if (dropped.error.isEmpty() && !QFile::resize(wal, dropped.end.readBytes))
        qWarning() << "sqlite log: the dropped part of" << wal << "could not be cut off";
    else if (dropped.error.isEmpty())
        syncToDisk(wal);
    return dropped;
}
