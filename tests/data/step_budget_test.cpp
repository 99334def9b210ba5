// The step budget of the check and the rescue: a statement past the work
// a file of its size needs is interrupted, and a stop flag set on another
// thread ends what runs on a connection, also where SQLite counts no
// steps for the budget.
#include "data/cache/step_budget.h"

#include <QByteArray>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

namespace {

// Counts up to `rows` through a recursive query, calling stop_now() on each
// row, which sets the stop flag (when asked to) on the first one.
struct Counting {
    std::atomic<bool> *stop;
    bool stopOnFirstRow;
};

int countTo(sqlite3 *db, qint64 rows)
{
    const QByteArray sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + QByteArray::number(rows) +
        ") SELECT max(stop_now(i)) FROM n";
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        }
    }
    sqlite3_finalize(statement);
    return rc;
}

TEST(StepBudgetTest, BudgetAndStopEndAStatement)
{
    enum Bound { Watched, Limited };
    // Far more rows than a stop lets run.
    constexpr qint64 kMany = 200000000;
    const struct {
        const char *name;
        Bound bound;
        qint64 fileBytes;
        bool stop;
        qint64 rows;
        int rc;
        bool spent;
    } cases[] = {
        {"a statement within its budget", Limited, 1 << 20, false, 1000, SQLITE_DONE, false},
        {"a statement past its budget", Limited, 0, false, kMany, SQLITE_INTERRUPT, true},
        {"a stop, the steps counted", Limited, qint64(1) << 40, true, kMany, SQLITE_INTERRUPT, false},
        {"a stop, no step counted: only the interrupt reaches it", Watched, 0, true, kMany, SQLITE_INTERRUPT, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        std::atomic<bool> stop{false};
        Counting counting{&stop, c.stop};
        sqlite3_create_function_v2(
            db, "stop_now", 1, SQLITE_UTF8, &counting,
            [](sqlite3_context *context, int, sqlite3_value **value) {
                auto *counting = static_cast<Counting *>(sqlite3_user_data(context));
                if (counting->stopOnFirstRow)
                    counting->stop->store(true);
                sqlite3_result_int64(context, sqlite3_value_int64(value[0]));
            },
            nullptr, nullptr, nullptr);
        {
            StepBudget budget(&stop);
            if (c.bound == Limited)
                budget.limit(db, c.fileBytes);
            else
                budget.watch(db);
            EXPECT_EQ(countTo(db, c.rows), c.rc);
            EXPECT_EQ(budget.spent(), c.spent);
            EXPECT_EQ(budget.stopped(), c.stop);
            budget.forget(db);
        }
        // Forgotten: the connection runs unbounded again.
        stop.store(false);
        counting.stopOnFirstRow = false;
        EXPECT_EQ(countTo(db, 100000), SQLITE_DONE);
        sqlite3_close(db);
    }
}

} // namespace
