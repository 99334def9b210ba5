// Band identification in the main window: the summed band's spectrum file,
// the job on its thread, the nuclide list and the report, one folder per band.
#include "app/main_window.h"
#include "app/unit_log.h"

#include "analysis/nucname.h"
#include "app/band_identification.h"
#include "app/graphs_widget.h"
#include "app/live_session.h"
#include "app/measurement_log.h"
#include "app/waterfall_graph.h"
#include "export_fixture.h"
#include "record_util.h"
#include "tests/support/test_support.h"
#include "ui_main_window.h"

#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

using app_test::readAll;
using app_test::RecordFields;

namespace {

class BandIdentifyTest : public app_test::ExportFolderTest
{
protected:
    // Folders below <export>/identify, oldest name first.
    QStringList folders() const
    {
        return QDir(exportPath + "/identify").entryList(QDir::Dirs | QDir::NoDotAndDotDot,
                                                        QDir::Name);
    }
    // Unit records 1..count of group 1, the newest first in the history.
    static void addUnitRecords(MainWindow &w, quint32 count)
    {
        for (quint32 id = 1; id <= count; ++id) {
            RecordFields f;
            f.id = id;
            w.OnSpectrumData(app_test::unitRecord(f));
        }
    }
    static bool waitIdle(MainWindow &w)
    {
        return velox_test::waitFor([&] { return w.bandIdentification()->pending() == 0; });
    }
    static QStringList nuclideList(MainWindow &w)
    {
        QStringList items;
        auto *list = w.form()->graphs->findChild<QListWidget *>("list_ident");
        for (int i = 0; list && i < list->count(); ++i)
            items << list->item(i)->text();
        return items;
    }
    // The spectrum file the band's sum should give: times, 1024 counts
    // (count(c) per channel), the FWHM line without a line feed.
    static QByteArray spectrumText(quint64 live, quint64 clock, int (*count)(int),
                                   const char *fwhmLine)
    {
        QByteArray text = QByteArray::number(live) + "\n" + QByteArray::number(clock) + "\n";
        for (int c = 0; c < 1024; ++c)
            text += QByteArray::number(count(c)) + "\n";
        return text + fwhmLine;
    }
};

} // namespace

TEST_F(BandIdentifyTest, BandOfUnitRecordsWritesSpectrumAndReport)
{
    MainWindow w;
    // Records 1..6; history index 0 is the newest (6). The first row of the
    // band (index 2, record 4) has FWHM 7.1 / 7.3, the last (index 4,
    // record 2) 6.9 / 6.8.
    for (quint32 id = 1; id <= 6; ++id) {
        RecordFields f;
        f.id = id;
        f.group = 17;
        f.fwhm[0] = id == 4 ? 7.1f : id == 2 ? 6.9f : 7.0f;
        f.fwhm[1] = id == 4 ? 7.3f : id == 2 ? 6.8f : 7.4f;
        w.OnSpectrumData(app_test::unitRecord(f));
    }
    w.identify(2.7, 5.2);
    ASSERT_TRUE(waitIdle(w));
    ASSERT_EQ(folders().size(), 1);
    EXPECT_TRUE(QRegularExpression("^\\d\\d_\\d\\d_\\d{4}-\\d\\d_\\d\\d_\\d\\d$")
                    .match(folders()[0])
                    .hasMatch())
        << folders()[0].toStdString();
    const QString folder = exportPath + "/identify/" + folders()[0];
    EXPECT_EQ(w.bandIdentification()->folder(), folder);

    // Rows 2, 3, 4: each adds (c % 7) + 1 per channel, 990 + 980 live and
    // 1000 + 1001 clock; the last row's larger FWHM is 6.9.
    EXPECT_EQ(readAll(folder + "/spectrum.spc"),
              spectrumText(3 * 1970, 3 * 2001, [](int c) { return 3 * (c % 7 + 1); },
                           "6.9 0 3 0"));
    // The report names the band; what the job found is listed both in the
    // report and in the panel (the line formats are checked below).
    const QByteArray report = readAll(folder + "/identify.txt");
    EXPECT_TRUE(report.startsWith("GroupId:17\n"
                                  "ID  From:2\n"
                                  "    To:4\n"
                                  "\n"
                                  "Identify nuclides:\n"))
        << report.toStdString();
    EXPECT_TRUE(report.endsWith("\n\nNuclide library: built-in\n")) << report.toStdString();
    const QStringList list = nuclideList(w);
    const int from = report.indexOf("Identify nuclides:\n") + 19;
    const QByteArray section = report.mid(from, report.indexOf("\nFound peaks:") - from);
    EXPECT_EQ(section.count('\n'), list.size()) << section.toStdString();
    for (const QString &item : list)
        EXPECT_TRUE(report.contains("   " + item.left(item.indexOf('(')).toUtf8() + " "));
}

TEST_F(BandIdentifyTest, BandsOfOneRowUpwardAndBeyondTheHistory)
{
    MainWindow w;
    addUnitRecords(w, 6);
    struct Case {
        double start, stop;
        QByteArray spectrum;
        const char *ids;
    } cases[] = {
        {3, 4, spectrumText(1970, 2001, [](int c) { return c % 7 + 1; }, "7.4 0 3 0"),
         "GroupId:1\nID  From:3\n    To:3\n"},
        // Drawn upwards: the same rows as drawn downwards, 2 to 4.
        {5, 2, spectrumText(3 * 1970, 3 * 2001, [](int c) { return 3 * (c % 7 + 1); }, "7.4 0 3 0"),
         "GroupId:1\nID  From:2\n    To:4\n"},
        // Rows 6 to 8 show no record (the rows of the cleared waterfall):
        // only row 5 (record 1) is summed.
        {5, 9, spectrumText(1970, 2001, [](int c) { return c % 7 + 1; }, "7.4 0 3 0"),
         "GroupId:1\nID  From:1\n    To:1\n"},
    };
    QStringList seen;
    for (const Case &c : cases) {
        w.identify(c.start, c.stop);
        ASSERT_TRUE(waitIdle(w));
        const QString folder = w.bandIdentification()->folder();
        EXPECT_FALSE(seen.contains(folder)) << "each band has its own folder";
        seen << folder;
        EXPECT_EQ(readAll(folder + "/spectrum.spc"), c.spectrum) << c.start << " " << c.stop;
        EXPECT_TRUE(readAll(folder + "/identify.txt").startsWith(c.ids)) << c.start;
    }
    EXPECT_EQ(folders().size(), 3);
}

TEST_F(BandIdentifyTest, RadioModemFramesAreSummed)
{
    MainWindow w;
    w.timeout(); // a test frame makes the window a radio-modem one
    ASSERT_TRUE(w.radioModemValue());
    for (quint32 id = 10; id <= 12; ++id) {
        RecordFields f;
        f.id = id;
        f.group = 3;
        w.OnAirCommPacket(app_test::modemFrame(f));
    }
    ASSERT_GE(w.liveSession()->m41HistoryValue().size(), 3u);
    w.identify(0, 3);
    ASSERT_TRUE(waitIdle(w));
    // Three frames of c % 5 (channel 1022 carries no count on the air link),
    // 995 live and 1000 clock each.
    const QString folder = w.bandIdentification()->folder();
    EXPECT_EQ(readAll(folder + "/spectrum.spc"),
              spectrumText(3 * 995, 3 * 1000, [](int c) { return c == 1022 ? 0 : 3 * (c % 5); },
                           "7.4 0 3 0"));
    EXPECT_TRUE(readAll(folder + "/identify.txt").startsWith("GroupId:3\nID  From:10\n    To:12\n"));
}

TEST_F(BandIdentifyTest, PeaksOfTheBandAreIdentified)
{
    MainWindow w;
    // Ten records whose detector 1 holds a Cs-137 peak at channel 220.67
    // (662 keV) on a flat 40 counts, detector 2 nothing.
    for (quint32 id = 1; id <= 10; ++id) {
        RecordFields f;
        f.id = id;
        auto r = app_test::unitRecord(f);
        for (int c = 0; c < 1024; ++c) {
            const double u = (c - 220.67) / 14.2;
            r->det[0].counts[c] = uint16_t(40 + std::lround(60 * std::exp(-2.77259 * u * u)));
            r->det[1].counts[c] = uint16_t(0);
        }
        w.OnSpectrumData(r);
    }
    w.identify(0, 10);
    ASSERT_TRUE(waitIdle(w));
    EXPECT_EQ(nuclideList(w), QStringList{"Cs-137(IND)"});
    const QByteArray report = readAll(w.bandIdentification()->folder() + "/identify.txt");
    EXPECT_TRUE(report.contains("Identify nuclides:\n   Cs-137 IND\n\nFound peaks:\n   Channel:"))
        << report.toStdString();
}

TEST_F(BandIdentifyTest, WindowClosedWhileAJobRuns)
{
    auto w = std::make_unique<MainWindow>();
    w->OnSpectrumData(app_test::unitRecord());
    w->identify(0, 1);
    ASSERT_EQ(w->bandIdentification()->pending(), 1);
    w.reset(); // the job's thread is stopped and released with the window
    SUCCEED();
}

using BandIdentifyNoExportTest = app_test::WorkFolderTest;

TEST_F(BandIdentifyNoExportTest, WithoutAnExportFolderOnlyTheListIsShown)
{
    MainWindow w; // no ExportPath setting
    RecordFields f;
    w.OnSpectrumData(app_test::unitRecord(f));
    w.identify(0, 1);
    EXPECT_TRUE(w.bandIdentification()->folder().isEmpty());
    ASSERT_TRUE(velox_test::waitFor([&] { return w.bandIdentification()->pending() == 0; }));
    EXPECT_FALSE(QFileInfo::exists("/identify")) << "nothing is written at the file system's root";
    EXPECT_FALSE(QFileInfo::exists(work.filePath("identify")));
}

namespace {

// A unit record whose detector 1 counts c % 7 + id in channel c (detector 2
// counts 1): the sum of a band tells which records went into it.
std::shared_ptr<M40_spect16d> taggedRecord(quint32 id, bool logging, quint32 group = 1)
{
    RecordFields f;
    f.id = id;
    f.group = group;
    f.logging = logging;
    auto r = app_test::unitRecord(f);
    for (int c = 0; c < 1024; ++c)
        r->det[0].counts[c] = uint16_t(c % 7 + id);
    return r;
}

} // namespace

// Whatever the histories held since (records without the logging flag, a
// replay, a clear), a band sums the records shown in its rows and nothing
// else; a band without records is refused.
TEST_F(BandIdentifyTest, BandSumsExactlyTheRecordsDrawnInItsRows)
{
    auto logged = [](MainWindow &w, quint32 from, quint32 to, bool logging = true,
                     quint32 group = 1) {
        for (quint32 id = from; id <= to; ++id)
            w.OnSpectrumData(taggedRecord(id, logging, group));
    };
    // Group 7, records 1..6 logged by an earlier window, then replayed
    // after records that were not logged.
    {
        MainWindow writer;
        logged(writer, 1, 6, true, 7);
    }
    auto replayed = [&](MainWindow &w) {
        logged(w, 20, 25, false);
        prompts.directoryAnswer = MeasurementLog::groupFolder(exportPath, 7);
        w.unitLog()->loadDataFromFile();
    };
    struct Case {
        const char *state;
        std::function<void(MainWindow &)> make;
        double start, stop;
        std::vector<quint32> ids; // the band's records, newest first; none: refused
        quint32 group;
        const char *fwhmLine;
    } cases[] = {
        {"live", [&](MainWindow &w) { logged(w, 1, 8); }, 1, 4, {7, 6, 5}, 1, "7.4 0 3 0"},
        {"live, dragged upwards", [&](MainWindow &w) { logged(w, 1, 8); }, 4.6, 1.2, {7, 6, 5}, 1,
         "7.4 0 3 0"},
        {"logging stopped",
         [&](MainWindow &w) {
             logged(w, 1, 5);
             logged(w, 6, 10, false);
         },
         0, 3, {5, 4, 3}, 1, "7.4 0 3 0"},
        // The replayed files hold the mean FWHM of both detectors.
        {"replayed", replayed, 0, 2, {6, 5}, 7, "7.2 0 3 0"},
        {"cleared",
         [&](MainWindow &w) {
             logged(w, 1, 5);
             w.clearData();
         },
         0, 3, {}, 0, ""},
        {"cleared, then logged",
         [&](MainWindow &w) {
             logged(w, 1, 5);
             w.clearData();
             logged(w, 6, 7);
         },
         0, 4, {7, 6}, 1, "7.4 0 3 0"},
        {"a click", [&](MainWindow &w) { logged(w, 1, 5); }, 2.5, 2.5, {}, 0, ""},
        {"nothing logged", [&](MainWindow &w) { logged(w, 1, 5, false); }, 0, 5, {}, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        MainWindow w;
        c.make(w);
        const QStringList before = folders();
        prompts.warnings.clear();
        w.identify(c.start, c.stop);
        if (c.ids.empty()) {
            EXPECT_EQ(prompts.warnings,
                      QStringList({"Identify|No measured spectra in the selected band!\n"
                                   "Drag over the rows to identify."}));
            EXPECT_EQ(w.bandIdentification()->pending(), 0);
            EXPECT_EQ(folders(), before) << "nothing is written for an empty band";
            continue;
        }
        EXPECT_TRUE(prompts.warnings.isEmpty());
        ASSERT_TRUE(waitIdle(w));
        // The rows of the band show these records (channel 0: id + 1).
        const WaterfallGraph *waterfall = w.form()->graphs->waterfall();
        const int first = int(std::min(c.start, c.stop));
        for (size_t k = 0; k < c.ids.size(); ++k)
            EXPECT_EQ(waterfall->heldRow(first + int(k)).values()[0], double(c.ids[k] + 1)) << k;

        // Each record adds c % 7 + 1 + id in channel c, 1970 live and 2001
        // clock milliseconds.
        const int n = int(c.ids.size());
        int ids = 0;
        for (quint32 id : c.ids)
            ids += int(id);
        QByteArray expected = QByteArray::number(n * 1970) + "\n" + QByteArray::number(n * 2001) + "\n";
        for (int ch = 0; ch < 1024; ++ch)
            expected += QByteArray::number(n * (ch % 7 + 1) + ids) + "\n";
        const QString folder = w.bandIdentification()->folder();
        EXPECT_EQ(readAll(folder + "/spectrum.spc"), expected + c.fwhmLine);
        EXPECT_TRUE(readAll(folder + "/identify.txt")
                        .startsWith(QString("GroupId:%1\nID  From:%2\n    To:%3\n")
                                        .arg(c.group)
                                        .arg(c.ids.back())
                                        .arg(c.ids.front())
                                        .toUtf8()))
            << readAll(folder + "/identify.txt").left(60).toStdString();
    }
}

// The nuclide library settings are the part's: read at start, kept on save.
TEST_F(BandIdentifyNoExportTest, LibrarySettingsGoToThePart)
{
    {
        QSettings s;
        s.setValue("UserLib", 1);
        s.setValue("UserLibPath", "/data/lib.bin");
    }
    MainWindow w;
    EXPECT_EQ(w.bandIdentification()->userLib(), 1);
    EXPECT_EQ(w.bandIdentification()->userLibPath(), "/data/lib.bin");
    w.bandIdentification()->setUserLibrary(0, "/other/lib.bin");
    w.SaveState();
    QSettings s;
    EXPECT_EQ(s.value("UserLib").toInt(), 0);
    EXPECT_EQ(s.value("UserLibPath").toString(), "/other/lib.bin");
}
