// How the program ends: SIGTERM, SIGINT and SIGHUP end the real program as a
// close of its window does, from the top of main to the end of the process;
// one ignored by whoever started it stays ignored; a file-size limit fails
// a write instead of ending it; and a box about the cache neither keeps the
// window from closing nor the program from ending.
#include "app/main_window.h"

#include "app/first_response_link.h"
#include "app/quit_signals.h"
#include "data/first_response.h"
#include "export_fixture.h"
#include "tests/data/data_test_support.h"
#include "tests/support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocale>
#include <QLabel>
#include <QMessageBox>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
            if (box->isVisible() && box->windowTitle() == FirstResponse::MESSAGE_TITLE &&
                box->property(Prompts::GIVEN_TEXT).toString() == text)
                return box;
    return nullptr;
}

} // namespace

// Each signal reaches the event loop as `received`, also one that came
// before the object; the handlers stay once it has gone, so that a signal
// then (the last teardown) ends nothing.
TEST(QuitSignals, EachSignalArrivesOnTheEventLoopAndTheHandlersStay)
{
    for (const auto &s : kQuitSignals) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(QuitSignals::catchFromStart());
        ASSERT_TRUE(QuitSignals::catches(s.number));
        ASSERT_EQ(::raise(s.number), 0); // would end this test program without the handler
        {
            QuitSignals quit;
            ASSERT_TRUE(quit.installed());
            QSignalSpy received(&quit, &QuitSignals::received);
            ASSERT_TRUE(waitFor([&] { return !received.isEmpty(); }, std::chrono::milliseconds(kHangMs)))
                << "the signal before the object waits for it";
            EXPECT_EQ(received.takeFirst().value(0).toInt(), s.number);
            ASSERT_EQ(::raise(s.number), 0);
            ASSERT_TRUE(waitFor([&] { return !received.isEmpty(); }, std::chrono::milliseconds(kHangMs)));
            EXPECT_EQ(received.takeFirst().value(0).toInt(), s.number);
        }
        struct sigaction after = {};
        ASSERT_EQ(sigaction(s.number, nullptr, &after), 0);
        EXPECT_NE(after.sa_handler, SIG_DFL);
        EXPECT_NE(after.sa_handler, SIG_IGN);
        ASSERT_EQ(::raise(s.number), 0); // with no object: waits in the pipe, ends nothing
        QuitSignals next;
        QSignalSpy received(&next, &QuitSignals::received);
        ASSERT_TRUE(waitFor([&] { return !received.isEmpty(); }, std::chrono::milliseconds(kHangMs)));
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

// The real program in a folder of its own, started by fork and exec so that
// the test sets what a launcher may set (a signal ignored, a file-size
// limit, where its output goes), and reaped by the test alone: a signal
// never reaches another process that took its id.
class Program
{
public:
    struct Setup {
        int ignored = 0;                     // a signal ignored, as nohup does SIGHUP
        rlim_t fileSizeLimit = RLIM_INFINITY; // as ulimit -f
        bool outputFull = false;             // its first write of output waits for the test to read
        QStringList environment;             // added, NAME=value
    };

    Program()
    {
        const bool made = m_root.isValid() && QDir().mkpath(work()) && QDir().mkpath(config());
        EXPECT_TRUE(made);
    }
    ~Program()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_output >= 0)
            ::close(m_output);
    }
    QString work() const { return m_root.filePath("work"); }
    QString config() const { return m_root.filePath("config"); }
    pid_t pid() const { return m_pid; }
    const QByteArray &output() const { return m_read; }

    bool start(const Setup &setup)
    {
        const QByteArray program = QFile::encodeName(qEnvironmentVariable("VELOX_MONITOR"));
        if (!QFileInfo(QFile::decodeName(program)).isExecutable())
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", config());
        env.insert("QT_FORCE_STDERR_LOGGING", "1");
        env.remove("VELOX_DEMO_CONNECT");
        for (const QString &e : setup.environment)
            env.insert(e.section('=', 0, 0), e.section('=', 1));
        QList<QByteArray> strings;
        for (const QString &e : env.toStringList())
            strings << e.toLocal8Bit();
        std::vector<char *> envp;
        for (QByteArray &e : strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        QByteArray name = program;
        char *argv[] = {name.data(), nullptr};
        const QByteArray folder = QFile::encodeName(work());

        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return false;
        if (setup.outputFull) {
            // Filled before the start: the program's first write waits.
            ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
            const QByteArray filler(4096, '.');
            while (::write(ends[1], filler.constData(), size_t(filler.size())) > 0) {
            }
            ::fcntl(ends[1], F_SETFL, 0);
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only calls safe after a fork in a process with threads.
            struct sigaction action = {};
            for (int s : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ}) {
                action.sa_handler = s == setup.ignored ? SIG_IGN : SIG_DFL;
                ::sigaction(s, &action, nullptr);
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const rlimit limit = {setup.fileSizeLimit, RLIM_INFINITY};
            if (setup.fileSizeLimit != RLIM_INFINITY)
                ::setrlimit(RLIMIT_FSIZE, &limit);
            ::dup2(ends[1], STDOUT_FILENO);
            ::dup2(ends[1], STDERR_FILENO);
            if (::chdir(folder.constData()) == 0)
                ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(ends[1]);
        m_output = ends[0];
        return m_pid > 0;
    }

    // Reads its output until `seen` holds of what it gave so far, or the
    // output ends; false at the hang bound.
    bool readUntil(const std::function<bool(const QByteArray &)> &seen)
    {
        QElapsedTimer waited;
        waited.start();
        while (!seen(m_read))
            if (!readFor(100) || waited.elapsed() > kHangMs)
                return false;
        return true;
    }
    // Reads what output is there now, without waiting.
    void drain()
    {
        pollfd p = {m_output, POLLIN, 0};
        while (m_output >= 0 && ::poll(&p, 1, 0) > 0 && readFor(0)) {
        }
    }
    bool signal(int number) { return !m_reaped && ::kill(m_pid, number) == 0; }
    // Whether it has ended (reaped here, its status kept).
    bool ended()
    {
        if (!m_reaped && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            m_reaped = true;
        return m_reaped;
    }
    // Reads its output to the end and gives its status as a shell does: its
    // exit code, or 128 + the signal that ended it; -1 at the hang bound.
    int status()
    {
        readUntil([](const QByteArray &) { return false; }); // to the end of the output
        if (!velox_test::waitFor([&] { return ended(); }, std::chrono::milliseconds(kHangMs)))
            return -1;
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
    }
    // The signal's bit in a mask line ("SigIgn", "SigCgt") of its status.
    bool inMask(const char *mask, int number) const
    {
        QFile status(QString("/proc/%1/status").arg(m_pid));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith(QByteArray(mask) + ":"))
                return (line.mid(int(std::strlen(mask)) + 1).trimmed().toULongLong(nullptr, 16) >> (number - 1)) & 1;
        return false;
    }
    // Its main thread waits in a write of its output.
    bool waitsToWriteOutput() const
    {
        QFile syscall(QString("/proc/%1/syscall").arg(m_pid));
        if (!syscall.open(QIODevice::ReadOnly))
            return false;
        const QList<QByteArray> call = syscall.readAll().split(' ');
        return call.size() > 1 && call[0] == QByteArray::number(SYS_write) &&
               (call[1] == "0x1" || call[1] == "0x2");
    }

private:
    // Reads what output comes within waitMs; false once the output has ended.
    bool readFor(int waitMs)
    {
        if (m_output < 0)
            return false;
        pollfd p = {m_output, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            return true;
        char bytes[65536];
        const ssize_t n = ::read(m_output, bytes, sizeof bytes);
        if (n > 0) {
            m_read.append(bytes, int(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(m_output);
            m_output = -1;
            return false;
        }
        return true;
    }

    QTemporaryDir m_root;
    pid_t m_pid = -1;
    int m_output = -1;
    QByteArray m_read;
    bool m_reaped = false;
    int m_status = 0;
};

QByteArray closingLine(int signalNumber)
{
    return QString("signal %1: closing the window").arg(signalNumber).toUtf8();
}

} // namespace

// A signal ignored by whoever started the program (SIGHUP under nohup,
// SIGINT in a background job of a shell) stays ignored: the program goes on,
// and ends on SIGTERM as on a close of its window.
TEST(ProgramEnd, SignalIgnoredAtTheStartStaysIgnored)
{
    const struct {
        const char *name;
        int number;
    } cases[] = {{"SIGHUP under nohup", SIGHUP}, {"SIGINT in a background job", SIGINT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Program program;
        Program::Setup setup;
        setup.ignored = c.number;
        ASSERT_TRUE(program.start(setup));
        ASSERT_TRUE(waitFor([&] { return cacheLockHeldIn(program.work()) || program.ended(); },
                            std::chrono::milliseconds(kHangMs)));
        ASSERT_FALSE(program.ended());
        EXPECT_TRUE(program.inMask("SigIgn", c.number)) << "still ignored once the window is up";
        EXPECT_TRUE(program.inMask("SigCgt", SIGTERM));

        // Dropped at once if ignored; else it would be the first in the pipe.
        ASSERT_TRUE(program.signal(c.number));
        ASSERT_TRUE(program.signal(SIGTERM));
        EXPECT_EQ(program.status(), 0);
        EXPECT_TRUE(program.output().contains(closingLine(SIGTERM))) << program.output().right(2000).toStdString();
        EXPECT_FALSE(program.output().contains(closingLine(c.number)));
    }
}

// SIGTERM while the application object is being made (before anything of
// Qt watches the signals), and again and again while the program ends
// (after the window and the object reading the signals are gone): the
// program ends as on a close of its window, with status 0, not 143.
TEST(ProgramEnd, StopAtTheStartOrTheEndOfTheProgramEndsItAsAClose)
{
    {
        SCOPED_TRACE("during start-up");
        Program program;
        Program::Setup setup;
        // The loading of the platform plugin, inside the application
        // object's making, writes output: it waits there for the test.
        setup.environment << "QT_DEBUG_PLUGINS=1";
        setup.outputFull = true;
        ASSERT_TRUE(program.start(setup));
        ASSERT_TRUE(waitFor([&] { return program.waitsToWriteOutput() || program.ended(); },
                            std::chrono::milliseconds(kHangMs)));
        ASSERT_FALSE(program.ended());
        EXPECT_FALSE(cacheLockHeldIn(program.work())) << "no window yet";
        ASSERT_TRUE(program.signal(SIGTERM));
        EXPECT_EQ(program.status(), 0);
        EXPECT_TRUE(program.output().contains(closingLine(SIGTERM)));
    }
    {
        SCOPED_TRACE("during the teardown");
        Program program;
        ASSERT_TRUE(program.start({}));
        ASSERT_TRUE(waitFor([&] { return cacheLockHeldIn(program.work()) || program.ended(); },
                            std::chrono::milliseconds(kHangMs)));
        ASSERT_FALSE(program.ended());
        // The first closes the window; those after it land on every later
        // step of the program's end, to the exit.
        int sent = 0;
        QElapsedTimer waited;
        waited.start();
        while (!program.ended() && waited.elapsed() < kHangMs) {
            sent += program.signal(SIGTERM);
            program.drain(); // nothing waits on its output
            ::usleep(1000);
        }
        EXPECT_GT(sent, 1);
        EXPECT_EQ(program.status(), 0);
    }
}

// Under a limit on the size of its files, a write past it fails (EFBIG)
// instead of ending the program with SIGXFSZ (status 153): the rescue of a
// damaged cache lacks room, waits, and says that it lacks a file-size limit,
// not room in the folder; the program then ends as usual.
TEST(ProgramEnd, FileSizeLimitFailsAWriteInsteadOfEndingTheProgram)
{
    Program program;
    const QString cache = program.work() + "/" + FirstResponse::SQLITE_PATH;
    {
        SqliteHelper fill("program-end-fill");
        ASSERT_TRUE(fill.openConnection(cache));
        ASSERT_TRUE(fill.database()->transaction());
        for (int id = 1; id <= 500; ++id) {
            data_test::Rec r;
            r.id = id;
            ASSERT_EQ(data_test::store(fill, r), SqliteHelper::AddResult::Stored);
        }
        ASSERT_TRUE(fill.database()->commit());
    } // the last close copies the log into the file
    // Shorter than its header says: the start-up's look finds it damaged
    // and the rescue begins at once.
    QFile file(cache);
    ASSERT_GT(file.size(), 1 << 20);
    ASSERT_TRUE(file.resize(file.size() - 8 * 4096));
    constexpr rlim_t kLimit = 256 * 1024;

    Program::Setup setup;
    setup.fileSizeLimit = kLimit;
    ASSERT_TRUE(program.start(setup));
    const QByteArray notRescued = "first response cache not rescued:";
    ASSERT_TRUE(program.readUntil([&](const QByteArray &out) { return out.contains(notRescued); }))
        << program.output().right(3000).toStdString();
    ASSERT_TRUE(program.readUntil([&](const QByteArray &out) { return out.indexOf('\n', out.indexOf(notRescued)) > 0; }));
    const int at = program.output().indexOf(notRescued);
    const QByteArray line = program.output().mid(at, program.output().indexOf('\n', at) - at);
    const QByteArray limit = QLocale::c().formattedDataSize(kLimit, 0, QLocale::DataSizeSIFormat).toUtf8();
    EXPECT_TRUE(line.contains("once the program's file-size limit of " + limit + " allows files of "))
        << line.toStdString();
    EXPECT_FALSE(program.ended()) << "not ended by the write past the limit";
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.status(), 0);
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
// asked for while a question of the prompts is open (a download's question)
// waits until that question is answered.
TEST_F(CacheBoxTest, EachKindHasItsTitleAndIconAndANoticeWaitsForAQuestion)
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
        EXPECT_EQ(box->property(Prompts::GIVEN_TEXT).toString(), text);
        EXPECT_EQ(box->windowTitle(), c.title);
        EXPECT_EQ(box->icon(), c.icon);
        box->button(QMessageBox::Ok)->click();
        ASSERT_TRUE(waitFor([&] { return standing().isEmpty(); }, std::chrono::milliseconds(kHangMs)));
    }
    EXPECT_EQ(prompts.noticeIcons,
              QList<Prompts::Icon>({Prompts::Icon::Information, Prompts::Icon::Warning, Prompts::Icon::Critical}));

    // A question of the prompts, with its own event loop: the cache's
    // notice asked for meanwhile does not open over it.
    QStringList whileModal;
    QTimer::singleShot(0, &window, [&] {
        emit cache->message("after the modal box", K::Warning);
        // What the notice posted is done before the boxes are looked at.
        QCoreApplication::processEvents();
        for (QMessageBox *box : standing())
            whileModal << box->property(Prompts::GIVEN_TEXT).toString();
        if (auto *modal = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            modal->done(0);
    });
    prompts.Prompts::question(&window, "Delete data", "a modal box", Prompts::DefaultButton::No);
    EXPECT_EQ(whileModal, QStringList({"a modal box"}));
    ASSERT_TRUE(waitFor([&] { return standing().size() == 1; }, std::chrono::milliseconds(kHangMs)));
    EXPECT_EQ(standing()[0]->property(Prompts::GIVEN_TEXT).toString(), "after the modal box");
    standing()[0]->button(QMessageBox::Ok)->click();
}

namespace {
// The lines a rich or plain text is laid out in at a width, in a font.
QStringList laidOutLines(const QString &text, bool rich, const QFont &font, int width)
{
    QTextDocument doc;
    doc.setDefaultFont(font);
    if (rich)
        doc.setHtml(text);
    else
        doc.setPlainText(text);
    doc.setTextWidth(width);
    doc.size(); // lays it out
    QStringList lines;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        for (int i = 0; i < b.layout()->lineCount(); ++i) {
            const QTextLine line = b.layout()->lineAt(i);
            lines << b.text().mid(line.textStart(), line.textLength()).replace(QChar::Nbsp, ' ').trimmed();
        }
    return lines;
}
} // namespace

// A path in a box, and a file name with a hyphen, stand on a line of their
// own and, where they fit the widest box, are never broken, however narrow
// the box, so that they can be read and copied whole; the words around them are kept. Before, the text
// was wrapped as it came, and a long path broke at a hyphen or a slash.
TEST_F(CacheBoxTest, APathInABoxStandsWholeOnALineOfItsOwn)
{
    const QString cache = QDir::current().absoluteFilePath("firstResponse.sqlite");
    const QString aside = cache + ".damaged-20261216-101010-2";
    const QString text = QString("The first-response cache %1 was damaged: the file is cut short. It was moved aside "
                                 "to %2 and a new cache was started.\nThe n-th in <id>-<n>.spc (such as "
                                 "001001-3.spc).")
                             .arg(cache, aside);
    const QFont font = QApplication::font();
    constexpr int kNarrow = 120; // pixels: narrower than any of the paths
    const QStringList before = laidOutLines(text, false, font, kNarrow);
    EXPECT_FALSE(before.contains(aside)) << "plain text breaks the path: " << before.join(" | ").toStdString();

    // Each of them fits the widest box.
    const QStringList shown = laidOutLines(Prompts::boxText(text, font, 2000), true, font, kNarrow);
    for (const QString &whole : {cache, aside, QString("<id>-<n>.spc"), QString("001001-3.spc).")})
        EXPECT_TRUE(shown.contains(whole)) << whole.toStdString() << " in " << shown.join(" | ").toStdString();
    // Every word is still there, in order (a line may still break after
    // the hyphen of "first-response").
    const QRegularExpression space("\\s");
    EXPECT_EQ(shown.join("").remove(space), QString(text).remove(space));

    // As the application shows it: the box's label holds that text and lets
    // the mouse select it.
    prompts.realNotices = true;
    Prompts::current().criticalNotice(nullptr, FirstResponse::MESSAGE_TITLE, text);
    ASSERT_TRUE(waitFor([] { return app_test::standingBoxes().size() == 1; }, std::chrono::milliseconds(kHangMs)));
    QMessageBox *box = app_test::standingBoxes()[0];
    EXPECT_EQ(box->property(Prompts::GIVEN_TEXT).toString(), text);
    auto *label = box->findChild<QLabel *>("qt_msgbox_label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::RichText);
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    // A path wider than the box (its screen is narrow) goes on over lines
    // of its own.
    const QStringList inBox = laidOutLines(label->text(), true, label->font(), label->contentsRect().width());
    EXPECT_TRUE(inBox.contains(cache)) << inBox.join(" | ").toStdString();
    EXPECT_TRUE(inBox.join("").contains(aside)) << inBox.join(" | ").toStdString();
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(waitFor([] { return app_test::standingBoxes().isEmpty(); }, std::chrono::milliseconds(kHangMs)));
}
