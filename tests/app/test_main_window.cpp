// Main window: first start, settings round trip, settings dialog exchange,
// colour tables, distance tool and point selection.
#include "app/main_window.h"

#include "app/elided_label.h"
#include "app/first_response_link.h"
#include "app/graphs_widget.h"
#include "app/live_session.h"
#include "app/map_view.h"
#include "app/waterfall_graph.h"
#include "data/first_response.h"
#include "export_fixture.h"
#include "tests/support/test_support.h"
#include "ui_main_window.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QSplitter>
#include <QToolTip>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cmath>

void PrintTo(const QString &s, std::ostream *os)
{
    *os << s.toStdString();
}

namespace {

// Each test starts in an empty working directory with no stored settings.
class MainWindowTest : public app_test::WorkFolderTest
{
protected:
    static QString cell(QTableWidget *t, int row)
    {
        QTableWidgetItem *item = t->item(row, 0);
        return item ? item->text() : QString("<none>");
    }
};

TEST_F(MainWindowTest, FirstStartShowsTheDisconnectedState)
{
    MainWindow w;
    Ui_MainWindow *ui = w.form();
    EXPECT_EQ(w.windowTitle(), "MapView veloxV2 v0.33.0");
    EXPECT_EQ(w.size(), QSize(1205, 733));
    EXPECT_FALSE(ui->menuBar->isVisibleTo(&w));

    EXPECT_EQ(ui->lblStatus->text(), "Disconnected");
    EXPECT_EQ(ui->lblStatus->styleSheet(), "color:red");
    EXPECT_EQ(ui->lblModem->text(), "Offline");
    EXPECT_EQ(ui->lblModem->styleSheet(), "color:rgb(255,0,0)");
    EXPECT_EQ(w.connectionStateValue(), 0);

    EXPECT_TRUE(ui->btnConnect->isVisibleTo(&w));
    EXPECT_TRUE(ui->btnConnect->isEnabled());
    EXPECT_FALSE(ui->btnDisconnect->isVisibleTo(&w));
    EXPECT_FALSE(ui->btnDistance->isVisibleTo(&w));
    for (QPushButton *b : {ui->btnLogging, ui->btnDownload, ui->btnAssay, ui->btnAcqBg, ui->btnParams})
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    for (QPushButton *b : {ui->btnDevice, ui->btnSettings, ui->btnQuit})
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_FALSE(ui->btnSettings->icon().isNull()); // the resources are in
    EXPECT_EQ(ui->btnAssay->styleSheet(), "padding: 8px;Text-align:left");

    ASSERT_EQ(ui->tabInfo->count(), 1);
    EXPECT_EQ(ui->tabInfo->tabText(0), "Actual");
    ASSERT_EQ(ui->tableStatus->rowCount(), 28);
    EXPECT_EQ(ui->tableStatus->verticalHeaderItem(0)->text(), "Time");
    EXPECT_EQ(ui->tableStatus->verticalHeaderItem(14)->text(), "DJI count");
    EXPECT_EQ(ui->tableStatus->verticalHeaderItem(27)->text(), "Fwhm_Cs137");
    ASSERT_EQ(ui->tableSelected->rowCount(), 6);
    EXPECT_EQ(ui->tableSelected->verticalHeaderItem(5)->text(), "Azimuth");

    EXPECT_EQ(ui->MapView->getTrackLen(), 0);
    EXPECT_FALSE(w.firstResponseLink()->uploadTimer()->isActive());
    EXPECT_TRUE(prompts.errors.isEmpty()) << prompts.errors.join("; ").toStdString();
    EXPECT_FALSE(qApp->styleSheet().isEmpty());
    EXPECT_TRUE(qApp->styleSheet().contains("#ffa02f"));

    app_test::saveScreenshot(&w, "main_window_first_start");
}

template <typename T> T *child(QWidget *dialog, const char *name)
{
    return dialog->findChild<T *>(name);
}

// What the label shows, its lines joined by spaces, when every line of it
// fits the label's width and all of them its height; "<cut>" when not.
QString shownWhole(const ElidedLabel *label)
{
    const QStringList lines = label->shownText().split('\n');
    const QFontMetrics metrics = label->fontMetrics();
    const QRect room = label->contentsRect();
    for (const QString &line : lines)
        if (line.endsWith(QChar(0x2026)) || metrics.horizontalAdvance(line) > room.width())
            return "<cut>";
    // Laid out with word wrap at the label's width, it takes no more lines
    // than the label has room for.
    const QString shown = lines.join(' ');
    const QRect needs = metrics.boundingRect(room, Qt::TextWordWrap | int(label->alignment()), shown);
    const int needsLines = qMax(1, (needs.height() + metrics.lineSpacing() / 2) / metrics.lineSpacing());
    if (needs.width() > room.width() || needsLines > label->maximumLines() || lines.size() > needsLines ||
        needsLines * metrics.lineSpacing() > room.height())
        return "<cut>";
    return shown;
}

// The two status lines of first-response mode at the default window size
// (the size the window first shows with, without stored settings, and
// first-response mode then turned on): every text either line can say is
// read whole without hovering, the longest ones with large counts. The
// upload's status under the graphs takes two lines; the cache line, which
// has two lines of the narrow status column, says a text too long for them
// in fewer words, the state and why and the counts that matter first, and
// its tooltip holds the whole. Neither line moves the plots, the column or
// the window as its text changes. Before, "No active event for this unit on
// the server: 47536 records waiting." was cut at both ends of one centred
// line, and the cache line cut "(279 not stored, 16…" and "…this one does
// not store or upl…".
TEST_F(MainWindowTest, TheStatusLinesAreReadableWholeAtTheDefaultSize)
{
    MainWindow w;
    w.show(); // at the size it first shows with
    QApplication::processEvents();
    const QSize firstSize = w.size();
    app_test::onModal([](QWidget *d) {
        child<QComboBox>(d, "comboBox_firstResponse")->setCurrentIndex(1);
        child<QPushButton>(d, "btn_ok")->click();
    });
    w.OnBtnSettingsClicked();
    // No upload run of its own puts its status or counts in meanwhile, nor
    // the count of the file the start asks for once it has landed.
    w.firstResponseLink()->uploadTimer()->stop();
    // A run under way still ends meanwhile: what it says no longer reaches
    // the line, which the test fills.
    QObject::disconnect(w.firstResponseLink(), &FirstResponseLink::statusText, nullptr, nullptr);
    auto *cache = qobject_cast<ElidedLabel *>(w.findChild<QLabel *>("lblCache"));
    auto *status = qobject_cast<ElidedLabel *>(w.findChild<QLabel *>("labelStatus"));
    ASSERT_NE(cache, nullptr);
    ASSERT_NE(status, nullptr);
    ASSERT_TRUE(velox_test::waitFor([&] { return cache->text().contains("pending"); }, std::chrono::minutes(1)));
    QObject::disconnect(w.firstResponseLink(), &FirstResponseLink::cacheText, nullptr, nullptr);
    QApplication::processEvents();
    ASSERT_TRUE(cache->isVisible());
    ASSERT_TRUE(status->isVisible());
    EXPECT_EQ(w.width(), firstSize.width());
    auto *plots = w.form()->graphs->findChild<QSplitter *>("splitter");
    ASSERT_NE(plots, nullptr);
    const QRect plotsAt = plots->geometry();
    const QSize windowSize = w.size();

    // The longest the upload's status says, and shorter ones.
    const QString statusTexts[] = {
        "No active event for this unit on the server: 47536 records waiting.",
        "Cannot get device serial number! No data saved!",
        "Upload to server in progress...",
        "",
    };
    for (const QString &text : statusTexts) {
        SCOPED_TRACE(text.toStdString());
        w.form()->graphs->setStatusText(text);
        QApplication::processEvents();
        EXPECT_EQ(shownWhole(status).toStdString(), text.toStdString());
        EXPECT_EQ(plots->geometry(), plotsAt) << "the plots stay put";
        EXPECT_EQ(w.size(), windowSize);
    }
    w.form()->graphs->setStatusText("No active event for this unit on the server: 47536 records waiting.");

    // Each state's longest line, with large counts: the whole, and the
    // brief forms the link gives with it; what the column shows.
    const struct {
        const char *screenshot;
        QString whole;
        QStringList briefs;
        QString shown;
    } cases[] = {
        {"main_window_cache_line_not_stored",
         "Cache: records cannot be stored: file-size limit of 410 kB reached (27913 not stored, 47536 pending "
         "(47536 waiting for an active event), 1203 set aside, 9527 held, 2184 uploaded but not yet marked in the "
         "cache)",
         {"Cache: cannot store, 410 kB file-size limit (27913 not stored, 47536 pending (47536 await an event), 1203 "
          "set aside, 9527 held, 2184 not yet marked)",
          "Cache: cannot store, 410 kB file-size limit (27913 not stored, 47536 pending (47536 await an event), 9527 "
          "held)",
          "Cache: cannot store, 410 kB file-size limit (27913 not stored, 9527 held)"},
         "Cache: cannot store, 410 kB file-size limit (27913 not stored, 9527 held)"},
        {nullptr,
         "Cache: records cannot be stored: its journal file firstResponse.sqlite-journal cannot be written: "
         "Permission denied (27913 not stored, 47536 pending, 1203 set aside, 9527 held)",
         {"Cache: cannot store, journal not writable (27913 not stored, 47536 pending, 1203 set aside, 9527 held)",
          "Cache: cannot store, journal not writable (27913 not stored, 47536 pending, 9527 held)",
          "Cache: cannot store, journal not writable (27913 not stored, 9527 held)"},
         "Cache: cannot store, journal not writable (27913 not stored, 9527 held)"},
        {"main_window_cache_line_in_use",
         "Cache: in use by another running instance of the program; this one does not store or upload records",
         {"Cache: in use by another running instance; this one does not store or upload"},
         "Cache: in use by another running instance; this one does not store or upload"},
        {"main_window_long_cache_line",
         "Cache: 47536 pending (47536 outside the active event's time window), 1203 set aside, 9527 held, 2184 "
         "uploaded but not yet marked in the cache",
         {"Cache: 47536 pending (47536 outside the event's time), 1203 set aside, 9527 held, 2184 not yet marked",
          "Cache: 47536 pending (47536 outside the event's time), 9527 held"},
         "Cache: 47536 pending (47536 outside the event's time), 9527 held"},
        {"main_window_cache_line_damaged",
         "Cache: damaged (47536 pending, 1203 set aside, 9527 held), repair waiting for a larger file-size limit",
         {"Cache: damaged, repair waits for a larger size limit (47536 pending, 1203 set aside, 9527 held)",
          "Cache: damaged, repair waits for a larger size limit (47536 pending, 9527 held)"},
         "Cache: damaged, repair waits for a larger size limit (47536 pending, 9527 held)"},
        {nullptr,
         "Cache: damaged (47536 pending, 1203 set aside, 9527 held), repair waiting for the right to write in its "
         "folder",
         {"Cache: damaged, repair waits for write access (47536 pending, 1203 set aside, 9527 held)",
          "Cache: damaged, repair waits for write access (47536 pending, 9527 held)"},
         "Cache: damaged, repair waits for write access (47536 pending, 9527 held)"},
        {nullptr,
         "Cache: damaged (47536 pending, 1203 set aside, 9527 held), repaired once the upload under way ends",
         {"Cache: damaged, repaired after this upload (47536 pending, 1203 set aside, 9527 held)",
          "Cache: damaged, repaired after this upload (47536 pending, 9527 held)"},
         "Cache: damaged, repaired after this upload (47536 pending, 1203 set aside, 9527 held)"},
        {nullptr, "Cache: could not be checked (47536 pending, 1203 set aside, 9527 held), tried again later",
         {"Cache: not checked, tried again later (47536 pending, 1203 set aside, 9527 held)",
          "Cache: not checked, tried again later (47536 pending, 9527 held)"},
         "Cache: not checked, tried again later (47536 pending, 1203 set aside, 9527 held)"},
        {nullptr, "Cache: being repaired, 99 % (47536 pending, 1203 set aside before the repair, 9527 held)...",
         {"Cache: being repaired, 99 % (47536 pending, 1203 set aside before, 9527 held)...",
          "Cache: being repaired, 99 % (47536 pending before, 9527 held)..."},
         "Cache: being repaired, 99 % (47536 pending, 1203 set aside before, 9527 held)..."},
        {nullptr, "Cache: none in place (9527 held) until the program starts again", {},
         "Cache: none in place (9527 held) until the program starts again"},
        {nullptr, "Cache: being checked before the upload, 99 % (9527 held)...", {},
         "Cache: being checked before the upload, 99 % (9527 held)..."},
        {nullptr, "Cache: 33 pending, 0 set aside", {}, "Cache: 33 pending, 0 set aside"},
    };
    const QRect cacheAt = cache->geometry();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.whole.toStdString());
        cache->setText(c.whole, c.briefs);
        QApplication::processEvents();
        EXPECT_EQ(shownWhole(cache).toStdString(), c.shown.toStdString());
        EXPECT_EQ(cache->toolTip(), c.whole);
        EXPECT_EQ(cache->geometry(), cacheAt) << "a line of another length moves nothing";
        // Inside the status column, which keeps its width.
        EXPECT_EQ(w.form()->widget->width(), 320);
        EXPECT_GE(cache->x(), 0);
        EXPECT_LE(cache->geometry().right(), w.form()->widget->width());
        EXPECT_EQ(plots->geometry(), plotsAt);
        EXPECT_EQ(w.size(), windowSize);
        if (c.screenshot)
            app_test::saveScreenshot(&w, c.screenshot);
    }

    // A tooltip open over the line shows each new line as it comes.
    QToolTip::showText(cache->mapToGlobal(cache->rect().center()), cache->toolTip(), cache);
    ASSERT_TRUE(QToolTip::isVisible());
    cache->setText("Cache: 34 pending, 0 set aside");
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), "Cache: 34 pending, 0 set aside");
    QToolTip::hideText();
}

// Why an axis of a plot cannot be read whole, empty when it can: its label,
// in its font, is longer than the axis rect along the axis (drawn centred on
// it, the ends go past the plot's edge), or two adjacent tick labels, in
// their font, overlap.
std::string axisFault(const QCPAxis *axis)
{
    const bool vertical = axis->orientation() == Qt::Vertical;
    const QRect rect = axis->axisRect()->rect();
    const int length = vertical ? rect.height() : rect.width();
    const QFontMetrics labelMetrics(axis->labelFont());
    const int labelLength = std::max(labelMetrics.horizontalAdvance(axis->label()),
                                     labelMetrics.boundingRect(axis->label()).width());
    if (labelLength > length)
        return QString("label \"%1\" takes %2 px of %3").arg(axis->label()).arg(labelLength).arg(length).toStdString();

    const QFontMetrics tickMetrics(axis->tickLabelFont());
    const QVector<double> ticks = axis->tickVector();
    const QVector<QString> labels = axis->tickVectorLabels();
    double lastAt = 0;
    double lastHalf = -1;
    QString last;
    for (int i = 0; i < ticks.size() && i < labels.size(); ++i) {
        if (labels[i].isEmpty() || !axis->range().contains(ticks[i]))
            continue;
        const double at = axis->coordToPixel(ticks[i]);
        const double half = (vertical ? tickMetrics.height() : tickMetrics.horizontalAdvance(labels[i])) / 2.0;
        if (lastHalf >= 0 && std::abs(at - lastAt) < lastHalf + half)
            return QString("tick labels %1 and %2 overlap (%3 px apart)")
                .arg(last, labels[i])
                .arg(std::abs(at - lastAt))
                .toStdString();
        lastAt = at;
        lastHalf = half;
        last = labels[i];
    }
    return {};
}

// At the default window size, with first-response mode off and on (its
// status line under the plots takes two lines from them), every plot reads
// whole: each axis label, in every form the dose-rate axis takes, and the
// tick labels, before data and with data over the shortest, default and
// longest history. Before, the dose-rate label lost "r]" at its top end and
// the waterfall's time ticks, every 30 s over about 95 px, ran into a smear.
TEST_F(MainWindowTest, ThePlotAxesAreReadableWholeAtTheDefaultSize)
{
    MainWindow w;
    w.show();
    QApplication::processEvents();
    const QSize firstSize = w.size();
    GraphsWidget *graphs = w.form()->graphs;
    QList<QCustomPlot *> plots;
    for (const char *name : {"graphDR", "graphSpect", "graphWaterfall", "graphAltitude"})
        plots << graphs->findChild<QCustomPlot *>(name);
    ASSERT_EQ(plots.count(nullptr), 0);
    auto *status = w.findChild<QLabel *>("labelStatus");
    ASSERT_NE(status, nullptr);

    auto expectWhole = [&](const std::string &when) {
        QApplication::processEvents();
        for (QCustomPlot *plot : plots) {
            for (const QCPAxis *axis : {plot->xAxis, plot->yAxis}) {
                SCOPED_TRACE(plot->objectName().toStdString() + (axis == plot->xAxis ? " x " : " y ") + when);
                EXPECT_EQ(axisFault(axis), "");
            }
        }
    };
    const char *const doseRateLabels[] = {"dose rate [nGy/hr]", "dose rate[nGy/hr]", "dose rate[nSv/hr]"};
    auto expectWholeWithEachLabel = [&](const std::string &when) {
        for (const char *label : doseRateLabels) {
            graphs->setGraphDRYLabel(label, true);
            expectWhole(when + ", " + label);
        }
    };

    for (bool firstResponse : {false, true}) {
        SCOPED_TRACE(firstResponse ? "first-response mode" : "first-response mode off");
        if (firstResponse) {
            app_test::onModal([](QWidget *d) {
                child<QComboBox>(d, "comboBox_firstResponse")->setCurrentIndex(1);
                child<QPushButton>(d, "btn_ok")->click();
            });
            w.OnBtnSettingsClicked();
            w.firstResponseLink()->uploadTimer()->stop();
            graphs->setStatusText("No active event for this unit on the server: 47536 records waiting.");
        }
        QApplication::processEvents();
        ASSERT_EQ(status->isVisible(), firstResponse);
        ASSERT_EQ(w.width(), firstSize.width());
        graphs->clearData();
        expectWholeWithEachLabel("no data");

        for (int history : {180, 300, 480}) {
            graphs->setMaxHistory(history);
            QVector<double> x(1024), spectrum(1024), doseRate, barometer, gps;
            for (int j = 0; j < 1024; ++j) {
                x[j] = j;
                spectrum[j] = 25000 * std::exp(-j / 150.0);
            }
            for (int r = 0; r < history; ++r) {
                graphs->addWaterfall(spectrum, false);
                doseRate << 95000 + 10 * r;
                barometer << 1200 + r;
                gps << 1210 + r;
            }
            graphs->addDRs(doseRate);
            graphs->addAltitudes(barometer, gps);
            graphs->recreateWaterfall();
            graphs->addSpect(x, spectrum);
            expectWholeWithEachLabel("history " + std::to_string(history));
        }
        if (firstResponse)
            app_test::saveScreenshot(&w, "main_window_plots_first_response");
        else
            app_test::saveScreenshot(&w, "main_window_plots");
    }
}

TEST_F(MainWindowTest, DefaultColourTablesAndWaterfallGradient)
{
    MainWindow w;
    EXPECT_EQ(w.trackThresholdsValue(), QList<double>({200, 300, 500, 10000, 100000}));
    EXPECT_EQ(w.trackColorsValue(),
              QList<QColor>({QColor(255, 255, 255), QColor(255, 0, 0), QColor(128, 128, 128),
                             QColor(230, 230, 0), QColor(0, 255, 255)}));
    EXPECT_EQ(w.waterfallThresholdsValue(), QList<double>({0, 20, 50, 100, 500}));

    WaterfallGraph *wf = w.form()->graphs->waterfall();
    EXPECT_EQ(wf->maxChannelCounts(), 500);
    const QMap<double, QColor> stops = wf->gradient().colorStops();
    EXPECT_EQ(stops.keys(), QList<double>({0, 0.04, 0.1, 0.2, 1.0}));
    EXPECT_EQ(stops.value(0.1), QColor(150, 20, 150));
    EXPECT_EQ(wf->gradient().colorInterpolation(), QCPColorGradient::ciHSV);
}

TEST_F(MainWindowTest, EverySettingSurvivesARestart)
{
    {
        QSettings s;
        s.setValue("ConnectionString", "NETW/127.0.0.1/4001/3000");
        s.setValue("TrackR", 4.5);
        s.setValue("ExportPath", "/exports");
        s.setValue("MapPath", "");
        s.setValue("GraphHistory", 240);
        s.setValue("SoundSweep", 1);
        s.setValue("UserLib", 1);
        s.setValue("UserLibPath", "/libs/user.lib");
        s.setValue("FirstResponseMode", false);
        s.setValue("DbHostName", "10.1.2.3");
        s.setValue("DbPort", 6543);
        s.setValue("DbUserName", "fr");
        s.setValue("DbPassword", "pw;with=odd chars");
        s.setValue("DbDatabaseName", "frdb");
        s.setValue("DeviceSerial", "A123");
        s.setValue("FirstResponseInterval", 20000);
        s.setValue("InfoTabSheet", 0);
        s.setValue("TrackCount", 2);
        s.beginWriteArray("TrackColorInfo", 2);
        for (int i = 0; i < 2; ++i) {
            s.setArrayIndex(i);
            s.setValue("Threshold", 10.0 * (i + 1));
            s.setValue("Color", QColor(i, 2 * i, 3 * i));
        }
        s.endArray();
        QSettings scale(MainWindow::scaleFilePath(), QSettings::IniFormat);
        scale.setValue("ScaleFactor", 150);
    }
    const QStringList keys = {"ConnectionString", "TrackR", "ExportPath", "MapPath",
                              "GraphHistory", "SoundSweep", "UserLib", "UserLibPath",
                              "FirstResponseMode", "DbHostName", "DbPort", "DbUserName",
                              "DbPassword", "DbDatabaseName", "DeviceSerial",
                              "FirstResponseInterval", "InfoTabSheet"};
    QMap<QString, QString> before;
    for (const QString &k : keys)
        before[k] = QSettings().value(k).toString();

    {
        MainWindow w;
        EXPECT_EQ(w.connectionStringValue(), "NETW/127.0.0.1/4001/3000");
        EXPECT_EQ(w.form()->graphs->maxHistory(), 240);
        EXPECT_EQ(w.trackThresholdsValue(), QList<double>({10, 20}));
        EXPECT_EQ(w.firstResponseLink()->uploadTimer()->interval(), 20000);
        QSettings().clear(); // everything below is written by the window
        QSettings().sync();
        QFile::remove(MainWindow::scaleFilePath());
        w.close();
    }
    QSettings s;
    for (const QString &k : keys)
        EXPECT_EQ(s.value(k).toString(), before[k]) << k.toStdString();
    EXPECT_FALSE(s.value("MainWindowGeometry").toByteArray().isEmpty());
    EXPECT_FALSE(s.value("MainWindowState").toByteArray().isEmpty());
    EXPECT_EQ(s.value("TrackCount").toInt(), 2);
    s.beginReadArray("TrackColorInfo");
    s.setArrayIndex(1);
    EXPECT_EQ(s.value("Threshold").toDouble(), 20.0);
    EXPECT_EQ(s.value("Color").value<QColor>(), QColor(1, 2, 3));
    s.endArray();
    EXPECT_EQ(s.value("WaterfallCount").toInt(), 5);
    EXPECT_EQ(QSettings(MainWindow::scaleFilePath(), QSettings::IniFormat).value("ScaleFactor").toInt(),
              150);
}

TEST_F(MainWindowTest, FirstStartWritesTheDefaults)
{
    {
        MainWindow w;
        w.close();
    }
    QSettings s;
    EXPECT_EQ(s.value("TrackR").toDouble(), 2.0);
    EXPECT_EQ(s.value("GraphHistory").toInt(), 300);
    EXPECT_EQ(s.value("DbPort").toInt(), 5432);
    EXPECT_EQ(s.value("FirstResponseInterval").toInt(), 5000);
    EXPECT_EQ(s.value("ConnectionString").toString(), "");
    EXPECT_EQ(s.value("TrackCount").toInt(), 5);
    EXPECT_EQ(QSettings(MainWindow::scaleFilePath(), QSettings::IniFormat).value("ScaleFactor").toInt(),
              100);
}

TEST_F(MainWindowTest, TrackDotsAreVisibleOnFirstStartAndTheStoredRadiusWins)
{
    const struct {
        const char *stored; // nullptr: no key
        double radius;
    } cases[] = {{nullptr, 2.0}, {"4.5", 4.5}, {"0", 1.0}}; // 0: the dialog's lowest
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        QSettings().clear();
        if (c.stored)
            QSettings().setValue("TrackR", QString(c.stored).toDouble());
        MainWindow w;
        EXPECT_EQ(w.form()->MapView->trackR(), c.radius);
    }
}

// Hand-edited values beyond the settings dialog's ranges: the histories,
// the map track and the display scale take the nearest value the dialog
// allows, and the window writes that back. (The helper's own table has the
// other cases, the track radius test a value below the range.)
TEST_F(MainWindowTest, StoredValuesBeyondTheDialogsRangesTakeTheNearestBound)
{
    QSettings().setValue("GraphHistory", "2000000000");
    QSettings().setValue("TrackR", "1e9");
    QSettings(MainWindow::scaleFilePath(), QSettings::IniFormat).setValue("ScaleFactor", "1000000");
    // What main exports before the application starts.
    EXPECT_EQ(MainWindow::scaleFactorText(MainWindow::storedScaleFactor()), QByteArray("5.0"));
    {
        MainWindow w;
        EXPECT_EQ(w.liveSession()->graphHistoryValue(), 480);
        EXPECT_EQ(w.form()->graphs->maxHistory(), 480);
        EXPECT_EQ(w.form()->MapView->trackR(), 100.0);
        w.close();
    }
    EXPECT_EQ(QSettings().value("GraphHistory").toInt(), 480);
    EXPECT_EQ(QSettings().value("TrackR").toDouble(), 100.0);
    EXPECT_EQ(QSettings(MainWindow::scaleFilePath(), QSettings::IniFormat).value("ScaleFactor").toInt(), 500);
}

TEST_F(MainWindowTest, ColourTableLengthComesFromTheCount)
{
    const struct {
        int count;
        int stored;
        QList<double> thresholds;
        int invalidColours;
    } rows[] = {
        {0, 4, {200, 300, 500, 10000, 100000}, 0}, // the defaults stay
        {3, 5, {1, 2, 3}, 0},
        {5, 3, {1, 2, 3, 0, 0}, 2},
        {-2, 3, {200, 300, 500, 10000, 100000}, 0},
    };
    for (const auto &r : rows) {
        QSettings().clear();
        {
            QSettings s;
            s.setValue("TrackCount", r.count);
            s.beginWriteArray("TrackColorInfo", r.stored);
            for (int i = 0; i < r.stored; ++i) {
                s.setArrayIndex(i);
                s.setValue("Threshold", double(i + 1));
                s.setValue("Color", i == 0 ? QVariant("#102030") : QVariant(QColor(Qt::green)));
            }
            s.endArray();
        }
        MainWindow w;
        EXPECT_EQ(w.trackThresholdsValue(), r.thresholds) << r.count << "/" << r.stored;
        int invalid = 0;
        for (const QColor &c : w.trackColorsValue())
            invalid += c.isValid() ? 0 : 1;
        EXPECT_EQ(invalid, r.invalidColours) << r.count << "/" << r.stored;
        if (r.count > 0) {
            // A stored text becomes a colour.
            EXPECT_EQ(w.trackColorsValue().first(), QColor("#102030"));
        }
    }
}

TEST_F(MainWindowTest, StoredTabIndexStillShowsOnlyActual)
{
    QSettings().setValue("InfoTabSheet", 1);
    MainWindow w;
    EXPECT_EQ(w.form()->tabInfo->count(), 1);
    EXPECT_EQ(w.form()->tabInfo->currentIndex(), 0);
}

TEST_F(MainWindowTest, SettingsFileIsReadableByItsOwnerOnly)
{
    {
        MainWindow w;
        w.close();
    }
    const QString path = QSettings().fileName();
    ASSERT_TRUE(QFile::exists(path));
    const QFile::Permissions p = QFile::permissions(path);
    EXPECT_TRUE(p & QFile::ReadOwner);
    EXPECT_TRUE(p & QFile::WriteOwner);
    EXPECT_FALSE(p & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                      QFile::WriteOther | QFile::ExeOther));
}

TEST_F(MainWindowTest, QuitButtonStoresTheSettings)
{
    MainWindow w;
    w.show();
    QSettings().clear();
    QSettings().sync();
    w.form()->btnQuit->click();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(QSettings().value("GraphHistory").toInt(), 300);
}

TEST_F(MainWindowTest, ScaleFactorTextHasOneDecimal)
{
    EXPECT_EQ(MainWindow::scaleFactorText(100), "1.0");
    EXPECT_EQ(MainWindow::scaleFactorText(150), "1.5");
    EXPECT_EQ(MainWindow::scaleFactorText(75), "0.8");
    const QByteArray t = MainWindow::scaleFactorText(125);
    EXPECT_TRUE(t == "1.2" || t == "1.3") << t.toStdString();
}

TEST_F(MainWindowTest, ApplicationIdentitySelectsTheMakersSettingsStore)
{
    const QString organisation = QCoreApplication::organizationName(), domain = QCoreApplication::organizationDomain(),
                  application = QCoreApplication::applicationName(), version = QCoreApplication::applicationVersion();
    MainWindow::setApplicationIdentity();
    EXPECT_EQ(QCoreApplication::organizationName(), "Kestrova");
    EXPECT_EQ(QCoreApplication::organizationDomain(), "kestrova.com");
    EXPECT_EQ(QCoreApplication::applicationName(), "Velox Monitor");
    EXPECT_EQ(QCoreApplication::applicationVersion(), "0.33.0");
    // The settings file keeps its name: the domain does not enter it here.
    EXPECT_TRUE(QSettings().fileName().endsWith("/Kestrova/Velox Monitor.conf")) << QSettings().fileName().toStdString();
    // The test run's own names for the tests that follow in this process.
    QCoreApplication::setOrganizationName(organisation);
    QCoreApplication::setOrganizationDomain(domain);
    QCoreApplication::setApplicationName(application);
    QCoreApplication::setApplicationVersion(version);
}

// The settings dialog's widgets, reached while it runs modally.
TEST_F(MainWindowTest, AcceptedSettingsAreAppliedAndStored)
{
    MainWindow w;
    w.form()->MapView->addTrackPoint(50, 14, 300, 100);
    app_test::onModal([](QWidget *d) {
        child<QSpinBox>(d, "spinbox_history")->setValue(420);
        child<QComboBox>(d, "comboBox_firstResponse")->setCurrentIndex(1);
        child<QLineEdit>(d, "lineEdit_hostName")->setText("127.0.0.1");
        child<QLineEdit>(d, "lineEdit_password")->setText("pw2");
        child<QSpinBox>(d, "spinBox_interval")->setValue(30);
        child<QPushButton>(d, "btn_add_waterfall_row")->click();
        child<QPushButton>(d, "btn_ok")->click();
    });
    w.OnBtnSettingsClicked();
    EXPECT_EQ(w.form()->graphs->maxHistory(), 420);
    EXPECT_EQ(w.waterfallThresholdsValue().last(), 501);
    EXPECT_EQ(w.form()->graphs->waterfall()->maxChannelCounts(), 501);
    EXPECT_TRUE(w.firstResponseLink()->uploadTimer()->isActive());
    EXPECT_EQ(w.firstResponseLink()->uploadTimer()->interval(), 30000);
    EXPECT_EQ(w.form()->MapView->getTrackLen(), 1) << "same map: the track stays";
    QSettings s;
    EXPECT_EQ(s.value("GraphHistory").toInt(), 420);
    EXPECT_EQ(s.value("DbPassword").toString(), "pw2");
    EXPECT_EQ(s.value("WaterfallCount").toInt(), 6);

    // Switching first-response mode off stops the upload timer at once.
    app_test::onModal([](QWidget *d) {
        child<QComboBox>(d, "comboBox_firstResponse")->setCurrentIndex(0);
        child<QPushButton>(d, "btn_ok")->click();
    });
    w.OnBtnSettingsClicked();
    EXPECT_FALSE(w.firstResponseLink()->uploadTimer()->isActive());
}

TEST_F(MainWindowTest, ANewMapPathEmptiesTheTrack)
{
    MainWindow w;
    w.form()->MapView->addTrackPoint(50, 14, 300, 100);
    app_test::onModal([](QWidget *d) {
        child<QLineEdit>(d, "edit_map")->setText("/nonexistent/map.png");
        child<QPushButton>(d, "btn_ok")->click();
    });
    w.OnBtnSettingsClicked();
    EXPECT_EQ(w.form()->MapView->getTrackLen(), 0);
    EXPECT_EQ(QSettings().value("MapPath").toString(), "/nonexistent/map.png");
    EXPECT_FALSE(prompts.errors.isEmpty()) << "the missing map is reported";
}

// A map that is gone (image, world and projection file) is one message,
// shown once the window is on the screen, not three boxes before it.
TEST_F(MainWindowTest, AMissingMapIsOneMessageAfterTheWindowShows)
{
    const QString base = QDir::current().filePath("gone");
    QSettings().setValue("MapPath", base + ".png");
    MainWindow w;
    EXPECT_TRUE(prompts.errors.isEmpty()) << prompts.errors.join("|").toStdString();
    w.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts.errors.isEmpty(); }, 30000));
    ASSERT_TRUE(w.isVisible());
    QCoreApplication::processEvents();
    EXPECT_EQ(prompts.errors,
              QStringList({"Could not load raster image file!\n" + base + ".png\n\n"
                           "Could not load calibration file!\n" + base + ".pgw\n\n"
                           "Could not load calibration file!\n" + base + ".ppr"}));
}

TEST_F(MainWindowTest, CancelledSettingsChangeNothing)
{
    MainWindow w;
    QSettings().clear();
    QSettings().sync();
    app_test::onModal([](QWidget *d) {
        child<QSpinBox>(d, "spinbox_history")->setValue(420);
        child<QPushButton>(d, "btn_add_waterfall_row")->click();
        child<QPushButton>(d, "btn_cancel")->click();
    });
    w.OnBtnSettingsClicked();
    EXPECT_EQ(w.form()->graphs->maxHistory(), 300);
    EXPECT_EQ(w.waterfallThresholdsValue().size(), 5);
    EXPECT_TRUE(QSettings().allKeys().isEmpty());
}

// Clicks a button of the distance dialog once it runs.
void distanceChoice(const char *button)
{
    app_test::onModal([button](QWidget *d) {
        ASSERT_EQ(d->windowTitle(), "Distance");
        child<QPushButton>(d, button)->click();
    });
}

TEST_F(MainWindowTest, DistanceToolMeasuresBetweenTwoPickedPoints)
{
    MainWindow w;
    QTableWidget *t = w.form()->tableSelected;

    distanceChoice("btn_point1");
    w.showDistDlg();
    EXPECT_EQ(cell(t, 4), "0.0m");
    EXPECT_EQ(cell(t, 5), "0.0deg");
    EXPECT_EQ(w.pointSelectModeValue(), 2);

    // The click gives point 1 and reopens the dialog: pick point 2 next.
    distanceChoice("btn_point2");
    w.OnPointSelect(50.0, 14.0, 0, 0, 0);
    EXPECT_EQ(w.pointSelectModeValue(), 3);
    EXPECT_EQ(cell(t, 0), "<none>") << "no track point was found";

    distanceChoice("btn_exit");
    w.OnPointSelect(50.001, 14.0, 0, 0, 0);
    EXPECT_EQ(w.pointSelectModeValue(), 0);
    // About 111 m due north.
    EXPECT_EQ(cell(t, 5), "0.0deg");
    const double metres = cell(t, 4).chopped(1).toDouble();
    EXPECT_NEAR(metres, 111.2, 0.5) << cell(t, 4).toStdString();
    EXPECT_NEAR(w.form()->MapView->scaleGetDistance(), 111.2, 0.5);

    // Clear empties the rows and the points.
    distanceChoice("btn_clear");
    w.showDistDlg();
    EXPECT_EQ(cell(t, 4), "-");
    EXPECT_EQ(cell(t, 5), "-");
    EXPECT_EQ(w.form()->MapView->scaleGetDistance(), 0.0);
    EXPECT_EQ(w.pointSelectModeValue(), 0);
}

TEST_F(MainWindowTest, SecondPointAloneGivesNoDistance)
{
    MainWindow w;
    distanceChoice("btn_point2");
    w.showDistDlg();
    distanceChoice("btn_exit");
    w.OnPointSelect(50.0, 14.0, 0, 0, 0);
    EXPECT_EQ(cell(w.form()->tableSelected, 4), "0.0m");
}

TEST_F(MainWindowTest, SelectedTrackPointFillsTheTable)
{
    MainWindow w;
    QTableWidget *t = w.form()->tableSelected;
    w.OnPointSelect(50.5, -14.25, 312.0, 87.26, 1);
    EXPECT_EQ(cell(t, 0), QString::fromUtf8("50° 30' 0.0\" N"));
    EXPECT_EQ(cell(t, 1), QString::fromUtf8("14° 15' 0.0\" W"));
    EXPECT_EQ(cell(t, 2), "312m");
    EXPECT_EQ(cell(t, 3), "87.3");

    // Nothing found while no point is awaited: the table stays.
    w.OnPointSelect(10, 10, 0, 0, 0);
    EXPECT_EQ(cell(t, 0), QString::fromUtf8("50° 30' 0.0\" N"));

    // A position Qt cannot format leaves the coordinate rows as they were.
    w.OnPointSelect(120, 10, 0, 5, 1);
    EXPECT_EQ(cell(t, 0), QString::fromUtf8("50° 30' 0.0\" N"));
    EXPECT_EQ(cell(t, 3), "5.0");
}

TEST_F(MainWindowTest, ClosingTheDistanceDialogActsLikeExit)
{
    MainWindow w;
    app_test::onModal([](QWidget *d) { d->close(); });
    w.showDistDlg();
    EXPECT_EQ(w.pointSelectModeValue(), 0);
    EXPECT_EQ(cell(w.form()->tableSelected, 4), "0.0m");
}

TEST_F(MainWindowTest, CancelledConnectDialogKeepsTheConnectionString)
{
    QSettings().setValue("ConnectionString", "NETW/127.0.0.1/4001/3000");
    MainWindow w;
    app_test::onModal([](QWidget *d) { d->close(); });
    w.form()->btnDevice->click();
    EXPECT_EQ(w.connectionStringValue(), "NETW/127.0.0.1/4001/3000");
}

// A link that ends unasked reads as an error; one the user closed does not.
TEST_F(MainWindowTest, DeviceLossShowsConnectionErrorUsersDisconnectDoesNot)
{
    MainWindow w;
    Ui_MainWindow *ui = w.form();
    w.OnDevConnected();
    EXPECT_EQ(ui->lblStatus->text(), "Connected");
    EXPECT_EQ(ui->lblStatus->styleSheet(), "color:rgb(96,192,247)");
    EXPECT_FALSE(ui->btnConnect->isVisibleTo(&w));
    EXPECT_TRUE(ui->btnDisconnect->isVisibleTo(&w));
    for (QPushButton *b : {ui->btnLogging, ui->btnDownload, ui->btnAssay, ui->btnAcqBg, ui->btnParams})
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();

    w.OnDevDisconnected();
    EXPECT_EQ(w.connectionStateValue(), 2);
    app_test::expectLinkDown(w, "Connection error!");

    w.OnDevConnected();
    w.OnBtnDisconnectClicked();
    w.OnDevDisconnected();
    EXPECT_EQ(w.connectionStateValue(), 0);
    app_test::expectLinkDown(w, "Disconnected");

    w.OnDevConnectionError();
    EXPECT_EQ(ui->lblStatus->text(), "Connection error!");
    EXPECT_EQ(ui->lblStatus->styleSheet(), "color:red");
}

} // namespace

