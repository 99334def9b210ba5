// Assay dialog offscreen: defaults from fresh settings, folder choosers,
// start-up checks, the worker it starts, a whole run into the log view and
// log.txt, saving the log, and Stop and Close during a run.
#include "analysis/assay_dialog.h"

#include "ui/prompts.h"
#include "assay_fixture.h"
#include "tests/support/default_locale.h"
#include "tests/support/test_support.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QTextDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <gtest/gtest.h>

namespace {

using namespace assay_test;

// Records each prompt the dialog shows in asked as a '|'-joined line. It answers the folder and
// file choosers from the answers queue in order, and returns an empty string once the queue is
// empty.
class ScriptedPrompts : public Prompts
{
public:
    // Installing in the constructor and clearing in the destructor tie the prompt hook to the
    // fixture's lifetime, so each test has its own.
    ScriptedPrompts() { Prompts::install(this); }
    ~ScriptedPrompts() override { Prompts::install(nullptr); }

    void warning(QWidget *, const QString &title, const QString &text) override
    {
        asked << QString("warning|%1|%2").arg(title, text);
        if (onWarning)
            onWarning();
    }
    QString existingDirectory(QWidget *, const QString &caption, const QString &dir,
                              QFileDialog::Options options) override
    {
        // The options go in as their int value, which the browse test compares with ShowDirsOnly.
        asked << QString("dir|%1|%2|%3").arg(caption, dir).arg(int(options));
        return next();
    }
    QString saveFileName(QWidget *, const QString &caption, const QString &dir,
                         const QString &filter) override
    {
        asked << QString("save|%1|%2|%3").arg(caption, dir, filter);
        return next();
    }

    std::deque<QString> answers;
    QStringList asked;
    std::function<void()> onWarning; // runs while the warning would be on screen

private:
    // An empty queue gives an empty QString, the same answer the browse test uses for a cancelled
    // chooser.
    QString next()
    {
        if (answers.empty())
            return QString();
        const QString a = answers.front();
        answers.pop_front();
        return a;
    }
};

// Each test starts and ends with the Assay settings group removed, works in its own temporary
// directory and has the scripted prompts installed.
class AssayDialogTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    ScriptedPrompts prompts;

    void SetUp() override
    {
        // Clears choices stored by earlier tests, so a new dialog sees the defaults.
        QSettings().remove("Assay");
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override
    {
        // Runs pending deleteLater deletions, such as a finished worker's, before the settings are
        // cleared.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QSettings().remove("Assay");
    }

    template <typename T>
    static T *child(AssayDialog &d, const char *name)
    {
        // A missing child is reported by its object name without stopping the test.
        T *w = d.findChild<T *>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    static void setFolders(AssayDialog &d, const QString &method, const QString &source,
                           const QString &destination)
    {
        child<QLineEdit>(d, "lineEdit_method")->setText(method);
        child<QLineEdit>(d, "lineEdit_source")->setText(source);
        child<QLineEdit>(d, "lineEdit_destination")->setText(destination);
    }
    static bool running(AssayDialog &d)
    {
        // Running is read from the buttons: Stop shown and Start hidden. isVisibleTo works while
        // the dialog itself is not shown.
        return child<QPushButton>(d, "btn_stop")->isVisibleTo(&d) &&
               !child<QPushButton>(d, "btn_start")->isVisibleTo(&d);
    }
    static QString logText(AssayDialog &d) { return child<QPlainTextEdit>(d, "edit_log")->toPlainText(); }

    // A method folder and a source of `points` points in one group.
    void makeRun(int points)
    {
        ASSERT_TRUE(writeMethod(dir.filePath("method")));
        // Every point gets one file per detector, named with the point padded to six digits; p = 3
        // gives group1/spectra/det1/spect_000003.spc. Only the value after 14.0 changes from point
        // to point.
        const double contents[3] = {2.0, 3.0, 12.0};
        const QVector<int> half = mixture(contents, 1800);
        for (int p = 1; p <= points; ++p)
            for (const char *det : {"det1", "det2"})
                writeFile(QString("%1/group1/spectra/%2/spect_%3.spc")
                              .arg(dir.filePath("source"), det)
                              .arg(p, 6, 10, QChar('0')),
                          spcText(1800000, 1800000, half, "7.2", true, 50.0, 14.0 + 0.0001 * p, 80, p));
        // Creates the destination that the run writes log.txt and results.csv into.
        QDir().mkpath(dir.filePath("dest"));
    }
};

TEST_F(AssayDialogTest, FreshSettingsGiveTheDefaults)
{
    AssayDialog d;
    EXPECT_EQ(d.windowTitle(), "Assay module");
    EXPECT_EQ(d.size(), QSize(713, 644));
    EXPECT_TRUE(d.windowFlags() & Qt::CustomizeWindowHint);
    EXPECT_FALSE(d.windowFlags() & Qt::WindowCloseButtonHint);
    // The method folder defaults to calib under the current directory.
    EXPECT_EQ(child<QLineEdit>(d, "lineEdit_method")->text(), QDir::currentPath() + "/calib");
    EXPECT_EQ(child<QLineEdit>(d, "lineEdit_source")->text(), "");
    EXPECT_EQ(child<QLineEdit>(d, "lineEdit_destination")->text(), "");
    EXPECT_TRUE(child<QRadioButton>(d, "radioButton_single")->isChecked());
    EXPECT_FALSE(child<QRadioButton>(d, "radioButton_linear")->isChecked());
    EXPECT_EQ(child<QDoubleSpinBox>(d, "spinBox_linear")->value(), 500.0);
    EXPECT_EQ(child<QDoubleSpinBox>(d, "spinBox_circular")->value(), 15.0);
    EXPECT_FALSE(child<QCheckBox>(d, "checkBox_att_factor")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(d, "checkBox_msp")->isChecked());
    EXPECT_EQ(child<QSpinBox>(d, "spinBox_msp")->value(), 1);
    EXPECT_FALSE(running(d));
}

TEST_F(AssayDialogTest, BrowseButtonsStoreTheChosenFolder)
{
    const struct {
        const char *button, *edit, *key, *caption;
    } rows[] = {
        {"btn_methodDir", "lineEdit_method", "Assay/MethodDir", "Assay method directory"},
        {"btn_sourceDir", "lineEdit_source", "Assay/SourceDir", "Source directory"},
        {"btn_targetDir", "lineEdit_destination", "Assay/DestinationDir", "Destination directory"},
    };
    // Each row uses a fresh dialog. The first click takes '/chosen/one'; the second is answered
    // with an empty string and must leave the field and the setting as they were.
    for (const auto &r : rows) {
        AssayDialog d;
        child<QLineEdit>(d, r.edit)->setText("/start/here");
        prompts.asked.clear();
        prompts.answers = {"/chosen/one"};
        child<QPushButton>(d, r.button)->click();
        prompts.answers = {""}; // cancelled: nothing changes
        child<QPushButton>(d, r.button)->click();
        EXPECT_EQ(child<QLineEdit>(d, r.edit)->text(), "/chosen/one") << r.button;
        EXPECT_EQ(QSettings().value(r.key).toString(), "/chosen/one") << r.button;
        // Only the first prompt is compared: it opens at the field's text with ShowDirsOnly.
        EXPECT_EQ(prompts.asked.first(),
                  QString("dir|%1|/start/here|%2").arg(r.caption).arg(int(QFileDialog::ShowDirsOnly)));
    }
    // A new dialog reads the source folder back from settings, so the choice outlives the dialog
    // that made it.
    AssayDialog reopened;
    EXPECT_EQ(child<QLineEdit>(reopened, "lineEdit_source")->text(), "/chosen/one");
}

// Every pre-check warning leaves the dialog idle, with Start shown and
// enabled, as it is while the warning is on screen; a second Start checks
// again.
TEST_F(AssayDialogTest, StartChecksTheFoldersAfterStoringTheChoices)
{
    const struct {
        const char *method, *source, *destination, *warning;
    } rows[] = {
        {"", "/s", "/d", "Assay method directory is not set!"},
        {"/m", "", "/d", "Source directory is not set!"},
        {"/m", "/same", "/same", "Source directory is same as destination directory!"},
        {"/m", "/s", "", "Destination directory is not set!"},
    };
    for (const auto &r : rows) {
        AssayDialog d;
        setFolders(d, r.method, r.source, r.destination);
        // The same circular, 42.5 and msp 3 choices are set in every row, so the stored values can
        // be checked after each warning.
        child<QRadioButton>(d, "radioButton_circular")->setChecked(true);
        child<QDoubleSpinBox>(d, "spinBox_circular")->setValue(42.5);
        child<QCheckBox>(d, "checkBox_msp")->setChecked(true);
        child<QSpinBox>(d, "spinBox_msp")->setValue(3);
        prompts.asked.clear();
        bool runningAtWarning = true;
        // Reads the buttons while the warning is up, which shows the dialog is already idle when
        // it warns.
        prompts.onWarning = [&] { runningAtWarning = running(d); };
        QPushButton *start = child<QPushButton>(d, "btn_start");
        start->click();
        prompts.onWarning = nullptr;
        // Exactly one warning, titled Error, for each Start click.
        EXPECT_EQ(prompts.asked, QStringList{QString("warning|Error|%1").arg(r.warning)});
        EXPECT_EQ(d.currentWorker(), nullptr);
        EXPECT_FALSE(runningAtWarning) << r.warning;
        EXPECT_FALSE(running(d)) << r.warning;
        EXPECT_TRUE(start->isEnabled()) << r.warning;
        QSettings s;
        // These values were stored although Start then refused, so storing comes before the
        // checks.
        EXPECT_TRUE(s.value("Assay/radio_circular").toBool());
        EXPECT_FALSE(s.value("Assay/radio_single").toBool());
        EXPECT_EQ(s.value("Assay/spin_circle").toDouble(), 42.5);
        // spin_linear keeps its 500 default because only the circular box changed.
        EXPECT_EQ(s.value("Assay/spin_linear").toDouble(), 500.0);
        EXPECT_TRUE(s.value("Assay/checkbox_min_spect_point").toBool());
        EXPECT_EQ(s.value("Assay/min_spect_point").toInt(), 3);
        EXPECT_FALSE(s.value("Assay/atten_factor").toBool());
        // A second Start is not swallowed: it warns again and the dialog stays idle.
        start->click();
        EXPECT_EQ(prompts.asked.size(), 2) << "checked again";
        EXPECT_FALSE(running(d));
    }
    AssayDialog reopened; // the stored choices come back
    EXPECT_TRUE(child<QRadioButton>(reopened, "radioButton_circular")->isChecked());
    EXPECT_EQ(child<QDoubleSpinBox>(reopened, "spinBox_circular")->value(), 42.5);
    EXPECT_EQ(child<QSpinBox>(reopened, "spinBox_msp")->value(), 3);
}

// A distance typed with a point is that distance under every locale (a
// German comma too), never a group separator; the field shows what it took
// and Start stores it.
TEST_F(AssayDialogTest, TypedDistanceIsTakenAsTypedUnderEveryLocale)
{
    const struct {
        QLocale::Language language;
        const char *box, *typed, *shown;
        double value;
    } rows[] = {
        {QLocale::C, "spinBox_circular", "25.5", "25.50", 25.5},
        {QLocale::German, "spinBox_circular", "25.5", "25.50", 25.5},
        {QLocale::German, "spinBox_circular", "25,5", "25.50", 25.5},
        {QLocale::German, "spinBox_linear", "1.250", "1.25", 1.25},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(QLocale::languageToString(r.language).toStdString() + " " + r.box + " " + r.typed);
        velox_test::DefaultLocale locale{QLocale(r.language)};
        AssayDialog d;
        d.show();
        d.activateWindow();
        // The key clicks need an active window with the spin box focused.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
        auto *box = child<QDoubleSpinBox>(d, r.box);
        box->setFocus();
        ASSERT_TRUE(box->hasFocus());
        box->selectAll();
        QTest::keyClicks(box, r.typed);
        // Leaving the box makes it interpret the typed text and show it reformatted. Every shown
        // value uses a point with two decimals, whatever the locale.
        QTest::keyClick(box, Qt::Key_Tab);
        EXPECT_FALSE(box->hasFocus());
        EXPECT_EQ(box->text(), QString(r.shown));
        EXPECT_EQ(box->value(), r.value);
        child<QPushButton>(d, "btn_start")->click(); // no folders: stores the choices, warns
        EXPECT_EQ(QSettings().value(QString("Assay/") + (QString(r.box) == "spinBox_linear"
                                                            ? "spin_linear" : "spin_circle")).toDouble(),
                  r.value);
    }
}

TEST_F(AssayDialogTest, StartHandsTheChoicesToTheWorker)
{
    const struct {
        const char *radio;
        double value;
        bool msp, attenuation;
        int mode, distance, minPoints;
    } rows[] = {
        {"radioButton_linear", 250.9, false, false, 1, 250, 0},
        {"radioButton_circular", 12.7, true, true, 2, 12, 4},
        {"radioButton_single", 0, true, false, 0, 0, 4},
    };
    for (const auto &r : rows) {
        AssayDialog d;
        // No method there: the run ends at once with the method's error.
        setFolders(d, dir.filePath("no-method"), dir.filePath("src"), dir.path());
        child<QRadioButton>(d, r.radio)->setChecked(true);
        // The single row keeps the defaults 500 and 15 because its value is 0.
        child<QDoubleSpinBox>(d, "spinBox_linear")->setValue(r.value > 0 ? r.value : 500);
        child<QDoubleSpinBox>(d, "spinBox_circular")->setValue(r.value > 0 ? r.value : 15);
        child<QCheckBox>(d, "checkBox_msp")->setChecked(r.msp);
        child<QSpinBox>(d, "spinBox_msp")->setValue(4);
        child<QCheckBox>(d, "checkBox_att_factor")->setChecked(r.attenuation);
        child<QPushButton>(d, "btn_start")->click();
        AssayWorker *w = d.currentWorker();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->mode(), r.mode) << r.radio;
        EXPECT_EQ(w->range(), float(r.distance)) << r.radio;
        EXPECT_EQ(w->attenuation(), r.attenuation) << r.radio;
        EXPECT_EQ(w->minPoints(), r.minPoints) << r.radio;
        // log.txt exists in the destination, dir.path() here, right after Start, before the worker
        // has ended.
        EXPECT_TRUE(QFile::exists(dir.filePath("log.txt")));
        // The dialog drops its worker when the run ends, which is what this waits for.
        ASSERT_TRUE(velox_test::waitFor([&] { return d.currentWorker() == nullptr; }));
        EXPECT_FALSE(running(d));
        EXPECT_EQ(logText(d),
                  QString("Could not load method file - '%1/assay.txt'").arg(dir.filePath("no-method")));
    }
}

TEST_F(AssayDialogTest, WholeRunFillsTheLogAndWritesLogTxt)
{
    makeRun(3);
    AssayDialog d;
    setFolders(d, dir.filePath("method"), dir.filePath("source"), dir.filePath("dest"));
    // Start clears the view, so the log must begin with this run's first line.
    child<QPlainTextEdit>(d, "edit_log")->setPlainText("from an earlier run");
    child<QPushButton>(d, "btn_start")->click();
    EXPECT_TRUE(running(d));
    ASSERT_TRUE(velox_test::waitFor([&] { return d.currentWorker() == nullptr; }, std::chrono::seconds(120)));
    EXPECT_FALSE(running(d));
    const QString log = logText(d);
    EXPECT_TRUE(log.startsWith("\nFound 3 file(s) in 'group1'\n...\nAll files are prepared"))
        << log.toStdString();
    EXPECT_TRUE(log.endsWith("analyzing\n...\nAssay analysis is done.")) << log.toStdString();
    EXPECT_EQ(QString::fromUtf8(readFile(dir.filePath("dest/log.txt"))), log);
    // Three points give four newline-terminated lines in results.csv.
    EXPECT_EQ(readFile(dir.filePath("dest/results.csv")).count('\n'), 4);

    // Save log: the chooser opens at the destination; the whole text goes out.
    prompts.answers = {dir.filePath("saved.txt")};
    child<QPushButton>(d, "btn_save_log")->click();
    EXPECT_EQ(prompts.asked.last(),
              QString("save|Select file to save log file.|%1|*.txt").arg(dir.filePath("dest")));
    EXPECT_EQ(QString::fromUtf8(readFile(dir.filePath("saved.txt"))), log);
}

// A run's progress dots arrive by the ten thousand; each insertion lays out
// their whole line again, so they go into the view together, and the text is
// what the messages said, in their order.
TEST_F(AssayDialogTest, ManyMessagesGoIntoTheViewTogether)
{
    AssayDialog d;
    d.show();
    auto *view = child<QPlainTextEdit>(d, "edit_log");
    int insertions = 0;
    // Counts only changes that add characters, so the count says how many times text went into the
    // view.
    QObject::connect(view->document(), &QTextDocument::contentsChange, [&](int, int, int added) {
        if (added > 0)
            ++insertions;
    });
    QString expected = "\nFound 20000 file(s) in 'group1'\n";
    // Queued calls pile up all 20001 messages in the event queue before the dialog handles any of
    // them.
    QMetaObject::invokeMethod(&d, "log", Qt::QueuedConnection, Q_ARG(QString, expected));
    for (int i = 0; i < 20000; ++i)
        QMetaObject::invokeMethod(&d, "log", Qt::QueuedConnection, Q_ARG(QString, "."));
    expected += QString(20000, '.');
    QCoreApplication::processEvents();
    ASSERT_TRUE(velox_test::waitFor([&] { return view->toPlainText() == expected; },
                                    std::chrono::seconds(120)));
    // At most 10 insertions for 20001 messages shows they reached the view in batches.
    EXPECT_LE(insertions, 10);

    // Messages still held back come first when the view is saved or gets a
    // paragraph of its own.
    QMetaObject::invokeMethod(&d, "log", Qt::DirectConnection, Q_ARG(QString, QString("\nTail")));
    // Direct calls run at once on this thread, with no event-loop turn in which to flush the
    // held-back text.
    QMetaObject::invokeMethod(&d, "saveLogToFile", Qt::DirectConnection,
                              Q_ARG(QString, dir.filePath("log.txt")));
    EXPECT_EQ(QString::fromUtf8(readFile(dir.filePath("log.txt"))), expected + "\nTail");
    QMetaObject::invokeMethod(&d, "log", Qt::DirectConnection, Q_ARG(QString, QString(" more")));
    // error() puts its text on a new line, and ' more' still joins the Tail line before it.
    QMetaObject::invokeMethod(&d, "error", Qt::DirectConnection, Q_ARG(QString, QString("Failed")));
    EXPECT_EQ(view->toPlainText(), expected + "\nTail more\nFailed");
}

TEST_F(AssayDialogTest, SaveLogWithAnEmptyViewAsksNothing)
{
    AssayDialog d;
    // With nothing logged, the save chooser is never opened.
    child<QPushButton>(d, "btn_save_log")->click();
    EXPECT_TRUE(prompts.asked.isEmpty());
}

TEST_F(AssayDialogTest, StopAndCloseEndTheRunAndFreeTheWorker)
{
    makeRun(5);
    // Both buttons are tried, each on an emptied destination, so log.txt and summ hold only this
    // run.
    for (const char *button : {"btn_stop", "btn_close"}) {
        QDir(dir.filePath("dest")).removeRecursively();
        QDir().mkpath(dir.filePath("dest"));
        AssayDialog d;
        setFolders(d, dir.filePath("method"), dir.filePath("source"), dir.filePath("dest"));
        child<QPushButton>(d, "btn_start")->click();
        // A QPointer becomes null once the worker is deleted, which tells a deleted worker from a
        // merely finished one.
        QPointer<AssayWorker> worker = d.currentWorker();
        ASSERT_FALSE(worker.isNull());
        // Hold the run after its first summed spectrum until it is asked to
        // stop, so the button surely comes mid-run however slow the machine.
        // The gate runs on the worker's thread and owns what it touches.
        auto held = std::make_shared<std::atomic<bool>>(false);
        AssayWorker *w = worker.data();
        QObject::connect(
            w, &AssayWorker::log, w,
            [held, w](const QString &text) {
                // exchange lets only the first '.' wait; later dots pass straight through.
                if (text != "." || held->exchange(true))
                    return;
                // A bound against a hang only: Stop or Close ends the wait.
                for (int i = 0; i < 120000 && !w->stopRequested(); ++i)
                    QThread::msleep(1);
            },
            Qt::DirectConnection);
        // Proceeds only once the worker is held and its dot has reached the view.
        ASSERT_TRUE(velox_test::waitFor([&] { return held->load() && logText(d).contains('.'); },
                                        std::chrono::seconds(120)));
        child<QPushButton>(d, button)->click();
        // The click must not return while the worker is still running.
        EXPECT_TRUE(worker.isNull() || worker->isFinished()) << button;
        EXPECT_EQ(d.currentWorker(), nullptr);
        EXPECT_FALSE(running(d));
        // Running deferred deletions must destroy the worker, so by now it has been queued for
        // deletion.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(worker.isNull()) << button;
        // The view and log.txt say where the run was stopped.
        const QString stopped = "\n.\nAssay stopped by the user in the summing of 'group1', before any "
                                "group was done: no point was analysed.\n";
        const QString kept = QString::fromUtf8(readFile(dir.filePath("dest/log.txt")));
        EXPECT_TRUE(kept.startsWith("\nFound 5 file(s) in 'group1'\n")) << kept.toStdString();
        EXPECT_TRUE(kept.endsWith(stopped)) << kept.toStdString();
        // Stop keeps the dialog open and adds 'Cancel by user.' after the kept log; Close rejects
        // the dialog.
        if (QByteArray(button) == "btn_stop")
            EXPECT_EQ(logText(d), kept + "\nCancel by user.");
        else
            EXPECT_EQ(d.result(), int(QDialog::Rejected));
        // Nothing more is written once it has stopped.
        const QStringList written = QDir(dir.filePath("dest/group1/summ")).entryList(QDir::Files);
        QCoreApplication::processEvents();
        EXPECT_EQ(QDir(dir.filePath("dest/group1/summ")).entryList(QDir::Files), written);
    }
}

} // namespace
