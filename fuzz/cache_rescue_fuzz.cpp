// The whole-file check of a first-response cache, then the rescue of the
// file as damaged. Input: the cache file's bytes. Both must end (scripts/fuzz
// runs this target with a time limit per input); the check says what the
// file is (never that it was stopped: nobody asked), and what the rescue
// says must hold: the new cache holds the records it says it carried over,
// none of them was uploaded already, and each passes the rule a row must
// pass to be sent.
#include "data/cache/cache_rescue.h"
#include "data/cache/cache_row.h"

#include "fuzz_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <cstdint>
#include <cstdlib>

namespace {

int rows(const QString &file, const char *where)
{
    int n = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fuzz-count");
        db.setDatabaseName(file);
        QSqlQuery q(db);
        if (db.open() && q.exec(QString("SELECT count(*) FROM db_upload_data WHERE %1").arg(where)) && q.next())
            n = q.value(0).toInt();
    }
    QSqlDatabase::removeDatabase("fuzz-count");
    return n;
}

// Whether every row of the new cache passes the rule of rows sent.
bool allWhole(const QString &file)
{
    bool whole = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fuzz-rows");
        db.setDatabaseName(file);
        QSqlQuery q(db);
        if (!db.open() ||
            !q.exec(QString("SELECT uploaded, %1, checksum FROM db_upload_data").arg(cache_row::kColumns)))
            whole = false;
        while (whole && q.next()) {
            cache_row::Values values;
            for (int c = 0; c < cache_row::ColumnCount; ++c)
                values[size_t(c)] = q.value(c + 1);
            whole = cache_row::check(q.value(0), values, q.value(cache_row::ColumnCount + 1)) ==
                    cache_row::Verdict::Whole;
        }
    }
    QSqlDatabase::removeDatabase("fuzz-rows");
    return whole;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Kept to the end of the process: destroyed at exit, after the
    // statics it uses, it would crash.
    static int argc = 1;
    static char name[] = "fuzz_cache_rescue";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = new QCoreApplication(argc, argv);
    (void)app;
    QDir folder(fuzz_files::folder().path());
    for (const QString &old : folder.entryList({"firstResponse*"}, QDir::Files | QDir::Hidden))
        folder.remove(old);
    const QString file =
        fuzz_files::write("firstResponse.sqlite", QByteArray(reinterpret_cast<const char *>(data), int(size)));

    const CacheCheck check = checkCacheFile(file, CheckDepth::Full);
    if (check.state == CacheCheck::State::Stopped || check.state == CacheCheck::State::NotAFile)
        std::abort();
    // Whatever the check found, the rescue must live through the file.
    CacheCheck damaged = check;
    damaged.state = CacheCheck::State::Damaged;
    const CacheRescue rescue = rescueCacheFile(file, damaged);
    if (!rescue.movedAside || !rescue.error.isEmpty())
        return 0; // no room for a new cache in the fuzzer's folder: nothing to check
    if (rescue.carriedOver < 0 || rescue.unreadable < -1)
        std::abort();
    if (rows(file, "1=1") != rescue.carriedOver || rows(file, "uploaded <> 0") != 0 || !allWhole(file))
        std::abort();
    return 0;
}
