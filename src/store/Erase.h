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

/// Marks the pages a removal frees for overwriting, inside the caller's transaction: a marker table
/// committed with the removal says the scrub is owed, so a crash before it is done leaves the work
/// to the next open (finish_pending_scrub). The error is the SQLite text.
[[nodiscard]] SqlResult<void> mark_free_pages_for_scrub(DbLock& lock);

/// Overwrites every page on the file's free list on the caller's locked connection, outside any
/// transaction: a full checkpoint first (so the main file holds every committed page and the log
/// is empty), then each free page is written once, sealed zeros through the codec, straight into
/// the main file (a free page is no part of any table, so no log or journal needs it), and a trunk
/// page of the list keeps only its list. The file is synced, the connection's cached copies of
/// pages are dropped (a reused page must not bring back its old bytes from memory) and the marker
/// is dropped. The error is the SQLite text; the marker then stays for the next open.
[[nodiscard]] SqlResult<void> scrub_free_pages(DbLock& lock);

/// At open: finishes a scrub owed by a removal that was interrupted after its commit. Logged
/// ("store.erase.scrub_failed") and left for the next open when it cannot run.
void finish_pending_scrub(const Database& db);

} // namespace store
