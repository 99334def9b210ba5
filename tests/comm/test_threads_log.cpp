// Thread, lock and logging primitives.
#include "comm/log.h"
#include "comm/threads.h"
#include "comm_test_util.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

int return_seven(void *arg)
{
    // The store lets the test see that the body ran before it joins.
    static_cast<std::atomic<int> *>(arg)->store(7);
    return 7;
}

TEST(Threads, JoinEmptiesTheRecordAndASecondJoinDoesNothing)
{
    std::atomic<int> ran{0};
    thread_rec_t t{};
    ASSERT_EQ(thread_create(&t, return_seven, 1 << 20, &ran), 0);
    EXPECT_TRUE(t.joinable);
    // Joining after the body has finished tests join on a thread that has already ended.
    ASSERT_TRUE(velox_test::waitFor([&] { return ran.load() == 7; }));
    EXPECT_EQ(thread_join(&t), 0); // already ended: returns at once
    EXPECT_FALSE(t.joinable);
    // A joined or zeroed record joins again as a no-op returning 0.
    EXPECT_EQ(thread_join(&t), 0);
    thread_rec_t empty{};
    EXPECT_EQ(thread_join(&empty), 0);
}

TEST(Threads, SelfAndEquality)
{
    thread_rec_t a{}, b{};
    thread_self(&a);
    thread_self(&b);
    EXPECT_EQ(thread_is_equal(&a, &b), 1);
    // A null second record compares as unequal.
    EXPECT_EQ(thread_is_equal(&a, nullptr), 0);
    EXPECT_EQ(thread_join(&a), 0); // a pseudo handle is never waited for
    thread_rec_t other{};
    std::thread([&] { thread_self(&other); }).join();
    // A record taken on another thread does not compare equal to this one.
    EXPECT_EQ(thread_is_equal(&a, &other), 0);
    EXPECT_EQ(thread_proc_start(), 0);
    EXPECT_GE(number_of_processors(), 1);
}

TEST(Threads, MutexIsRecursiveAndOwned)
{
    mutex_t m;
    ASSERT_EQ(mutex_init(&m), 0);
    ASSERT_EQ(mutex_lock(&m), 0);
    // The mutex is recursive: the owner can lock it twice and must then unlock it twice.
    EXPECT_EQ(mutex_lock(&m), 0); // the owner locks again
    int other_try = 0, other_unlock = 0;
    // A separate thread is needed to test ownership. Its trylock and its unlock must both fail
    // while this thread holds the lock.
    std::thread([&] {
        other_try = mutex_trylock(&m);
        other_unlock = mutex_unlock(&m);
    }).join();
    EXPECT_NE(other_try, 0);
    EXPECT_NE(other_unlock, 0); // not the owner
    EXPECT_EQ(mutex_unlock(&m), 0);
    EXPECT_EQ(mutex_unlock(&m), 0);
    // The third unlock fails because both holds were already released.
    EXPECT_NE(mutex_unlock(&m), 0); // no longer owned
    EXPECT_EQ(mutex_trylock(&m), 0);
    EXPECT_EQ(mutex_unlock(&m), 0);
    EXPECT_EQ(mutex_destroy(&m), 0);
}

TEST(Threads, ConditionVariableDropsAnUnconsumedSignal)
{
    condvar_t cv;
    ASSERT_EQ(condvar_init(&cv), 0);
    ASSERT_EQ(condvar_lock(&cv), 0);
    // condvar_timedwait returns 1 on time-out and 0 when a signal is consumed, and a 0 ms wait
    // returns at once.
    EXPECT_EQ(condvar_timedwait(&cv, 0), 1); // not set: times out at once
    condvar_signal(&cv);
    EXPECT_EQ(condvar_timedwait(&cv, 0), 0); // set in the same lock: consumed
    condvar_signal(&cv);
    condvar_unlock(&cv); // nobody waited: dropped
    ASSERT_EQ(condvar_lock(&cv), 0);
    // The signal left over from before the unlock is gone, so this 10 ms wait times out.
    EXPECT_EQ(condvar_timedwait(&cv, 10), 1);
    condvar_unlock(&cv);
    EXPECT_EQ(condvar_destroy(&cv), 0);
}

TEST(Threads, ConditionVariableWakesAWaiter)
{
    condvar_t cv;
    ASSERT_EQ(condvar_init(&cv), 0);
    std::atomic<bool> flag{false};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        condvar_lock(&cv);
        int r = 0;
        // The flag is checked under the lock before each wait. A wake without the flag waits
        // again, and a time-out (r == 1) ends the loop with result 1.
        while (!flag && r == 0)
            r = condvar_timedwait(&cv, 60000);
        result = flag ? 0 : 1;
        condvar_unlock(&cv);
    });
    // Even if the main thread signals before the waiter waits and the signal is dropped, the
    // waiter sees the flag under the lock and still gets 0. The sleep only makes the wake path the
    // likely one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    condvar_lock(&cv);
    flag = true;
    condvar_signal(&cv);
    condvar_unlock(&cv); // the waiter already holds the signal
    waiter.join();
    EXPECT_EQ(result, 0);
    condvar_destroy(&cv);
}

TEST(Threads, Semaphore)
{
    semaphore_t s;
    // An initial count of 1 lets the first wait pass and makes the second block until a post.
    ASSERT_EQ(semaphore_init(&s, 1), 0);
    EXPECT_EQ(semaphore_wait(&s), 0);
    std::atomic<bool> passed{false};
    std::thread t([&] {
        semaphore_wait(&s);
        passed = true;
    });
    // The 10 ms sleep gives the thread time to reach its wait, so a false passed shows that it
    // blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(passed);
    EXPECT_EQ(semaphore_post(&s), 0);
    t.join();
    EXPECT_TRUE(passed);
    EXPECT_EQ(semaphore_destroy(&s), 0);
    // A negative initial count is rejected.
    EXPECT_NE(semaphore_init(&s, -1), 0);
}

struct CodeRow {
    // The input, the code log_split_code should return, and the text it should point to after the
    // code.
    const char *message;
    int code;
    const char *text;
};

// Prints a row by only the first 20 characters of its message, which keeps the long colon_at_65
// row short in test names.
void PrintTo(const CodeRow &row, std::ostream *os)
{
    *os << '"' << std::string(row.message).substr(0, 20) << '"';
}

class LogCode : public ::testing::TestWithParam<CodeRow> {};

TEST_P(LogCode, SplitsTheMessageCode)
{
    const char *text = nullptr;
    // The leading number before the colon is returned and text points past the colon. When no code
    // is found, 0 is returned and text is the whole message.
    EXPECT_EQ(log_split_code(GetParam().message, &text), GetParam().code);
    EXPECT_STREQ(text, GetParam().text);
}

// 64 digits with the colon at index 64 is expected to be too long to read as a code.
const std::string colon_at_65 = std::string(64, '1') + ":late";

// The rows show that leading spaces are skipped, that characters between the digits and the colon
// are tolerated, that a minus sign is kept, and that a colon with no number before it splits
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, LogCode,
    ::testing::Values(CodeRow{"17:Comm thread started (id=17,ind=17).\n", 17, "Comm thread started (id=17,ind=17).\n"},
                      CodeRow{"Net socket: refused", 0, "Net socket: refused"},
                      CodeRow{"  42abc:rest", 42, "rest"}, CodeRow{"-3:minus", -3, "minus"},
                      CodeRow{"no colon here", 0, "no colon here"}, CodeRow{":empty", 0, ":empty"},
                      CodeRow{colon_at_65.c_str(), 0, colon_at_65.c_str()}));

class Log : public ::testing::Test {
protected:
    void TearDown() override { log_reset(); }
    std::string temp(const char *name)
    {
        std::string dir = ::testing::TempDir();
        // The process id in the name keeps parallel test processes from sharing a file. Each path
        // is recorded so that the destructor removes it.
        std::string p = dir + "/velox_log_" + std::to_string(getpid()) + "_" + name;
        paths.push_back(p);
        return p;
    }
    static std::string read(const std::string &path)
    {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    ~Log() override
    {
        for (const std::string &p : paths)
            remove(p.c_str());
    }
    std::vector<std::string> paths;
};

TEST_F(Log, LevelsDecideWhereAMessageGoes)
{
    testing::internal::CaptureStdout();
    // A null level always prints to stdout with its "3:" code removed. The unknown level "NEVER"
    // prints nothing.
    log_write(nullptr, "%d:shown %s\n", 3, "always");
    log_write("NEVER", "not shown\n");
    // The level is added disabled, so the next write is dropped until log_setlevel turns it on.
    ASSERT_EQ(log_addlevel("QUIET", 0, 0, 0, 0, nullptr), 0);
    log_write("QUIET", "not shown either\n");
    EXPECT_EQ(log_setlevel("QUIET", 1), 0);
    log_append("QUIET", "5:now shown\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown always\nnow shown\n");
    EXPECT_EQ(log_setlevel("MISSING", 1), -1);
}

TEST_F(Log, FilesStampsAndSharedStreams)
{
    std::string path = temp("levels.log");
    ASSERT_EQ(log_addlevel("A", 1, 0, 0, 0, path.c_str()), 0);
    // The same path shares A's stream, so the writes of both levels land in one file in call
    // order.
    ASSERT_EQ(log_addlevel("B", 1, 0, 0, 0, path.c_str()), 0); // shares A's stream
    // log_write prefixes a 19-character stamp and drops the code, while log_append writes the bare
    // text; hence the substr(19).
    log_write("A", "7:first\n");
    log_append("B", "second\n");
    ASSERT_EQ(log_reinit(), 0);
    log_append("B", "third\n");
    log_close();
    // After log_close the level writes nothing: the file content below omits this line.
    log_append("A", "after close\n");
    std::string content = read(path);
    // "dd/mm/YYYY HH:MM:SS first\n" then two lines without a stamp.
    ASSERT_GE(content.size(), 20u);
    EXPECT_EQ(content[2], '/');
    EXPECT_EQ(content.substr(19), " first\nsecond\nthird\n");
    EXPECT_EQ(log_addlevel("C", 1, 0, 1, 0, path.c_str()), 0); // append mode adds a separating line
    log_append("C", "fourth\n");
    log_close();
    EXPECT_EQ(read(path).substr(19), " first\nsecond\nthird\n\nfourth\n");
}

TEST_F(Log, ErrorsAreCountedFiledAndRedirected)
{
    int before = log_error_count();
    std::string path = temp("errors.log");
    ASSERT_EQ(log_seterror(1, 0, 0, 0, path.c_str()), 0);
    // Each log_error adds one to the error count.
    log_error("%d:bad thing\n", 9);
    EXPECT_EQ(log_error_count(), before + 1);
    {
        comm_test::Traces traces;
        log_error("12:redirected\n");
        // The undefined level "ANY" still reaches the redirect, with "x:y" kept whole, while the
        // error's code becomes a separate field.
        log_write("ANY", "x:y\n");
        EXPECT_EQ(traces.all(), std::vector<std::string>({"ERROR|12|redirected\n", "ANY|x:y\n"}));
    }
    log_close();
    std::string content = read(path);
    ASSERT_GE(content.size(), 20u);
    // Stamp, colon, text; the file gets the redirected message too.
    EXPECT_EQ(content.substr(19, 11), ":bad thing\n");
    EXPECT_EQ(content.substr(content.size() - 12), ":redirected\n");

    // Paths that cannot be opened make both calls return -1.
    EXPECT_EQ(log_seterror(1, 0, 0, 0, "/nonexistent-dir/x/errors.log"), -1);
    EXPECT_EQ(log_addlevel("BAD", 1, 0, 0, 0, "/nonexistent-dir/x/level.log"), -1);
}

TEST_F(Log, StaysWithinItsBounds)
{
    // Filling LOG_MAX_LEVELS slots makes the next add fail, and the rejected name cannot then be
    // found.
    for (int i = 0; i < LOG_MAX_LEVELS; ++i)
        ASSERT_EQ(log_addlevel(("L" + std::to_string(i)).c_str(), 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(log_addlevel("ONE_TOO_MANY", 0, 1, 0, 0, nullptr), -1);
    EXPECT_EQ(log_setlevel("ONE_TOO_MANY", 1), -1);

    // A name over 19 characters is cut; a message over the buffer is cut.
    log_reset();
    ASSERT_EQ(log_addlevel("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, 1, 0, 0, nullptr), 0);
    // The name was cut to its first 19 characters, so only that shorter name finds it.
    EXPECT_EQ(log_setlevel("ABCDEFGHIJKLMNOPQRS", 1), 0);
    std::string big(3 * LOG_MESSAGE_SIZE, 'm');
    testing::internal::CaptureStdout();
    log_write("ABCDEFGHIJKLMNOPQRS", "%s", big.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    // Output stops at LOG_MESSAGE_SIZE - 1 characters however long the formatted message is.
    EXPECT_EQ(out, std::string(LOG_MESSAGE_SIZE - 1, 'm'));
}

// The redirect callback runs without the log's lock: a callback that waits
// for another thread using the log (as one taking its own lock does, while
// that thread holds the lock and installs the callback) does not deadlock.
std::vector<std::future<void>> g_others;
// Counts callbacks in which the other thread's log_setlevel did not finish within 5 s.
int g_blocked = 0;

// Called through the redirect. It starts a thread that uses the log and waits up to 5 s for it to
// finish.
int waitForAnotherLogUser(const char *, int, const char *)
{
    g_others.push_back(std::async(std::launch::async, [] { log_setlevel("OTHER", 0); }));
    if (g_others.back().wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        ++g_blocked;
    return 1;
}

TEST_F(Log, RedirectIsCalledWithoutTheLogsLock)
{
    log_redirect(waitForAnotherLogUser);
    log_write("ANY", "message\n");
    // Each of the five calls, including the two failing opens, reports through the redirect once.
    log_append(nullptr, "message\n");
    log_error("error\n");
    EXPECT_EQ(log_seterror(1, 0, 0, 0, "/nonexistent-dir/x/errors.log"), -1);
    EXPECT_EQ(log_addlevel("BAD", 1, 0, 0, 0, "/nonexistent-dir/x/level.log"), -1);
    log_redirect(nullptr);
    // One future per call above shows that every path invoked the redirect, and g_blocked stays 0
    // only if none of them held the log's lock during the call.
    EXPECT_EQ(g_others.size(), 5u);
    g_others.clear();
    EXPECT_EQ(g_blocked, 0);
}

} // namespace
