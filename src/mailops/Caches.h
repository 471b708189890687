// The thin layer through which mail operations read folders back from the store and write fetched
// messages in (modules mailbox_cache and message_cache): nothing is kept in memory, look-up
// failures are logged and reported as absent, a failed write as "not stored". Also the message
// summary shared by the server listing and the local search, and the local search itself.
#pragma once

#include "core/Error.h"
#include "core/Uuid.h"
#include "imap/Session.h"
#include "mime/Parse.h"
#include "store/ChangeQueue.h"
#include "store/Mailboxes.h"
#include "store/Messages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailops {

/// The store handles the operations need (the application state's stores, by reference).
struct MailStores {
    store::MailboxStore* mailboxes = nullptr;
    store::MessageStore* messages = nullptr;
    store::ChangeQueueStore* changes = nullptr;
};

/// One message of a folder listing.
struct MessageSummary {
    std::uint32_t uid = 0;
    std::uint32_t uid_validity = 0;
    std::optional<std::string> subject;
    std::optional<std::string> from;
    std::vector<std::string> to;
    std::optional<std::int64_t> date_unix;
    std::optional<std::string> message_id;
    bool seen = false;
    bool flagged = false;
    bool answered = false;
    bool draft = false;
    bool deleted = false;
    std::uint64_t size_bytes = 0;
    bool has_attachments = false;
    bool unreadable = false;

    bool operator==(const MessageSummary&) const = default;
};

/// One entry of the stored folder list.
struct CachedMailbox {
    std::string name;
    std::string special_use;
    std::optional<std::string> delimiter;

    bool operator==(const CachedMailbox&) const = default;
};

std::optional<store::Mailbox> mailbox_cache_get(store::MailboxStore& mailboxes, const core::UuidBytes& id);
/// By the exact remote name (no trimming, no case folding).
std::optional<store::Mailbox> mailbox_cache_resolve(
    store::MailboxStore& mailboxes, const core::UuidBytes& account_id, std::string_view name);
std::optional<core::UuidBytes> mailbox_cache_lookup(
    store::MailboxStore& mailboxes, const core::UuidBytes& account_id, std::string_view name);
core::Result<std::vector<CachedMailbox>> mailbox_cache_list(
    store::MailboxStore& mailboxes, const core::UuidBytes& account_id);

/// What remembering a folder listing changed in the store.
struct ListingRemembered {
    std::size_t stored = 0;
    std::size_t removed = 0;

    bool operator==(const ListingRemembered&) const = default;
};
/// Stores every listed folder (a folder already stored keeps its id, creation time and
/// synchronisation state) and removes the account's folders the listing no longer names, with
/// their cached messages: a folder another client deleted or renamed (the new name is listed as
/// a new folder). An empty listing removes nothing. Failures are logged, never returned.
ListingRemembered mailbox_cache_remember(store::MailboxStore& mailboxes, const core::UuidBytes& account_id,
    const std::vector<imap::ListedMailbox>& listed, std::int64_t now);

/// Stores a fetched message; false when it was not stored (an encrypted body is never stored).
bool message_cache_remember(store::MessageStore& messages, const core::UuidBytes& account_id,
    const core::UuidBytes& mailbox_id, std::uint32_t uid, const mime::ParsedMessage& parsed, core::Flags flags,
    bool body_was_encrypted, std::int64_t time);
/// Stores a message whose body could not be fetched or parsed: the header fields known, body
/// state Failed and, as its text, not_downloaded_text(cause). False when the store refused it.
bool message_cache_remember_not_downloaded(store::MessageStore& messages, const core::UuidBytes& account_id,
    const core::UuidBytes& mailbox_id, std::uint32_t uid, const mime::ParsedMessage& headers, core::Flags flags,
    std::int64_t time, const core::MailError& cause);
/// The row message_cache_remember writes (not_downloaded null) or the one
/// message_cache_remember_not_downloaded writes (its cause given), for a caller that writes many
/// rows in its own transactions.
store::Message message_cache_row(const core::UuidBytes& account_id, const core::UuidBytes& mailbox_id,
    std::uint32_t uid, const mime::ParsedMessage& parsed, core::Flags flags, std::int64_t time,
    const core::MailError* not_downloaded);
/// Writes such a row on the held connection: how the store placed it (a new row, the row of the
/// same UID, or a row matched by its Message-ID); absent (logged as message_cache_remember logs it)
/// when the store refused it.
std::optional<store::MessageMatch> message_cache_write(
    store::MessageStore& messages, store::DbLock& connection, const store::Message& row);
/// Writes the seen, flagged and answered flags a command set on the server (or queued for it) into
/// the folder's stored row of that UID, so the row follows the change wherever it is read from;
/// nothing when the message is not stored. Failures are logged, never returned.
void message_cache_set_flags(store::MessageStore& messages, const core::UuidBytes& mailbox_id, std::uint32_t uid,
    bool seen, bool flagged, bool answered, std::int64_t now);
/// "This message could not be downloaded from the server. " and the cause's message.
std::string not_downloaded_text(const core::MailError& cause);
/// The folder's not-deleted message of that UID; absent when none or the look-up failed.
std::optional<store::Message> message_cache_find_by_uid(
    store::MessageStore& messages, const core::UuidBytes& mailbox_id, std::uint32_t uid);

/// Whether a message of that part tree (its BODYSTRUCTURE) has an attachment offered as a download,
/// by the rules the message parser lists attachments with: the list marks what the reader shows.
bool structure_has_attachments(const imap::BodyPart& structure);

/// The search filters of the command layer.
struct SearchFilters {
    std::optional<std::string> sender;
    std::optional<std::string> recipient;
    std::optional<std::int64_t> date_from;
    std::optional<std::int64_t> date_to;
};

/// Stored messages of the folder matching the query and filters, newest first, at most `limit`.
core::Result<std::vector<MessageSummary>> message_cache_search(store::MessageStore& messages,
    const core::UuidBytes& account_id, const core::UuidBytes& mailbox_id, std::uint32_t uid_validity,
    std::string_view query, const SearchFilters& filters, std::uint32_t limit);
MessageSummary summary_from_cached_row(store::Message&& message, std::uint32_t uid_validity);
/// Copies the five system flags a listing shows (keywords are not listed).
void set_summary_flags(MessageSummary& summary, const core::Flags& flags);

} // namespace mailops
