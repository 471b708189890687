// The persistent outbox: entries waiting to be sent, their per-recipient outcomes, the sealed
// recipients document, the decoding of an outbox row and the store operations (enqueue once per
// message, claim, outcome, failure, stall recovery, reschedule, withdraw, list).
#pragma once

#include "core/Error.h"
#include "crypto/Key.h"
#include "store/Db.h"
#include "store/RecordSupport.h"
#include "store/Sql.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

enum class OutboxStatus : std::uint8_t {
    Draft,
    Queued,
    Encrypting,
    Ready,
    Sending,
    Accepted,
    PartiallyAccepted,
    Failed,
    Cancelled,
};

enum class RecipientState : std::uint8_t { Pending, Accepted, TemporaryFailure, PermanentFailure };

struct RecipientOutcome {
    std::string recipient;
    RecipientState state {};
    std::optional<std::uint16_t> smtp_code;
    std::optional<std::string> detail;

    bool operator==(const RecipientOutcome&) const = default;
};

struct OutboxEntry {
    Uuid id {};
    Uuid account_id {};
    Uuid message_id {};
    OutboxStatus status {};
    std::vector<RecipientOutcome> recipients;
    std::optional<std::string> draft_mailbox;
    std::optional<std::uint32_t> draft_uid_validity;
    std::optional<std::uint32_t> draft_uid;
    std::uint32_t attempts {};
    std::optional<std::int64_t> next_attempt_at;
    std::optional<core::MailError> last_error;
    std::int64_t created_at {};
    std::int64_t updated_at {};

    bool operator==(const OutboxEntry&) const = default;
};

/// The decoded recipients document: the outcomes and, in the object form, the saved-draft identity.
struct StoredRecipients {
    std::vector<RecipientOutcome> recipients;
    bool with_draft = false;
    std::optional<std::string> draft_mailbox;
    std::optional<std::uint32_t> draft_uid_validity;
    std::optional<std::uint32_t> draft_uid;

    bool operator==(const StoredRecipients&) const = default;
};

/// The ten columns every entry query selects, as read.
struct OutboxRow {
    std::string id;
    std::string account_id;
    std::string message_id;
    std::string status;
    std::string recipients_sealed;
    std::int64_t attempts {};
    std::optional<std::int64_t> next_attempt_at;
    std::optional<std::string> last_error_sealed;
    std::int64_t created_at {};
    std::int64_t updated_at {};
};

std::string_view outbox_status_to_sql(OutboxStatus status);
core::Result<OutboxStatus> outbox_status_from_sql(std::string_view text);
std::string_view recipient_state_name(RecipientState state);
/// The stored attempts as unsigned 32-bit; anything else is "store.outbox.attempts_out_of_range".
core::Result<std::uint32_t> outbox_attempts_from_sql(std::int64_t value);

/// The outcome list as a compact JSON array (the plain form).
std::string stored_recipients_serialize(const std::vector<RecipientOutcome>& outcomes);
/// The object form: outcomes with the three draft members, written as enqueue stores it.
std::string stored_recipients_serialize_with_draft(const std::vector<RecipientOutcome>& outcomes,
    const std::optional<std::string>& draft_mailbox, std::optional<std::uint32_t> draft_uid_validity,
    std::optional<std::uint32_t> draft_uid);
/// Reads either form; failure is "store.outbox.json_decode_failed" (logged).
core::Result<StoredRecipients> stored_recipients_parse(std::string_view text);

/// Reads the ten entry columns of the current row, starting at column 0.
[[nodiscard]] SqlResult<OutboxRow> read_outbox_row(const Statement& stmt);

/// "This queued message is no longer in the outbox.", "store.outbox.not_found".
core::MailError outbox_not_found_error();
core::MailError outbox_claim_update_failed_error(std::string_view db_error);
core::MailError outbox_claim_commit_failed_error(std::string_view db_error);
core::MailError outbox_id_unparseable_error();

/// A claimed entry with its message bytes.
struct ClaimedOutboxEntry {
    OutboxEntry entry;
    std::string message;
};

class OutboxStore {
public:
    /// Derives the "drafts" field key from the 32-byte root key.
    OutboxStore(Database database, const crypto::Key32& root_key);
    ~OutboxStore();
    OutboxStore(const OutboxStore&) = delete;
    OutboxStore& operator=(const OutboxStore&) = delete;

    /// Stores the entry once per (account, message); returns the stored entry's id.
    [[nodiscard]] core::Result<Uuid> enqueue(const OutboxEntry& entry, std::string_view message);
    [[nodiscard]] core::Result<OutboxEntry> get(const Uuid& id);
    /// The entry's message bytes, whatever its status (a finished entry keeps them).
    [[nodiscard]] core::Result<std::string> message_bytes(const Uuid& id);
    /// Every entry of the account, oldest first.
    [[nodiscard]] core::Result<std::vector<OutboxEntry>> list(const Uuid& account_id);
    /// Accounts with an entry the claim would take now (Queued or Ready, no next-attempt time or one
    /// that has come, any attempts), ascending by id text.
    [[nodiscard]] core::Result<std::vector<Uuid>> due_accounts(std::int64_t now);
    /// Sending rows untouched for 900 seconds or more become Failed; returns the number changed.
    [[nodiscard]] core::Result<std::uint64_t> recover_stalled_sends(std::int64_t now);
    /// Ids of Sending rows untouched for 900 seconds or more.
    [[nodiscard]] core::Result<std::vector<Uuid>> stalled_sends(std::int64_t now);
    /// A stalled Sending row back to Queued, due at once; false when it is no longer stalled.
    [[nodiscard]] core::Result<bool> requeue_stalled_send(const Uuid& id, std::int64_t now);
    /// A stalled Sending row to Failed with the error; false when it is no longer stalled.
    [[nodiscard]] core::Result<bool> fail_stalled_send(const Uuid& id, const core::MailError& error, std::int64_t now);
    [[nodiscard]] core::Result<std::optional<ClaimedOutboxEntry>> claim_next(const Uuid& account_id, std::int64_t now);
    [[nodiscard]] core::Result<OutboxStatus> record_outcome(
        const Uuid& id, const std::vector<RecipientOutcome>& outcomes, std::int64_t now);
    /// record_outcome with `also` run on the held connection in the same transaction: both are
    /// committed together or neither is.
    [[nodiscard]] core::Result<OutboxStatus> record_outcome(const Uuid& id,
        const std::vector<RecipientOutcome>& outcomes, std::int64_t now,
        const std::function<core::Result<void>(DbLock&)>& also);
    [[nodiscard]] core::Result<void> record_failure(
        const Uuid& id, const core::MailError& error, std::optional<std::int64_t> next_attempt_at, std::int64_t now);
    [[nodiscard]] core::Result<void> reschedule(const Uuid& id, std::int64_t send_at, std::int64_t now);
    [[nodiscard]] core::Result<void> withdraw(const Uuid& id, std::int64_t now);

    /// Decodes the ten columns of one row.
    [[nodiscard]] core::Result<OutboxEntry> decode_row(const OutboxRow& row) const;
    /// Opens a claimed row's sealed message to its bytes (any bytes, not only UTF-8).
    [[nodiscard]] core::Result<std::string> open_raw_message(const Uuid& id, std::string_view sealed) const;

    const Database& database() const { return m_database; }

private:
    [[nodiscard]] core::Result<OutboxEntry> get_locked(DbLock& guard, const Uuid& id) const;
    [[nodiscard]] core::Result<OutboxStatus> record_outcome_locked(
        DbLock& guard, const Uuid& id, const std::vector<RecipientOutcome>& outcomes, std::int64_t now);

    Database m_database;
    crypto::Key32 m_key;
};

} // namespace store
