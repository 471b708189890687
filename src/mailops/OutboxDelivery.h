// Module outbox_store (entry builders) and the outbox delivery run: entries made from a prepared
// message (once per message bytes), and `drain_outbox`, which recovers stalled sends, claims the
// account's due entries one at a time, sends each and records per-recipient outcomes or the
// failure with its back-off. A hand-over mark, committed just before the final "." of DATA and
// removed once the outcome is recorded, tells a send that may have reached the server from one
// that certainly did not.
#pragma once

#include "accounts/Accounts.h"
#include "core/Error.h"
#include "mailops/Outgoing.h"
#include "store/Outbox.h"
#include "store/Prefs.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace mailops {

inline constexpr std::string_view k_handover_pref_prefix = "outbox_handover:";
/// Set with the outcome of a message that left for the first time; removed once its Sent copy
/// (and draft removal) reached a final answer. The value counts the tries made.
inline constexpr std::string_view k_followup_pref_prefix = "outbox_followup:";
/// Tries of a Sent copy (the one right after delivery included) before it is given up.
inline constexpr std::uint32_t k_max_followup_tries = 8;
/// The message of an entry stopped between the hand-over and the server's reply.
inline constexpr std::string_view k_interrupted_after_handover_message
    = "Sending was interrupted after the message was handed to the outgoing mail server, so it may have been "
      "delivered. It will not be sent again automatically; check with the recipients before sending it again.";
inline constexpr std::uint32_t k_max_claims_per_run = 20;
/// Attempts after which recipients still deferred (4xx) end as failed with their last reply.
inline constexpr std::uint32_t k_max_delivery_attempts = 8;

/// Seconds to wait after a retry-safe failure: 60 × 2^min(attempts, 6), at most 3600.
std::int64_t outbox_backoff_seconds(std::uint32_t attempts);
/// Version 5 UUID (SHA-1) of the message bytes under the outbox namespace.
store::Uuid outbox_message_id(std::string_view message_bytes);
/// The new Queued entry for the prepared message (no store access).
store::OutboxEntry new_outbox_entry(const store::Uuid& account_id, const PreparedMessage& message,
    std::optional<std::int64_t> next_attempt_at, std::int64_t now);

/// A send at a chosen time; returns the new entry's id or that of the same message already queued.
[[nodiscard]] core::Result<store::Uuid> enqueue_outbox_entry(store::OutboxStore& outbox, const store::Uuid& account_id,
    const PreparedMessage& message, std::int64_t send_at, std::int64_t now);
/// After a retry-safe failure of an immediate send: due 120 s from now.
[[nodiscard]] core::Result<store::Uuid> enqueue_outbox_after_failure(
    store::OutboxStore& outbox, const store::Uuid& account_id, const PreparedMessage& message, std::int64_t now);

/// The pieces a delivery run works with; the store handles outlive the run.
struct DeliveryContext {
    store::OutboxStore* outbox = nullptr;
    const store::PrefsStore* prefs = nullptr;
    /// Unix seconds; the system clock unless a test gives its own.
    std::function<std::int64_t()> clock;
    /// Trust anchors for SMTP and the Sent-copy IMAP session: the application state's factory.
    policy::TlsContextFactory tls;
    /// Asked before each claim; false ends the run (the entry in flight is finished first).
    std::function<bool()> keep_going;
};

/// The error recorded on an entry stopped after the hand-over ("outbox.interrupted_after_handover").
core::MailError interrupted_after_handover_error();
/// The Sent copies (with the draft removals) of the account's delivered entries whose mark is
/// still set and that no run of this process is working on.
asio::awaitable<void> finish_pending_followups(
    DeliveryContext context, accounts::AccountView account, std::string secret, SentFolderMemo* sent_folder);

/// Sending rows untouched for 900 s: without a hand-over mark back to Queued, due at once; with
/// one Failed with "outbox.interrupted_after_handover" (the message may have been delivered).
void recover_stalled_outbox_sends(const DeliveryContext& context);

/// This attempt's outcomes laid over the stored list (recipients sent to take their new outcome).
/// At `attempts` >= k_max_delivery_attempts a recipient still open becomes PermanentFailure with
/// its last reply.
std::vector<store::RecipientOutcome> outcomes_after_attempt(const std::vector<store::RecipientOutcome>& stored,
    const std::vector<std::size_t>& chosen, const SendReport& report, std::uint32_t attempts);
/// True when a recipient is still to be sent to (Pending or TemporaryFailure).
bool has_open_recipients(const std::vector<store::RecipientOutcome>& outcomes);

/// The delivery run for one account; returns how many messages a server accepted. Never fails.
asio::awaitable<std::uint32_t> drain_outbox(DeliveryContext context, accounts::AccountView account, std::string secret);

} // namespace mailops
