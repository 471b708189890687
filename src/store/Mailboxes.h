// Folders in table `mailboxes`: the record with its special use and synchronisation state, the
// listing of an account's folders, the upsert by remote name (found by a keyed fingerprint of the
// exact name), the row decoding the synchronisation code shares, and the store's error values.
#pragma once

#include "core/Error.h"
#include "crypto/Key.h"
#include "store/Db.h"
#include "store/RecordSupport.h"
#include "store/Sql.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

enum class SpecialUse : std::uint8_t { Inbox, Sent, Drafts, Archive, Trash, Junk, AllMail, Custom };
enum class SyncState : std::uint8_t { NeverSynced, Synced, NeedsReconciliation, Error };

struct Mailbox {
    Uuid id {};
    Uuid account_id {};
    std::string remote_identifier;
    std::string display_name;
    SpecialUse special_use = SpecialUse::Custom;
    /// One character (UTF-8 encoded), or absent.
    std::optional<std::string> delimiter;
    std::vector<std::string> attributes;
    std::optional<std::uint32_t> uid_validity;
    std::optional<std::uint64_t> highest_mod_sequence;
    std::optional<std::uint32_t> last_uid;
    SyncState sync_state = SyncState::NeverSynced;
    std::int64_t created_at {};
    std::int64_t updated_at {};

    bool operator==(const Mailbox&) const = default;
};

/// The 13 columns every whole-row query selects, as read.
struct MailboxRow {
    std::string id;
    std::string account_id;
    std::string remote_identifier_sealed;
    std::string display_name_sealed;
    std::string special_use;
    std::optional<std::string> delimiter;
    std::optional<std::string> attributes_sealed;
    std::optional<std::int64_t> uid_validity;
    std::optional<std::int64_t> highest_mod_sequence;
    std::optional<std::int64_t> last_uid;
    std::string sync_state;
    std::int64_t created_at {};
    std::int64_t updated_at {};
};

inline constexpr std::string_view k_mailbox_columns
    = "id, account_id, remote_identifier_sealed, display_name_sealed, special_use, delimiter, attributes_sealed, "
      "uid_validity, highest_mod_sequence, last_uid, sync_state, created_at, updated_at";

std::string special_use_to_sql(SpecialUse value);
std::optional<SpecialUse> special_use_from_str(std::string_view text);
std::string sync_state_to_sql(SyncState value);
std::optional<SyncState> sync_state_from_str(std::string_view text);

/// Above 2^63 - 1 fails with "store.mailboxes.<detail>" (logged with the value).
core::Result<std::optional<std::int64_t>> mailbox_int_to_sql(
    std::optional<std::uint64_t> value, std::string_view detail);
/// Outside 0..4294967295 fails with "store.mailboxes.<detail>" (logged with the value).
core::Result<std::optional<std::uint32_t>> mailbox_int_from_sql(
    std::optional<std::int64_t> value, std::string_view detail);
/// Negative fails with "store.mailboxes.modseq_out_of_range" (logged with the value).
core::Result<std::optional<std::uint64_t>> mailbox_modseq_from_sql(std::optional<std::int64_t> value);

/// MailboxStateInvalid "This folder is no longer in the local database.", "store.mailboxes.not_found".
core::MailError mailbox_not_found_error();
/// Logs and returns "store.mailboxes.uid_validity_reset_failed".
core::MailError mailbox_uid_validity_reset_failed_error(std::string_view db_error);

/// Reads the 13 columns of the current row (column order of k_mailbox_columns), from `first`.
[[nodiscard]] SqlResult<MailboxRow> read_mailbox_row(const Statement& stmt, int first = 0);

/// What the UIDVALIDITY check of a synchronisation pass found in the folder row.
enum class UidValidityOutcome : std::uint8_t { FirstRecorded, Unchanged, Changed };

class MailboxStore {
public:
    /// Derives the configuration field key and its fingerprint key from the root key.
    MailboxStore(Database database, const crypto::Key32& root_key);
    ~MailboxStore();
    MailboxStore(const MailboxStore&) = delete;
    MailboxStore& operator=(const MailboxStore&) = delete;

    /// The account's folders by created_at.
    [[nodiscard]] core::Result<std::vector<Mailbox>> list(const Uuid& account_id);
    /// Stores the folder; returns the id of the row that holds it (the existing row's for a known name).
    [[nodiscard]] core::Result<Uuid> upsert(const Mailbox& mailbox);
    /// The upsert on a connection the caller holds (inside its transaction).
    [[nodiscard]] core::Result<Uuid> write_row(DbLock& connection, const Mailbox& mailbox);
    [[nodiscard]] core::Result<Mailbox> decode_row(const MailboxRow& row) const;
    /// One folder by id ("store.mailboxes.not_found" when there is none; other failures logged as
    /// "store.mailboxes.get_failed").
    [[nodiscard]] core::Result<Mailbox> get(const Uuid& id);
    /// The account's folder of that exact remote name, or nothing ("store.mailboxes.find_failed").
    [[nodiscard]] core::Result<std::optional<Mailbox>> find_by_remote(const Uuid& account_id, std::string_view name);
    /// Compares the stored UIDVALIDITY with the server's and records it: NULL is filled in; a
    /// different value resets last_uid and highest_mod_sequence, sets "NeedsReconciliation" and,
    /// in the same transaction, clears remote_uid on the folder's message rows (the rows stay), so
    /// a stale UID can no longer name another message.
    [[nodiscard]] core::Result<UidValidityOutcome> reconcile_uid_validity(
        const Uuid& id, std::uint32_t server_value, std::int64_t now);
    /// last_uid, highest_mod_sequence NULL, "Synced" ("store.mailboxes.progress_failed").
    [[nodiscard]] core::Result<void> note_progress(const Uuid& id, std::optional<std::uint32_t> last_uid, std::int64_t now);
    /// The same on a connection the caller holds (inside its transaction).
    [[nodiscard]] core::Result<void> note_progress(
        DbLock& connection, const Uuid& id, std::optional<std::uint32_t> last_uid, std::int64_t now);
    /// last_uid alone, the state left as it is: a pass part-way through its messages
    /// ("store.mailboxes.progress_failed"), on a connection the caller holds.
    [[nodiscard]] core::Result<void> note_partial_progress(
        DbLock& connection, const Uuid& id, std::optional<std::uint32_t> last_uid, std::int64_t now);
    /// Deletes the account's folder row; its messages (with their attachments and search rows)
    /// go with it by the foreign keys. False when there was no such row
    /// ("store.mailboxes.delete_failed").
    [[nodiscard]] core::Result<bool> remove(const Uuid& account_id, const Uuid& id);
    /// sync_state "Error" ("store.mailboxes.error_state_failed").
    [[nodiscard]] core::Result<void> note_error(const Uuid& id, std::int64_t now);
    /// Fingerprint of a remote folder name within the account (exact bytes, no folding).
    std::string remote_identifier_fingerprint(const Uuid& account_id, std::string_view remote_identifier) const;

    const Database& database() const { return m_database; }

private:
    Database m_database;
    crypto::Key32 m_key;
    crypto::Key32 m_fp_key;
};

} // namespace store
