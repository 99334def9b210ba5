// The stabilisation log viewer: result and pattern texts, and against the
// instrument emulator reading both logs, plotting an entry, zooming and the
// export folders byte for byte, with a failing entry and an empty log.
#include "params/stabilization_dialog.h"
#include "params_test_util.h"
#include "tests/mxx/unit_link.h"
#include "tests/support/file_size_limit.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

using mxx_test::Transport;
using mxx_test::UnitLink;
using params_test::ScriptedPrompts;

namespace {

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A spectrum file of the emulator's plain entry k: time values, channel c
// holding c + k, the FWHM 7.25 + k.
QByteArray plainSpectrum(int k)
{
    QByteArray b = QByteArray::number(59000 + k) + "\n" + QByteArray::number(60000 + k) + "\n";
    for (int c = 0; c < 1500; ++c)
        b += QByteArray::number(c + k) + "\n";
    return b + QByteArray::number(7.25 + k, 'f', 2) + " 0 3 0";
}

const char kHeader[] = "Id;Date;Time;Result;Patern;Selected PP;Found PP;HV;Gain;\n";

TEST(StabTexts, ResultAndPatternCodesGiveTheirTexts)
{
    const struct {
        int code;
        const char *text;
    } results[] = {{0, "Ok"},           {-1, "HV changed"},         {-3, "No pattern identified"},
                   {-6, "Timeout"},     {-9, "External change"},    {-10, "Restored gamma gain from backup"},
                   {3, ""},             {-11, ""},                  {1, ""}};
    for (const auto &r : results) {
        QString result, pattern;
        StabilizationDialog::stabResults(r.code, 0, result, pattern);
        EXPECT_EQ(result, r.text) << r.code;
    }
    const struct {
        int flags;
        const char *text;
    } patterns[] = {{0, ""},
                    {0x20, "stab TH"},
                    {0x21, "found U Th- stab Th"},
                    {0x400, "stab FU"},
                    {0x88, "found CS- stab CS"},
                    {0x1000 | 0x2, "found Th"},
                    {0x7ff, "found U Th- found Th- found U- found CS- found K- stab Th- stab U- stab CS- stab K- found "
                            "FU- stab FU"}};
    for (const auto &p : patterns) {
        QString result, pattern;
        StabilizationDialog::stabResults(0, p.flags, result, pattern);
        EXPECT_EQ(pattern, p.text) << p.flags;
    }
}

TEST(StabTexts, EntryCountIsCappedAtTheLogsCapacity)
{
    const struct {
        quint32 raw;
        int count;
    } cases[] = {{0, 0}, {7, 7}, {65535, 65535}, {65536, 65535}, {0xffffffffu, 65535}};
    for (const auto &c : cases) {
        M40_log_info info;
        std::memset(static_cast<void *>(&info), 0, sizeof info);
        info.stab_entries_b = c.raw;
        EXPECT_EQ(StabilizationDialog::entryCount(info, 1), c.count) << c.raw;
        EXPECT_EQ(StabilizationDialog::entryCount(info, 0), 0);
    }
}

class StabLink : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(exportDir.isValid()); }

    std::unique_ptr<StabilizationDialog> open(UnitLink &link, const QString &path)
    {
        auto d = std::make_unique<StabilizationDialog>(link.m40, path, nullptr);
        tableA = d->findChild<QTableWidget *>("table_a");
        tableB = d->findChild<QTableWidget *>("table_b");
        graphA = d->findChild<QCustomPlot *>("graph_a");
        return d;
    }
    static QStringList rowOf(QTableWidget *t, int row)
    {
        QStringList texts;
        for (int c = 0; c < t->columnCount(); ++c)
            texts << (t->item(row, c) ? t->item(row, c)->text() : QString("<none>"));
        return texts;
    }
    QString exported(const QString &name) const { return exportDir.filePath(name); }

    QTemporaryDir exportDir;
    ScriptedPrompts prompts;
    QTableWidget *tableA = nullptr, *tableB = nullptr;
    QCustomPlot *graphA = nullptr;
};

TEST_F(StabLink, ExportsBothLogsByteForByteAndSkipsAFailedEntry)
{
    UnitLink link(Transport::Tcp, {"--stopped", "--stab-entries", "3:2", "--stab-fail", "0:2"});
    ASSERT_TRUE(link.ok);
    auto d = open(link, exportDir.path());
    d->findChild<QPushButton *>("bnt_download_stab")->click();

    EXPECT_EQ(readFile(exported("stab1/stab.csv")),
              QByteArray(kHeader) + "1001;03/04/2024;09:05:07;Ok;found U Th- stab Th;220.0;221.5;752.5;1.0234;\n"
                                    "1002;03/04/2024;09:06:07;HV changed;stab TH;220.0;222.5;752.5;1.0234;\n");
    EXPECT_EQ(readFile(exported("stab2/stab.csv")),
              QByteArray(kHeader) + "2001;03/04/2024;09:05:07;Ok;found U Th- stab Th;220.0;221.5;752.5;1.0234;\n"
                                    "2002;03/04/2024;09:06:07;HV changed;stab TH;220.0;222.5;752.5;1.0234;\n");
    EXPECT_EQ(readFile(exported("stab1/001001.spc")), plainSpectrum(0));
    EXPECT_EQ(readFile(exported("stab2/002001.spc")), plainSpectrum(0));
    // Entry 1 has no spectrum, entry 2 was not read: no files, no zero row.
    EXPECT_EQ(QDir(exported("stab1")).entryList(QDir::Files), QStringList({"001001.spc", "stab.csv"}));
    EXPECT_EQ(QDir(exported("stab2")).entryList(QDir::Files), QStringList({"002001.spc", "stab.csv"}));

    ASSERT_EQ(tableA->rowCount(), 3);
    EXPECT_EQ(rowOf(tableA, 1), QStringList({"1002", "03/04/2024", "09:06:07", "HV changed", "stab TH", "220.0",
                                             "222.5", "752.5", "1.0234"}));
    EXPECT_EQ(rowOf(tableA, 2), QStringList({"", "", "", "Read failed", "", "", "", "", ""}));
    EXPECT_EQ(tableA->item(0, 0)->textAlignment(), int(Qt::AlignCenter));
    EXPECT_EQ(tableB->rowCount(), 2);
    EXPECT_EQ(prompts.messages,
              QStringList({QString("warning|Error|1 of 3 entries of stab A could not be read from the unit.\n"
                                   "Export of stab A finished: 2 of 3 entries written to %1/stab1.\n"
                                   "Export of stab B finished: 2 of 2 entries written to %1/stab2.")
                               .arg(exportDir.path())}));
}

// A file's contents as its size and MD5, short enough to read in a failure.
std::string digest(const QByteArray &bytes)
{
    return std::to_string(bytes.size()) + " bytes, md5 " +
           QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toStdString();
}

// Every file below a folder, by its path relative to it.
std::map<QString, std::string> filesBelow(const QString &folder)
{
    std::map<QString, std::string> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(folder).relativeFilePath(path)] = digest(readFile(path));
    }
    return files;
}

// The line of the emulator's plain entry k of a log (0 A, 1 B) in stab.csv;
// `id` other than 0: the id the entry was given in place of its own.
QByteArray plainLine(int log, int k, int id = 0)
{
    static const char *const results[] = {"Ok",          "HV changed",           "Spurious peak found",
                                          "No pattern identified", "No peaks found", "Calib error",
                                          "Timeout",     "Temperature recovery", "Device started",
                                          "External change",       "Restored gamma gain from backup"};
    return QString("%1;03/04/2024;09:%2:07;%3;%4;220.0;%5;752.5;1.0234;\n")
        .arg(id ? id : (log + 1) * 1000 + k + 1)
        .arg(5 + k, 2, 10, QChar('0'))
        .arg(k <= 10 ? results[k] : "")
        .arg(k == 0 ? "found U Th- stab Th" : k == 1 ? "stab TH" : "stab FU")
        .arg(221.5 + k, 0, 'f', 1)
        .toUtf8();
}

QByteArray plainList(int log, const std::vector<int> &ks)
{
    QByteArray list = kHeader;
    for (int k : ks)
        list += plainLine(log, k);
    return list;
}

std::vector<int> firstEntries(int n)
{
    std::vector<int> ks;
    for (int k = 0; k < n; ++k)
        ks.push_back(k);
    return ks;
}

// The files of the plain entries `ks` of a log saved whole in `folder`:
// the list and the spectrum file of each that carries one (all but k = 1).
std::map<QString, std::string> savedEntries(const QString &folder, int log, const std::vector<int> &ks)
{
    std::map<QString, std::string> files{{folder + "/stab.csv", digest(plainList(log, ks))}};
    for (int k : ks)
        if (k != 1)
            files[QString("%1/%2.spc").arg(folder).arg((log + 1) * 1000 + k + 1, 6, 10, QChar('0'))] =
                digest(plainSpectrum(k));
    return files;
}

std::map<QString, std::string> merged(std::initializer_list<std::map<QString, std::string>> parts)
{
    std::map<QString, std::string> all;
    for (const auto &p : parts)
        all.insert(p.begin(), p.end());
    return all;
}

// Calls `act` when a progress dialog whose label starts with `label` shows.
class OnProgressShown : public QObject
{
public:
    OnProgressShown(QString label, std::function<void()> act) : m_label(std::move(label)), m_act(std::move(act))
    {
        qApp->installEventFilter(this);
    }
    ~OnProgressShown() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            if (auto *p = qobject_cast<QProgressDialog *>(watched))
                if (p->labelText().startsWith(m_label))
                    m_act();
        return false;
    }

private:
    QString m_label;
    std::function<void()> m_act;
};

// An export cut short, by a full disk, a folder gone or entries the unit
// does not give: each entry is saved whole (its line and its spectrum
// file) or not at all, so that the folder holds what the box counts as
// written; an earlier export stays as it was, a folder left empty goes and
// is not named, one that holds something is.
TEST_F(StabLink, AnExportCutShortSaysWhatItsFoldersHold)
{
    // The largest file the disk takes: no spectrum file, no line beside
    // the header, the list of A's entry without a spectrum, the list of
    // B's first 107 entries and half a line (larger than any spectrum file
    // of its 120).
    const rlim_t noFile = 100, listOf1002 = rlim_t(plainList(0, {1}).size()), noSpectrum = 1000,
                 inLine108 = rlim_t(plainList(1, firstEntries(107)).size()) + 30, noHeader = 10;
    ASSERT_EQ(listOf1002, 127u);
    ASSERT_GE(inLine108, rlim_t(plainSpectrum(119).size()));
    const struct {
        const char *name;
        int a, b;                      // plain entries of the logs
        std::vector<std::string> fail; // emulator options: entries not given, ids given again
        rlim_t limit;                  // largest file the disk takes
        bool earlier;                  // a whole export is already there
        bool removeB;                  // B's folder goes as B's export starts
        std::map<QString, std::string> files; // of this export
        QString box;                   // %1: the export folder
    } cases[] = {
        {"no file fits", 2, 1, {}, noFile, false, false, {},
         "2 of 2 entries of stab A could not be saved.\n"
         "1 of 1 entries of stab B could not be saved.\n"
         "Export of stab A finished: 0 of 2 entries written; nothing was written, so no folder was kept.\n"
         "Export of stab B finished: 0 of 1 entries written; nothing was written, so no folder was kept."},
        // The entry without a spectrum is saved; no line of an entry whose
        // spectrum file is missing.
        {"a list of the entry without a spectrum fits", 2, 1, {}, listOf1002, false, false,
         savedEntries("stab1", 0, {1}),
         "1 of 2 entries of stab A could not be saved to %1/stab1.\n"
         "1 of 1 entries of stab B could not be saved.\n"
         "Export of stab A finished: 1 of 2 entries written to %1/stab1.\n"
         "Export of stab B finished: 0 of 1 entries written; nothing was written, so no folder was kept."},
        {"an entry not given, the rest does not fit but a line", 3, 1, {"--stab-fail", "0:0"}, noSpectrum, false,
         false, savedEntries("stab1", 0, {1}),
         "1 of 3 entries of stab A could not be read from the unit.\n"
         "1 of 3 entries of stab A could not be saved to %1/stab1.\n"
         "1 of 1 entries of stab B could not be saved.\n"
         "Export of stab A finished: 1 of 3 entries written to %1/stab1.\n"
         "Export of stab B finished: 0 of 1 entries written; nothing was written, so no folder was kept."},
        // Nothing to save, nothing failed: the list of the header alone.
        {"B gives nothing, its list of the header fits", 2, 1, {"--stab-fail", "1:0"}, noFile, false, false,
         {{"stab2/stab.csv", digest(kHeader)}},
         "2 of 2 entries of stab A could not be saved.\n"
         "1 of 1 entries of stab B could not be read from the unit.\n"
         "Export of stab A finished: 0 of 2 entries written; nothing was written, so no folder was kept.\n"
         "Export of stab B finished: 0 of 1 entries written to %1/stab2."},
        {"empty logs, not even the header fits", 0, 0, {}, noHeader, false, false, {},
         "stab.csv of stab A could not be saved.\n"
         "stab.csv of stab B could not be saved.\n"
         "Export of stab A finished: 0 of 0 entries written; nothing was written, so no folder was kept.\n"
         "Export of stab B finished: 0 of 0 entries written; nothing was written, so no folder was kept."},
        {"beside an earlier export", 2, 1, {}, noFile, true, false, {},
         "2 of 2 entries of stab A could not be saved.\n"
         "1 of 1 entries of stab B could not be saved.\n"
         "Export of stab A finished: 0 of 2 entries written; nothing was written, so no folder was kept.\n"
         "Export of stab B finished: 0 of 1 entries written; nothing was written, so no folder was kept.\n"
         "An earlier export in %1 was kept."},
        {"beside an earlier export, a list of the entry without a spectrum fits", 2, 1, {}, listOf1002, true, false,
         savedEntries("stab1_2", 0, {1}),
         "1 of 2 entries of stab A could not be saved to %1/stab1_2.\n"
         "1 of 1 entries of stab B could not be saved.\n"
         "Export of stab A finished: 1 of 2 entries written to %1/stab1_2.\n"
         "Export of stab B finished: 0 of 1 entries written; nothing was written, so no folder was kept.\n"
         "An earlier export in %1 was kept, and this export was written beside it."},
        // The disk fills in a line of B's list: the line is cut back, and
        // the spectrum file written for its entry goes again.
        {"beside an earlier export, B's list outgrows the disk", 2, 120, {}, inLine108, true, false,
         merged({savedEntries("stab1_2", 0, {0, 1}), savedEntries("stab2_2", 1, firstEntries(107))}),
         "13 of 120 entries of stab B could not be saved to %1/stab2_2.\n"
         "Export of stab A finished: 2 of 2 entries written to %1/stab1_2.\n"
         "Export of stab B finished: 107 of 120 entries written to %1/stab2_2.\n"
         "An earlier export in %1 was kept, and this export was written beside it."},
        // As above, with B's entry 108 carrying the id of B's first: its
        // spectrum file goes with its line, and the first's stays.
        {"B's list outgrows the disk at an entry that repeats the id of B's first", 2, 120,
         {"--stab-id", "1:107:2001"}, inLine108, false, false,
         merged({savedEntries("stab1", 0, {0, 1}), savedEntries("stab2", 1, firstEntries(107))}),
         "13 of 120 entries of stab B could not be saved to %1/stab2.\n"
         "Export of stab A finished: 2 of 2 entries written to %1/stab1.\n"
         "Export of stab B finished: 107 of 120 entries written to %1/stab2."},
        // A pulled stick, a folder removed by hand: the box looks.
        {"B's folder gone", 2, 1, {}, RLIM_INFINITY, false, true, savedEntries("stab1", 0, {0, 1}),
         "1 of 1 entries of stab B could not be saved.\n"
         "Export of stab A finished: 2 of 2 entries written to %1/stab1.\n"
         "Export of stab B finished: 0 of 1 entries written; nothing was written, so no folder was kept."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--stopped", "--stab-entries", std::to_string(c.a) + ":" + std::to_string(c.b)};
        args.insert(args.end(), c.fail.begin(), c.fail.end());
        UnitLink link(Transport::Tcp, args);
        ASSERT_TRUE(link.ok);
        QTemporaryDir folder;
        auto d = open(link, folder.path());
        auto button = d->findChild<QPushButton *>("bnt_download_stab");
        std::map<QString, std::string> files = c.files;
        if (c.earlier) {
            const auto whole = merged({savedEntries("stab1", 0, firstEntries(c.a)),
                                       savedEntries("stab2", 1, firstEntries(c.b))});
            button->click();
            ASSERT_EQ(filesBelow(folder.path()), whole);
            files.insert(whole.begin(), whole.end());
        }
        prompts.messages.clear();
        {
            std::unique_ptr<OnProgressShown> removeB;
            if (c.removeB)
                removeB = std::make_unique<OnProgressShown>(
                    "Downloading stab B", [&] { QDir(folder.filePath("stab2")).removeRecursively(); });
            velox_test::FileSizeLimit full(c.limit);
            ASSERT_TRUE(full.ok());
            button->click();
        }
        EXPECT_EQ(filesBelow(folder.path()), files);
        EXPECT_EQ(prompts.messages, QStringList({"warning|Error|" + QString(c.box).replace("%1", folder.path())}));
        // A folder this export made is not left behind empty.
        std::set<QString> folders;
        for (const auto &f : files)
            folders.insert(f.first.section('/', 0, 0));
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                  QStringList(folders.begin(), folders.end()));
        EXPECT_EQ(tableA->rowCount(), c.a);
        EXPECT_EQ(tableB->rowCount(), c.b);
    }
}

// Entries of a log that carry the id of an earlier entry (a unit that
// counts again): the first line of an id keeps the file named by the id,
// the n-th has its spectrum in "<id>-<n>.spc", so that each line of
// stab.csv names a file with its own entry's counts, and the box says how
// the names go. A name something else took meanwhile is never replaced:
// the entry is not saved, and later lines of the id find it taken too.
TEST_F(StabLink, EntriesThatShareAnIdEachHaveASpectrumFileOfTheirOwn)
{
    const QString note = "2 entries of stab A carry the id of an earlier entry: the first line of an id in "
                         "stab.csv has its spectrum in <id>.spc, the n-th in <id>-<n>.spc (such as 001001-3.spc).\n";
    const struct {
        const char *name;
        QString foreign; // a file put into A's folder as A's export starts
        std::map<QString, std::string> files;
        QString box; // %1: the export folder
    } cases[] = {
        {"each its own file", QString(),
         {{"stab1/stab.csv", digest(kHeader + plainLine(0, 0) + plainLine(0, 1, 1001) + plainLine(0, 2, 1001) +
                                    plainLine(0, 3))},
          {"stab1/001001.spc", digest(plainSpectrum(0))},
          {"stab1/001001-3.spc", digest(plainSpectrum(2))},
          {"stab1/001004.spc", digest(plainSpectrum(3))},
          {"stab2/stab.csv", digest(kHeader + plainLine(1, 0) + plainLine(1, 1) + plainLine(1, 2, 2002))},
          {"stab2/002001.spc", digest(plainSpectrum(0))},
          {"stab2/002002-2.spc", digest(plainSpectrum(2))}},
         "information|Download stabilization|"
         "Export of stab A finished: 4 of 4 entries written to %1/stab1.\n" +
             note +
             "Export of stab B finished: 3 of 3 entries written to %1/stab2.\n"
             "1 entry of stab B carries the id of an earlier entry: the first line of an id in stab.csv has its "
             "spectrum in <id>.spc, the n-th in <id>-<n>.spc (such as 002002-2.spc)."},
        {"a name already taken", "001001-3.spc",
         {{"stab1/stab.csv", digest(kHeader + plainLine(0, 0) + plainLine(0, 1, 1001) + plainLine(0, 3))},
          {"stab1/001001.spc", digest(plainSpectrum(0))},
          {"stab1/001001-3.spc", digest("not the export's")},
          {"stab1/001004.spc", digest(plainSpectrum(3))},
          {"stab2/stab.csv", digest(kHeader + plainLine(1, 0) + plainLine(1, 1) + plainLine(1, 2, 2002))},
          {"stab2/002001.spc", digest(plainSpectrum(0))},
          {"stab2/002002-2.spc", digest(plainSpectrum(2))}},
         "warning|Error|1 of 4 entries of stab A could not be saved to %1/stab1.\n"
         "Export of stab A finished: 3 of 4 entries written to %1/stab1.\n"
         "1 entry of stab A carries the id of an earlier entry.\n"
         "Export of stab B finished: 3 of 3 entries written to %1/stab2.\n"
         "1 entry of stab B carries the id of an earlier entry: the first line of an id in stab.csv has its "
         "spectrum in <id>.spc, the n-th in <id>-<n>.spc (such as 002002-2.spc)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A: entry 1 (no spectrum) and entry 2 carry entry 0's id; B: entry
        // 2 carries that of entry 1, which has no spectrum.
        UnitLink link(Transport::Tcp, {"--stopped", "--stab-entries", "4:3", "--stab-id", "0:1:1001", "--stab-id",
                                       "0:2:1001", "--stab-id", "1:2:2002"});
        ASSERT_TRUE(link.ok);
        QTemporaryDir folder;
        auto d = open(link, folder.path());
        prompts.messages.clear();
        {
            std::unique_ptr<OnProgressShown> foreign;
            if (!c.foreign.isEmpty())
                foreign = std::make_unique<OnProgressShown>("Downloading stab A", [&] {
                    QFile f(folder.filePath("stab1/" + c.foreign));
                    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                    f.write("not the export's");
                });
            d->findChild<QPushButton *>("bnt_download_stab")->click();
        }
        EXPECT_EQ(filesBelow(folder.path()), c.files);
        EXPECT_EQ(prompts.messages, QStringList({QString(c.box).replace("%1", folder.path())}));
        ASSERT_EQ(tableA->rowCount(), 4);
        EXPECT_EQ(tableA->item(2, 0)->text(), "1001");
    }
}

// An export never writes into an earlier one: a unit whose logs were
// cleared and refilled since is exported beside it, into folders of one
// number, the first free, and the end of each export says what went where.
TEST_F(StabLink, ASecondExportGoesBesideTheFirstAndLeavesItAsItWas)
{
    const QString path = exportDir.path();
    std::map<QString, std::string> first;
    {
        UnitLink link(Transport::Tcp, {"--stopped", "--stab-entries", "3:2"});
        ASSERT_TRUE(link.ok);
        open(link, path)->findChild<QPushButton *>("bnt_download_stab")->click();
        first = filesBelow(path);
        ASSERT_EQ(first.size(), 5u); // two lists, 001001, 001003 and 002001
    }
    ASSERT_EQ(prompts.messages, QStringList({QString("information|Download stabilization|"
                                                     "Export of stab A finished: 3 of 3 entries written to %1/stab1.\n"
                                                     "Export of stab B finished: 2 of 2 entries written to %1/stab2.")
                                                 .arg(path)}));
    const QByteArray line1001 = "1001;03/04/2024;09:05:07;Ok;found U Th- stab Th;220.0;221.5;752.5;1.0234;\n";
    const QByteArray line2001 = "2001;03/04/2024;09:05:07;Ok;found U Th- stab Th;220.0;221.5;752.5;1.0234;\n";
    // The names of the same number are taken by something else already:
    // that number is passed over whole.
    ASSERT_TRUE(QDir(path).mkdir("stab2_3"));
    const struct {
        const char *suffix;
    } exports[] = {{"_2"}, {"_4"}};
    UnitLink link(Transport::Tcp, {"--stopped", "--stab-entries", "1:1"});
    ASSERT_TRUE(link.ok);
    for (const auto &e : exports) {
        SCOPED_TRACE(e.suffix);
        prompts.messages.clear();
        open(link, path)->findChild<QPushButton *>("bnt_download_stab")->click();
        std::map<QString, std::string> now = filesBelow(path);
        std::map<QString, std::string> earlier;
        for (const auto &f : now)
            if (f.first.startsWith("stab1/") || f.first.startsWith("stab2/"))
                earlier.insert(f);
        EXPECT_EQ(earlier, first);
        const QString a = QString("stab1%1").arg(e.suffix), b = QString("stab2%1").arg(e.suffix);
        EXPECT_EQ(readFile(exported(a + "/stab.csv")), kHeader + line1001);
        EXPECT_EQ(readFile(exported(b + "/stab.csv")), kHeader + line2001);
        EXPECT_EQ(readFile(exported(a + "/001001.spc")), plainSpectrum(0));
        EXPECT_EQ(readFile(exported(b + "/002001.spc")), plainSpectrum(0));
        EXPECT_EQ(prompts.messages,
                  QStringList({QString("information|Download stabilization|"
                                       "Export of stab A finished: 1 of 1 entries written to %1/%2.\n"
                                       "Export of stab B finished: 1 of 1 entries written to %1/%3.\n"
                                       "An earlier export in %1 was kept, and this export was written beside it.")
                                   .arg(path, a, b)}));
    }
    EXPECT_EQ(QDir(path).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
              QStringList({"stab1", "stab1_2", "stab1_4", "stab2", "stab2_2", "stab2_3", "stab2_4"}));
    EXPECT_TRUE(QDir(exported("stab2_3")).isEmpty());
}

// Cancelled in log A after its first entry: A's export ends there, B's is
// made whole, and the box says so.
TEST_F(StabLink, ACancelledExportSaysHowFarItWent)
{
    UnitLink link(Transport::Tcp, {"--stopped", "--stab-entries", "6:1"});
    ASSERT_TRUE(link.ok);
    auto d = open(link, exportDir.path());
    QTimer cancel;
    QObject::connect(&cancel, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *p = qobject_cast<QProgressDialog *>(w))
                if (p->isVisible() && p->value() >= 1 && p->labelText().startsWith("Downloading stab A"))
                    p->cancel();
    });
    cancel.start(1);
    d->findChild<QPushButton *>("bnt_download_stab")->click();
    cancel.stop();
    const int saved = tableA->rowCount();
    EXPECT_GE(saved, 1);
    EXPECT_LT(saved, 6);
    EXPECT_EQ(readFile(exported("stab1/stab.csv")).count('\n'), saved + 1);
    EXPECT_EQ(tableB->rowCount(), 1);
    EXPECT_EQ(prompts.messages,
              QStringList({QString("information|Download stabilization|"
                                   "Export of stab A cancelled: %1 of 6 entries written to %2/stab1.\n"
                                   "Export of stab B finished: 1 of 1 entries written to %2/stab2.")
                               .arg(saved)
                               .arg(exportDir.path())}));
}

// No folder to be had: the user is told, and nothing is read or made.
TEST_F(StabLink, AnExportWithNoFolderToBeHadSaysSo)
{
    UnitLink link(Transport::Tcp, {"--stopped", "--stab-entries", "1:1"});
    ASSERT_TRUE(link.ok);
    const QString missing = exported("no/such/export");
    auto d = open(link, missing);
    d->findChild<QPushButton *>("bnt_download_stab")->click();
    EXPECT_EQ(prompts.messages,
              QStringList({"warning|Error|Cannot create a folder for the stabilization export in " + missing + "!"}));
    EXPECT_EQ(tableA->rowCount(), 0);
    EXPECT_FALSE(QDir(exported("no")).exists());
}

TEST_F(StabLink, EmptyAndUninitialisedLogs)
{
    const struct {
        std::vector<std::string> args;
        QStringList messages; // %1: the export folder
        QByteArray csv;       // "<missing>": nothing exported
    } cases[] = {
        // Nothing to export: said all the same.
        {{"--stab-entries", "0:0"},
         {"information|Download stabilization|Export of stab A finished: 0 of 0 entries written to %1/stab1.\n"
          "Export of stab B finished: 0 of 0 entries written to %1/stab2."},
         kHeader},
        // Read A, then the export, told once.
        {{"--log-state", "0"},
         {"warning|Error|Logs are not initalized. Please wait!", "warning|Error|Logs are not initalized. Please wait!"},
         "<missing>"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"--stopped"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        UnitLink link(Transport::Tcp, args);
        ASSERT_TRUE(link.ok);
        QTemporaryDir folder;
        auto d = open(link, folder.path());
        prompts.messages.clear();
        tableA->setRowCount(4); // rows of an earlier read go
        d->findChild<QPushButton *>("btn_read_a")->click();
        EXPECT_EQ(tableA->rowCount(), 0);
        d->findChild<QPushButton *>("bnt_download_stab")->click();
        EXPECT_EQ(tableA->rowCount(), 0);
        EXPECT_EQ(tableB->rowCount(), 0);
        QStringList expected;
        for (const QString &m : c.messages)
            expected << QString(m).replace("%1", folder.path());
        EXPECT_EQ(prompts.messages, expected);
        EXPECT_EQ(readFile(folder.filePath("stab1/stab.csv")), c.csv);
        EXPECT_EQ(readFile(folder.filePath("stab2/stab.csv")), c.csv);
    }
}

TEST_F(StabLink, ExportWithoutAPathIsRefused)
{
    UnitLink link(Transport::Tcp, {"--stopped"});
    ASSERT_TRUE(link.ok);
    auto d = open(link, QString());
    link.setMark();
    d->findChild<QPushButton *>("bnt_download_stab")->click();
    EXPECT_EQ(prompts.messages, QStringList({"warning|Error|Export path is not set!"}));
    EXPECT_TRUE(link.emu->received(8022, link.mark).empty());
}

TEST_F(StabLink, ClickedRowIsPlottedAndTheCountAxisZooms)
{
    UnitLink link(Transport::Tcp, {"--stopped", "--stab-entries", "3:0", "--stab-fail", "0:2"});
    ASSERT_TRUE(link.ok);
    auto d = open(link, exportDir.path());
    d->findChild<QPushButton *>("btn_read_a")->click();
    ASSERT_EQ(tableA->rowCount(), 3);
    prompts.messages.clear();

    d->on_table_a_clicked(tableA->model()->index(0, 3));
    ASSERT_EQ(graphA->graph(0)->data()->size(), 1500);
    EXPECT_EQ(graphA->graph(0)->data()->at(1499)->value, 1499.0);
    const double top = 1.05 * 1499;
    EXPECT_DOUBLE_EQ(d->plotMaximum(), top);
    EXPECT_DOUBLE_EQ(graphA->yAxis->range().upper, top);
    EXPECT_DOUBLE_EQ(graphA->xAxis->range().upper, 1500);

    // No spectrum in entry 1, entry 2 not read: the plot stays.
    d->on_table_a_clicked(tableA->model()->index(1, 0));
    EXPECT_TRUE(prompts.messages.isEmpty());
    d->on_table_a_clicked(tableA->model()->index(2, 0));
    EXPECT_EQ(prompts.messages, QStringList({"warning|Error|Could not download a stab spect!"}));
    EXPECT_EQ(graphA->graph(0)->data()->at(1)->value, 1.0);
    EXPECT_DOUBLE_EQ(d->plotMaximum(), top);

    auto wheel = [&](int delta) {
        QWheelEvent e(QPointF(50, 50), graphA->mapToGlobal(QPoint(50, 50)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(graphA, &e);
        return graphA->yAxis->range().upper;
    };
    EXPECT_DOUBLE_EQ(wheel(120), top * 0.87); // one notch forward: in
    EXPECT_DOUBLE_EQ(wheel(120), top * 0.87 * 0.87);
    EXPECT_DOUBLE_EQ(wheel(240), top * 0.87 * 0.87 * 1.15); // two at once: out
    EXPECT_DOUBLE_EQ(wheel(-120), top);                     // never past the highest count
    for (int i = 0; i < 80; ++i)
        wheel(120);
    EXPECT_DOUBLE_EQ(d->plotTop(), 1.0);
}

} // namespace
