// Unit actions of the main window against the instrument emulator: the log
// download dialog, starting a measurement, deleting the unit's data, clearing
// the plots and the cache; and the first-response upload latch with its
// status texts.
#include "app/main_window.h"
#include "app/unit_log.h"

#include "app/first_response_link.h"
#include "app/graphs_widget.h"
#include "app/live_session.h"
#include "app/map_view.h"
#include "data/download/download_dialog.h"
#include "data/first_response.h"
#include "export_fixture.h"
#include "mxx/mxx_device.h"
#include "tests/data/data_test_support.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/test_support.h"
#include "ui/prompts.h"
#include "ui_download_dialog.h"
#include "ui_main_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>

using velox_test::EmulatorProcess;
using velox_test::waitFor;

namespace {

class MainWindowActions : public app_test::ExportFolderTest
{
protected:
    void TearDown() override
    {
        window.reset();
        emu.reset();
        ExportFolderTest::TearDown();
    }

    // A window connected to the emulator (no emulator: not connected).
    void open(std::vector<std::string> args, bool connect = true)
    {
        window = std::make_unique<MainWindow>();
        ui = window->form();
        if (!connect)
            return;
        args.insert(args.begin(), {"--tcp", "0", "--stopped"});
        emu = std::make_unique<EmulatorProcess>(args);
        ASSERT_TRUE(emu->ok());
        window->setConnectionString(QString("NETW/127.0.0.1/%1/3000").arg(emu->port()));
        ui->btnConnect->click();
        ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() != 3; },
                            std::chrono::seconds(30)));
        ASSERT_EQ(window->connectionStateValue(), 1);
    }

    // The unit commands of this id received since the window connected. The
    // emulator's lines reach us on their own path, after its answer: wait
    // (briefly) for the number expected.
    std::vector<std::string> sent(unsigned id, size_t expected = 0)
    {
        if (!emu)
            return {};
        waitFor([&] { return emu->received(id).size() >= expected; }, std::chrono::milliseconds(2000));
        return emu->received(id);
    }

    // Clicks Download and, once the dialog has listed the groups, the
    // dialog's folder or first-response download.
    void download(bool firstResponse)
    {
        app_test::onModal([this, firstResponse](QWidget *) {
            auto *dialog = window->findChild<DownloadDialog *>();
            ASSERT_NE(dialog, nullptr);
            QPushButton *start = firstResponse ? dialog->form()->btn_first_response : dialog->form()->btn_start;
            ASSERT_TRUE(waitFor([&] { return start->isEnabled(); }, std::chrono::seconds(30)));
            start->click();
        });
        ui->btnDownload->click();
    }

    // Clicks Download and, once the dialog has listed the groups, its
    // first-response download, with `onProgress` told of each entry it
    // receives and `atStart` run just before it starts.
    void firstResponseDownload(DownloadDialog **dialog, std::function<void(int)> onProgress,
                               std::function<void()> atStart)
    {
        app_test::onModal([=](QWidget *) {
            *dialog = window->findChild<DownloadDialog *>();
            ASSERT_NE(*dialog, nullptr);
            QPushButton *start = (*dialog)->form()->btn_first_response;
            ASSERT_TRUE(waitFor([&] { return start->isEnabled(); }, std::chrono::seconds(30)));
            QObject::connect((*dialog)->form()->progressBar, &QProgressBar::valueChanged, onProgress);
            atStart();
            start->click();
        });
        ui->btnDownload->click();
    }

    QString statusText() const { return window->findChild<QLabel *>("labelStatus")->text(); }

    // Rows of the first-response cache file in the working folder.
    static int cacheRows()
    {
        int rows = -1;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
            db.setDatabaseName(FirstResponse::SQLITE_PATH);
            if (db.open()) {
                QSqlQuery q("SELECT count(*) FROM db_upload_data", db);
                if (q.next())
                    rows = q.value(0).toInt();
            }
        }
        QSqlDatabase::removeDatabase("check");
        return rows;
    }

    void addCachedRecord()
    {
        CacheRecord r;
        r.groupId = 1;
        r.id = 1;
        r.spectData = QVector<int>(1024, 1);
        r.liveTime = r.clockTime = 1000;
        r.fwhmCs137 = 7.0f;
        r.latitude = 48.1;
        r.longitude = 17.1;
        r.altitude = r.barAltitude = 150.0f;
        r.doseRate = 90.0f;
        r.year = 2024;
        r.month = 4;
        r.day = 5;
        r.hour = 10;
        r.serial = "0001";
        window->firstResponseLink()->cache()->addData(r);
    }

    std::unique_ptr<EmulatorProcess> emu;
    std::unique_ptr<MainWindow> window;
    Ui_MainWindow *ui = nullptr;
};

} // namespace

TEST_F(MainWindowActions, DownloadRunsTheDialogWithTheUploadTimerStopped)
{
    for (bool firstResponse : {false, true}) {
        SCOPED_TRACE(firstResponse ? "first-response download" : "folder download");
        QSettings().setValue("FirstResponseMode", firstResponse);
        open({"--log-groups", "2"});
        ASSERT_EQ(window->firstResponseLink()->uploadTimer()->isActive(), firstResponse);
        bool timerDuringDialog = true;
        bool listed = false;
        app_test::onModal([&](QWidget *) {
            // The dialog, not the progress box it shows while listing.
            auto *dialog = window->findChild<DownloadDialog *>();
            ASSERT_NE(dialog, nullptr);
            timerDuringDialog = window->firstResponseLink()->uploadTimer()->isActive();
            listed = waitFor([&] { return dialog->form()->btn_start->isEnabled(); },
                             std::chrono::seconds(30));
            app_test::saveScreenshot(dialog, firstResponse ? "download_dialog_first_response"
                                                           : "download_dialog");
            if (firstResponse)
                dialog->form()->btn_first_response->click();
            else
                dialog->form()->btn_start->click();
        });
        ui->btnDownload->click();
        EXPECT_TRUE(listed);
        EXPECT_FALSE(timerDuringDialog);
        EXPECT_EQ(window->firstResponseLink()->uploadTimer()->isActive(), firstResponse) << "running again";
        EXPECT_TRUE(prompts.criticals.isEmpty()) << prompts.criticals.join("\n").toStdString();
        if (firstResponse) {
            // Handed over during the cache's first check, they are stored
            // once it has passed.
            EXPECT_TRUE(waitFor([&] { return !window->firstResponseLink()->cache()->holdingRecords(); },
                                std::chrono::minutes(1)));
            EXPECT_EQ(cacheRows(), 7) << "every entry, under the unit's serial";
        } else {
            EXPECT_TRUE(QDir(exportPath).exists("group00001/meas_log.csv"));
            EXPECT_TRUE(QDir(exportPath).exists("group00002/spectra/spect_acc.spc"));
            EXPECT_EQ(ui->MapView->getTrackLen(), 7);
        }
        window.reset();
        emu.reset();
    }
}

// The download says that it switched the unit's logging off only when the
// unit's records showed it logging.
TEST_F(MainWindowActions, DownloadSaysLoggingWasSwitchedOffOnlyWhenTheUnitLogged)
{
    const QString off = "The unit's logging was switched off for the download.";
    for (bool logging : {false, true}) {
        SCOPED_TRACE(logging ? "unit logging" : "unit not logging");
        std::vector<std::string> args = {"--log-groups", "1", "--cadence-ms", "20"};
        if (logging)
            args.push_back("--logging");
        open(args);
        prompts.notices.clear();
        // A record of the running measurement tells the window whether the unit logs.
        int records = 0;
        QObject::connect(window->liveSession(), &LiveSession::spectrumShown, window.get(),
                         [&records] { ++records; });
        window->startMeasure(9999);
        ASSERT_TRUE(waitFor([&] { return records > 0; }, std::chrono::seconds(30)));
        EXPECT_EQ(window->liveSession()->loggingOnValue(), logging ? 1 : 0);
        download(false);
        ASSERT_EQ(prompts.notices.size(), 1);
        EXPECT_EQ(prompts.notices[0].endsWith("\n" + off), logging) << prompts.notices[0].toStdString();
        window.reset();
        emu.reset();
    }
}

// The first-response download tags the records with the unit's serial
// (characters five to eight), and the upload asks for that one, whatever
// serial an earlier device left in the settings. The window shows what the
// cache holds after each run.
TEST_F(MainWindowActions, FirstResponseDownloadUploadsUnderTheUnitsSerial)
{
    struct Case {
        const char *stored;
        const char *after;
    } cases[] = {{"", "0001"}, {"B777", "0001"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        QSettings settings;
        settings.setValue("FirstResponseMode", true);
        settings.setValue("DeviceSerial", c.stored);
        settings.setValue("DbHostName", "127.0.0.1");
        settings.setValue("DbPort", 1); // nothing listens: each run ends with -3
        settings.sync();
        open({"--log-groups", "1"});
        auto *counts = window->findChild<QLabel *>("lblCache");
        ASSERT_NE(counts, nullptr);
        EXPECT_TRUE(counts->isVisibleTo(window.get()));
        download(true);
        EXPECT_EQ(window->firstResponseLink()->deviceSerial(), c.after);
        EXPECT_EQ(window->firstResponseLink()->cache()->deviceSerial(), c.after);
        const int pending = cacheRows();
        EXPECT_GT(pending, 0);

        window->firstResponseLink()->uploadTick();
        EXPECT_TRUE(waitFor([&] { return counts->text() == QString("Cache: %1 pending, 0 set aside").arg(pending); },
                            std::chrono::seconds(30)))
            << counts->text().toStdString();
        EXPECT_TRUE(waitFor([&] { return !window->firstResponseLink()->uploadBusy(); }, std::chrono::seconds(30)));
        window.reset();
        emu.reset();
    }
}

TEST_F(MainWindowActions, DownloadIsRefusedWithTheReason)
{
    struct Case {
        const char *what;
        std::vector<std::string> args; // empty: not connected
        bool exportPath;
        QString message;
        bool askedForTheLog;
    } cases[] = {
        {"not connected", {}, true, "Error|Device not connected!", false},
        {"no export path", {"--model", "unit"}, false, "Error|No export path defined!", false},
        {"radio modem", {"--model", "modem"}, true, "Error|Cannot download data via modem!", false},
        {"logs not initialised", {"--patch", "8022:0:0"}, true,
         "Error|Logs are not initalized.\nPlease wait!", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prompts.criticals.clear();
        QSettings().setValue("ExportPath", c.exportPath ? exportPath : QString());
        open(c.args, !c.args.empty());
        window->OnBtnDownloadClicked();
        EXPECT_EQ(prompts.criticals, QStringList({c.message}));
        EXPECT_EQ(sent(8022, c.askedForTheLog ? 1 : 0).size(), c.askedForTheLog ? 1u : 0u);
        EXPECT_TRUE(sent(8027).empty());
        if (!c.args.empty()) {
            EXPECT_EQ(window->connectionStateValue(), 1) << "the link stays";
        }
        window.reset();
        emu.reset();
    }
}

// Start Measure says why a measurement did not start: the link gone (before
// or during the exchange), logs not ready, a log state that cannot be read,
// a refusal with the unit's status, a unit busy at every try, or no answer.
TEST_F(MainWindowActions, StartMeasureAsksTheUnitUnlessThroughTheModem)
{
    const QString gone = "Error|Device not connected!";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool loseLinkFirst;
        std::vector<std::string> start; // requests of command 8011
        QStringList criticals;
    } cases[] = {
        {"unit", {"--model", "unit"}, false, {"0f270000"}, {}},
        {"modem", {"--model", "modem"}, false, {}, {}},
        {"logs not initialised", {"--patch", "8022:0:0"}, false, {}, {"Error|Logs are not initalized.\nPlease wait!"}},
        {"link lost before", {}, true, {}, {gone}},
        {"link lost at the log state", {"--fault", "drop:8022"}, false, {}, {gone}},
        {"link lost at the start", {"--fault", "drop:8011"}, false, {"0f270000"}, {gone}},
        {"log state refused", {"--fault", "refuse:8022"}, false, {},
         {"Error|Cannot read the unit's log state!\nThe measurement was not started."}},
        {"start refused", {"--fault", "refuse:8011:0:5"}, false, {"0f270000"},
         {"Error|The unit refused to start the measurement (status 5)."}},
        {"start answered by an error frame", {"--fault", "error:8011:0:7"}, false, {"0f270000"},
         {"Error|The unit refused to start the measurement (status 7)."}},
        {"start not answered", {"--fault", "silent:8011"}, false, {"0f270000", "0f270000", "0f270000"},
         {"Error|The unit did not answer the start of the measurement."}},
        {"start answered busy every time", {"--fault", "busy:8011"}, false, {"0f270000", "0f270000", "0f270000"},
         {"Error|The unit is busy.\nThe measurement was not started."}},
        {"start answered busy once", {"--fault", "busy:8011:1"}, false, {"0f270000", "0f270000"}, {}},
        {"start answered busy with a status", {"--fault", "busy:8011:0:4"}, false, {"0f270000"},
         {"Error|The unit refused to start the measurement (status 4)."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prompts.criticals.clear();
        open(c.args);
        if (c.loseLinkFirst) {
            emu->stop();
            ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() != 1; }));
        }
        window->startMeasure(9999);
        EXPECT_EQ(sent(8011, c.start.size()), c.start);
        EXPECT_EQ(prompts.criticals, c.criticals) << prompts.criticals.join(" / ").toStdString();
        window.reset();
        emu.reset();
    }
    // Not connected at all.
    prompts.criticals.clear();
    open({}, false);
    window->startMeasure(9999);
    EXPECT_EQ(prompts.criticals, QStringList{gone});
}

TEST_F(MainWindowActions, DeleteDataReportsWhatTheUnitAnswered)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool yes;
        std::vector<std::string> resets; // requests of command 8025
        QStringList informations, criticals;
    } cases[] = {
        {"answered no", {}, false, {}, {}, {}},
        {"deleted", {}, true, {"010000000000803f", "020000000000803f"}, {"Data|Data succesfully deleted\n"}, {}},
        {"refused by the unit",
         {"--fault", "refuse:8025"},
         true,
         {"010000000000803f", "020000000000803f"},
         {},
         {"Error|Cannot delete data from the unit!"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prompts.questions.clear();
        prompts.questionDefaults.clear();
        prompts.informations.clear();
        prompts.criticals.clear();
        prompts.questionAnswer = c.yes;
        open(c.args);
        window->unitLog()->deleteDataFromUnit();
        EXPECT_EQ(prompts.questions, QStringList({"Delete data|Do you want to delelte all data?"}));
        EXPECT_EQ(prompts.questionDefaults, QList<Prompts::DefaultButton>({Prompts::DefaultButton::No}))
            << "Enter must not delete";
        EXPECT_EQ(sent(8025, c.resets.size()), c.resets);
        EXPECT_EQ(prompts.informations, c.informations);
        EXPECT_EQ(prompts.criticals, c.criticals);
        window.reset();
        emu.reset();
    }
}

TEST_F(MainWindowActions, ClearCacheAsksFirstAndClearDataEmptiesPlotsAndTrack)
{
    open({}, false);
    addCachedRecord();
    ASSERT_EQ(cacheRows(), 1);
    for (bool yes : {false, true}) {
        prompts.questionAnswer = yes;
        window->firstResponseLink()->clearCache(window.get());
        // A cache not yet checked is checked first, off the window's thread.
        ASSERT_TRUE(waitFor([&] { return !window->firstResponseLink()->cache()->holdingRecords(); },
                            std::chrono::minutes(2)));
        EXPECT_EQ(cacheRows(), yes ? 0 : 1);
    }
    // The record is not uploaded: asked twice, it would be lost both times.
    const QString ask = "Clear cache|Do you want to delete all data?\n"
                        "1 record is not yet uploaded and will be lost (1 pending, 0 set aside).";
    EXPECT_EQ(prompts.questions, QStringList({ask, ask})) << prompts.questions.join(" # ").toStdString();
    EXPECT_EQ(prompts.questionDefaults,
              QList<Prompts::DefaultButton>({Prompts::DefaultButton::No, Prompts::DefaultButton::No}))
        << "Enter must not empty the cache";

    ui->MapView->addTrackPoint(48.1, 17.1, 150.0, 90.0);
    ui->graphs->addDR(90.0f);
    window->clearData();
    EXPECT_EQ(ui->MapView->getTrackLen(), 0);
    EXPECT_TRUE(window->findChild<QCustomPlot *>("graphDR")->graph(0)->data()->isEmpty());
}

// The question box itself: its default button is the one asked for, and
// Enter presses it.
TEST(PromptsQuestion, EnterPressesTheDefaultButton)
{
    for (Prompts::DefaultButton button : {Prompts::DefaultButton::Yes, Prompts::DefaultButton::No}) {
        const bool yes = button == Prompts::DefaultButton::Yes;
        SCOPED_TRACE(yes ? "default Yes" : "default No");
        auto shown = std::make_shared<QString>();
        app_test::onModal([shown](QWidget *w) {
            if (auto *box = qobject_cast<QMessageBox *>(w))
                *shown = box->defaultButton() ? box->defaultButton()->text() : "none";
            QTest::keyClick(w, Qt::Key_Return);
        });
        EXPECT_EQ(Prompts::current().question(nullptr, "Delete data", "Do you want to delelte all data?",
                                              button),
                  yes);
        EXPECT_EQ(shown->remove('&').toStdString(), yes ? "Yes" : "No");
    }
}

TEST_F(MainWindowActions, UploadLatchAndResultTexts)
{
    open({}, false);
    // The run's own codes, delivered after the link's (connected first).
    QVector<int> runCodes;
    QObject ctx;
    QObject::connect(window->firstResponseLink()->cache(), &FirstResponse::uploadResults, &ctx,
                     [&](int code) { runCodes << code; }, Qt::QueuedConnection);
    // Waits for the run in progress to end; its codes.
    auto drain = [&] {
        EXPECT_TRUE(waitFor([&] { return runCodes.size() >= 2 && runCodes.last() != -2; },
                            std::chrono::seconds(30)));
        const QVector<int> codes = runCodes;
        runCodes.clear();
        return codes;
    };

    // A tick starts one run; a tick while it runs starts none.
    window->firstResponseLink()->uploadTick();
    EXPECT_TRUE(window->firstResponseLink()->uploadBusy());
    window->firstResponseLink()->uploadTick();
    EXPECT_EQ(drain(), QVector<int>({-2, -3})) << "no server set: one run, no connection";
    EXPECT_FALSE(window->firstResponseLink()->uploadBusy()) << "released by the run's final code";
    EXPECT_EQ(statusText(), "Error connecting to cloud!");

    struct Case {
        int code;
        QString text; // null: unchanged
        bool busyAfter;
    } cases[] = {
        {0, "Uploaded succesfully.", false},
        {1, "", false},
        {2, "GPS upload error!", false},
        {3, "Dose rate upload error!", false},
        {4, "Relation data upload error!", false},
        {5, "Relation count upload error!", false},
        {6, "Cannot update local db!", false},
        {7, "Spectrum upload error!", false},
        {8, "No active event for this unit on the server.", false}, // no count came with it
        {-1, "Invalid serial number for device.", false},
        {-2, "Upload to server in progress...", true},
        {-3, "Error connecting to cloud!", false},
        {-4, "Error data cache!", false},
        {9, QString(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        window->firstResponseLink()->uploadTick(); // sets the latch; its run reports after this
        ASSERT_TRUE(window->firstResponseLink()->uploadBusy());
        const QString before = statusText();
        window->firstResponseLink()->uploadResults(c.code);
        EXPECT_EQ(statusText(), c.text.isNull() ? before : c.text);
        EXPECT_EQ(window->firstResponseLink()->uploadBusy(), c.busyAfter);
        if (c.busyAfter) {
            window->firstResponseLink()->uploadTick(); // -2 keeps later ticks from starting runs
            EXPECT_TRUE(window->firstResponseLink()->uploadBusy());
        }
        drain();
    }
}

namespace {

constexpr int kAnswerMs = 60000; // only catches a hang

// The visible box with this text, if one stands.
QMessageBox *standingBox(const QString &text)
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w))
            if (box->isVisible() && box->property(Prompts::GIVEN_TEXT).toString() == text)
                return box;
    return nullptr;
}

} // namespace

// A box of the cache that comes up during a first-response download and is
// left unanswered holds nothing: the download goes on receiving entries.
// The test acts from whichever event loop runs, so that a box with a loop
// of its own fails it instead of hanging it.
TEST_F(MainWindowActions, ADownloadGoesOnWhileACacheBoxStandsUnanswered)
{
    constexpr int kMore = 20; // entries received while the box stands
    QSettings settings;
    settings.setValue("FirstResponseMode", true);
    settings.setValue("DbHostName", "127.0.0.1");
    settings.setValue("DbPort", 1); // nothing listens
    settings.sync();
    prompts.realNotices = true;
    open({"--log-groups", "4", "--log-group-size", "100"});
    const QString text = "The first-response cache was damaged.";
    int atBox = -1, afterBox = -1;
    bool gaveUp = false;
    QElapsedTimer standing;
    QTimer watch;
    watch.setInterval(5);
    DownloadDialog *dialog = nullptr;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QMessageBox *box = standingBox(text);
        if (!dialog || !box)
            return;
        const int value = dialog->form()->progressBar->value();
        if (atBox < 0) {
            atBox = value;
            standing.start();
        }
        afterBox = value;
        gaveUp = standing.hasExpired(kAnswerMs);
        if (value >= atBox + kMore || gaveUp) {
            watch.stop();
            box->button(QMessageBox::Ok)->click();
            dialog->form()->btn_cancel->click();
        }
    });
    // The box is asked for once the download runs; it comes up at the
    // download's next turn of the event loop.
    firstResponseDownload(
        &dialog,
        [&](int value) {
            if (value == 1)
                emit window->firstResponseLink()->cache()->message(text, FirstResponse::MessageKind::Error);
        },
        [&] { watch.start(); });
    EXPECT_GE(atBox, 1) << "the box came up during the download";
    EXPECT_GE(afterBox, atBox + kMore) << "entries received while the box stood";
    EXPECT_FALSE(gaveUp);
    ASSERT_EQ(prompts.notices.size(), 2) << prompts.notices.join("\n").toStdString();
    EXPECT_EQ(prompts.notices[0], FirstResponse::MESSAGE_TITLE + "|" + text);
    EXPECT_TRUE(prompts.notices[1].startsWith("Download data|Download cancelled: ")) << prompts.notices[1].toStdString();
}

// A box of the cache stands unanswered when the logging asks for its error
// box ("… logged records could not be saved.") during a first-response
// download: the download goes on to its end while the one box stands and
// the other waits behind it, and the boxes then come one at a time, in
// order, the download's closing box last. Before, the error box held the
// download's turn of the event loop until the box before it was answered.
TEST_F(MainWindowActions, ADownloadGoesToItsEndWhileABoxStandsAndALoggingErrorWaits)
{
    QSettings settings;
    settings.setValue("FirstResponseMode", true);
    settings.setValue("DbHostName", "127.0.0.1");
    settings.setValue("DbPort", 1); // nothing listens
    settings.sync();
    prompts.realNotices = true; // every box that tells shown as the program shows it
    open({"--log-groups", "2", "--log-group-size", "100"});
    const QString cacheText = "The first-response cache was damaged.";
    const QString logging = "186 of 218 logged records could not be saved.";
    DownloadDialog *dialog = nullptr;
    int maximum = -1, highest = -1, last = -1, stoppedAt = -1;
    bool cacheBoxStood = true, loggingBoxShown = false, gaveUp = false;
    QElapsedTimer still;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!dialog)
            return;
        const int value = dialog->form()->progressBar->value();
        if (value != last) {
            last = value;
            still.start();
        }
        if (value >= 2) {
            cacheBoxStood = cacheBoxStood && standingBox(cacheText);
            loggingBoxShown = loggingBoxShown || standingBox(logging);
        }
        // A download that stopped is let go, so that the test fails instead of hanging.
        if (still.isValid() && still.hasExpired(kAnswerMs)) {
            if (!gaveUp)
                stoppedAt = value;
            gaveUp = true;
            for (QMessageBox *box : app_test::standingBoxes())
                box->done(0);
        }
    });
    // Both are asked for once the download runs, at its next turns of the
    // event loop, as the cache and the record path ask for them.
    firstResponseDownload(
        &dialog,
        [&](int value) {
            highest = std::max(highest, value);
            maximum = dialog->form()->progressBar->maximum();
            if (value == 1)
                emit window->firstResponseLink()->cache()->message(cacheText, FirstResponse::MessageKind::Error);
            if (value == 2)
                QTimer::singleShot(0, window.get(), [&] { Prompts::current().critical(window.get(), "Error", logging); });
        },
        [&] { watch.start(); });
    watch.stop();
    EXPECT_FALSE(gaveUp) << "the download stopped at " << stoppedAt << " of " << maximum;
    EXPECT_EQ(highest, maximum) << "the download went on to its end";
    EXPECT_TRUE(cacheBoxStood) << "the cache's box stood unanswered all along";
    EXPECT_FALSE(loggingBoxShown) << "the error box waited behind it";
    ASSERT_EQ(prompts.criticals, QStringList({"Error|" + logging}));
    const QStringList order[] = {{cacheText}, {logging}};
    for (const QStringList &next : order) {
        ASSERT_TRUE(waitFor([&] { return app_test::standingBoxTexts() == next; }, std::chrono::milliseconds(kAnswerMs)))
            << app_test::standingBoxTexts().join(",").toStdString();
        standingBox(next[0])->button(QMessageBox::Ok)->click();
    }
    ASSERT_TRUE(waitFor(
        [&] {
            const QStringList shown = app_test::standingBoxTexts();
            return shown.size() == 1 && shown[0].startsWith("Download finished: 200 of 200 entries ");
        },
        std::chrono::milliseconds(kAnswerMs)))
        << app_test::standingBoxTexts().join(",").toStdString();
    app_test::standingBoxes()[0]->button(QMessageBox::Ok)->click();
}

// The run: a cache with one page overwritten, a first-response
// download whose first record starts the whole check. The repair's box
// stands while the download goes on; the cache line says the counts once
// the repair has ended, while the dialog is still open; and the download's
// closing box waits until the repair's box is answered, instead of opening
// on top of it.
TEST_F(MainWindowActions, RepairDuringADownloadKeepsTheLineTrueAndItsBoxFirst)
{
    constexpr int kRecords = 300;
    {
        FirstResponse cache;
        ASSERT_TRUE(data_test::storeDownloaded(cache, kRecords, 900));
    }
    ASSERT_GT(data_test::wipeMiddleLeaf(FirstResponse::SQLITE_PATH), 0);
    QSettings settings;
    settings.setValue("FirstResponseMode", true);
    settings.setValue("DbHostName", "127.0.0.1");
    settings.setValue("DbPort", 1); // nothing listens
    settings.sync();
    prompts.realNotices = true;
    open({"--log-groups", "10", "--log-group-size", "100"});
    auto *line = window->findChild<QLabel *>("lblCache");
    ASSERT_NE(line, nullptr);
    const auto shown = app_test::standingBoxTexts;
    QStringList lines;
    QObject::connect(window->firstResponseLink(), &FirstResponseLink::cacheText, [&](const QString &t) {
        if (lines.isEmpty() || lines.last() != t)
            lines << t;
    });
    QString afterRepair;  // the line once the repair ended, the dialog open
    QStringList boxesThen; // the boxes standing then
    QElapsedTimer waited;
    bool gaveUp = false;
    QTimer watch;
    watch.setInterval(5);
    DownloadDialog *dialog = nullptr;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!dialog || !dialog->runningValue())
            return;
        gaveUp = waited.hasExpired(kAnswerMs);
        const bool repaired = lines.filter(QRegularExpression("^Cache: being repaired")).size() > 0 &&
                              QRegularExpression("^Cache: \\d+ pending, 0 set aside$").match(line->text()).hasMatch();
        if (repaired || gaveUp) {
            watch.stop();
            afterRepair = line->text();
            boxesThen = shown();
            dialog->form()->btn_cancel->click();
        }
    });
    app_test::onModal([&](QWidget *) {
        dialog = window->findChild<DownloadDialog *>();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(waitFor([&] { return dialog->form()->btn_first_response->isEnabled(); },
                            std::chrono::seconds(30)));
        waited.start();
        watch.start();
        dialog->form()->btn_first_response->click();
    });
    ui->btnDownload->click();
    EXPECT_FALSE(gaveUp) << lines.join(" / ").toStdString();
    EXPECT_TRUE(QRegularExpression("^Cache: \\d+ pending, 0 set aside$").match(afterRepair).hasMatch())
        << "the line during the download, after the repair: " << lines.join(" / ").toStdString();
    ASSERT_EQ(boxesThen.size(), 1) << boxesThen.join("\n").toStdString();
    EXPECT_TRUE(boxesThen[0].contains(" was damaged: part of the file is unreadable.")) << boxesThen[0].toStdString();

    // The dialog has closed; its closing box waits behind the repair's.
    QCoreApplication::processEvents();
    ASSERT_EQ(prompts.notices.size(), 2) << prompts.notices.join("\n").toStdString();
    EXPECT_TRUE(prompts.notices[1].startsWith("Download data|Download cancelled: ")) << prompts.notices[1].toStdString();
    ASSERT_EQ(shown(), QStringList({boxesThen[0]}));
    app_test::standingBoxes().value(0)->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(waitFor([&] { return shown().size() == 1 && shown()[0].startsWith("Download cancelled: "); },
                        std::chrono::milliseconds(kAnswerMs)))
        << shown().join("\n").toStdString();
    std::cout << "[ figure ] the line after the repair, the dialog open: " << afterRepair.toStdString() << std::endl;
    std::cout << "[ figure ] the repair's box: " << boxesThen[0].toStdString() << std::endl;
}

// Ending the program from outside (a SIGTERM) during a download: the
// download stops after its current entry without a question, the window
// closes as at a close, and the application's event loop ends.
TEST_F(MainWindowActions, AnUnattendedCloseDuringADownloadStopsItAndEndsTheProgram)
{
    constexpr int kEntries = 400;
    const struct {
        const char *what;
        bool wholeLog;
    } cases[] = {{"download dialog", false}, {"download of the whole log", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QSettings().remove("MainWindowGeometry");
        open({"--log-groups", "4", "--log-group-size", "100"});
        bool gaveUp = false;
        QTimer guard;
        guard.setSingleShot(true);
        guard.setInterval(kAnswerMs);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            gaveUp = true;
            QCoreApplication::quit();
        });
        // Once a few entries are in, as a signal would come.
        QTimer watch;
        watch.setInterval(5);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (emu->received(8023).size() >= 5) {
                watch.stop();
                window->closeUnattended();
            }
        });
        if (c.wholeLog) {
            QTimer::singleShot(0, window.get(), [&] { window->unitLog()->downloadAllData(); });
        } else {
            app_test::onModal([&](QWidget *) {
                auto *dialog = window->findChild<DownloadDialog *>();
                ASSERT_NE(dialog, nullptr);
                ASSERT_TRUE(waitFor([&] { return dialog->form()->btn_start->isEnabled(); },
                                    std::chrono::seconds(30)));
                dialog->form()->btn_start->click();
            });
            QTimer::singleShot(0, window.get(), [&] { ui->btnDownload->click(); });
        }
        watch.start();
        guard.start();
        QApplication::exec();
        EXPECT_FALSE(gaveUp) << "the event loop went on";
        EXPECT_FALSE(window->isVisible());
        EXPECT_TRUE(QSettings().contains("MainWindowGeometry")) << "saved as at a close";
        EXPECT_LT(emu->received(8023).size(), size_t(kEntries)) << "the download stopped";
        EXPECT_TRUE(prompts.questions.isEmpty()) << "nobody is asked";
        window.reset();
        emu.reset();
    }
}
