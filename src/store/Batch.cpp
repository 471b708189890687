/*
 * Splits a run of rows over successive transactions, taking the database lock afresh for each one.
 * A savepoint isolates each row's write, the closer runs just before the commit, and a failed
 * commit turns that transaction's results back to false. Errors are only logged here, so the
 * returned flags are what tells the caller which rows to try again.
 */
#include "store/Batch.h"

#include "store/RecordSupport.h"
#include "store/Sql.h"

namespace store {

namespace {

constexpr std::string_view k_batch_module = "batch";

// A savepoint around one piece of work: released when it succeeded, rolled back to otherwise.
template<typename F> bool under_savepoint(DbLock& lock, F&& work)
{
    if (auto opened = exec_batch(lock, "SAVEPOINT batch_row"); !opened) {
        (void)detail::logged_store_error(k_batch_module, "savepoint_failed", opened.error().text());
        return false;
    }
    bool ok = work();
    // ROLLBACK TO undoes the row's changes but leaves the savepoint open, so the RELEASE has to
    // follow on both paths.
    if (!ok)
        (void)exec_batch(lock, "ROLLBACK TO batch_row");
    (void)exec_batch(lock, "RELEASE batch_row");
    return ok;
}

} // namespace

std::vector<bool> write_in_batches(const Database& database, std::size_t count, const BatchRowWriter& write_row,
    const BatchCloser& close, BatchLimits limits)
{
    using Clock = std::chrono::steady_clock;
    std::vector<bool> written(count, false);
    std::size_t next = 0;
    do {
        auto lock = database.lock();
        // Declared after the lock and so destroyed before it: the transaction ends while the
        // connection is still held.
        auto tx = ImmediateTransaction::begin(lock);
        if (!tx) {
            (void)detail::logged_store_error(k_batch_module, "transaction_failed", tx.error());
            // This transaction's share of rows stays unwritten; the next one tries the rest.
            next = std::min(count, next + std::max<std::size_t>(limits.rows, 1));
            continue;
        }
        const std::size_t first = next;
        const auto started = Clock::now();
        while (next < count) {
            written[next] = under_savepoint(lock, [&] { return write_row(lock, next); });
            ++next;
            // Tested after the row is written, so a transaction that begins makes progress even
            // with a limit of 0 rows.
            if (next - first >= limits.rows || Clock::now() - started >= limits.time)
                break;
        }
        const bool last = next >= count;
        close(lock, next, last, written);
        if (auto committed = tx->commit(); !committed) {
            (void)detail::logged_store_error(k_batch_module, "commit_failed", committed.error());
            std::fill(written.begin() + static_cast<std::ptrdiff_t>(first),
                written.begin() + static_cast<std::ptrdiff_t>(next), false);
        }
    } while (next < count);
    return written;
}

} // namespace store
