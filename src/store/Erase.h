// Erasing every record of "mail.db" while keeping the file, its key and its schema: what an app-lock
// reset does to the data the lock guarded. Deleted content is overwritten (secure_delete), the
// write-ahead log is emptied and the file rebuilt (VACUUM), so no freed page keeps old text.
#pragma once

#include "core/Error.h"
#include "store/Db.h"
#include "store/Sql.h"

namespace store {

/// Empties every table but `schema_version` in one immediate transaction (a virtual table, such as
/// the full-text index, is dropped with its shadow tables and made again from its definition),
/// then checkpoints the log with TRUNCATE and vacuums. "store.erase.<step>_failed" (logged) when a step fails; the transaction rolls back.
[[nodiscard]] core::Result<void> erase_all_records(const Database& db);

/// Overwrites every page on the file's free list, inside the caller's transaction on its locked
/// connection: a scratch table takes all of them as overflow pages of zero bytes and is dropped,
/// so they return to the free list holding zeros. One page write per free page; nothing else of
/// the file is read or written. The error is the SQLite text.
[[nodiscard]] SqlResult<void> overwrite_free_pages(DbLock& lock);

} // namespace store
