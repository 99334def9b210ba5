// How the program ends: SIGTERM, SIGINT and SIGHUP end the real program as a
// close of its window does, and a box about the cache neither keeps the
// window from closing nor the program from ending.
#include "app/main_window.h"

#include "app/first_response_link.h"
#include "app/quit_signals.h"
#include "data/first_response.h"
#include "export_fixture.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using velox_test::waitFor;

namespace {

constexpr int kHangMs = 120000; // only catches a hang

const struct {
    int number;
    const char *name;
} kQuitSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// Whether another process holds the cache's lock file in this folder.
bool cacheLockHeldIn(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder + "/" + FirstResponse::SQLITE_PATH + ".lock");
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// The visible box of the cache with this text, if one stands.
QMessageBox *cacheBox(const QString &text)
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w))
            if (box->isVisible() && box->windowTitle() == FirstResponse::MESSAGE_TITLE && box->text() == text)
                return box;
    return nullptr;
}

} // namespace

// Each signal reaches the event loop as `received`, and the handlers that
// were there before come back with the object.
TEST(QuitSignals, EachSignalArrivesOnTheEventLoopAndTheOldHandlerComesBack)
{
    for (const auto &s : kQuitSignals) {
        SCOPED_TRACE(s.name);
        struct sigaction before = {};
        ASSERT_EQ(sigaction(s.number, nullptr, &before), 0);
        {
            QuitSignals quit;
            ASSERT_TRUE(quit.installed());
            QSignalSpy received(&quit, &QuitSignals::received);
            ASSERT_EQ(::raise(s.number), 0); // would end this test program without the handler
            ASSERT_TRUE(waitFor([&] { return !received.isEmpty(); }, std::chrono::milliseconds(kHangMs)));
            EXPECT_EQ(received.takeFirst().value(0).toInt(), s.number);
        }
        struct sigaction after = {};
        ASSERT_EQ(sigaction(s.number, nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, before.sa_handler);
    }
}

// The real program, started as a user would in an empty working folder,
// gets a signal once its window exists: it ends with status 0, and what a
// close of the window saves is saved.
TEST(ProgramEnd, QuitSignalsEndTheProgramAsAClosedWindowDoes)
{
    const QString program = qEnvironmentVariable("VELOX_MONITOR");
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << "VELOX_MONITOR: " << program.toStdString();
    for (const auto &s : kQuitSignals) {
        SCOPED_TRACE(s.name);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const QString work = root.filePath("work"), config = root.filePath("config");
        ASSERT_TRUE(QDir().mkpath(work) && QDir().mkpath(config));
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", config);
        env.remove("VELOX_DEMO_CONNECT");
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(work);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(program, QStringList());
        ASSERT_TRUE(process.waitForStarted(kHangMs));
        // The cache is opened by the window, made after the handlers.
        const bool up = waitFor([&] { return cacheLockHeldIn(work) || process.state() != QProcess::Running; },
                                std::chrono::milliseconds(kHangMs));
        ASSERT_TRUE(up && process.state() == QProcess::Running);

        ASSERT_EQ(::kill(pid_t(process.processId()), s.number), 0);
        const bool ended = process.waitForFinished(kHangMs);
        if (!ended) {
            process.kill();
            process.waitForFinished(kHangMs);
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        const QSettings saved(config + "/Kestrova/Velox Monitor.conf", QSettings::NativeFormat);
        EXPECT_TRUE(saved.contains("MainWindowGeometry")) << "saved as at a close of the window";
        EXPECT_TRUE(saved.contains("GraphHistory"));
    }
}

namespace {

class CacheBoxTest : public app_test::WorkFolderTest
{
};

} // namespace

// While a box of the cache stands, nothing blocks the window, and closing
// it ends the application's event loop as usual (the program then ends).
// The test acts from whichever event loop runs, so that a box with a loop of
// its own fails it instead of hanging it.
TEST_F(CacheBoxTest, ClosingTheWindowWhileACacheBoxStandsEndsTheProgram)
{
    prompts.realNotices = true;
    const QString text = "The first-response cache was damaged.";
    MainWindow window;
    window.show();
    bool stood = false, modalFree = false, closed = false, gaveUp = false;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QMessageBox *box = cacheBox(text);
        if (!box || stood)
            return;
        stood = true;
        // A modal window would keep the window system's close from the window.
        modalFree = QApplication::activeModalWidget() == nullptr && !box->isModal();
        closed = window.close();
    });
    QTimer guard;
    guard.setSingleShot(true);
    guard.setInterval(kHangMs);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        gaveUp = true;
        if (QMessageBox *box = cacheBox(text))
            box->done(0);
        QCoreApplication::quit();
    });
    QTimer::singleShot(0, &window, [&] { emit window.firstResponseLink()->cache()->message(text, FirstResponse::MessageKind::Error); });
    watch.start();
    guard.start();
    QApplication::exec();
    watch.stop();
    guard.stop();

    EXPECT_TRUE(stood);
    EXPECT_TRUE(modalFree);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(gaveUp) << "the event loop went on after the window closed";
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(QSettings().contains("MainWindowGeometry"));
    EXPECT_EQ(prompts.notices, QStringList({FirstResponse::MESSAGE_TITLE + "|" + text}));
}

// Boxes of the cache stand one at a time: the next shows when one is
// answered, a text standing or waiting already is not added again, and one
// whose window has gone is dropped.
TEST_F(CacheBoxTest, CacheBoxesStandOneAtATime)
{
    const auto shown = app_test::standingBoxTexts;
    // A box with a loop of its own would hold this test: it is answered
    // and noted.
    bool modal = false;
    QTimer modalWatch;
    modalWatch.setInterval(5);
    QObject::connect(&modalWatch, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            modal = true;
            box->done(0);
        }
    });
    modalWatch.start();
    auto window = std::make_unique<QWidget>();
    window->show();
    auto other = std::make_unique<QWidget>();
    prompts.realNotices = true; // recorded, and shown as the application shows them
    Prompts &plain = Prompts::current();
    for (const char *t : {"first", "second", "first", "second", "third"})
        plain.criticalNotice(window.get(), "First response error", t);
    plain.criticalNotice(other.get(), "First response error", "of a window that goes");
    plain.criticalNotice(nullptr, "First response error", "last");
    ASSERT_FALSE(modal);
    EXPECT_EQ(shown(), QStringList({"first"}));

    const QStringList expected[] = {{"second"}, {"third"}, {"last"}};
    for (const QStringList &next : expected) {
        other.reset(); // its box is dropped unseen
        QMessageBox *box = cacheBox(shown().value(0));
        ASSERT_NE(box, nullptr);
        box->button(QMessageBox::Ok)->click();
        ASSERT_TRUE(waitFor([&] { return shown() == next; }, std::chrono::milliseconds(kHangMs)))
            << shown().join(",").toStdString();
    }
    cacheBox("last")->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(waitFor([&] { return shown().isEmpty(); }, std::chrono::milliseconds(kHangMs)));
}

// The window shows each kind of the cache's messages as its own box: an
// error under the error's title with the critical icon, a warning and news
// of what was done under a neutral title with their own icons. A notice
// asked for while a modal box of the prompts is open (a download's
// question, an error the user's click met) waits until that box is answered.
TEST_F(CacheBoxTest, EachKindHasItsTitleAndIconAndANoticeWaitsForAModalBox)
{
    prompts.realNotices = true;
    MainWindow window;
    window.show();
    QCoreApplication::processEvents();
    prompts.notices.clear();
    prompts.noticeIcons.clear();
    const auto standing = app_test::standingBoxes;
    using K = FirstResponse::MessageKind;
    const struct {
        K kind;
        const char *title;
        QMessageBox::Icon icon;
    } cases[] = {
        {K::Information, "First response cache", QMessageBox::Information},
        {K::Warning, "First response cache", QMessageBox::Warning},
        {K::Error, "First response error", QMessageBox::Critical},
    };
    FirstResponse *cache = window.firstResponseLink()->cache();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        const QString text = QString("told as %1").arg(int(c.kind));
        emit cache->message(text, c.kind);
        ASSERT_TRUE(waitFor([&] { return standing().size() == 1; }, std::chrono::milliseconds(kHangMs)));
        QMessageBox *box = standing()[0];
        EXPECT_EQ(box->text(), text);
        EXPECT_EQ(box->windowTitle(), c.title);
        EXPECT_EQ(box->icon(), c.icon);
        box->button(QMessageBox::Ok)->click();
        ASSERT_TRUE(waitFor([&] { return standing().isEmpty(); }, std::chrono::milliseconds(kHangMs)));
    }
    EXPECT_EQ(prompts.noticeIcons,
              QList<Prompts::Icon>({Prompts::Icon::Information, Prompts::Icon::Warning, Prompts::Icon::Critical}));

    // A modal box of the prompts, with its own event loop: the cache's
    // notice asked for meanwhile does not open over it.
    QStringList whileModal;
    QTimer::singleShot(0, &window, [&] {
        emit cache->message("after the modal box", K::Warning);
        QTimer::singleShot(50, &window, [&] {
            for (QMessageBox *box : standing())
                whileModal << box->text();
            if (auto *modal = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                modal->done(0);
        });
    });
    prompts.Prompts::critical(&window, "Error", "a modal box");
    EXPECT_EQ(whileModal, QStringList({"a modal box"}));
    ASSERT_TRUE(waitFor([&] { return standing().size() == 1; }, std::chrono::milliseconds(kHangMs)));
    EXPECT_EQ(standing()[0]->text(), "after the modal box");
    standing()[0]->button(QMessageBox::Ok)->click();
}
