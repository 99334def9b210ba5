// A failure that repeats is said once as its stretch begins and counted
// once as it ends: by a success, by a failure of another kind, or by the
// quit while it is still under way.
#include "data/failure_stretch.h"

#include "tests/support/console_lines.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using velox_test::ConsoleLines;

TEST(FailureStretchTest, EachStretchIsSaidAsItBeginsAndCountedAsItEnds)
{
    // 'f' a failure with the detail that follows it, 's' a success, 'q'
    // the quit.
    const struct {
        const char *name;
        std::vector<std::pair<char, const char *>> steps;
        QStringList lines;
    } cases[] = {
        {"a stretch that ends",
         {{'f', "disk I/O error"}, {'f', "disk I/O error"}, {'f', "disk I/O error"}, {'s', ""}},
         {"store failed: disk I/O error", "store failed (3 times in a row, now ended): disk I/O error"}},
        {"a stretch still running", {{'f', "disk full"}, {'f', "disk full"}}, {"store failed: disk full"}},
        {"one failure alone is said once", {{'f', "disk full"}, {'s', ""}, {'s', ""}}, {"store failed: disk full"}},
        {"another failure ends the stretch",
         {{'f', "disk full"}, {'f', "disk full"}, {'f', "disk I/O error"}, {'f', "disk I/O error"}, {'s', ""}},
         {"store failed: disk full", "store failed (2 times in a row, now ended): disk full",
          "store failed: disk I/O error", "store failed (2 times in a row, now ended): disk I/O error"}},
        {"a success begins nothing", {{'s', ""}, {'f', "disk full"}, {'s', ""}, {'f', "disk full"}},
         {"store failed: disk full", "store failed: disk full"}},
        {"a stretch under way at the quit",
         {{'f', "disk full"}, {'f', "disk full"}, {'f', "disk full"}, {'q', ""}, {'q', ""}},
         {"store failed: disk full", "store failed (3 times in a row, not ended at the quit): disk full"}},
        {"one failure at the quit was said whole", {{'f', "disk full"}, {'q', ""}}, {"store failed: disk full"}},
        {"a stretch ended before the quit", {{'f', "disk full"}, {'f', "disk full"}, {'s', ""}, {'q', ""}},
         {"store failed: disk full", "store failed (2 times in a row, now ended): disk full"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleLines console;
        FailureStretch stretch("store failed", QtWarningMsg);
        for (const auto &step : c.steps) {
            if (step.first == 'f')
                stretch.failed(step.second);
            else if (step.first == 'q')
                stretch.endAtQuit();
            else
                stretch.succeeded();
        }
        EXPECT_EQ(ConsoleLines::lines(), c.lines);
    }
}

// The threads that try the same thing share one stretch: its failures are
// counted whole, and it is said once.
TEST(FailureStretchTest, ThreadsShareOneStretch)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    ConsoleLines console;
    FailureStretch stretch("server open failed");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&stretch] {
            for (int i = 0; i < kEach; ++i)
                stretch.failed("Connection refused");
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(stretch.count(), kThreads * kEach);
    EXPECT_TRUE(stretch.succeeded());
    EXPECT_EQ(stretch.count(), 0);
    EXPECT_EQ(ConsoleLines::lines(),
              QStringList({"server open failed: Connection refused",
                           QString("server open failed (%1 times in a row, now ended): Connection refused")
                               .arg(kThreads * kEach)}));
}
