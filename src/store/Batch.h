// Many rows written in a few immediate transactions instead of one each: a transaction closes
// after a number of rows or a span of time, whichever comes first, so the connection's lock is
// never held long and other store users get in between. Each row is written under its own
// savepoint, so a row that fails is undone alone and the others of its transaction stay.
#pragma once

#include "core/Error.h"
#include "store/Db.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace store {

struct BatchLimits {
    std::size_t rows = 100;
    std::chrono::milliseconds time { 50 };
};

/// Writes one row on the held connection; false when it was not written (the callee logs why).
using BatchRowWriter = std::function<bool(DbLock&, std::size_t index)>;
/// Runs at the end of every transaction, before its COMMIT, with the index one past the last row
/// written so far, whether this is the last transaction, and which rows so far are committed or in
/// this transaction. Its own failures are its to log; they do not undo the rows.
using BatchCloser = std::function<void(DbLock&, std::size_t end, bool last, const std::vector<bool>& written)>;

/// Writes rows 0..count-1 in order and returns which of them are committed. With no rows the
/// closer still runs once, in a transaction of its own. A transaction that cannot begin or commit
/// leaves its rows unwritten ("store.batch.transaction_failed" / "store.batch.commit_failed" are
/// logged); the rows after it are still tried.
std::vector<bool> write_in_batches(const Database& database, std::size_t count, const BatchRowWriter& write_row,
    const BatchCloser& close, BatchLimits limits = {});

} // namespace store
