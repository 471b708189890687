// Erasing every record of "mail.db" while keeping the file, its key and its schema: what an app-lock
// reset does to the data the lock guarded. Deleted content is overwritten (secure_delete), the
// write-ahead log is emptied and the file rebuilt (VACUUM), so no freed page keeps old text.
#pragma once

#include "core/Error.h"
#include "store/Db.h"

namespace store {

/// Empties every table but `schema_version` in one immediate transaction (a virtual table, such as
/// the full-text index, is dropped with its shadow tables and made again from its definition),
/// then checkpoints the log with TRUNCATE and vacuums. "store.erase.<step>_failed" (logged) when a step fails; the transaction rolls back.
[[nodiscard]] core::Result<void> erase_all_records(const Database& db);

} // namespace store
