// Rows written in a few transactions: the count and time bounds close a transaction, a refused
// row is undone alone, the closer runs in each transaction with the rows committed so far.
#include "StoreTestSupport.h"

#include "store/Batch.h"
#include "store/Sql.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <thread>

namespace store::testing {
namespace {

struct BatchCase {
    const char* name;
    std::size_t count;
    std::size_t rows_per_transaction;
    std::chrono::milliseconds time;
    /// Rows whose writer writes and then reports a refusal.
    std::vector<std::size_t> refused;
    /// Sleep inside each row, so the time bound closes transactions.
    std::chrono::milliseconds row_pause;
    /// The `end` each closer call saw, in order; the last one is the last transaction.
    std::vector<std::size_t> closes;
};

void PrintTo(const BatchCase& c, std::ostream* os)
{
    *os << c.name;
}

class Batches : public ::testing::TestWithParam<BatchCase> { };

TEST_P(Batches, rows_commit_in_bounded_transactions_and_a_refused_row_alone_is_undone)
{
    const auto& c = GetParam();
    ScratchDir dir;
    auto db = database_open_with_db_key(dir.path(), crypto::Key32::random());
    ASSERT_TRUE(db);
    {
        auto lock = db->lock();
        ASSERT_TRUE(exec_batch(lock, "CREATE TABLE batch_rows (n INTEGER PRIMARY KEY, note TEXT)"));
    }
    auto refused = [&](std::size_t i) { return std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end(); };
    std::vector<std::size_t> closes;
    std::vector<std::string> seen_in_close;
    auto write = [&](DbLock& lock, std::size_t i) {
        std::this_thread::sleep_for(c.row_pause);
        EXPECT_FALSE(sqlite3_get_autocommit(lock.handle())) << "row " << i << " outside a transaction";
        EXPECT_TRUE(exec_batch(lock, "INSERT INTO batch_rows (n) VALUES (" + std::to_string(i) + ")"));
        return !refused(i);
    };
    auto close = [&](DbLock& lock, std::size_t end, bool last, const std::vector<bool>& written) {
        EXPECT_FALSE(sqlite3_get_autocommit(lock.handle()));
        EXPECT_EQ(last, end == c.count);
        for (std::size_t i = 0; i < end; ++i)
            EXPECT_EQ(written[i], !refused(i)) << "row " << i;
        closes.push_back(end);
        // The closer's own write commits with the rows of its transaction.
        EXPECT_TRUE(exec_batch(lock, "INSERT INTO batch_rows (n, note) VALUES (" + std::to_string(100000 + end)
                + ", 'close')"));
    };
    auto written = write_in_batches(*db, c.count, write, close, BatchLimits { c.rows_per_transaction, c.time });
    ASSERT_EQ(written.size(), c.count);
    std::size_t expected_rows = 0;
    for (std::size_t i = 0; i < c.count; ++i) {
        EXPECT_EQ(written[i], !refused(i)) << "row " << i;
        expected_rows += refused(i) ? 0 : 1;
    }
    EXPECT_EQ(closes, c.closes);
    auto lock = db->lock();
    EXPECT_TRUE(sqlite3_get_autocommit(lock.handle())) << "a transaction was left open";
    auto count = [&](const char* sql) {
        auto stmt = Statement::prepare(lock, sql);
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->step().value_or(false));
        return static_cast<std::size_t>(stmt->integer(0).value_or(-1));
    };
    EXPECT_EQ(count("SELECT count(*) FROM batch_rows WHERE note IS NULL"), expected_rows);
    EXPECT_EQ(count("SELECT count(*) FROM batch_rows WHERE note = 'close'"), c.closes.size());
}

using std::chrono::milliseconds;
const BatchCase k_cases[] = {
    { "by_count", 7, 3, milliseconds(60'000), {}, milliseconds(0), { 3, 6, 7 } },
    { "refused_rows_alone", 7, 3, milliseconds(60'000), { 1, 5 }, milliseconds(0), { 3, 6, 7 } },
    { "exact_multiple", 6, 3, milliseconds(60'000), {}, milliseconds(0), { 3, 6 } },
    { "no_rows_closes_once", 0, 3, milliseconds(60'000), {}, milliseconds(0), { 0 } },
    // Every row takes longer than the bound: one row per transaction.
    { "by_time", 3, 100, milliseconds(1), {}, milliseconds(5), { 1, 2, 3 } },
};

INSTANTIATE_TEST_SUITE_P(Batch, Batches, ::testing::ValuesIn(k_cases),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace store::testing
