// Losses the user must be told of: records in the part of a file cut off,
// the message of a repair the program ended before it could give, and the
// transactions SQLite drops from a log beside the cache past a damaged
// frame.
#include "data_test_support.h"

#include "data/cache/cache_words.h"
#include "data/cache/cache_rescue.h"
#include "data/first_response.h"
#include "data/cache/repair_note.h"
#include "data/cache/sqlite_log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <QtEndian>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

using namespace data_test;

namespace {

class CacheLossTest : public WorkDirTest
{
};

std::mutex consoleLock;
QStringList consoleLines;
void keepConsoleLine(QtMsgType, const QMessageLogContext &, const QString &message)
{
    std::lock_guard<std::mutex> lock(consoleLock);
    consoleLines.append(message);
}

const QString kCache = "firstResponse.sqlite";

QByteArray contents(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &file, const QByteArray &bytes)
{
    QFile f(file);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A cache cut to a share of its pages: the rescue carries over what the
// part left holds, and of the part cut off says a lower bound of the
// records lost, named as one, that is no more than the true loss (and a
// guess from the part left, named as one, near it); where
// the table's root itself is cut off nothing is left to count from, and
// the number is said to be unknown. Never an information box. Each loss is
// counted once, where it is: a record of the part cut off is in no file,
// and only those of a damaged page in the part left are said to remain in
// the moved-aside file.
TEST_F(CacheLossTest, CutFileTellsALowerBoundOfTheRecordsCutOff)
{
    constexpr int kRecords = 20000;
    fill(kRecords, "A123", 1, 256);
    const qint64 size = checkpointedSize();
    const QByteArray whole = [] {
        QFile f(kCache);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const FilePages pages(kCache);
    ASSERT_GT(pages.pages(), 100);
    const struct {
        const char *name;
        qint64 keep; // bytes left
        bool known;  // a lower bound can be given
        bool damagedPage; // a table leaf in the middle written over too
    } cases[] = {
        {"cut to 30 %", size * 3 / 10 / pages.pageSize() * pages.pageSize(), true, false},
        {"cut to 60 %", size * 6 / 10 / pages.pageSize() * pages.pageSize(), true, false},
        {"cut to 90 %", size * 9 / 10 / pages.pageSize() * pages.pageSize(), true, false},
        {"cut inside a page, at 75 %", size * 3 / 4 / pages.pageSize() * pages.pageSize() + 100, true, false},
        {"cut to 90 %, a page in the middle damaged", size * 9 / 10 / pages.pageSize() * pages.pageSize(), true,
         true},
        {"cut to its first page", pages.pageSize(), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &name : QDir(".").entryList(QDir::Files))
            ASSERT_TRUE(QFile::remove(name));
        {
            QFile f(kCache);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_EQ(f.write(whole.left(int(c.keep))), c.keep);
        }
        // Every record is waiting for upload: those of the damaged page stay
        // in the moved-aside file.
        int onDamagedPage = 0;
        if (c.damagedPage) {
            ASSERT_TRUE(writeFile(kCache, whole));
            onDamagedPage = wipeMiddleLeaf(kCache);
            ASSERT_GT(onDamagedPage, 0);
            ASSERT_TRUE(QFile::resize(kCache, c.keep));
        }
        CacheCheck check;
        check.state = CacheCheck::State::Damaged;
        check.words = "the file is cut short";
        {
            std::lock_guard<std::mutex> lock(consoleLock);
            consoleLines.clear();
        }
        const QtMessageHandler previous = qInstallMessageHandler(keepConsoleLine);
        const CacheRescue moved = rescueCacheFile(kCache, check);
        qInstallMessageHandler(previous);
        ASSERT_TRUE(moved.movedAside) << moved.error.toStdString();
        const int trueLoss = kRecords - moved.carriedOver;
        // The console's summary names the loss the box names.
        QStringList summary;
        {
            std::lock_guard<std::mutex> lock(consoleLock);
            summary = consoleLines.filter(QRegularExpression("^cache rescue of .* in [0-9.]+ s: "));
        }
        ASSERT_EQ(summary.size(), 1);
        EXPECT_TRUE(summary[0].contains(c.known ? QString(", at least %1 lost in the part cut off (its last %2 pages)")
                                                      .arg(moved.lostCutOff)
                                                      .arg(moved.pagesCutOff)
                                                : QString(", an unknown number lost in the part cut off")))
            << summary[0].toStdString();
        EXPECT_TRUE(moved.cutShort);
        EXPECT_EQ(moved.pagesCutOff, pages.pages() - c.keep / pages.pageSize());
        const Told told = CacheWords::rescued(kCache, check, moved, CacheRescue::Failure::None, false, "held");
        // The guess the box gives, the console gives too.
        const QRegularExpressionMatch about = QRegularExpression("it held about (\\d+)\\.").match(told.text);
        EXPECT_EQ(summary[0].contains(", which held about "), about.hasMatch()) << summary[0].toStdString();
        if (about.hasMatch()) {
            EXPECT_TRUE(summary[0].contains(QString(", which held about %1;").arg(about.captured(1))))
                << summary[0].toStdString();
        }
        std::cout << "[ figure ] " << kRecords << " records " << c.name << ": " << trueLoss << " lost, "
                  << moved.unreadable << " told as not read, lower bound " << moved.lostCutOff << ", estimate "
                  << moved.cutOffEstimate << std::endl;
        EXPECT_EQ(told.kind, ToldKind::Warning) << told.text.toStdString();
        if (c.known) {
            EXPECT_EQ(moved.unreadable, onDamagedPage) << "the part cut off is in no file";
            EXPECT_EQ(told.text.contains("could not be read and remain in the moved-aside file"), c.damagedPage)
                << told.text.toStdString();
            EXPECT_LE(moved.unreadable + moved.lostCutOff, trueLoss) << "each loss counted once";
            EXPECT_GE(moved.lostCutOff, 1);
            EXPECT_LE(moved.lostCutOff, trueLoss) << "a lower bound";
            EXPECT_TRUE(told.text.contains(QString("At least %1 records in the part cut off are lost; the file does "
                                                   "not tell how many more")
                                               .arg(moved.lostCutOff)))
                << told.text.toStdString();
            // The guess, said as one: in a file of records alike, near the truth.
            EXPECT_GT(moved.cutOffEstimate, trueLoss / 2);
            EXPECT_LT(moved.cutOffEstimate, trueLoss * 2);
            EXPECT_TRUE(told.text.contains("If the part cut off held as many records a page as the part left, it "
                                           "held about "))
                << told.text.toStdString();
        } else {
            EXPECT_EQ(moved.lostCutOff, -1);
            EXPECT_TRUE(told.text.contains("An unknown number of records in the part cut off are lost"))
                << told.text.toStdString();
            // Nothing was read: no count, and no record placed in the file
            // that it may not hold.
            EXPECT_TRUE(told.text.contains("\nNone of its records could be read; those in the part left remain in "
                                           "the moved-aside file."))
                << told.text.toStdString();
        }
    }
}

// The console's line at the end of a rescue names each loss its message
// names, with the same figures: the lower bound of the part cut off and
// the guess of what it held, rounded alike; a bound not known, or no
// record in that part; records not read, and those that may have been
// uploaded. Before, the line gave the bound alone (and "at least 0").
TEST(RescueSummaryTest, TheLineNamesEveryLossTheMessageNames)
{
    const struct {
        const char *name;
        int unreadable, unsure;
        qint64 pagesCutOff;
        int lostCutOff, estimate;
        const char *line; // what the console's line says of the losses
        const char *box;  // what the message says of the same
    } cases[] = {
        {"46533 records, 18700 of them cut off", 0, 0, 3120, 6, 18700,
         "27827 waiting records carried over, 0 could not be read, at least 6 lost in the part cut off (its last "
         "3120 pages), which held about 19000; the damaged file is now",
         "At least 6 records in the part cut off are lost; the file does not tell how many more, nor whether some "
         "of them had been uploaded already. If the part cut off held as many records a page as the part left, it "
         "held about 19000."},
        {"a guess not well above the bound", 0, 0, 40, 500, 800,
         "at least 500 lost in the part cut off (its last 40 pages); the damaged file",
         "At least 500 records in the part cut off are lost; the file does not tell how many more, nor whether "
         "some of them had been uploaded already."},
        {"a small guess", 0, 0, 2, 1, 37, "at least 1 lost in the part cut off (its last 2 pages), which held "
                                          "about 37;",
         "it held about 37."},
        {"no bound known", 0, 0, -1, -1, -1, "0 could not be read, an unknown number lost in the part cut off;",
         "An unknown number of records in the part cut off are lost"},
        {"no record wholly in the part cut off", 0, 0, 1, 0, -1,
         "none lay wholly in the part cut off (its last 1 pages);", "no record lay wholly in the part cut off."},
        {"records not read, some may have been uploaded", 5, 2, 10, 3, 90,
         "5 could not be read (2 of them may have been uploaded), at least 3 lost in the part cut off (its last 10 "
         "pages), which held about 90;",
         "5 records could not be read and remain in the moved-aside file (2 of them may have been uploaded "
         "already)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CacheRescue moved;
        moved.movedAside = true;
        moved.movedTo = "firstResponse.sqlite.damaged-20240405-193438";
        moved.carriedOver = 27827;
        moved.unreadable = c.unreadable;
        moved.unreadableMayBeUploaded = c.unsure;
        moved.cutShort = true;
        moved.pagesCutOff = c.pagesCutOff;
        moved.lostCutOff = c.lostCutOff;
        moved.cutOffEstimate = c.estimate;
        const QString line = rescueSummary(kCache, moved, 2500);
        EXPECT_TRUE(line.startsWith("cache rescue of firstResponse.sqlite in 2.5 s: ")) << line.toStdString();
        EXPECT_TRUE(line.contains(c.line)) << line.toStdString();
        CacheCheck check;
        check.state = CacheCheck::State::Damaged;
        check.words = "the file is cut short";
        const QString box = CacheWords::rescued(kCache, check, moved, CacheRescue::Failure::None, false, "held").text;
        EXPECT_TRUE(box.contains(c.box)) << box.toStdString();
    }
}

int rowsIn(const QString &file)
{
    sqlite3 *db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        sqlite3_exec(
            db, "SELECT count(*) FROM db_upload_data",
            [](void *out, int, char **values, char **) {
                *static_cast<int *>(out) = atoi(values[0]);
                return 0;
            },
            &rows, nullptr);
    sqlite3_close(db);
    return rows;
}

// The files of the working folder, copied into `to` at the moment the
// damaged file has gone aside: the disk as a kill at that moment leaves it.
QString snapshotFolder;
void snapshotWhenAside(CacheRescueStep step, const QString &)
{
    if (step != CacheRescueStep::MovedAside)
        return;
    QDir().mkpath(snapshotFolder);
    for (const QString &name : QDir(".").entryList(QDir::Files | QDir::Hidden))
        QFile::copy(name, snapshotFolder + "/" + name);
}

QStringList messagesOfAStart(QVector<PromptRecorder::Message> *all = nullptr)
{
    PromptRecorder prompts;
    {
        FirstResponse cache;
        showMessages(cache);
        EXPECT_TRUE(waitForCacheReady(cache));
    }
    QStringList texts;
    for (const auto &m : prompts.messages)
        texts << m.text;
    if (all)
        *all = prompts.messages;
    return texts;
}

// A repair whose program is killed the moment the damaged file goes aside:
// the next start gives the repair's message (the damage, the records carried
// over and lost, the moved-aside file) from the note on disk, then removes
// the note; the start after says nothing of it. A damaged note is trusted in
// nothing, and still said.
TEST_F(CacheLossTest, RepairCutOffFromItsMessageIsToldAtTheNextStart)
{
    fill(2000, "A123", 1, 256);
    const qint64 size = checkpointedSize();
    ASSERT_TRUE(QFile::resize(kCache, size * 6 / 10));
    const QString root = QDir::currentPath();
    snapshotFolder = root + "/killed";
    CacheCheck check;
    check.state = CacheCheck::State::Damaged;
    check.words = "the file is cut short";
    setCacheRescueHook(snapshotWhenAside);
    const CacheRescue moved = rescueCacheFile(kCache, check, nullptr, QByteArray(), true);
    setCacheRescueHook(nullptr);
    ASSERT_TRUE(moved.movedAside) << moved.error.toStdString();
    ASSERT_TRUE(QFileInfo::exists(snapshotFolder + "/" + kCache + ".repair-message"));
    const QString aside = QFileInfo(moved.movedTo).fileName();

    struct Case {
        const char *name;
        bool damageNote;
    } cases[] = {{"the note whole", false}, {"a byte of the note flipped", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = root + "/" + (c.damageNote ? "damaged-note" : "whole-note");
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const QString &name : QDir(snapshotFolder).entryList(QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::copy(snapshotFolder + "/" + name, folder + "/" + name));
        ASSERT_TRUE(QDir::setCurrent(folder));
        if (c.damageNote) {
            QByteArray note = contents(kCache + ".repair-message");
            const int at = note.indexOf("carried=") + 8;
            note[at] = char(note[at] ^ 0x01);
            ASSERT_TRUE(writeFile(kCache + ".repair-message", note));
        }
        QVector<PromptRecorder::Message> shown;
        const QString said = messagesOfAStart(&shown).join("\n---\n");
        std::cout << "[ figure ] after a kill the moment the damaged file is aside (" << c.name
                  << "), the next start says:\n" << said.toStdString() << std::endl;
        // One repair, one box: its loss first, then how this start ended it.
        ASSERT_EQ(shown.size(), 1) << said.toStdString();
        EXPECT_EQ(shown[0].icon, Prompts::Icon::Warning);
        const int loss = said.indexOf(c.damageNote ? "Records may have been lost" : "in the part cut off are lost");
        EXPECT_GE(loss, 0) << said.toStdString();
        EXPECT_GT(said.indexOf("\nThe repair of the first-response cache cut short at the last exit was finished at "
                               "this start: the repaired cache took its place as "),
                  loss)
            << said.toStdString();
        if (!c.damageNote) {
            EXPECT_TRUE(said.contains("At the last run, which ended before this could be said:\nThe first-response "
                                      "cache "))
                << said.toStdString();
            EXPECT_TRUE(said.contains(QString(" was damaged: the file is cut short. It was moved aside to %1 and a new "
                                              "cache was started.\n%2 records waiting for upload were carried over.")
                                          .arg(QDir(folder).filePath(aside))
                                          .arg(moved.carriedOver)))
                << said.toStdString();
            EXPECT_TRUE(said.contains(QString("At least %1 records in the part cut off are lost").arg(moved.lostCutOff)))
                << said.toStdString();
        } else {
            EXPECT_TRUE(said.contains("the note that kept it for this start is damaged and cannot be read"))
                << said.toStdString();
            EXPECT_TRUE(said.contains(QDir(folder).filePath(aside))) << "the damaged file kept, named";
            EXPECT_FALSE(said.contains("carried over")) << "nothing the note says is trusted";
        }
        bool warned = false;
        for (const auto &m : shown)
            warned = warned || ((m.text.startsWith("At the last run") || m.text.contains("was repaired at the last run")) &&
                                m.icon == Prompts::Icon::Warning);
        EXPECT_TRUE(warned);
        EXPECT_FALSE(QFileInfo::exists(kCache + ".repair-message")) << "told: the note goes";
        const QString again = messagesOfAStart().join("\n---\n");
        EXPECT_FALSE(again.contains("repair")) << again.toStdString();
        ASSERT_TRUE(QDir::setCurrent(root));
    }

    // The end came after the note, before the damaged file went aside: no
    // file is at the name it gives, nothing was owed, and the note goes
    // without a word.
    const QString folder = root + "/never-aside";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir::setCurrent(folder));
    fill(20, "A123", 1, 16);
    CacheRescue notDone = moved;
    notDone.movedTo = kCache + ".damaged-20240101-000000";
    ASSERT_TRUE(writeRepairNote(kCache, check, notDone));
    const QString said = messagesOfAStart().join("\n---\n");
    EXPECT_FALSE(said.contains("damaged")) << said.toStdString();
    EXPECT_FALSE(QFileInfo::exists(kCache + ".repair-message"));
    ASSERT_TRUE(QDir::setCurrent(root));
}

// What a run owed the user when it quit is told at the next start, each
// message once and in the order owed, with its kind, and the note goes; the
// start after says nothing of it. A line of the note that fails its
// checksum costs that message alone, said in its place; a note whose first
// line fails is said to be lost as a whole, and what is owed after it is
// still told.
TEST_F(CacheLossTest, MessagesOwedAtQuitAreToldOnceAtTheNextStartInOrder)
{
    const QString note = kCache + ".owed-messages";
    const Told first{"The first file kept apart: 3 records are not stored.", ToldKind::Warning};
    const Told second{"4 first-response records were stored in the cache.", ToldKind::Information};
    const QString prefix = "At the last run, which ended before this could be said:\n";
    auto flip = [&](const QByteArray &what) {
        QByteArray bytes = contents(note);
        const int at = bytes.indexOf(what);
        ASSERT_GE(at, 0);
        bytes[at] = char(bytes[at] ^ 0x01);
        ASSERT_TRUE(writeFile(note, bytes));
    };
    const QString oneLost = QString("At the last run, which ended before this could be said: a message about the "
                                    "first-response cache %1 could not be read from the note that kept it for this "
                                    "start (the note is damaged).")
                                .arg(QDir::current().absoluteFilePath(kCache));
    const QString allLost = QString("At the last run, which ended before this could be said: messages about the "
                                    "first-response cache %1 were noted for this start, but the note that kept them "
                                    "is damaged and cannot be read (how many is not known).")
                                .arg(QDir::current().absoluteFilePath(kCache));
    const struct {
        const char *name;
        std::function<void()> damage; // after both were owed
        bool oweSecondAfter;          // the second is owed after the damage
        QStringList told;
        QVector<Prompts::Icon> icons;
    } cases[] = {
        {"whole", [] {}, false, {prefix + first.text, prefix + second.text},
         {Prompts::Icon::Warning, Prompts::Icon::Information}},
        {"a bit of the first message flipped", [&] { flip("first%20file"); }, false, {oneLost, prefix + second.text},
         {Prompts::Icon::Warning, Prompts::Icon::Information}},
        {"cut off inside its last line",
         [&] { ASSERT_TRUE(QFile::resize(note, QFileInfo(note).size() - 10)); }, false,
         {prefix + first.text, oneLost}, {Prompts::Icon::Warning, Prompts::Icon::Warning}},
        {"its first line damaged, then a message owed", [&] { flip("velox-owed"); }, true,
         {allLost, prefix + second.text}, {Prompts::Icon::Warning, Prompts::Icon::Information}},
        {"cut off inside its only line, then a message owed",
         [&] { ASSERT_TRUE(QFile::resize(note, QFileInfo(note).size() - 10)); }, true, {oneLost, prefix + second.text},
         {Prompts::Icon::Warning, Prompts::Icon::Information}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &old : QDir(".").entryList({kCache + "*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old));
        fill(5);
        ASSERT_TRUE(oweMessage(kCache, first));
        if (!c.oweSecondAfter) {
            ASSERT_TRUE(oweMessage(kCache, second));
        }
        c.damage();
        ASSERT_FALSE(HasFatalFailure());
        if (c.oweSecondAfter) {
            ASSERT_TRUE(oweMessage(kCache, second));
        }
        QVector<PromptRecorder::Message> shown;
        EXPECT_EQ(messagesOfAStart(&shown).join("\n---\n").toStdString(), c.told.join("\n---\n").toStdString());
        QVector<Prompts::Icon> icons;
        for (const auto &m : shown)
            icons << m.icon;
        EXPECT_EQ(icons, c.icons);
        EXPECT_FALSE(QFileInfo::exists(note)) << "told: the note goes";
        EXPECT_EQ(messagesOfAStart(), QStringList()) << "told once";
    }
}

// The rescue's thread, noted as its rescue begins.
std::atomic<QThread *> rescueThread{nullptr};
void noteTheRescueThread(const char *piece, const std::atomic<bool> &)
{
    if (std::strcmp(piece, "rescue") == 0)
        rescueThread = QThread::currentThread();
}

// A repair that ended just before a quit, its end not yet taken: the quit
// shows nothing, and the next start gives the repair's message once, from
// the repair's own note.
TEST_F(CacheLossTest, ARepairEndedAtQuitIsToldOnceAtTheNextStart)
{
    fill(2000, "A123", 1, 256);
    const qint64 size = checkpointedSize();
    ASSERT_TRUE(QFile::resize(kCache, size * 6 / 10));
    rescueThread = nullptr;
    FirstResponse::setWorkHook(noteTheRescueThread);
    const auto unhook = qScopeGuard([] { FirstResponse::setWorkHook(nullptr); });
    {
        PromptRecorder whileQuitting;
        {
            FirstResponse cache;
            showMessages(cache);
            Rec r;
            r.groupId = 77;
            EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
            // No event is run meanwhile: the repair's end is not taken
            // before the quit.
            const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(3);
            while (!rescueThread.load() && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(rescueThread.load());
            ASSERT_TRUE(rescueThread.load()->wait(QDeadlineTimer(std::chrono::minutes(3))));
        }
        EXPECT_TRUE(whileQuitting.messages.isEmpty()) << "nobody is left to read it";
    }
    FirstResponse::setWorkHook(nullptr);
    const QStringList aside = QDir(".").entryList({kCache + ".damaged-*"}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    const QStringList said = messagesOfAStart();
    std::cout << "[ figure ] a repair ended at quit, its end not yet taken: the next start tells "
              << said.join(" | ").toStdString() << std::endl;
    ASSERT_EQ(said.size(), 2) << said.join("\n---\n").toStdString();
    EXPECT_TRUE(said[0].startsWith("At the last run, which ended before this could be said:\nThe first-response "
                                   "cache "))
        << said[0].toStdString();
    EXPECT_TRUE(said[0].contains(QDir::current().absoluteFilePath(aside[0]))) << said[0].toStdString();
    // No take at quit: the record held waits in the side file.
    EXPECT_EQ(said[1], "1 first-response record kept at the last exit was stored in the cache.");
    EXPECT_EQ(messagesOfAStart(), QStringList()) << "told once";
    EXPECT_EQ(cacheRows("groupId = 77"), 1) << "the record handed over, held, stored at the next start";
}

// A log left beside the cache, three transactions of 100, 500 and 1,000
// records in it, one frame of it damaged: SQLite reads the log up to that
// frame only. The start counts the transactions committed past it, says
// they are lost, and keeps the log as it was found beside the cache before
// anything writes over it; the start after says nothing more of it. A log cut inside its last frame (a kill as it
// was written) says nothing: nothing of the log follows; nor does a
// damaged last frame, which cannot be told from one cut off so.
TEST_F(CacheLossTest, DamagedFrameOfALogLeftBesideTheCacheIsToldAndTheLogKept)
{
    fill(1000, "A123", 1, 16);
    checkpointedSize();
    const QByteArray file = contents(kCache);
    // Three transactions of 100, 500 and 1,000 rows, left in the log.
    QVector<qint64> logSizeAfter;
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(kCache.toUtf8().constData(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        for (const int rows : {100, 500, 1000}) {
            const QByteArray sql = QString("INSERT INTO db_upload_data (timestamp, groupId, spectId, spectData, "
                                           "liveTime, clockTime, uploaded, serial, checksum) SELECT timestamp, "
                                           "groupId + 1000, spectId + (SELECT MAX(id) FROM db_upload_data), "
                                           "spectData, liveTime, clockTime, 0, serial, checksum "
                                           "FROM db_upload_data LIMIT %1")
                                       .arg(rows)
                                       .toUtf8();
            char *error = nullptr;
            ASSERT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, &error), SQLITE_OK) << error;
            logSizeAfter << QFileInfo(kCache + "-wal").size();
        }
        sqlite3_close(db);
    }
    const QByteArray log = contents(kCache + "-wal");
    ASSERT_EQ(log.size(), logSizeAfter.last());
    const int pageSize = int(qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(log.constData()) + 8));
    const qint64 frame = 24 + pageSize;
    auto frameAt = [&](qint64 index) { return 32 + index * frame; };
    const qint64 firstOfSecond = (logSizeAfter[0] - 32) / frame;

    const struct {
        const char *name;
        std::function<QByteArray()> damage;
        int dropped; // transactions SQLite drops
        int rowsKept;
    } cases[] = {
        {"a bit of the checksum of the second transaction's first frame",
         [&] {
             QByteArray l = log;
             l[int(frameAt(firstOfSecond) + 16)] = char(l[int(frameAt(firstOfSecond) + 16)] ^ 0x04);
             return l;
         },
         2, 1100},
        {"a byte of a page in the third transaction",
         [&] {
             QByteArray l = log;
             const qint64 at = frameAt((logSizeAfter[1] - 32) / frame + 1) + 24 + 100;
             l[int(at)] = char(l[int(at)] ^ 0x40);
             return l;
         },
         1, 1600},
        {"a bit of the log's header checksum", [&] {
             QByteArray l = log;
             l[27] = char(l[27] ^ 0x01);
             return l;
         },
         3, 1000},
        {"cut inside its last frame", [&] { return log.left(log.size() - frame / 2); }, 0, 1600},
        {"a bit of the last frame's checksum",
         [&] {
             QByteArray l = log;
             const qint64 last = frameAt((log.size() - 32) / frame - 1) + 20;
             l[int(last)] = char(l[int(last)] ^ 0x01);
             return l;
         },
         0, 1600},
    };
    const QString root = QDir::currentPath();
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = root + QString("/log-%1").arg(++n);
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QDir::setCurrent(folder));
        const QByteArray found = c.damage();
        ASSERT_TRUE(writeFile(kCache, file));
        ASSERT_TRUE(writeFile(kCache + "-wal", found));
        EXPECT_EQ(readSqliteLogEnd(kCache + "-wal").commitsDropped, c.dropped);

        const QString said = messagesOfAStart().join("\n---\n");
        std::cout << "[ figure ] a log with " << c.name << ": the start says: " << said.toStdString() << std::endl;
        EXPECT_EQ(rowsIn(kCache), c.rowsKept) << "what SQLite reads";
        const QStringList kept = QDir(".").entryList({kCache + "-wal.damaged-*"}, QDir::Files);
        if (c.dropped == 0) {
            EXPECT_FALSE(said.contains("log")) << said.toStdString();
            EXPECT_TRUE(kept.isEmpty());
        } else {
            const QString changes = c.dropped == 1 ? QString("the last change saved")
                                                   : QString("the last %1 changes saved").arg(c.dropped);
            EXPECT_TRUE(said.contains(changes + " to the cache")) << said.toStdString();
            ASSERT_EQ(kept.size(), 1);
            EXPECT_TRUE(contents(kept[0]) == found) << "the log as it was found";
            EXPECT_TRUE(said.contains(QString("The log as it was found is kept as %1.").arg(QDir(folder).filePath(kept[0]))))
                << said.toStdString();
            // Told once: a start after it finds nothing more to tell.
            const QString again = messagesOfAStart().join("\n---\n");
            EXPECT_FALSE(again.contains("log")) << again.toStdString();
            EXPECT_EQ(QDir(".").entryList({kCache + "-wal.damaged-*"}, QDir::Files), kept);
            EXPECT_EQ(rowsIn(kCache), c.rowsKept);
        }
        ASSERT_TRUE(QDir::setCurrent(root));
    }

    // A run after the start writes over the part dropped and leaves the log
    // (a kill, a quit that leaves it): what is left of the dropped frames
    // past its writes is not told again.
    const QString folder = root + "/log-written-over";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir::setCurrent(folder));
    ASSERT_TRUE(writeFile(kCache, file));
    ASSERT_TRUE(writeFile(kCache + "-wal", cases[0].damage()));
    EXPECT_EQ(keepDroppedLog(kCache).end.commitsDropped, 2);
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(kCache.toUtf8().constData(), &db), SQLITE_OK);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0; UPDATE db_upload_data SET uploaded = 1 WHERE id = 1",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_GT(QFileInfo(kCache + "-wal").size(), 32);
    const DroppedLog again = keepDroppedLog(kCache);
    EXPECT_EQ(again.end.commitsDropped, 0);
    EXPECT_TRUE(again.keptAs.isEmpty());
    EXPECT_EQ(rowsIn(kCache), 1100);
    ASSERT_TRUE(QDir::setCurrent(root));
}

} // namespace
