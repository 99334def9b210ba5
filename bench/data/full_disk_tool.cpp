// The cache on a disk too small for the rescue of its file: a cache of
// about 92 MB whose group index root is damaged (the quick look at
// start-up does not see it; every store meets it), in the folder given by
// VELOX_FULL_DISK_DIR (meant for a file system of 150 MB, e.g. a tmpfs), is
// handed a live record every 50 ms for 20 s. Prints what the process
// wrote (write calls, and the file system's peak use) and the CPU seconds
// it used over those 20 s, with the rescues begun and the messages.
// Without the variable it works in the current folder. VELOX_FULL_DISK_MB
// sets the cache's size.
#include "data/cache/cache_rescue.h"
#include "data/first_response.h"
#include "data/cache/sqlite_helper.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <sys/statvfs.h>

namespace {

std::atomic<int> rescuesBegun{0};

void countRescue(CacheRescueStep step, const QString &)
{
    if (step == CacheRescueStep::Begun)
        ++rescuesBegun;
}

CacheRecord live(int id)
{
    CacheRecord r;
    r.groupId = 1 + id / 100;
    r.id = id;
    r.spectData.resize(1024);
    for (int c = 0; c < r.spectData.size(); ++c)
        r.spectData[c] = (c * 7 + id) % 1000;
    r.liveTime = 1000;
    r.clockTime = 1100;
    r.fwhmCs137 = 7.5f;
    r.latitude = 50.087654321;
    r.longitude = 14.421234567;
    r.altitude = 312.25f;
    r.doseRate = 95.25f;
    const QDateTime at = QDateTime(QDate(2024, 4, 5), QTime(19, 34, 38)).addSecs(id);
    r.year = at.date().year();
    r.month = at.date().month();
    r.day = at.date().day();
    r.hour = at.time().hour();
    r.minute = at.time().minute();
    r.second = at.time().second();
    r.serial = "A123";
    return r;
}

qint64 sideQuery(const QString &sql)
{
    qint64 value = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "side");
        db.setDatabaseName(FirstResponse::SQLITE_PATH);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql) && q.next())
                value = q.value(0).toLongLong();
        }
    }
    QSqlDatabase::removeDatabase("side");
    return value;
}

// A cache of `bytes` or a little more, written in transactions of a few
// hundred records so that its log stays small.
bool makeCache(qint64 bytes)
{
    int id = 0;
    while (QFileInfo(FirstResponse::SQLITE_PATH).size() < bytes) {
        SqliteHelper writer("fill");
        if (!writer.openConnection(FirstResponse::SQLITE_PATH) || !writer.database()->transaction())
            return false;
        for (int i = 0; i < 500; ++i)
            if (writer.addData(live(++id)) != SqliteHelper::AddResult::Stored)
                return false;
        if (!writer.database()->commit())
            return false;
        QSqlQuery(*writer.database()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
        writer.closeConnection();
    }
    return true;
}

// Junk over the root page of the index each insert updates.
bool damageGroupIndex()
{
    const qint64 root = sideQuery("SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data_group_spect'");
    const qint64 pageSize = sideQuery("PRAGMA page_size");
    QFile f(FirstResponse::SQLITE_PATH);
    return root > 1 && pageSize > 0 && f.open(QIODevice::ReadWrite) && f.seek((root - 1) * pageSize) &&
           f.write(QByteArray(int(pageSize), 'Z')) == pageSize;
}

qint64 bytesWritten()
{
    QFile io("/proc/self/io");
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n'))
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

double cpuSeconds()
{
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_utime.tv_sec + use.ru_stime.tv_sec + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

qint64 usedBytes()
{
    struct statvfs fs;
    if (::statvfs(".", &fs) != 0)
        return -1;
    return qint64(fs.f_blocks - fs.f_bfree) * qint64(fs.f_frsize);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray dir = qgetenv("VELOX_FULL_DISK_DIR");
    if (!dir.isEmpty() && !QDir::setCurrent(QString::fromLocal8Bit(dir))) {
        std::fprintf(stderr, "no folder %s\n", dir.constData());
        return 1;
    }
    const QByteArray mb = qgetenv("VELOX_FULL_DISK_MB");
    const qint64 size = (mb.isEmpty() ? 92 : mb.toLongLong()) * 1000 * 1000;
    for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
        QFile::remove(old.filePath());
    const bool made = makeCache(size);
    const qint64 records = sideQuery("SELECT count(*) FROM db_upload_data");
    if (!made || !damageGroupIndex()) {
        std::fprintf(stderr, "the damaged cache could not be made\n");
        return 1;
    }
    std::printf("cache of %lld bytes, %lld records, group index root damaged, in %s\n",
                QFileInfo(FirstResponse::SQLITE_PATH).size(), records, qPrintable(QDir::currentPath()));
    setCacheRescueHook(&countRescue);

    const qint64 written = bytesWritten();
    const double cpu = cpuSeconds();
    qint64 peak = usedBytes();
    int messages = 0, handed = 0;
    {
        FirstResponse cache;
        QObject::connect(&cache, &FirstResponse::message, [&](const QString &text) {
            ++messages;
            std::printf("message: %s\n", qPrintable(QString(text).replace('\n', " | ")));
        });
        QTimer record;
        QObject::connect(&record, &QTimer::timeout, [&] {
            cache.addData(live(1000000 + handed++));
            peak = qMax(peak, usedBytes());
        });
        record.start(50);
        QTimer::singleShot(20000, &app, &QCoreApplication::quit);
        app.exec();
        const qint64 wrote = bytesWritten() - written;
        const double used = cpuSeconds() - cpu;
        std::printf("over 20 s: %d records handed, %lld held; %d rescues begun; %d messages\n", handed,
                    cache.storeCounts().held, rescuesBegun.load(), messages);
        std::printf("written through write calls: %.1f MB; file system's peak use: %.1f MB; CPU: %.2f s\n",
                    wrote / 1e6, peak / 1e6, used);
    }
    return 0;
}
