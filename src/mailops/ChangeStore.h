// Module change_store: the offline change queue of the mail operations. A flag change, move or
// delete that failed with a passing error (Transient, AfterDelay) is kept as a sealed LocalChange
// and the command answers as if it had succeeded; the background pass replays an account's due
// changes (fewer than 8 attempts, 50 at a time, oldest first) through the server operations and
// tells the window of each change it gives up.
#pragma once

#include "core/Error.h"
#include "core/Values.h"
#include "mailops/Caches.h"
#include "mailops/Events.h"
#include "mailops/MailOps.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace mailops {

inline constexpr std::uint32_t k_change_attempt_bound = 8;
inline constexpr std::uint32_t k_change_load_limit = 50;

/// Writes one queued change; false after a failure it has logged.
bool change_store_enqueue(store::ChangeQueueStore& changes, const core::UuidBytes& account_id,
    const core::LocalChange& change, std::int64_t created_at);
/// The account's due changes, oldest first; empty when loading failed (logged).
std::vector<store::PendingChange> load_pending_changes(store::ChangeQueueStore& changes, const core::UuidBytes& account_id);

/// What the failed command wanted.
struct QueuedFlags {
    FlagUpdate update;
};
struct QueuedMove {
    std::string destination;
};
struct QueuedDelete { };
using QueuedIntent = std::variant<QueuedFlags, QueuedMove, QueuedDelete>;

/// Run after a message command's server operation failed: queues the change when the failure is
/// passing and the folder and message are cached. Success means "queued" (the command then
/// answers success); otherwise the failed operation's own error comes back unchanged.
core::Result<void> queue_change_for_replay(MailStores stores, std::string_view account_id, std::string_view mailbox,
    std::uint32_t uid, core::MailError failure, const QueuedIntent& intent);

/// Replays the account's due changes; the number applied on the server. A change whose last
/// attempt failed is given up and told to events (when given) as the change-failed event; one
/// whose message the server shows to be gone is removed at once, only logged. One replay per
/// account runs at a time: a second call waits for it, then replays what is still due.
asio::awaitable<std::uint32_t> replay_pending_changes(
    MailStores stores, MailAccount account, std::string password, std::shared_ptr<EventSink> events = {});

/// The change-failed event's payload: {"account_id", "mailbox" and "uid" of the message (null when
/// it could not be found), "change" (the variant's name), "flag" (a SetFlag's flag, else null),
/// "error" (the last failure as the command error object)}.
std::string change_failed_payload(std::string_view account_id, const core::LocalChange& change,
    const std::optional<std::string>& mailbox, std::optional<std::uint32_t> uid, const core::MailError& error);

} // namespace mailops
