// Mail operations against the account's incoming server: one short-lived IMAP session per
// operation (connect, SELECT with the UIDVALIDITY guard, act, LOGOUT whatever happened), the Trash
// look-up, the login probe, the stale-server hint, single-message and bulk changes by UID, folder
// synchronisation into the store and the server message listing. No session is kept or shared;
// cancelling an operation drops its connection without LOGOUT and writes nothing.
#pragma once

#include "core/Error.h"
#include "core/SecretString.h"
#include "core/Values.h"
#include "imap/Fetch.h"
#include "imap/Session.h"
#include "mailops/Caches.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailops {

/// What one server operation needs to reach the incoming server; built per operation.
struct ImapTarget {
    std::string host;
    std::string username;
    /// The account password; wiped when the target is destroyed.
    core::SecretString secret;
    std::uint16_t port = 993;
    policy::TlsMode tls = policy::TlsMode::Implicit;
    /// Trust anchors for the handshake: the application state's factory (the built-in roots).
    policy::TlsContextFactory tls_factory;

    ImapTarget() = default;
    ImapTarget(std::string host_, std::string username_, core::SecretString secret_, std::uint16_t port_,
        policy::TlsMode tls_);
};

/// A folder by its server name and the UIDVALIDITY the caller's UIDs belong to.
struct MailboxRef {
    std::string mailbox;
    std::optional<std::uint32_t> expected_uid_validity;
};

/// The account fields the operations read (mapped from the account view by the caller).
struct MailAccount {
    std::string id;
    std::string email_address;
    std::string imap_host;
    std::uint16_t imap_port = 993;
    policy::TlsMode imap_tls = policy::TlsMode::Implicit;
    std::string username;
    /// Trust anchors of the account's IMAP sessions: the application state's factory.
    policy::TlsContextFactory tls_factory;
};

/// The wanted state of the three user-settable flags.
struct FlagUpdate {
    bool seen = false;
    bool flagged = false;
    bool answered = false;
};

/// Copies the IMAP settings and trust anchors of the account and takes the secret over.
ImapTarget imap_target_from_account(const MailAccount& account, core::SecretString secret);
/// The text, untrimmed, when it holds something besides Unicode white space.
std::optional<std::string> non_blank_or_none(std::optional<std::string> text);
/// Whole seconds since 1970 from the system clock; 0 for a clock at or before the epoch.
std::uint64_t unix_now_secs();
/// IMAP folder names are case-sensitive except INBOX (RFC 3501 §5.1): equal bytes, or both INBOX.
bool same_mailbox_name(std::string_view a, std::string_view b);

/// imap_connect with 30 s connect and 120 s command time-outs and LOGIN with the target's secret.
asio::awaitable<core::Result<imap::ImapSession>> open_imap_session(ImapTarget target);
/// SELECT, then the guard: expected value present, non-zero and equal to the server's.
asio::awaitable<core::Result<void>> select_expecting_uidvalidity(imap::ImapSession& session, MailboxRef folder);
/// The \Trash folder, else the first whose whole name is "trash" or "deleted items" (ASCII case ignored).
asio::awaitable<core::Result<std::optional<std::string>>> find_trash_mailbox(imap::ImapSession& session);
/// Opens a session and logs out; a failed LOGOUT fails the probe.
asio::awaitable<core::Result<void>> probe_imap_login(ImapTarget target);
/// Rewrites the message when the provider table names another IMAP host for the account's domain.
/// `preset_imap_host` is that table's IMAP host for the account's address (none without a preset).
core::MailError explain_stale_server_settings(
    const MailAccount& account, core::MailError error, std::optional<std::string_view> preset_imap_host);

/// True when the message went to Trash, false when it was deleted in place.
asio::awaitable<core::Result<bool>> delete_message_on_server(ImapTarget target, MailboxRef folder, std::uint32_t uid);
asio::awaitable<core::Result<void>> move_message_on_server(
    ImapTarget target, MailboxRef folder, std::uint32_t uid, std::string destination);
/// \Seen, \Flagged and \Answered as the update says; every other flag and keyword stays.
asio::awaitable<core::Result<void>> set_flags_on_server(
    ImapTarget target, MailboxRef folder, std::uint32_t uid, FlagUpdate update);
/// The flag write on an open, selected session (one +FLAGS and one -FLAGS; when neither answer
/// shows the message, a UID FETCH): "This message is no longer on the server." for a UID the
/// server does not have.
asio::awaitable<core::Result<void>> write_flag_update(imap::ImapSession& session, std::uint32_t uid, FlagUpdate update);

inline constexpr std::size_t k_bulk_limit = 500;
/// 1..500 entries (counted as given), no UID 0; returns them ascending without duplicates.
core::Result<std::vector<std::uint32_t>> validate_bulk_selection(const std::vector<std::uint32_t>& uids);
/// One session; the last update of each UID is written, ascending, stopping at the first failure.
/// A message no longer on the server is passed over; the count is of the messages written.
asio::awaitable<core::Result<std::uint64_t>> bulk_set_flags(
    ImapTarget target, MailboxRef folder, std::vector<std::pair<std::uint32_t, core::Flags>> updates);
/// As bulk_set_flags: ascending, stopping at the first failure, passing over messages no longer
/// on the server; the count is of the messages moved.
asio::awaitable<core::Result<std::uint64_t>> bulk_move_messages(
    ImapTarget target, MailboxRef folder, std::vector<std::uint32_t> uids, std::string destination);

/// The result of one synchronisation pass.
struct SyncReport {
    std::uint32_t stored = 0;
    std::uint32_t skipped_encrypted = 0;
    bool uid_validity_changed = false;
    std::optional<std::uint32_t> last_uid;

    bool operator==(const SyncReport&) const = default;
};

/// One pass over the folder's new messages (at most `limit`, ascending UIDs) into the store.
/// `preset_imap_host` feeds explain_stale_server_settings on failure.
asio::awaitable<core::Result<SyncReport>> sync_mailbox(std::string password, MailStores stores,
    MailAccount account, std::string mailbox, std::uint32_t limit,
    std::optional<std::string> preset_imap_host = std::nullopt);

/// A folder listing with the UIDVALIDITY of its SELECT (also for an empty folder).
struct ServerListing {
    std::uint32_t uid_validity = 0;
    std::vector<MessageSummary> messages;
};

/// The newest `limit` messages of the folder's last UIDs, by Date, and the folder's UIDVALIDITY.
asio::awaitable<core::Result<ServerListing>> list_folder_from_server(
    ImapTarget target, std::string mailbox, std::uint32_t limit);
/// The newest `limit` messages of the folder's last UIDs, by Date, from the server.
asio::awaitable<core::Result<std::vector<MessageSummary>>> list_messages_from_server(
    ImapTarget target, std::string mailbox, std::uint32_t limit);
/// One summary per entry, newest first (null date as 0, ties by UID descending).
std::vector<MessageSummary> summaries_from_metadata(
    std::vector<imap::FetchedMetadata> entries, std::uint32_t uid_validity);

} // namespace mailops
