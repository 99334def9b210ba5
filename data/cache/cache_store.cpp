#include "data/cache/cache_store.h"

#include "base/file_steps.h"
#include "data/cache/cache_file.h"

#include <QDebug>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

#include <utility>

#include <cerrno>

#include <sys/resource.h>

namespace {
// The limit on the size of this program's files when a write failed on it:
// the system said so (EFBIG), or, where it said nothing, the cache file or
// its log stands at the limit (a write across it fills the file up to it);
// else -1.
qint64 fileSizeLimitReached(const QString &cache, int error)
{
    rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    const qint64 most = qint64(limit.rlim_cur);
    if (error != 0)
        return error == EFBIG ? most : -1;
    for (const QString &file : {cache, cache + "-wal", cache + "-journal"})
        if (QFileInfo(file).size() >= most)
            return most;
    return -1;
}

void addTo(CacheStoreCounts &counts, SqliteHelper::AddResult result, qint64 records = 1)
{
    using R = SqliteHelper::AddResult;
    switch (result) {
    case R::Stored: counts.stored += records; break;
    case R::NoPosition: counts.noPosition += records; break;
    case R::Duplicate: counts.duplicate += records; break;
    case R::BadTime: counts.badTime += records; break;
    case R::BadSerial: counts.badSerial += records; break;
    case R::Failed: counts.failed += records; break;
    case R::InUse: counts.inUse += records; break;
    }
}
} // namespace

CacheStore::CacheStore(QString path, QObject *parent)
    : QObject(parent), m_path(std::move(path)), m_write(new SqliteHelper("W0")), m_batchTimer(new QTimer(this))
{
    m_batchTimer->setSingleShot(true);
    m_batchTimer->setInterval(BATCH_MS);
    connect(m_batchTimer, &QTimer::timeout, this, &CacheStore::commit);
}

// A stretch of failures still under way says its count as the cache
// closes.
CacheStore::~CacheStore()
{
    m_failures.endAtQuit();
}

bool CacheStore::open()
{
    return m_write->testConnection() || m_write->openConnection(m_path);
}

SqliteHelper::AddResult CacheStore::store(const CacheRecord &r, bool reportDamage, bool *metDamage)
{
    *metDamage = false;
    SqliteHelper::AddResult result = SqliteHelper::AddResult::Failed;
    if (open()) {
        if (r.checkExist)
            beginBatch();
        result = m_write->addData(r);
    }
    // A failed statement may end the transaction (SQLite rolls back on a
    // full disk or an I/O error): what it held is committed now, or the
    // user is told it was lost.
    if (result == SqliteHelper::AddResult::Failed)
        commit();
    if (result == SqliteHelper::AddResult::Failed && reportDamage && m_write->lastFailureWasDamage()) {
        *metDamage = true;
        return result;
    }
    // A stored record of a transaction is counted at its commit, and only
    // then ends a stretch of store failures.
    const bool awaitsCommit = m_batchOpen && result == SqliteHelper::AddResult::Stored;
    if (awaitsCommit) {
        ++m_batchRecords;
        if (!m_batchTallies.isEmpty() && m_batchTallies.last().first == r.tally)
            ++m_batchTallies.last().second;
        else
            m_batchTallies.append(qMakePair(r.tally, 1));
    } else {
        count(result, r);
    }
    if (m_batchOpen && (!r.checkExist || m_batchRecords >= BATCH_RECORDS || m_batchAge.elapsed() >= BATCH_MS))
        commit();

    switch (result) {
    case SqliteHelper::AddResult::Failed:
        failed(m_write->lastFailure(), 1);
        break;
    case SqliteHelper::AddResult::BadTime:
    case SqliteHelper::AddResult::BadSerial:
        refused(r, result);
        break;
    case SqliteHelper::AddResult::Stored:
        if (!awaitsCommit)
            storedAgain();
        m_refusalTold = false;
        break;
    case SqliteHelper::AddResult::NoPosition:
    case SqliteHelper::AddResult::Duplicate:
    case SqliteHelper::AddResult::InUse:
        break;
    }
    return result;
}

void CacheStore::count(SqliteHelper::AddResult result, const CacheRecord &r)
{
    addTo(m_counts, result);
    if (r.tally)
        addTo(*r.tally, result);
}

void CacheStore::held(const CacheRecord &r)
{
    ++m_counts.held;
    if (r.tally)
        ++r.tally->held;
}

void CacheStore::heldDone(const CacheRecord &r, SqliteHelper::AddResult result)
{
    --m_counts.held;
    if (r.tally)
        --r.tally->held;
    count(result, r);
}

void CacheStore::beginBatch()
{
    if (m_batchOpen)
        return;
    // Immediate: the write lock is taken here, waiting out an upload run's
    // marks, rather than refused at the first insert after them. Without
    // a transaction the records are committed one by one.
    QSqlQuery begin(*m_write->database());
    if (!begin.exec("BEGIN IMMEDIATE")) {
        qDebug() << "cache transaction not begun:" << begin.lastError().text();
        return;
    }
    m_batchOpen = true;
    m_batchRecords = 0;
    m_batchTallies.clear();
    m_batchAge.start();
    m_batchTimer->start();
}

bool CacheStore::commit()
{
    if (!m_batchOpen)
        return true;
    m_batchOpen = false;
    m_batchTimer->stop();
    const int records = std::exchange(m_batchRecords, 0);
    const QVector<QPair<QSharedPointer<Counts>, int>> tallies = std::exchange(m_batchTallies, {});
    QSqlQuery commit(*m_write->database());
    const bool committed = commit.exec("COMMIT");
    const SqliteHelper::AddResult result =
        committed ? SqliteHelper::AddResult::Stored : SqliteHelper::AddResult::Failed;
    addTo(m_counts, result, records);
    for (const auto &tally : tallies)
        if (tally.first)
            addTo(*tally.first, result, tally.second);
    if (committed) {
        if (records > 0)
            storedAgain();
        return true;
    }
    qWarning().noquote() << QString("first response records not committed, %1 lost: %2")
                                .arg(countOfRecords(records), commit.lastError().text());
    QSqlQuery(*m_write->database()).exec("ROLLBACK");
    if (records > 0)
        failed(commit.lastError().databaseText(), records);
    return false;
}

bool CacheStore::clear(QString *why)
{
    if (!open()) {
        *why = m_write->lastFailure();
        return false;
    }
    QSqlQuery clear(*m_write->database());
    if (!clear.exec("DELETE FROM db_upload_data")) {
        *why = clear.lastError().databaseText();
        return false;
    }
    return true;
}

// A cache file that holds records and cannot be written is said to be so,
// with the reason; it is kept as it is. The console says the stretch of
// failures once, with the reason the user reads, and counts it at its end.
void CacheStore::failed(const QString &sqliteSays, qint64 recordsLost)
{
    const WriteRefusal refusal = cacheWriteRefusal(m_path);
    QString why = CacheWords::writeRefused(refusal);
    QString brief = CacheWords::writeRefusedBriefly(refusal);
    // SQLite says "disk I/O error" for a write past the limit (EFBIG) and
    // for a fault of the disk alike: what the system said tells them apart.
    const int error = why.isEmpty() ? m_write->writeErrno() : 0;
    const qint64 limit = why.isEmpty() ? fileSizeLimitReached(m_path, error) : -1;
    if (why.isEmpty()) {
        why = error != 0 ? QString("%1: %2").arg(sqliteSays, systemSays(error)) : sqliteSays;
        brief = error != 0 ? systemSays(error) : sqliteSays;
    }
    const bool began = m_failures.failed(CacheWords::whyNotStored(limit, why)) || !m_failing.now;
    m_failing.now = true;
    m_failing.notStored += recordsLost;
    if (!began && m_failureTold) {
        emit failingChanged();
        return;
    }
    m_failing.limit = limit;
    m_failing.why = limit >= 0 ? QString() : why;
    m_failing.brief = limit >= 0 ? QString() : brief;
    emit failingChanged();
    if (m_failureTold)
        return;
    m_failureTold = true;
    if (limit >= 0)
        emit tell(CacheWords::limitReached(m_path, limit));
    else
        emit tell(CacheWords::cannotWrite(m_path, QFileInfo(m_path).isFile(), why));
}

void CacheStore::tellCannotWrite(const WriteRefusal &refusal)
{
    const QString why = CacheWords::writeRefused(refusal);
    m_failureTold = true;
    m_failing.now = true;
    m_failing.limit = -1;
    m_failing.why = why;
    m_failing.brief = CacheWords::writeRefusedBriefly(refusal);
    emit failingChanged();
    emit tell(CacheWords::cannotWrite(m_path, QFileInfo(m_path).isFile(), why));
}

void CacheStore::storedAgain()
{
    m_failureTold = false;
    m_failures.succeeded();
    if (!m_failing.now)
        return;
    m_failing = Failing();
    emit failingChanged();
}

void CacheStore::refused(const CacheRecord &r, SqliteHelper::AddResult result)
{
    if (m_refusalTold)
        return;
    const Told told = CacheWords::refused(r, result);
    if (told.text.isEmpty())
        return; // a record without a position is skipped without a word
    m_refusalTold = true;
    emit tell(told);
}
