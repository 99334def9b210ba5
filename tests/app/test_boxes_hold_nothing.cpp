// A box tells, it never holds: with a box standing and others waiting
// behind it, the records go on into their logs and Quit ends the program;
// a question still waiting at the quit takes its safe default. The tests act
// from whichever event loop runs, so that a box with a loop of its own fails
// them (after a bound that only catches a hang) instead of hanging them.
#include "app/main_window.h"

#include "app/live_session.h"
#include "export_fixture.h"
#include "mxx/m40_protocol.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/test_support.h"
#include "ui_main_window.h"

#include <QApplication>
#include <QDirIterator>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

using velox_test::EmulatorProcess;
using velox_test::waitFor;

namespace {

constexpr int kHangMs = 60000; // only catches a hang

// Steps run in order from whichever event loop turns: each acts once its
// condition holds. After kHangMs from the start (on a timer of its own, which
// fires also while a step is held) every box that stands is answered and the
// event loop told to end, and the test fails.
class Steps
{
public:
    struct Step {
        std::function<bool()> ready;
        std::function<void()> act;
    };
    explicit Steps(std::vector<Step> steps) : m_steps(std::move(steps))
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (!done() && m_steps[m_next].ready())
                m_steps[m_next++].act();
        });
        m_timer.start();
        m_guard.setInterval(kHangMs);
        m_guard.setSingleShot(true);
        QObject::connect(&m_guard, &QTimer::timeout, [this] { giveUp(); });
        m_guard.start();
    }
    bool done() const { return m_next == m_steps.size(); }
    bool gaveUp() const { return m_gaveUp; }
    size_t reached() const { return m_next; }

private:
    void giveUp()
    {
        m_gaveUp = true;
        QTimer *closer = new QTimer(&m_timer);
        closer->setInterval(5);
        QObject::connect(closer, &QTimer::timeout, [] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
                    box->done(0);
            QCoreApplication::quit();
        });
        closer->start();
    }

    std::vector<Step> m_steps;
    size_t m_next = 0;
    bool m_gaveUp = false;
    QTimer m_timer;
    QTimer m_guard;
};

class BoxesHoldNothing : public app_test::ExportFolderTest
{
protected:
    void SetUp() override
    {
        ExportFolderTest::SetUp();
        // The boxes as the program shows them, not recorded.
        Prompts::install(nullptr);
    }
    void TearDown() override
    {
        window.reset();
        ExportFolderTest::TearDown();
    }

    // Record id -> how many lines of the live logs hold it.
    std::map<quint32, int> loggedIds() const
    {
        std::map<quint32, int> ids;
        QDirIterator it(exportPath, {"meas_log.csv"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QList<QByteArray> lines = app_test::readAll(it.next()).split('\n');
            lines.removeLast(); // empty, or a line not yet whole
            for (int i = 1; i < lines.size(); ++i)
                ++ids[lines[i].split(';').first().toUInt()];
        }
        return ids;
    }

    std::unique_ptr<MainWindow> window;
};

QMessageBox *standingBox(const QString &text)
{
    for (QMessageBox *box : app_test::standingBoxes())
        if (box->property(Prompts::GIVEN_TEXT).toString() == text)
            return box;
    return nullptr;
}

} // namespace

// A surveyor leaves a notice standing (logging goes beside an earlier run's
// folder); the export folder is taken away (an error box is asked for from
// the record path, behind the notice) and comes back; Quit. The program ends at once, the boxes still waiting unseen, and
// every record the window was handed is in its log once (but those that came
// while the folder was away). Before, the error box held the record path
// in an event loop of its own, and the quit waited for it.
TEST_F(BoxesHoldNothing, QuitEndsTheProgramWithANoticeStandingAndAnErrorBoxBehindIt)
{
    // An earlier run's folder of the unit's group: this run goes beside it,
    // and the user is told so.
    const QString earlier = exportPath + "/group00004";
    ASSERT_TRUE(QDir().mkpath(earlier));
    QFile data(earlier + "/spect1_000001.spc");
    ASSERT_TRUE(data.open(QIODevice::WriteOnly) && data.write("earlier\n") > 0);
    data.close();
    EmulatorProcess emu({"--tcp", "0", "--cadence-ms", "40", "--logging", "--log-groups", "3"});
    ASSERT_TRUE(emu.ok());
    window = std::make_unique<MainWindow>();
    window->setConnectionString(QString("NETW/127.0.0.1/%1/3000").arg(emu.port()));
    window->show();
    Ui_MainWindow *ui = window->form();

    std::vector<quint32> handed; // record ids, in the order the window got them
    size_t handedBeforeAway = 0, handedAtReturn = 0, handedAtQuit = 0;
    QObject::connect(window->unitProtocol(), &M40Protocol::spectrumData, window.get(),
                     [&](std::shared_ptr<M40_spect16d> r) { handed.push_back(r->record_id.get()); });
    QMessageBox *notice = nullptr;
    const QString away = exportPath + ".away";
    const LiveSession *live = window->liveSession();
    ui->btnConnect->click();
    QElapsedTimer quitting;
    qint64 quitMs = -1;
    Steps steps({
        // The notice that logging goes beside stands, as a busy user leaves it.
        {[&] {
             for (QMessageBox *box : app_test::standingBoxes())
                 if (box->property(Prompts::GIVEN_TEXT).toString().startsWith("Group 4 already had a folder"))
                     notice = box;
             return notice && loggedIds().size() >= 3;
         },
         [&] {
             handedBeforeAway = handed.size();
             ASSERT_TRUE(QDir().rename(exportPath, away)); // a stick pulled
         }},
        // The error box is asked for behind the notice.
        {[&] { return live->measurementLogValue().failing(); },
         [&] {
             ASSERT_TRUE(QDir().rename(away, exportPath));
             handedAtReturn = handed.size();
         }},
        // Records are logged again: at least two handed since the folder came back are there.
        {[&] {
             const std::map<quint32, int> ids = loggedIds();
             int since = 0;
             for (size_t i = handedAtReturn; i < handed.size(); ++i)
                 since += ids.count(handed[i]) ? 1 : 0;
             return since >= 2;
         },
         [&] {
             EXPECT_TRUE(notice && notice->isVisible()) << "the notice still stands";
             // Nothing modal keeps the user's click from the window.
             EXPECT_EQ(QApplication::activeModalWidget(), nullptr)
                 << QApplication::activeModalWidget()->property(Prompts::GIVEN_TEXT).toString().toStdString();
             quitting.start();
             handedAtQuit = handed.size();
             ui->btnQuit->click();
         }},
        {[&] { return !window->isVisible(); }, [&] {}},
    });
    // The window's close ends the event loop.
    QApplication::exec();
    quitMs = quitting.isValid() ? quitting.elapsed() : -1;
    EXPECT_TRUE(steps.done()) << "reached step " << steps.reached();
    EXPECT_FALSE(steps.gaveUp()) << "the event loop went on " << kHangMs << " ms after the quit";
    // And what the program does after its event loop ends.
    {
        Steps guard({});
        window.reset();
        EXPECT_FALSE(guard.gaveUp()) << "the window's end waited for a box";
    }
    EXPECT_GE(quitMs, 0);
    EXPECT_TRUE(app_test::standingBoxes().isEmpty()) << app_test::standingBoxTexts().join(",").toStdString();

    // Every record handed until the quit is in its log once, but those
    // handed while the folder was away.
    const std::map<quint32, int> ids = loggedIds();
    for (const auto &id : ids)
        EXPECT_EQ(id.second, 1) << "record " << id.first;
    ASSERT_GT(handedAtQuit, handedAtReturn);
    for (size_t i = 0; i < handedAtQuit; ++i) {
        if (i >= handedBeforeAway && i < handedAtReturn)
            continue;
        // The record under way as the folder went or came may go either way.
        if (i == handedBeforeAway - 1 || i == handedAtReturn)
            continue;
        EXPECT_EQ(ids.count(handed[i]), 1u) << "record " << handed[i] << ", handed " << i + 1 << " of " << handed.size();
    }
}

// A question still waiting behind a notice when the window closes is
// answered with its safe default, not left to the user: No where Yes
// destroys data. The program ends, and no box waiting is shown.
TEST_F(BoxesHoldNothing, AQuestionWaitingAtTheQuitTakesItsSafeDefault)
{
    const struct {
        Prompts::DefaultButton button;
        bool answer;
    } cases[] = {{Prompts::DefaultButton::No, false}, {Prompts::DefaultButton::Yes, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer ? "Yes" : "No");
        window = std::make_unique<MainWindow>();
        window->show();
        const QString notice = "Download finished: 12 of 12 entries written.";
        int answered = -1;
        Steps steps({
            {[] { return true; },
             [&] {
                 QTimer::singleShot(0, [&] { Prompts::current().information(window.get(), "Download data", notice); });
             }},
            {[&] { return standingBox(notice) != nullptr; },
             [&] {
                 // Behind it: a question, and a box that only tells.
                 QTimer::singleShot(0, [&] {
                     answered = Prompts::current().question(window.get(), "Delete data",
                                                            "Do you want to delelte all data?", c.button);
                 });
                 QTimer::singleShot(0, [&] {
                     Prompts::current().critical(window.get(), "Error", "Cannot delete data from the unit!");
                 });
             }},
            // The question waits: it is not shown over the notice.
            {[&] { return true; }, [&] {}},
            {[&] { return true; },
             [&] {
                 EXPECT_EQ(app_test::standingBoxTexts(), QStringList({notice}));
                 window->close();
             }},
        });
        QApplication::exec();
        EXPECT_TRUE(steps.done());
        EXPECT_FALSE(steps.gaveUp());
        // The question's caller goes on once the loops above it have ended.
        ASSERT_TRUE(waitFor([&] { return answered >= 0; }, std::chrono::milliseconds(kHangMs)));
        EXPECT_EQ(answered, int(c.answer));
        QCoreApplication::processEvents();
        EXPECT_TRUE(app_test::standingBoxes().isEmpty()) << app_test::standingBoxTexts().join(",").toStdString();
        window.reset();
    }
}
