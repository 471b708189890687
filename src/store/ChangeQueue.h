// The offline change queue: queued LocalChange values per account in the change_queue table,
// sealed under the configuration domain key, returned in the order they were queued, deleted
// once replayed and counted up (with the last error, sealed) when a replay fails.
#pragma once

#include "core/Error.h"
#include "core/Uuid.h"
#include "core/Values.h"
#include "crypto/DomainKey.h"
#include "store/Db.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace store {

struct ChangeQueueStore {
    Database db;
    crypto::DomainKey key;
};

/// One pending row as the replay sees it.
struct PendingChange {
    core::UuidBytes id {};
    core::UuidBytes account_id {};
    core::LocalChange change;
    std::uint32_t attempts = 0;
    std::int64_t created_at = 0;
    std::optional<core::MailError> last_error;

    bool operator==(const PendingChange&) const = default;
};

/// Builds the handle with the configuration domain key of the root key.
ChangeQueueStore change_queue_store_new(Database db, const crypto::Key32& root);

/// Queues a change under a new random id with 0 attempts.
[[nodiscard]] core::Result<void> insert_change(const ChangeQueueStore& store, const core::UuidBytes& account_id,
    const core::LocalChange& change, std::int64_t created_at);
/// The account's changes with fewer than `attempt_bound` failures, oldest first, at most `limit`.
/// Changes queued in the same second come back in the order they were queued. A row that cannot
/// be read, opened or decoded is left out and counted as one failed attempt with its error.
[[nodiscard]] core::Result<std::vector<PendingChange>> pending_changes(
    const ChangeQueueStore& store, const core::UuidBytes& account_id, std::uint32_t attempt_bound, std::uint32_t limit);
/// Deletes a replayed change ("store.change_queue.not_found" when it is gone).
[[nodiscard]] core::Result<void> resolve_change(const ChangeQueueStore& store, const core::UuidBytes& id);
/// Adds one failed attempt with its error; returns the new attempt count.
[[nodiscard]] core::Result<std::uint32_t> record_change_failure(
    const ChangeQueueStore& store, const core::UuidBytes& id, const core::MailError& error);

/// "store.change_queue.crypto_failed", logged with the crypto error's text.
core::MailError change_queue_crypto_error(const crypto::CryptoError& error);
/// "store.change_queue.not_found" with its own message; not logged.
core::MailError change_queue_not_found_error();

} // namespace store
