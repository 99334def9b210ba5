#include "data/held_file.h"

#include "data/file_steps.h"
#include "data/sqlite_helper.h"

#include <QDebug>
#include <QFile>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>
#include <cstring>

namespace {

// Written into user_version when the entry table is made, by open() on a new file and by
// convertOldLayout().
const int kLayout = 2;
// The longest wait between a committed append and the sync that follows it.
const int kSyncMs = 1000;
// Files SQLite may keep beside the database; they are deleted with the name so none of them is
// played into a later file.
const char *const kJournals[] = {"-wal", "-shm", "-journal"};

// Run on a new, empty file by open(true), and inside the conversion transaction by
// convertOldLayout().
const char *const kCreate =
    "CREATE TABLE entry (seq INTEGER PRIMARY KEY, batch TEXT NOT NULL, clearing INTEGER NOT NULL, "
    "checkExist INTEGER, timestamp INTEGER, groupId INTEGER, spectId INTEGER, spectData BLOB, liveTime INTEGER, "
    "clockTime INTEGER, fwhmCs137 FLOAT, latitude DOUBLE, longitude DOUBLE, altitude DOUBLE, barAltitude DOUBLE, "
    "doseRate FLOAT, doseRateUnits INTEGER, serial TEXT, checksum INTEGER)";

// Selected after seq in readOldLayout(), so column k of this list is value k+1 of each row.
const char *const kOldColumns =
    "groupId, spectId, spectData, liveTime, clockTime, fwhmCs137, latitude, longitude, altitude, barAltitude, "
    "doseRate, doseRateUnits, year, month, day, hour, minute, second, serial, checkExist";

// Every open() takes the next number, so two HeldFile objects, such as writeApart()'s and another,
// do not share a registered Qt connection name.
std::atomic<int> connections{0};

QSqlDatabase database(const QString &name)
{
    // open=false fetches the registered handle without opening it again.
    return QSqlDatabase::database(name, false);
}

// The tables of the file; false when it is no SQLite file (or cannot be
// read), which Qt's own list of tables does not tell apart from none.
bool tablesOf(const QSqlDatabase &db, QStringList *tables, QString *error)
{
    QSqlQuery q(db);
    if (!q.exec("SELECT name FROM sqlite_master WHERE type = 'table'")) {
        *error = q.lastError().databaseText();
        return false;
    }
    while (q.next())
        *tables << q.value(0).toString();
    if (q.lastError().type() != QSqlError::NoError) {
        *error = q.lastError().databaseText();
        return false;
    }
    return true;
}

// The records of the earlier layout, a clearing first where it asks for one.
bool readOldLayout(const QSqlDatabase &db, QVector<HeldEntry> *entries, QString *error)
{
    QSqlQuery about(db);
    // Fails when the about table has no row or holds an empty batch; when SQLite reported no
    // error, the error reads "no batch".
    if (!about.exec("SELECT batch, clearFirst FROM about") || !about.next() ||
        about.value(0).toString().isEmpty()) {
        *error = about.lastError().type() != QSqlError::NoError ? about.lastError().databaseText()
                                                                 : QString("no batch");
        return false;
    }
    const QString batch = about.value(0).toString();
    // With clearFirst set, a clearing entry goes ahead of all the records.
    if (about.value(1).toBool())
        entries->append(HeldEntry::clearingEntry(batch));
    QSqlQuery rows(db);
    rows.setForwardOnly(true);
    if (!rows.exec(QString("SELECT seq, %1 FROM held ORDER BY seq").arg(kOldColumns))) {
        *error = rows.lastError().databaseText();
        return false;
    }
    while (rows.next()) {
        // The counts are raw host-order ints: a blob of 3 * sizeof(int) bytes gives three counts,
        // and a tail shorter than an int is not copied.
        const QByteArray counts = rows.value(3).toByteArray();
        QVector<int> spect(counts.size() / int(sizeof(int)));
        std::memcpy(spect.data(), counts.constData(), size_t(spect.size()) * sizeof(int));
        CacheRecord r;
        r.groupId = rows.value(1).toInt();
        r.id = rows.value(2).toInt();
        r.spectData = spect;
        r.liveTime = rows.value(4).toULongLong();
        r.clockTime = rows.value(5).toULongLong();
        r.fwhmCs137 = rows.value(6).toFloat();
        r.latitude = rows.value(7).toDouble();
        r.longitude = rows.value(8).toDouble();
        r.altitude = rows.value(9).toFloat();
        r.barAltitude = rows.value(10).toFloat();
        r.doseRate = rows.value(11).toFloat();
        r.doseRateUnits = rows.value(12).toInt();
        r.year = rows.value(13).toInt();
        r.month = rows.value(14).toInt();
        r.day = rows.value(15).toInt();
        r.hour = rows.value(16).toInt();
        r.minute = rows.value(17).toInt();
        r.second = rows.value(18).toInt();
        r.serial = rows.value(19).toString();
        r.checkExist = rows.value(20).toBool();
        HeldEntry e;
        // One the cache would refuse was refused as it was stored, before.
        if (!HeldEntry::fromRecord(r, batch, &e)) {
            qWarning() << "first response side file: a record its values refuse left out" << r.groupId << r.id;
            continue;
        }
        // seq is set after fromRecord(), which starts from a blank entry, so read() reports each
        // record's place in the held table.
        e.seq = rows.value(0).toLongLong();
        entries->append(e);
    }
    if (rows.lastError().type() != QSqlError::NoError) {
        *error = rows.lastError().databaseText();
        return false;
    }
    return true;
}

// Reads the journal layout in seq order: columns 0 to 3 are seq, batch, clearing and checkExist,
// the row values start at 4, and the checksum follows them. A clearing entry keeps empty values
// and an invalid checksum, which whole() never checks.
bool readEntries(const QSqlDatabase &db, QVector<HeldEntry> *entries, QString *error)
{
    QSqlQuery rows(db);
    rows.setForwardOnly(true);
    if (!rows.exec(QString("SELECT seq, batch, clearing, checkExist, %1, checksum FROM entry ORDER BY seq")
                       .arg(cache_row::kColumns))) {
        *error = rows.lastError().databaseText();
        return false;
    }
    while (rows.next()) {
        HeldEntry e;
        e.seq = rows.value(0).toLongLong();
        e.batch = rows.value(1).toString();
        e.clearing = rows.value(2).toLongLong() != 0;
        e.checkExist = rows.value(3).toLongLong() != 0;
        if (!e.clearing) {
            for (int c = 0; c < cache_row::ColumnCount; ++c)
                e.values[size_t(c)] = rows.value(4 + c);
            e.checksum = rows.value(4 + cache_row::ColumnCount);
        }
        entries->append(e);
    }
    if (rows.lastError().type() != QSqlError::NoError) {
        *error = rows.lastError().databaseText();
        return false;
    }
    return true;
}

// Binds by position to insertSql()'s placeholders: batch, clearing, checkExist, each value column,
// then the checksum. A clearing binds null to all the values and to the checksum.
bool insertEntry(QSqlQuery &insert, const HeldEntry &e)
{
    insert.bindValue(0, e.batch);
    insert.bindValue(1, int(e.clearing));
    insert.bindValue(2, int(e.checkExist));
    for (int c = 0; c < cache_row::ColumnCount; ++c)
        insert.bindValue(3 + c, e.clearing ? QVariant() : e.values[size_t(c)]);
    insert.bindValue(3 + cache_row::ColumnCount, e.clearing ? QVariant() : e.checksum);
    const bool ok = insert.exec();
    // finish() releases what the executed statement holds, because append() binds and runs the
    // same prepared query again for the next entry.
    insert.finish();
    return ok;
}

// Three fixed placeholders, then ColumnCount copies of "?, ", then one for the checksum; with two
// value columns the clause would read VALUES (?, ?, ?, ?, ?, ?).
QString insertSql()
{
    return QString("INSERT INTO entry (batch, clearing, checkExist, %1, checksum) VALUES (?, ?, ?, %2?)")
        .arg(cache_row::kColumns, QString("?, ").repeated(cache_row::ColumnCount));
}

} // namespace

bool HeldEntry::fromRecord(const CacheRecord &record, const QString &batch, HeldEntry *entry)
{
    qint64 timestamp = 0;
    // refusal() also yields the timestamp the row stores; when it refuses the record, *entry is
    // left as it was.
    if (SqliteHelper::refusal(record, &timestamp))
        return false;
    *entry = HeldEntry();
    entry->batch = batch;
    entry->checkExist = record.checkExist;
    entry->values = SqliteHelper::rowValues(record, timestamp);
    // The checksum covers the row values only, not batch or checkExist.
    entry->checksum = qint64(cache_row::checksum(entry->values));
    return true;
}

HeldEntry HeldEntry::clearingEntry(const QString &batch)
{
    HeldEntry e;
    e.batch = batch;
    e.clearing = true;
    return e;
}

bool HeldEntry::whole() const
{
    if (clearing)
        return true;
    // A missing checksum is damage here: every entry carries one.
    return checksum.isValid() && !checksum.isNull() &&
           cache_row::check(qint64(SqliteHelper::Pending), values, checksum) == cache_row::Verdict::Whole;
}

// The timer fires once per arming, and its timeout syncs whatever was appended since the last
// sync.
HeldFile::HeldFile(QString path) : m_path(std::move(path)), m_syncTimer(new QTimer)
{
    m_syncTimer->setSingleShot(true);
    QObject::connect(m_syncTimer.get(), &QTimer::timeout, [this] { sync(); });
}

HeldFile::~HeldFile()
{
    close();
}

bool HeldFile::fail(const QString &what)
{
    m_error = what;
    qWarning() << "first response side file" << m_path << ":" << what;
    return false;
}

bool HeldFile::open(bool create)
{
    if (!m_connection.isEmpty())
        return true;
    // A missing file is made only when create is set; read(), batches() and drop() pass false, so
    // they never make one.
    if (!nameTaken(m_path)) {
        if (!create)
            return false;
        // A log left by a file since removed would be played into the new one.
        for (const char *suffix : kJournals)
            QFile::remove(m_path + suffix);
        // A new name in the folder must itself be synced before the file can survive a power cut;
        // sync() does this once the file exists.
        m_folderUnsynced = true;
    }
    m_connection = QString("first-response-held-%1").arg(++connections);
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", m_connection);
    db.setDatabaseName(m_path);
    // Each failure closes first and so unregisters the connection name, which lets a later open()
    // start over.
    if (!db.open()) {
        const QString why = db.lastError().databaseText();
        close();
        return fail(why);
    }
    QStringList tables;
    QString why;
    if (!tablesOf(db, &tables, &why)) {
        close();
        return fail(why);
    }
    QSqlQuery q(db);
    // Each entry outlives the process once committed; sync() makes it
    // outlive a power cut. Only this connection uses the file: held
    // exclusively, its log needs no shared index, and an entry no lock or
    // look at the folder.
    if (!q.exec("PRAGMA locking_mode=EXCLUSIVE") || !q.exec("PRAGMA journal_mode=WAL") ||
        !q.exec("PRAGMA synchronous=NORMAL"))
        qDebug() << "first response side file journal:" << q.lastError().text();
    // Only a file with no tables gets the table; an existing file of either layout is left as it
    // is until append() converts it.
    if (!create || !tables.isEmpty())
        return true;
    if (!q.exec(kCreate) || !q.exec(QString("PRAGMA user_version = %1").arg(kLayout))) {
        const QString failed = q.lastError().databaseText();
        close();
        return fail(failed);
    }
    return true;
}

void HeldFile::close()
{
    // Syncing first means a sync still waiting on the timer is not lost; the timer is then stopped
    // so it cannot fire on a closed file.
    sync();
    m_syncTimer->stop();
    // The prepared insert goes before the connection is removed, because Qt's removeDatabase()
    // expects no query to be using it any more.
    m_insert.reset();
    if (m_connection.isEmpty())
        return;
    {
        QSqlDatabase db = database(m_connection);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
    m_connection.clear();
}

HeldFile::Contents HeldFile::read()
{
    Contents contents;
    // With no file, the result is Absent with no entries, and nothing is opened.
    if (!nameTaken(m_path))
        return contents;
    // Any failure from here on reports Unreadable.
    contents.state = State::Unreadable;
    if (!open(false)) {
        contents.error = m_error;
        return contents;
    }
    const QSqlDatabase db = database(m_connection);
    QStringList tables;
    bool ok = tablesOf(db, &tables, &contents.error);
    // The journal table comes first when it is present; otherwise both old tables are needed, and
    // any other set of tables is refused.
    if (ok && tables.contains("entry"))
        ok = readEntries(db, &contents.entries, &contents.error);
    else if (ok && tables.contains("about") && tables.contains("held"))
        ok = readOldLayout(db, &contents.entries, &contents.error);
    else if (ok && !tables.isEmpty())
        ok = false, contents.error = "not a side file of held records";
    // No table: made, and cut off before its first entry.
    if (ok)
        contents.state = State::Read;
    else
        contents.entries.clear();
    return contents;
}

bool HeldFile::batches(QStringList *batches)
{
    if (!nameTaken(m_path))
        return true;
    if (!open(false))
        return false;
    const QSqlDatabase db = database(m_connection);
    QStringList tables;
    QString why;
    if (!tablesOf(db, &tables, &why))
        return false;
    const char *select = tables.contains("entry")  ? "SELECT DISTINCT batch FROM entry"
                         : tables.contains("about") ? "SELECT batch FROM about"
                                                    : nullptr;
    // With no known table, the result is true only for a file that has no tables at all.
    if (!select)
        return tables.isEmpty();
    QSqlQuery q(db);
    if (!q.exec(select))
        return false;
    while (q.next())
        *batches << q.value(0).toString();
    return q.lastError().type() == QSqlError::NoError;
}

// The earlier layout's records become entries in one transaction: a crash
// leaves one layout or the other.
bool HeldFile::convertOldLayout()
{
    // The old rows are read before the transaction starts, so a failed read changes nothing.
    QSqlDatabase db = database(m_connection);
    QVector<HeldEntry> entries;
    QString why;
    if (!readOldLayout(db, &entries, &why))
        return fail(why);
    QSqlQuery q(db);
    if (!db.transaction())
        return fail(db.lastError().databaseText());
    bool ok = q.exec(kCreate) && q.prepare(insertSql());
    for (int i = 0; ok && i < entries.size(); ++i)
        ok = insertEntry(q, entries[i]);
    QSqlQuery drop(db);
    ok = ok && drop.exec("DROP TABLE about") && drop.exec("DROP TABLE held") &&
         drop.exec(QString("PRAGMA user_version = %1").arg(kLayout));
    if (!ok) {
        // The insert's error is reported when it has one, otherwise the drop's.
        why = q.lastError().type() != QSqlError::NoError ? q.lastError().databaseText()
                                                          : drop.lastError().databaseText();
        db.rollback();
        return fail(why);
    }
    if (!db.commit())
        return fail(db.lastError().databaseText());
    // The conversion is flushed by the next sync, as an append would be.
    m_unsynced = true;
    return true;
}

bool HeldFile::append(const HeldEntry &entry)
{
    if (!open(true))
        return false;
    // The layout is checked and the insert prepared once per connection; close() resets m_insert,
    // so the next open repeats both steps.
    if (!m_insert) {
        QSqlDatabase db = database(m_connection);
        QStringList tables;
        QString why;
        if (!tablesOf(db, &tables, &why))
            return fail(why);
        if (!tables.contains("entry") && !convertOldLayout())
            return false;
        std::unique_ptr<QSqlQuery> insert(new QSqlQuery(db));
        if (!insert->prepare(insertSql()))
            return fail(insert->lastError().databaseText());
        m_insert = std::move(insert);
    }
    if (!insertEntry(*m_insert, entry))
        return fail(m_insert->lastError().databaseText());
    m_unsynced = true;
    // With no sync yet, or a second or more since the last one, it syncs now. Otherwise it arms
    // the timer for the rest of the second: 300 ms after a sync, the timer fires 700 ms later. A
    // timer that is already running is left to fire.
    if (!m_sinceSync.isValid() || m_sinceSync.elapsed() >= kSyncMs)
        sync();
    else if (!m_syncTimer->isActive())
        m_syncTimer->start(int(kSyncMs - m_sinceSync.elapsed()));
    return true;
}

bool HeldFile::drop(const QVector<qint64> &seqs)
{
    if (!open(false))
        return false;
    QSqlDatabase db = database(m_connection);
    if (!db.transaction())
        return fail(db.lastError().databaseText());
    QSqlQuery q(db);
    // All deletions share one transaction, so if any one fails the rollback keeps every entry.
    bool ok = q.prepare("DELETE FROM entry WHERE seq = ?");
    for (int i = 0; ok && i < seqs.size(); ++i) {
        q.bindValue(0, seqs[i]);
        ok = q.exec();
    }
    if (!ok || !db.commit()) {
        const QString why = q.lastError().type() != QSqlError::NoError ? q.lastError().databaseText()
                                                                        : db.lastError().databaseText();
        db.rollback();
        return fail(why);
    }
    m_unsynced = true;
    // Synced at once, not through the timer that append() uses.
    sync();
    return true;
}

void HeldFile::sync()
{
    // The timer restarts on every call, even with nothing to flush, so append() measures its wait
    // from here.
    m_sinceSync.start();
    if (m_unsynced) {
        m_unsynced = false;
        // The log holds what was committed since the last checkpoint, which
        // synced the rest.
        const QString log = m_path + "-wal";
        // The log is synced first when it exists, then the main file; the warning reports errno as
        // the failing sync left it.
        if ((nameTaken(log) && !syncToDisk(log)) || !syncToDisk(m_path))
            qWarning() << "first response side file not synced:" << systemSays(errno);
    }
    // The folder sync is tried again on each call until it succeeds.
    if (m_folderUnsynced && nameTaken(m_path) && syncFolder(m_path))
        m_folderUnsynced = false;
}

bool HeldFile::remove()
{
    close();
    // The log first: left without its file, it would be played into the
    // next file of the name.
    for (const char *suffix : kJournals)
        QFile::remove(m_path + suffix);
    // A file that is not there counts as removed.
    const bool removed = !nameTaken(m_path) || QFile::remove(m_path);
    // The folder is synced so the removal also outlives a power cut; the flag is cleared because
    // the name is gone.
    syncFolder(m_path);
    m_folderUnsynced = false;
    if (!removed)
        return fail("not removed");
    return true;
}

bool HeldFile::writeApart(const QString &path, const QVector<HeldEntry> &entries, QString *error)
{
    // It uses a separate HeldFile on its own connection, which leaves scope and closes even when
    // an append fails.
    HeldFile apart(path);
    for (const HeldEntry &e : entries)
        if (!apart.append(e)) {
            *error = apart.error();
            return false;
        }
    // Setting the flag makes close() sync the file even when the last append left its sync to the
    // timer.
    apart.m_unsynced = true;
    apart.close();
    return true;
}
