// The log download dialog against the instrument emulator: the group list
// over pages, downloads into measurement folders compared byte for byte with
// files written here from the folder formats, Cancel, entries the unit does
// not give, and the first-response download into a real cache file followed
// by an upload to the throwaway server. Expected values are read from the
// entries' bytes at their documented offsets, not through the record types.
#include "data/download/download_dialog.h"

#include "analysis/log_folder.h"
#include "data/download/unit_cache_record.h"
#include "mxx/m41_records.h"
#include "ui/prompts.h"
#include "data/first_response.h"
#include "data_test_support.h"
#include "tests/mxx/unit_link.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/pg_test_server.h"
#include "ui_download_dialog.h"

#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <map>
#include <string>
#include <vector>

using mxx_test::Transport;
using mxx_test::UnitLink;
using velox_test::waitFor;

namespace {

constexpr int kEntryPrefix = 8;
const QString kLoggingOff = "The unit's logging was switched off for the download.";
constexpr int kDet[2] = {168, 3948};

// One logged entry read back from the unit, decoded from its bytes.
struct Raw {
    std::vector<unsigned char> b;
    const unsigned char *rec() const { return b.data() + kEntryPrefix; }
    unsigned u8(int o) const { return rec()[o]; }
    unsigned u16(int o) const { return rec()[o] | rec()[o + 1] << 8; }
    quint32 u32(int o) const
    {
        return quint32(rec()[o]) | quint32(rec()[o + 1]) << 8 | quint32(rec()[o + 2]) << 16 |
               quint32(rec()[o + 3]) << 24;
    }
    qint32 i32(int o) const { return qint32(u32(o)); }
    float f32(int o) const
    {
        const quint32 v = u32(o);
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    double f64(int o) const
    {
        const quint64 v = quint64(u32(o)) | quint64(u32(o + 4)) << 32;
        double d;
        std::memcpy(&d, &v, 8);
        return d;
    }
    unsigned count(int det, int channel) const { return u16(kDet[det] + 2 * channel); }
    quint32 clock(int det) const { return u32(kDet[det] + 3752); }
    quint32 live(int det) const { return u32(kDet[det] + 3756); }
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A spectrum file: live, clock, the counts, the FWHM line.
std::string spectrumFile(quint64 live, quint64 clock, const std::vector<quint64> &counts, float fwhm)
{
    std::string s = format("%llu\n%llu\n", live, clock);
    for (quint64 c : counts)
        s += format("%llu\n", c);
    return s + format("%.2f 0 3 0\n", double(fwhm));
}

// The folder tree a download of these entries writes, as path -> bytes.
std::map<QString, QByteArray> expectedTree(const std::vector<Raw> &entries)
{
    std::map<QString, QByteArray> tree;
    struct Acc {
        std::vector<quint64> counts[3] = {std::vector<quint64>(1024), std::vector<quint64>(1024),
                                          std::vector<quint64>(1024)};
        quint64 live[3] = {}, clock[3] = {};
        float fwhm[2] = {};
    };
    std::map<quint32, Acc> groups;
    for (const Raw &r : entries) {
        const quint32 group = r.u32(4), id = r.u32(0);
        const QString folder = QString::asprintf("group%05u/", group);
        const QString name = QString::asprintf("spect_%06u.spc", id);
        QByteArray &log = tree[folder + "meas_log.csv"];
        if (log.isEmpty())
            log = QByteArray("ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude;DoseRate[") +
                  (r.i32(124) == 0 ? "nGy/hr" : "nSv/hr") + "];Bar. Altitude\n";
        log += QByteArray::fromStdString(format(
            "%u;%u;%02u/%02u/%04u;%02u:%02u:%02u;%u;%.10f;%.10f;%.1f;%g;%g\n", id, group, r.u8(67),
            r.u8(66), r.u16(64), r.u8(60), r.u8(61), r.u8(62), r.u8(23), r.f64(80), r.f64(88),
            double(r.f32(96)), double(r.f32(120)), double(r.f32(144))));

        Acc &acc = groups[group];
        std::vector<quint64> sum(1024);
        for (int c = 0; c < 1024; ++c)
            sum[c] = quint64(r.count(0, c)) + r.count(1, c);
        const float fwhm1 = r.f32(148), fwhm2 = r.f32(152);
        tree[folder + name] = QByteArray::fromStdString(spectrumFile(
            quint64(r.live(0)) + r.live(1), quint64(r.clock(0)) + r.clock(1), sum, (fwhm1 + fwhm2) / 2));
        for (int d = 0; d < 2; ++d) {
            std::vector<quint64> counts(1024);
            for (int c = 0; c < 1024; ++c) {
                counts[c] = r.count(d, c);
                acc.counts[d][c] += counts[c];
            }
            std::string file = spectrumFile(r.live(d), r.clock(d), counts, d ? fwhm2 : fwhm1);
            file += format("%9.8f\n%9.8f\n%6.1f\n%u %u:%u:%u\n", r.f64(80), r.f64(88),
                           double(r.f32(96)), r.u32(160), r.u32(104), r.u32(108), r.u32(112));
            tree[folder + QString("spectra/det%1/").arg(d + 1) + name] = QByteArray::fromStdString(file);
            acc.live[d] += r.live(d);
            acc.clock[d] += r.clock(d);
        }
        for (int c = 0; c < 1024; ++c)
            acc.counts[2][c] += sum[c];
        acc.live[2] += quint64(r.live(0)) + r.live(1);
        acc.clock[2] += quint64(r.clock(0)) + r.clock(1);
        acc.fwhm[0] = fwhm1;
        acc.fwhm[1] = fwhm2;
    }
    for (const auto &g : groups) {
        const QString folder = QString::asprintf("group%05u/spectra/", g.first);
        const Acc &a = g.second;
        const float fwhms[3] = {a.fwhm[0], a.fwhm[1], (a.fwhm[0] + a.fwhm[1]) / 2};
        const QString names[3] = {"det1/spect_acc.spc", "det2/spect_acc.spc", "spect_acc.spc"};
        for (int k = 0; k < 3; ++k)
            tree[folder + names[k]] =
                QByteArray::fromStdString(spectrumFile(a.live[k], a.clock[k], a.counts[k], fwhms[k]));
    }
    return tree;
}

std::map<QString, QByteArray> readTree(const QString &root)
{
    std::map<QString, QByteArray> tree;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        tree[QDir(root).relativeFilePath(path)] = f.readAll();
    }
    return tree;
}

// Every expected file is there with its bytes, and no other file.
void expectSameTree(const std::map<QString, QByteArray> &actual,
                    const std::map<QString, QByteArray> &expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto &file : expected) {
        auto it = actual.find(file.first);
        ASSERT_NE(it, actual.end()) << file.first.toStdString();
        EXPECT_EQ(it->second, file.second) << file.first.toStdString();
    }
}

class Recorder : public Prompts
{
public:
    Recorder() { Prompts::install(this); }
    ~Recorder() override { Prompts::install(nullptr); }
    void critical(QWidget *, const QString &title, const QString &text) override
    {
        shown << "critical|" + title + "|" + text;
    }
    void information(QWidget *, const QString &title, const QString &text) override
    {
        shown << "information|" + title + "|" + text;
    }
    // The closing message stands beside the window: recorded by its icon.
    void notice(QWidget *, Icon icon, const QString &title, const QString &text) override
    {
        const char *const icons[] = {"information|", "warning|", "critical|"};
        shown << icons[int(icon)] + title + "|" + text;
    }
    QStringList shown;
};

class DownloadDialogTest : public data_test::WorkDirTest
{
protected:
    void SetUp() override
    {
        WorkDirTest::SetUp();
        exportPath = m_dir.filePath("export");
        ASSERT_TRUE(QDir().mkpath(exportPath));
    }

    std::unique_ptr<UnitLink> unit(std::vector<std::string> args, Transport t = Transport::Tcp)
    {
        args.insert(args.begin(), "--stopped");
        auto link = std::make_unique<UnitLink>(t, args);
        EXPECT_TRUE(link->ok);
        return link;
    }

    // A new dialog; the messages of earlier ones are forgotten.
    std::unique_ptr<DownloadDialog> dialog(UnitLink &link, bool firstResponse = false)
    {
        prompts.shown.clear();
        return std::make_unique<DownloadDialog>(nullptr, link.m40, exportPath, firstResponse,
                                                link.m17->getSerial());
    }

    // Waits until the group list is read (or its failure shown).
    void listed(DownloadDialog &d)
    {
        ASSERT_TRUE(waitFor([&] { return d.form()->btn_start->isEnabled() || !prompts.shown.isEmpty(); },
                            std::chrono::seconds(60)));
    }

    static QString rowText(DownloadDialog &d, int row)
    {
        auto *label = qobject_cast<QLabel *>(d.form()->tableWidget->cellWidget(row, 1));
        return label ? label->text() : QString();
    }
    static void tick(DownloadDialog &d, int row, bool on)
    {
        qobject_cast<QCheckBox *>(d.form()->tableWidget->cellWidget(row, 0))->setChecked(on);
    }

    // The entries of these indexes, as the unit gives them.
    static std::vector<Raw> entries(UnitLink &link, int from, int to)
    {
        std::vector<Raw> out;
        for (int i = from; i < to; ++i) {
            auto e = std::make_unique<M40_log_spect_entry>();
            int status = -1;
            EXPECT_TRUE(link.m40->spectEntry(i, *e, status));
            const auto *p = reinterpret_cast<const unsigned char *>(e.get());
            out.push_back(Raw{std::vector<unsigned char>(p, p + 7736)});
        }
        return out;
    }

    // Group sizes of the emulator's log: 3, 4 and 5 entries in turn.
    static QList<QPair<int, int>> emulatorRanges(int groups)
    {
        QList<QPair<int, int>> ranges;
        int start = 0;
        for (int g = 0; g < groups; ++g) {
            ranges.append({start, start + 3 + g % 3});
            start += 3 + g % 3;
        }
        return ranges;
    }

    QString exportPath;
    Recorder prompts;
};

class DownloadOverLinks : public DownloadDialogTest, public ::testing::WithParamInterface<Transport>
{
};

struct ListCase {
    int groups;
    std::vector<std::string> pages; // group index of each page request (hex of the request)
};

class GroupPages : public DownloadDialogTest, public ::testing::WithParamInterface<ListCase>
{
};

} // namespace

TEST_P(GroupPages, AreListedPageByPageWithContinuousRows)
{
    const ListCase c = GetParam();
    auto link = unit({"--log-groups", std::to_string(c.groups)});
    auto d = dialog(*link);
    listed(*d);
    EXPECT_TRUE(prompts.shown.isEmpty()) << prompts.shown.join("\n").toStdString();
    EXPECT_EQ(link->received(8027, c.pages.size()), c.pages);
    ASSERT_EQ(d->form()->tableWidget->rowCount(), c.groups);
    EXPECT_EQ(d->rangesValue(), emulatorRanges(c.groups));
    const QRegularExpression text(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d - (\d) record\(s\)$)");
    for (int row = 0; row < c.groups; ++row) {
        const auto m = text.match(rowText(*d, row));
        ASSERT_TRUE(m.hasMatch()) << rowText(*d, row).toStdString();
        EXPECT_EQ(m.captured(1).toInt(), 3 + row % 3) << "row " << row;
        EXPECT_TRUE(qobject_cast<QCheckBox *>(d->form()->tableWidget->cellWidget(row, 0))->isChecked());
    }
    // The progress bar is back from its busy state; nothing was downloaded.
    EXPECT_EQ(d->form()->progressBar->maximum(), 1);
    EXPECT_TRUE(link->emu->received(8023).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Counts, GroupPages,
    ::testing::Values(ListCase{0, {"00000000"}}, ListCase{20, {"00000000", "14000000"}},
                      ListCase{45, {"00000000", "14000000", "28000000"}}),
    [](const auto &info) { return std::to_string(info.param.groups) + "Groups"; });

TEST_F(DownloadDialogTest, OddGroupPagesStayInsideTheLog)
{
    // The emulator's three groups hold entries 1-3, 4-7 and 8-12; each case
    // changes one u32 of the page the unit sends.
    struct Case {
        const char *what;
        std::string patch; // offset:value
        QList<QPair<int, int>> ranges;
        int rows;
    } cases[] = {
        {"first entry of the second group given as 0", "88:0", {{0, 3}, {0, 7}, {7, 12}}, 3},
        {"last entry before the first", "168:1", {{0, 3}, {1, 1}, {7, 12}}, 3},
        {"last entry beyond the log", "172:1000", {{0, 3}, {3, 7}, {7, 12}}, 3},
        // More groups than a page holds: 20 rows, those past the unit's three
        // empty, and no endless paging past the log's 12 entries.
        {"count above 20", "0:25", {}, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prompts.shown.clear();
        auto link = unit({"--log-groups", "3", "--patch", "8027:" + c.patch});
        auto d = dialog(*link);
        listed(*d);
        EXPECT_TRUE(prompts.shown.isEmpty());
        EXPECT_EQ(d->form()->tableWidget->rowCount(), c.rows);
        if (!c.ranges.isEmpty()) {
            EXPECT_EQ(d->rangesValue(), c.ranges);
        }
        for (const auto &r : d->rangesValue()) {
            EXPECT_GE(r.first, 0);
            EXPECT_LE(r.first, r.second);
            EXPECT_LE(r.second, 12);
        }
        for (int row = 0; row < d->form()->tableWidget->rowCount(); ++row) {
            const auto &r = d->rangesValue()[row];
            EXPECT_TRUE(rowText(*d, row).endsWith(QString(" - %1 record(s)").arg(r.second - r.first)));
        }
    }
}

TEST_F(DownloadDialogTest, UnreadableGroupPageIsReportedAndRejects)
{
    auto link = unit({"--log-groups", "3", "--fault", "refuse:8027"});
    auto d = dialog(*link);
    listed(*d);
    EXPECT_EQ(prompts.shown,
              QStringList({"information|Error|No data stored or problem with downloading data!"}));
    EXPECT_EQ(d->result(), QDialog::Rejected);
}

TEST_P(DownloadOverLinks, FolderTreeMatchesTheFormatsByteForByte)
{
    // Channel 100 of both detectors holds 33000: their sum does not fit 16 bits.
    auto link = unit({"--log-groups", "3", "--log-wrap"}, GetParam());
    auto d = dialog(*link);
    QSignalSpy trackPoints(d.get(), &DownloadDialog::trackPoint);
    listed(*d);
    d->form()->btn_start->click();
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(prompts.shown, QStringList({"information|Download data|Download finished: 12 of 12 "
                                          "entries written to " + exportPath + "."}));
    EXPECT_EQ(link->received(8018), std::vector<std::string>{"00000000"}) << "logging switched off";
    EXPECT_EQ(d->summaryValue().stored, 12);
    EXPECT_EQ(trackPoints.size(), 12) << "every record has a GPS fix";

    const std::vector<Raw> raw = entries(*link, 0, 12);
    const auto expected = expectedTree(raw);
    const auto actual = readTree(exportPath);
    expectSameTree(actual, expected);

    // The sums keep their 32 bits; each detector file holds its own count.
    auto line = [&](const QString &file, int n) {
        return actual.at(file).split('\n').value(n);
    };
    const QString id = QString::asprintf("%06u", raw[0].u32(0));
    EXPECT_EQ(line("group00001/spect_" + id + ".spc", 102), "66000");
    EXPECT_EQ(line("group00001/spectra/det1/spect_" + id + ".spc", 102), "33000");
    EXPECT_EQ(line("group00001/spectra/spect_acc.spc", 102), "198000");
}

INSTANTIATE_TEST_SUITE_P(Links, DownloadOverLinks, ::testing::Values(Transport::Tcp, Transport::Pty),
                         [](const auto &info) { return mxx_test::transportName(info.param); });

TEST_F(DownloadDialogTest, OnlyTickedGroupsAreDownloaded)
{
    struct Case {
        const char *what;
        std::vector<bool> ticks;
        QStringList folders;
        size_t fetched;
    } cases[] = {
        {"none ticked", {false, false, false}, {}, 0},
        {"the middle one unticked", {true, false, true}, {"group00001", "group00003"}, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(exportPath).removeRecursively();
        QDir().mkpath(exportPath);
        auto link = unit({"--log-groups", "3"});
        auto d = dialog(*link);
        listed(*d);
        for (int row = 0; row < 3; ++row)
            tick(*d, row, c.ticks[size_t(row)]);
        d->on_btn_start_clicked();
        EXPECT_EQ(d->result(), QDialog::Accepted);
        EXPECT_EQ(QDir(exportPath).entryList(QDir::Dirs | QDir::NoDotAndDotDot), c.folders);
        EXPECT_EQ(link->emu->received(8023).size(), c.fetched);
    }
}

TEST_F(DownloadDialogTest, CancelStopsAfterTheCurrentEntryWithTheGroupComplete)
{
    auto link = unit({"--log-groups", "2"});
    auto d = dialog(*link);
    listed(*d);
    const auto rangesBefore = d->rangesValue();
    QStringList enabledDuringRun;
    QObject::connect(d->form()->progressBar, &QProgressBar::valueChanged, [&](int value) {
        if (value <= 0)
            return;
        const Ui_DownloadDialog *f = d->form();
        for (QWidget *w : {static_cast<QWidget *>(f->btn_start), static_cast<QWidget *>(f->btn_first_response),
                           static_cast<QWidget *>(f->tableWidget)})
            if (w->isEnabled())
                enabledDuringRun << w->objectName();
        if (value == 1) {
            d->groupInfo(); // a listing while downloading does nothing
            d->on_btn_first_response_clicked(); // nor does a second download
        }
        if (value == 2)
            d->form()->btn_cancel->click();
    });
    d->form()->btn_start->click();

    EXPECT_TRUE(enabledDuringRun.isEmpty()) << enabledDuringRun.join(",").toStdString();
    EXPECT_EQ(d->rangesValue(), rangesBefore);
    EXPECT_EQ(link->emu->received(8027).size(), 1u);
    EXPECT_EQ(link->emu->received(8023).size(), 2u);
    EXPECT_EQ(d->result(), QDialog::Accepted) << "a cancelled download still accepts";
    EXPECT_FALSE(d->runningValue());
    const QString group = exportPath + "/group00001";
    QFile log(group + "/meas_log.csv");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll().count('\n'), 3) << "header and two records";
    EXPECT_EQ(QDir(group).entryList({"spect_*.spc"}, QDir::Files).size(), 2);
    for (const char *acc : {"/spectra/spect_acc.spc", "/spectra/det1/spect_acc.spc", "/spectra/det2/spect_acc.spc"})
        EXPECT_TRUE(QFile::exists(group + acc)) << acc;
    EXPECT_EQ(prompts.shown, QStringList({"information|Download data|Download cancelled: 2 of 7 "
                                          "entries written to " + exportPath + "."}));
}

// While a download writes a group folder, the folder holds the marker that
// keeps other running programs out; the download holds only the folder it
// writes, and nothing once it has ended.
TEST_F(DownloadDialogTest, ADownloadHoldsOnlyTheFolderItWrites)
{
    auto link = unit({"--log-groups", "3"});
    auto d = dialog(*link);
    listed(*d);
    auto held = [&] {
        QStringList folders;
        for (const QString &g : QDir(exportPath).entryList({"group*"}, QDir::Dirs))
            if (QFileInfo::exists(exportPath + "/" + g + "/" + LogFolder::kClaimFile))
                folders << g;
        return folders.join(",");
    };
    QStringList seen; // the folders held after each entry but the last
    QObject::connect(d->form()->progressBar, &QProgressBar::valueChanged, [&](int value) {
        if (value > 1) // set as the next entry is fetched
            seen << held();
    });
    d->form()->btn_start->click();
    // Groups of 3, 4 and 5 entries.
    EXPECT_EQ(seen.join(" ").toStdString(), "group00001 group00001 group00001 group00002 group00002 "
                                            "group00002 group00002 group00003 group00003 group00003 "
                                            "group00003");
    EXPECT_EQ(held(), "") << "nothing held once the download has ended";
    EXPECT_EQ(d->summaryValue().stored, 12);
}

// A group folder that holds data (here the live log of the same group, and
// an earlier download) is never written into: the download goes beside it,
// and the closing message says where. One that holds only what a crash left
// of a file being written takes the download.
TEST_F(DownloadDialogTest, ExistingGroupFoldersAreKeptAndTheDownloadGoesBeside)
{
    const QByteArray liveLog =
        "ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude[m];DoseRate[nGy/hr];Bar. altitude\n"
        "87;1;05/03/2024;07:04:09;1;49.195123000;16.600000000;310.46;85.25;300.5\n";
    const QByteArray liveSpectrum = "1000\n1000\n";
    const std::map<QString, QByteArray> kept = {
        {"group00001/meas_log.csv", liveLog},
        {"group00001/spect1_000087.spc", liveSpectrum},
        {"group00001/spect_000001.spc", "modem frame\n"},
        {"group00001_download/meas_log.csv", "an earlier download\n"},
        // No data: the part of a file that a crash cut off.
        {"group00002/spect_000001.spc.part3k", "1000\n"},
    };
    for (const auto &f : kept) {
        QDir(exportPath).mkpath(QFileInfo(exportPath + "/" + f.first).path());
        QFile file(exportPath + "/" + f.first);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(f.second);
    }

    auto link = unit({"--log-groups", "2"});
    auto d = dialog(*link);
    listed(*d);
    d->form()->btn_start->click();
    EXPECT_EQ(d->summaryValue().stored, 7);

    // Byte for byte what a download into empty folders writes, group 1
    // moved to the first free name beside its folder.
    std::map<QString, QByteArray> expected = kept;
    for (const auto &f : expectedTree(entries(*link, 0, 7))) {
        QString path = f.first;
        if (path.startsWith("group00001/"))
            path.replace(0, 10, "group00001_download2");
        expected[path] = f.second;
    }
    const auto actual = readTree(exportPath);
    expectSameTree(actual, expected);
    EXPECT_EQ(prompts.shown,
              QStringList({"information|Download data|Download finished: 7 of 7 entries written to " +
                           exportPath + ".\nGroup 1 already had a folder with data; the download was "
                           "written beside it, to " + exportPath + "/group00001_download2."}));
}

TEST_F(DownloadDialogTest, EntriesTheUnitRefusesAreCountedAndReported)
{
    for (bool firstResponse : {false, true}) {
        SCOPED_TRACE(firstResponse ? "first response" : "folders");
        prompts.shown.clear();
        auto link = unit({"--log-groups", "2", "--fault", "refuse:8023:2"});
        FirstResponse cache;
        // The cache kept from the case before passes its whole check first:
        // entries handed over before that would be held, and said so.
        if (firstResponse && cache.fileState() == FirstResponse::FileState::Unchecked) {
            cache.clearCache();
            ASSERT_TRUE(data_test::waitForCacheReady(cache));
            ASSERT_TRUE(cache.cachePassedCheck());
        }
        auto d = dialog(*link, firstResponse);
        d->setFirstResponseCache(&cache);
        listed(*d);
        if (firstResponse)
            d->form()->btn_first_response->click();
        else
            d->form()->btn_start->click();
        EXPECT_EQ(d->summaryValue().unread, 2);
        EXPECT_EQ(d->summaryValue().stored, 5);
        const QString where = firstResponse ? "the first-response cache" : exportPath;
        EXPECT_EQ(prompts.shown,
                  QStringList({"critical|Error|2 of 7 entries could not be read from the unit.\n"
                               "Download finished: 5 of 7 entries written to " + where + "."}));
        EXPECT_EQ(d->result(), QDialog::Accepted);
    }
}

TEST_F(DownloadDialogTest, DownloadsThatCannotBeStoredAreRefusedBeforeFetching)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool exportPath;
        bool firstResponse;
        QString message;
    } cases[] = {
        // The group folders would land at the root of the disk.
        {"empty export path", {}, false, false, "critical|Error|No export path defined!"},
        // Records under a short serial would never be uploaded.
        {"serial too short", {"--fault", "size:8007:0:-5"}, true, true,
         "critical|Error|Cannot get device serial number! No data saved!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prompts.shown.clear();
        std::vector<std::string> args = {"--log-groups", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto link = unit(args);
        DownloadDialog d(nullptr, link->m40, c.exportPath ? exportPath : QString(),
                         c.firstResponse, link->m17->getSerial());
        listed(d);
        if (c.firstResponse)
            d.on_btn_first_response_clicked();
        else
            d.on_btn_start_clicked();
        EXPECT_EQ(prompts.shown, QStringList({c.message}));
        EXPECT_TRUE(link->emu->received(8023).empty());
        EXPECT_TRUE(link->emu->received(8018).empty());
        EXPECT_TRUE(d.form()->btn_start->isEnabled()) << "the dialog stays usable";
    }
}

// A logged entry and the modem's air frame give the cache the same record:
// each value from its own field (every field a value of its own, so that
// two fields read the other's show), the log's two detectors summed.
TEST(UnitCacheRecordTest, EachValueComesFromItsFieldInEitherRecord)
{
    auto header = [](auto &m) {
        std::memset(static_cast<void *>(&m), 0, sizeof m);
        m.record_id = 9;
        m.group_id = 3;
        m.fwhm[0] = 6.5f;
        m.fwhm[1] = 99.0f; // the second detector's: not the record's
        m.latitude = 48.125;
        m.longitude = 17.0625;
        m.altitude = 150.5f;
        m.bar_altitude = 148.25f;
        m.dose_rate = 120.75f;
        m.dose_rate_unit = 1;
        m.year = 2024;
        m.month = 4;
        m.day = 5;
        m.hour = 19;
        m.minute = 34;
        m.second = 38;
    };
    M40_spect16d entry;
    header(entry);
    for (int c = 0; c < 1024; ++c) {
        entry.det[0].counts[c] = quint16(c);
        entry.det[1].counts[c] = 65000; // the sum goes past 16 bits
    }
    entry.det[0].live_time_ms = 4000000000u;
    entry.det[1].live_time_ms = 1000000000u; // the sum goes past 32 bits
    entry.det[0].real_time_ms = 1100;
    entry.det[1].real_time_ms = 1200;
    M41_frame frame;
    header(frame);
    for (int c = 0; c < 1024; ++c)
        frame.counts[c] = quint16(2 * c);
    frame.live_time_ms = 1000;
    frame.real_time_ms = 1100;

    const struct {
        const char *source;
        CacheRecord record;
        int channel1023;
        qulonglong liveTime, clockTime;
    } cases[] = {
        {"log entry", unitCacheRecord(entry, "0001"), 1023 + 65000, 5000000000ULL, 2300},
        {"air frame", unitCacheRecord(frame, "0001"), 2046, 1000, 1100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        const CacheRecord &r = c.record;
        EXPECT_EQ(r.groupId, 3);
        EXPECT_EQ(r.id, 9);
        ASSERT_EQ(r.spectData.size(), 1024);
        EXPECT_EQ(r.spectData[1023], c.channel1023);
        EXPECT_EQ(r.liveTime, c.liveTime);
        EXPECT_EQ(r.clockTime, c.clockTime);
        EXPECT_EQ(r.fwhmCs137, 6.5f);
        EXPECT_EQ(r.latitude, 48.125);
        EXPECT_EQ(r.longitude, 17.0625);
        EXPECT_EQ(r.altitude, 150.5f);
        EXPECT_EQ(r.barAltitude, 148.25f);
        EXPECT_EQ(r.doseRate, 120.75f);
        EXPECT_EQ(r.doseRateUnits, 1);
        EXPECT_EQ(QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", r.year, r.month, r.day, r.hour, r.minute,
                                    r.second),
                  "2024-04-05 19:34:38");
        EXPECT_EQ(r.serial, "0001");
        EXPECT_FALSE(r.checkExist) << "how it is stored is the caller's";
        EXPECT_TRUE(r.tally.isNull());
    }
}

TEST_F(DownloadDialogTest, FirstResponseDownloadFillsTheCacheThatIsThenUploaded)
{
    auto link = unit({"--log-groups", "2", "--log-wrap"});
    ASSERT_EQ(link->m17->getSerial(), "H0000001");
    FirstResponse cache;
    struct Seen {
        int size;
        int wrapped;
        QString serial;
        bool checkExist;
    };
    std::vector<Seen> seen;
    auto run = [&] {
        auto d = dialog(*link, true);
        EXPECT_TRUE(d->form()->btn_first_response->isVisibleTo(d.get()));
        d->setFirstResponseCache(&cache);
        QObject::connect(d.get(), &DownloadDialog::firstResponseData, [&](const CacheRecord &r) {
            seen.push_back({r.spectData.size(), r.spectData.value(100), r.serial, r.checkExist});
        });
        listed(*d);
        d->form()->btn_first_response->click();
        EXPECT_EQ(d->result(), QDialog::Accepted);
        // As the main window does when the dialog ends.
        EXPECT_TRUE(cache.commitStored());
    };
    run();
    EXPECT_EQ(prompts.shown, QStringList({"information|Download data|Download finished: 7 of 7 entries "
                                          "written to the first-response cache."}));
    ASSERT_EQ(seen.size(), 7u);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.size, 1024);
        EXPECT_EQ(s.wrapped, 66000);
        EXPECT_EQ(s.serial, "0001");
        EXPECT_TRUE(s.checkExist);
    }
    EXPECT_EQ(cacheRows("serial = '0001' AND uploaded = 0"), 7);
    run(); // the same entries again are not cached twice
    EXPECT_EQ(cacheRows(), 7);
    EXPECT_EQ(prompts.shown,
              QStringList({"information|Download data|7 of 7 entries were skipped: they are already in "
                           "the first-response cache.\nDownload finished: 0 of 7 entries written to the "
                           "first-response cache."}));

    // Upload: every cached record reaches the server with its true counts.
    data_test::Server::instance();
    data_test::Server::reset();
    data_test::Server::deploy("0001");
    cache.setDeviceSerial("0001");
    QVector<int> codes;
    QObject::connect(&cache, &FirstResponse::uploadResults, &cache, [&](int code) { codes << code; },
                     Qt::QueuedConnection);
    cache.setDBParametersPostgre("127.0.0.1", data_test::Server::instance().port(), data_test::Server::user(),
                                 data_test::Server::password(), data_test::Server::database());
    cache.doUpload();
    ASSERT_TRUE(waitFor([&] { return codes.contains(0) || codes.size() >= 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(codes, QVector<int>({-2, 0}));
    EXPECT_EQ(data_test::Server::count("data_spectrum"), 7);
    EXPECT_EQ(data_test::Server::value("SELECT count(*) FROM data_spectrum WHERE spec[101] = 66000").toInt(), 7);
    EXPECT_EQ(cacheRows("uploaded = 1"), 7);
}

// The closing message counts what the cache stored once committed, and says
// why the rest is not there: every entry of the unit's log (two groups, 7
// entries) meets the same fate in each case.
// Holds the cache's rescue, on its own thread, until the test lets it go.
struct RescueGate {
    static std::mutex lock;
    static std::condition_variable changed;
    static bool open;
    static void wait(CacheRescueStep, const QString &)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [] { return open; });
    }
    static void let(bool go)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            open = go;
        }
        changed.notify_all();
    }
};
std::mutex RescueGate::lock;
std::condition_variable RescueGate::changed;
bool RescueGate::open = true;

TEST_F(DownloadDialogTest, FirstResponseDownloadSaysWhatTheCacheDidWithTheEntries)
{
    const std::string unpositioned[] = {"--patch", "8023:88:0",  "--patch", "8023:92:0", "--patch",
                                        "8023:96:0", "--patch", "8023:100:0", "--patch", "8023:104:0"};
    const QString written = "Download finished: 0 of 7 entries written to the first-response cache.";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool otherInstance; // another instance holds the cache file
        bool diskFull;      // no file of this process may grow meanwhile
        QString message;
        const char *serial = nullptr; // given to the dialog; none: the unit's
        bool rescuing = false;        // the damaged cache is rescued all along
        int rows = 0;                 // in the cache in the end
    } cases[] = {
        {"no position", std::vector<std::string>(std::begin(unpositioned), std::end(unpositioned)), false,
         false, "information|Download data|7 of 7 entries were skipped: they have no position.\n" + written},
        // Month 13 in every entry.
        {"invalid date", {"--patch", "8023:72:84740072"}, false, false,
         "information|Download data|7 of 7 entries were skipped: their date and time are not valid.\n" +
             written},
        // The link passes only printable serials; the dialog is given this one.
        {"serial with a control character", {}, false, false,
         "information|Download data|7 of 7 entries were skipped: the unit's serial number contains "
         "control characters.\n" + written, "H000\x7f" "111"},
        {"cache held by another instance", {}, true, false,
         "critical|Error|7 of 7 entries could not be saved to the first-response cache: it is in use by "
         "another running instance of the program.\n" + written},
        // The records go in but their transaction cannot be committed.
        {"commit fails", {}, false, true,
         "critical|Error|7 of 7 entries could not be saved to the first-response cache.\n" + written},
        // The entries are stored in the new cache once the rescue ends.
        // Kept, and said first: not "0 of 7 written" (nor an internal file).
        {"cache being rescued", {}, false, false,
         "information|Download data|Download finished: 7 of 7 entries are kept and go into the first-response "
         "cache when its check or repair ends (any already in it are skipped then).",
         nullptr, true, 7},
        // What the entries' values alone refuse is not held: it would never be stored.
        {"no position, cache being rescued",
         std::vector<std::string>(std::begin(unpositioned), std::end(unpositioned)), false, false,
         "information|Download data|7 of 7 entries were skipped: they have no position.\n" + written, nullptr,
         true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--log-groups", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto link = unit(args);
        std::unique_ptr<FirstResponse> holder;
        if (c.otherInstance)
            holder = std::make_unique<FirstResponse>();
        if (c.rescuing) {
            for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
                ASSERT_TRUE(QFile::remove(old.filePath()));
            QFile junk(FirstResponse::SQLITE_PATH);
            ASSERT_TRUE(junk.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(junk.write(QByteArray(4096, 'x')), 4096);
            junk.close();
            RescueGate::let(false);
            setCacheRescueHook(&RescueGate::wait);
        }
        FirstResponse cache;
        // A cache kept from the case before has passed its whole check
        // before the download (records handed over earlier are held).
        if (!c.rescuing && !c.otherInstance && QFileInfo::exists(FirstResponse::SQLITE_PATH)) {
            cache.clearCache();
            ASSERT_TRUE(data_test::waitForCacheReady(cache));
            ASSERT_TRUE(cache.cachePassedCheck());
        }
        prompts.shown.clear();
        auto d = c.serial ? std::make_unique<DownloadDialog>(nullptr, link->m40, exportPath, true, c.serial)
                          : dialog(*link, true);
        d->setFirstResponseCache(&cache);
        listed(*d);
        {
            std::unique_ptr<data_test::FileSizeLimit> full;
            if (c.diskFull) {
                full = std::make_unique<data_test::FileSizeLimit>(1);
                ASSERT_TRUE(full->ok());
            }
            d->form()->btn_first_response->click();
        }
        if (c.rescuing) {
            EXPECT_TRUE(cache.holdingRecords());
            QSignalSpy ready(&cache, &FirstResponse::cacheReady);
            RescueGate::let(true);
            setCacheRescueHook(nullptr);
            EXPECT_TRUE(ready.count() > 0 || ready.wait(120000));
            EXPECT_TRUE(cache.commitStored()); // the held entries go in as a download's: in a transaction
            EXPECT_EQ(cache.storeCounts().held, 0);
            EXPECT_EQ(cache.storeCounts().stored, c.rows);
        }
        EXPECT_EQ(d->summaryValue().stored, 7) << "every entry was fetched";
        EXPECT_EQ(prompts.shown.join("\n|").toStdString(), c.message.toStdString());
        EXPECT_EQ(d->result(), QDialog::Accepted);
        EXPECT_EQ(cacheRows(), c.rows);
    }
}

// Records held while the cache is repaired that were handed over before the
// download (an earlier download's entries, live records) are none of its
// entries, also when they are stored during it: the closing box counts what
// became of the download's own entries only. The rescue ends during the
// download (at the entry given), or after it, once the dialog is gone.
TEST_F(DownloadDialogTest, FirstResponseDownloadCountsOnlyItsOwnEntries)
{
    enum Earlier { None, Download, Live };
    const QString written = "Download finished: %1 of 7 entries written to the first-response cache.";
    const QString keptLine = "Download finished: 7 of 7 entries are kept and go into the first-response cache when "
                             "its check or repair ends (any already in it are skipped then).";
    const struct {
        const char *what;
        Earlier earlier;
        int rescueEndsAt; // the entry during which the rescue ends; 0: after the download
        QString message;
        int rows; // in the cache once the rescue has ended
    } cases[] = {
        {"an earlier download's entries, stored during this one", Download, 1,
         "information|Download data|7 of 7 entries were skipped: they are already in the first-response cache.\n" +
             written.arg(0),
         7},
        {"live records, stored during this download", Live, 3, "information|Download data|" + written.arg(7), 10},
        {"this download's first entries, stored during it", None, 3, "information|Download data|" + written.arg(7),
         7},
        {"an earlier download's entries, held with this one's", Download, 0,
         "information|Download data|" + keptLine, 7},
        {"live records, held with this download's entries", Live, 0,
         "information|Download data|" + keptLine, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        QFile junk(FirstResponse::SQLITE_PATH);
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(junk.write(QByteArray(4096, 'x')), 4096);
        junk.close();
        RescueGate::let(false);
        setCacheRescueHook(&RescueGate::wait);
        FirstResponse cache;
        auto releaseAtEnd = qScopeGuard([] {
            RescueGate::let(true);
            setCacheRescueHook(nullptr);
        });
        auto link = unit({"--log-groups", "2"});
        if (c.earlier == Download) {
            auto d = dialog(*link, true);
            d->setFirstResponseCache(&cache);
            listed(*d);
            d->form()->btn_first_response->click();
            EXPECT_EQ(prompts.shown.join("\n|").toStdString(),
                      ("information|Download data|" + keptLine).toStdString());
        } else if (c.earlier == Live) {
            data_test::Rec live;
            live.groupId = 77;
            for (int id = 1; id <= 3; ++id) {
                live.id = id;
                EXPECT_EQ(data_test::store(cache, live), SqliteHelper::AddResult::Stored);
            }
        }
        ASSERT_TRUE(cache.holdingRecords());

        auto d = dialog(*link, true);
        d->setFirstResponseCache(&cache);
        int handedOver = 0;
        QObject::connect(d.get(), &DownloadDialog::firstResponseData, d.get(), [&] {
            if (++handedOver != c.rescueEndsAt)
                return;
            RescueGate::let(true);
            EXPECT_TRUE(waitFor([&] { return !cache.holdingRecords(); }, std::chrono::minutes(2)));
        });
        listed(*d);
        d->form()->btn_first_response->click();
        EXPECT_EQ(handedOver, 7);
        EXPECT_EQ(prompts.shown.join("\n|").toStdString(), c.message.toStdString());
        EXPECT_EQ(cache.holdingRecords(), c.rescueEndsAt == 0);
        d.reset(); // the records it handed over outlive it

        RescueGate::let(true);
        EXPECT_TRUE(data_test::waitForCacheReady(cache));
        EXPECT_TRUE(cache.commitStored());
        EXPECT_EQ(cacheRows(), c.rows);
        EXPECT_EQ(cacheRows("groupId = 77"), c.earlier == Live ? 3 : 0);
    }
}

// The unit's log holds group 1, then group 2, then group 1 again (3, 4 and 5
// entries). Group 1 goes on in its own folder and log, and its sums hold all
// eight of its entries, not only those after the interruption.
TEST_F(DownloadDialogTest, GroupThatComesBackKeepsEveryEntryInItsSums)
{
    // Channel 100 of both detectors holds 33000 in every entry.
    auto link = unit({"--log-group-ids", "1,2,1", "--log-wrap"});
    auto d = dialog(*link);
    listed(*d);
    ASSERT_EQ(d->rangesValue(), emulatorRanges(3));
    d->form()->btn_start->click();
    EXPECT_EQ(prompts.shown, QStringList({"information|Download data|Download finished: 12 of 12 "
                                          "entries written to " + exportPath + "."}));

    const std::vector<Raw> raw = entries(*link, 0, 12);
    for (size_t i = 0; i < raw.size(); ++i)
        ASSERT_EQ(raw[i].u32(4), i < 3 || i >= 7 ? 1u : 2u) << "entry " << i;
    const auto actual = readTree(exportPath);
    expectSameTree(actual, expectedTree(raw));

    // By hand: 8 entries of group 1 and 4 of group 2, 33000 per detector each.
    auto channel100 = [&](const QString &file) { return actual.at(file).split('\n').value(102); };
    EXPECT_EQ(channel100("group00001/spectra/det1/spect_acc.spc"), "264000");
    EXPECT_EQ(channel100("group00001/spectra/det2/spect_acc.spc"), "264000");
    EXPECT_EQ(channel100("group00001/spectra/spect_acc.spc"), "528000");
    EXPECT_EQ(channel100("group00002/spectra/spect_acc.spc"), "264000");
    EXPECT_EQ(actual.at("group00001/meas_log.csv").count('\n'), 9) << "header and 8 records";
}

// A unit that restarted counts its record ids again: entries of a group whose
// ids do not go up would overwrite the files of its earlier entries, so they
// go to a folder beside, with their own log and sums, as a folder of data
// found before the download would. The closing message names every folder
// written beside a group's own.
TEST_F(DownloadDialogTest, RecordIdsThatComeAgainGoBesideInsteadOfOverwriting)
{
    const struct {
        const char *groupIds;
        std::vector<const char *> folders; // of each logged group in turn
        const char *beside;                // the folders the message names, after E
    } cases[] = {
        {"1,1", {"group00001", "group00001_download"}, "/group00001_download"},
        {"1,2,1", {"group00001", "group00002", "group00001_download"}, "/group00001_download"},
        {"1,1,1",
         {"group00001", "group00001_download", "group00001_download2"},
         "/group00001_download, E/group00001_download2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.groupIds);
        ASSERT_TRUE(QDir(exportPath).removeRecursively() && QDir().mkpath(exportPath));
        auto link = unit({"--log-group-ids", c.groupIds, "--log-ids-restart"});
        auto d = dialog(*link);
        listed(*d);
        const QList<QPair<int, int>> ranges = emulatorRanges(int(c.folders.size()));
        ASSERT_EQ(d->rangesValue(), ranges);
        d->form()->btn_start->click();

        // Each logged group written as a download of it alone into its folder.
        std::map<QString, QByteArray> expected;
        quint32 firstId = 0;
        for (size_t g = 0; g < c.folders.size(); ++g) {
            const std::vector<Raw> raw = entries(*link, ranges[int(g)].first, ranges[int(g)].second);
            if (g == 0)
                firstId = raw[0].u32(0);
            ASSERT_EQ(raw[0].u32(0), firstId) << "the ids of group " << g << " start again";
            for (const auto &f : expectedTree(raw))
                expected[c.folders[g] + f.first.mid(10)] = f.second;
        }
        expectSameTree(readTree(exportPath), expected);
        const qint64 n = ranges.last().second;
        EXPECT_EQ(prompts.shown,
                  QStringList({QString("information|Download data|Download finished: %1 of %1 "
                                       "entries written to %2.\nGroup 1 already had a folder with "
                                       "data; the download was written beside it, to %2%3.")
                                   .arg(n)
                                   .arg(exportPath)
                                   .arg(QString(c.beside).replace("E/", exportPath + "/"))}));
    }
}

// The unit's dose-rate unit was changed while it logged a group: the entries
// in the new unit go beside the group's folder, with a header that names
// their unit and sums of their own, as entries of a unit that counts again
// do; none is filed under the other unit's header.
TEST_F(DownloadDialogTest, EntriesInAnotherDoseRateUnitGoBesideUnderTheirOwnHeader)
{
    // A running unit, whose log grows while it logs.
    auto link = std::make_unique<UnitLink>(Transport::Tcp, std::vector<std::string>{"--cadence-ms", "20",
                                                                                     "--log-groups", "1"});
    ASSERT_TRUE(link->ok);
    auto logged = [&] {
        M40_log_info info;
        return link->m40->getLogInfo(info) ? int(info.spect_entries.get()) : -1;
    };
    auto growsBy = [&](int n) {
        const int from = logged();
        return from >= 0 && waitFor([&] { return logged() >= from + n; }, std::chrono::seconds(60));
    };
    ASSERT_TRUE(link->m40->setLogging(1)); // group 2
    ASSERT_TRUE(growsBy(3));
    M40_params params;
    ASSERT_TRUE(link->m40->getParams(params));
    params.dr_dose_units = 1;
    ASSERT_TRUE(link->m40->setParams(params));
    ASSERT_TRUE(growsBy(3));
    ASSERT_TRUE(link->m40->setLogging(0));
    const int total = logged();

    auto d = dialog(*link);
    listed(*d);
    d->form()->btn_start->click();

    std::vector<Raw> group1, nGy, nSv;
    for (const Raw &r : entries(*link, 0, total))
        (r.u32(4) == 1 ? group1 : r.i32(124) == 0 ? nGy : nSv).push_back(r);
    ASSERT_EQ(group1.size(), 3u);
    ASSERT_GE(nGy.size(), 3u);
    ASSERT_GE(nSv.size(), 3u);
    ASSERT_EQ(nSv.front().u32(4), 2u);
    std::map<QString, QByteArray> expected = expectedTree(group1);
    for (const auto &f : expectedTree(nGy))
        expected[f.first] = f.second;
    for (const auto &f : expectedTree(nSv))
        expected["group00002_download" + f.first.mid(10)] = f.second;
    const auto actual = readTree(exportPath);
    expectSameTree(actual, expected);
    EXPECT_TRUE(actual.at("group00002_download/meas_log.csv").contains(";DoseRate[nSv/hr];"));
    EXPECT_EQ(prompts.shown,
              QStringList({QString("information|Download data|Download finished: %1 of %1 entries written "
                                   "to %2.\nGroup 2 already had a folder with data; the download was "
                                   "written beside it, to %2/group00002_download.")
                               .arg(total)
                               .arg(exportPath)}));
}

// The closing message says that the unit's logging was switched off only
// when the unit was logging and the download switched it off.
TEST_F(DownloadDialogTest, LoggingSwitchedOffIsSaidOnlyWhenItWas)
{
    const struct {
        const char *what;
        std::vector<std::string> args;
        bool logging; // as the window saw the unit's records
        bool said;
    } cases[] = {
        {"unit not logging", {}, false, false},
        {"unit logging", {"--logging"}, true, true},
        {"the unit refuses to switch it off", {"--logging", "--fault", "refuse:8018"}, true, false},
    };
    for (const auto &c : cases) {
        for (bool firstResponse : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (firstResponse ? ", first response" : ", folders"));
            ASSERT_TRUE(QDir(exportPath).removeRecursively() && QDir().mkpath(exportPath));
            std::vector<std::string> args = {"--log-groups", "1"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            auto link = unit(args);
            FirstResponse cache;
            auto d = dialog(*link, firstResponse);
            d->setFirstResponseCache(&cache);
            d->setUnitLogging(c.logging);
            listed(*d);
            if (firstResponse)
                d->form()->btn_first_response->click();
            else
                d->form()->btn_start->click();
            EXPECT_EQ(link->received(8018).size(), 1u) << "logging is switched off in every case";
            ASSERT_EQ(prompts.shown.size(), 1);
            EXPECT_EQ(prompts.shown[0].endsWith("\n" + kLoggingOff), c.said)
                << prompts.shown[0].toStdString();
            EXPECT_EQ(prompts.shown[0].count(kLoggingOff), c.said ? 1 : 0);
        }
    }
}

// The export folder is removed after the groups were listed: no group
// folder can be made, nothing lands in the working folder, and the dialog
// says that nothing was written.
TEST_F(DownloadDialogTest, ExportFolderGoneWritesNothingAnywhere)
{
    auto link = unit({"--log-groups", "2"});
    auto d = dialog(*link);
    listed(*d);
    ASSERT_TRUE(QDir(exportPath).removeRecursively());
    auto workFolder = [] {
        QStringList all;
        QDirIterator it(".", QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            all << it.next();
        all.sort();
        return all;
    };
    const QStringList before = workFolder();
    d->form()->btn_start->click();
    EXPECT_EQ(workFolder(), before);
    EXPECT_FALSE(QFileInfo::exists(exportPath));
    EXPECT_EQ(d->summaryValue().unwritten, 7);
    EXPECT_EQ(prompts.shown,
              QStringList({"critical|Error|Cannot create file to save data!\n" + exportPath +
                               "/group00001\nNo such file or directory",
                           "critical|Error|Cannot create file to save data!\n" + exportPath +
                               "/group00002\nNo such file or directory",
                           "critical|Error|7 of 7 entries could not be saved to " + exportPath +
                               ".\nDownload finished: 0 of 7 entries written to " + exportPath +
                               "."}));
    EXPECT_EQ(d->result(), QDialog::Accepted);
}

// The disk fills up during the download: the measurement log keeps whole
// lines only, and no entry whose files could not be written counts as
// written (the spectrum files exist, but hold less than their writer gave).
TEST_F(DownloadDialogTest, FullDiskCountsNothingAsWrittenAndLeavesNoHalfLine)
{
    auto link = unit({"--log-groups", "1"});
    auto d = dialog(*link);
    listed(*d);
    const std::vector<Raw> raw = entries(*link, 0, 3);
    const QByteArray log = expectedTree(raw).at("group00001/meas_log.csv");
    const QList<QByteArray> lines = log.split('\n');
    // Room for the header, the first record's line and part of the second;
    // far too little for any spectrum file.
    const qint64 room = lines[0].size() + 1 + lines[1].size() + 1 + lines[2].size() / 2;
    {
        velox_test::FileSizeLimit full{rlim_t(room)};
        ASSERT_TRUE(full.ok());
        d->form()->btn_start->click();
    }
    QFile csv(exportPath + "/group00001/meas_log.csv");
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    EXPECT_EQ(csv.readAll(), lines[0] + "\n" + lines[1] + "\n");
    EXPECT_EQ(d->summaryValue().stored, 3);
    EXPECT_EQ(d->summaryValue().unwritten, 3);
    EXPECT_EQ(prompts.shown,
              QStringList({"critical|Error|3 of 3 entries could not be saved to " + exportPath +
                           ".\nDownload finished: 0 of 3 entries written to " + exportPath + "."}));
}
