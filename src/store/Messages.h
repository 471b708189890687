// Stored messages in table `messages` with their full-text rows: the record and its companion
// types, the stored JSON forms of the sealed columns, the decoding of a row, and the message store
// (upsert with duplicate detection, folder listing newest first, load by id).
#pragma once

#include "core/Address.h"
#include "core/Error.h"
#include "core/Values.h"
#include "crypto/Key.h"
#include "store/Db.h"
#include "store/JsonColumn.h"
#include "store/RecordSupport.h"
#include "store/Search.h"
#include "store/Sql.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

using Flags = core::Flags;

struct MessageBody {
    std::optional<std::string> text;
    std::optional<std::string> sanitized_html;

    bool operator==(const MessageBody&) const = default;
};

struct SealedRecipients {
    std::vector<core::MailboxAddress> to;
    std::vector<core::MailboxAddress> cc;
    std::vector<core::MailboxAddress> bcc;

    bool operator==(const SealedRecipients&) const = default;
};

enum class BodyState : std::uint8_t { HeadersOnly, Downloaded, Failed, Skipped };

struct Message {
    Uuid id {};
    Uuid account_id {};
    Uuid mailbox_id {};
    std::optional<std::uint32_t> remote_uid;
    std::optional<std::string> message_id_header;
    Uuid thread_id {};
    std::optional<std::string> subject;
    std::optional<core::MailboxAddress> sender;
    std::vector<core::MailboxAddress> to;
    std::vector<core::MailboxAddress> cc;
    std::vector<core::MailboxAddress> bcc;
    std::vector<core::MailboxAddress> reply_to;
    std::vector<std::string> references;
    std::optional<std::string> in_reply_to;
    std::int64_t date_received {};
    std::optional<std::int64_t> date_sent;
    Flags flags;
    std::uint64_t size_bytes {};
    BodyState body_state {};
    std::optional<MessageBody> body;
    bool has_attachments = false;
    std::optional<std::uint64_t> remote_revision;
    std::int64_t created_at {};
    std::int64_t updated_at {};
    std::optional<std::int64_t> deleted_at;

    bool operator==(const Message&) const = default;
};

/// How an upsert found the row it wrote.
enum class MessageMatch : std::uint8_t { Inserted, ByRemoteUid, ByMessageId };

/// The 23 columns a message query selects, as read.
struct RawMessageRow {
    std::string id;
    std::string account_id;
    std::string mailbox_id;
    std::optional<std::int64_t> remote_uid;
    std::optional<std::string> message_id_header_sealed;
    std::string thread_id;
    std::optional<std::string> subject_sealed;
    std::optional<std::string> sender_sealed;
    std::string recipients_sealed;
    std::optional<std::string> reply_to_sealed;
    std::optional<std::string> references_sealed;
    std::optional<std::string> in_reply_to_sealed;
    std::int64_t date_received {};
    std::optional<std::int64_t> date_sent;
    std::string flags_sealed;
    std::int64_t size_bytes {};
    std::string body_state;
    std::optional<std::string> body_sealed;
    std::int64_t has_attachments {};
    std::optional<std::int64_t> remote_revision;
    std::int64_t created_at {};
    std::int64_t updated_at {};
    std::optional<std::int64_t> deleted_at;
};

/// The select list of every message query, in decoding order.
inline constexpr std::string_view k_message_columns
    = "id, account_id, mailbox_id, remote_uid, message_id_header_sealed, thread_id, subject_sealed, sender_sealed, "
      "recipients_sealed, reply_to_sealed, references_sealed, in_reply_to_sealed, date_received, date_sent, "
      "flags_sealed, size_bytes, body_state, body_sealed, has_attachments, remote_revision, created_at, updated_at, "
      "deleted_at";
/// What a summary reads of a message, in the order of both select lists: the plain columns, the
/// sealed summary, and the five sealed columns of the same fields for a message that has no
/// summary yet (NULL when it has one). The first list reads the message's row in
/// `message_listing`, the second its sealed columns in `messages`.
#define LP_MESSAGE_LISTING_COLUMNS                                                                                     \
    "l.id, l.account_id, l.mailbox_id, l.remote_uid, l.thread_id, l.date_received, l.date_sent, l.size_bytes, "      \
    "l.body_state, l.has_attachments, l.deleted_at, l.summary_sealed, NULL, NULL, NULL, NULL, NULL"
#define LP_MESSAGE_SEALED_SUMMARY_COLUMNS                                                                              \
    "m.id, m.account_id, m.mailbox_id, m.remote_uid, m.thread_id, m.date_received, m.date_sent, m.size_bytes, "      \
    "m.body_state, m.has_attachments, m.deleted_at, NULL, m.message_id_header_sealed, m.subject_sealed, "           \
    "m.sender_sealed, m.recipients_sealed, m.flags_sealed"
/// The summaries of a JSON array of message rowids (?1; a null element finds nothing), the 18th
/// column each one's place in the array: from the listing row, and for a message without one from
/// its sealed columns.
inline constexpr std::string_view k_message_summaries_by_rowid_select = "SELECT " LP_MESSAGE_LISTING_COLUMNS
    ", j.key FROM json_each(?1) j CROSS JOIN message_listing l ON l.message_rowid = j.value";
inline constexpr std::string_view k_message_sealed_summaries_by_rowid_select
    = "SELECT " LP_MESSAGE_SEALED_SUMMARY_COLUMNS ", j.key FROM json_each(?1) j CROSS JOIN messages m ON m.rowid = "
      "j.value";
/// The same for a JSON array of message ids (?1).
inline constexpr std::string_view k_message_summaries_select = "SELECT " LP_MESSAGE_LISTING_COLUMNS
    ", j.key FROM json_each(?1) j JOIN message_listing l ON l.id = j.value";
inline constexpr std::string_view k_message_sealed_summaries_select = "SELECT " LP_MESSAGE_SEALED_SUMMARY_COLUMNS
    ", j.key FROM json_each(?1) j JOIN messages m ON m.id = j.value";
#undef LP_MESSAGE_SEALED_SUMMARY_COLUMNS
#undef LP_MESSAGE_LISTING_COLUMNS
/// The listing row of one message from the message's row (id ?1) and its sealed summary (?2).
inline constexpr std::string_view k_message_listing_write
    = "INSERT OR REPLACE INTO message_listing (message_rowid, id, account_id, mailbox_id, remote_uid, thread_id, "
      "date_received, date_sent, size_bytes, body_state, has_attachments, deleted_at, summary_sealed) SELECT rowid, "
      "id, account_id, mailbox_id, remote_uid, thread_id, date_received, date_sent, size_bytes, body_state, "
      "has_attachments, deleted_at, ?2 FROM messages WHERE id = ?1";

std::string_view body_state_name(BodyState state);
/// Exact names only; otherwise "store.messages.variant_decode_failed".
core::Result<BodyState> parse_body_state(std::string_view text);
/// 0..4294967295, else "store.messages.uid_out_of_range" (logged with the value).
core::Result<std::optional<std::uint32_t>> uid_from_column(std::optional<std::int64_t> value);
/// 0 or more, else "store.messages.<detail>" (logged with the value).
core::Result<std::optional<std::uint64_t>> count_from_column(
    std::optional<std::int64_t> value, std::string_view detail);
/// Up to 2^63 - 1, else "store.messages.<detail>".
core::Result<std::optional<std::int64_t>> count_to_column(std::optional<std::uint64_t> value, std::string_view detail);
/// "store.messages.<detail>" without logging.
core::MailError message_store_error(std::string_view detail);
/// Logs "store.messages.crypto_failed" with the cause and returns that error.
core::MailError message_crypto_error(std::string_view cause);

// Stored JSON forms (compact, members in declaration order). `repo` names the calling store.
core::Result<std::string> to_json_flags(const Flags& flags);
core::Result<Flags> from_json_flags(std::string_view text);
core::Result<std::string> to_json_message_body(const MessageBody& body);
core::Result<MessageBody> from_json_message_body(std::string_view text);
core::Result<std::string> to_json_sealed_recipients(const SealedRecipients& recipients);
core::Result<SealedRecipients> from_json_sealed_recipients(std::string_view text);
/// The whole record as a backup carries it: 25 members in order, absent values as null.
core::Result<std::string> message_to_json(const Message& message);
core::Result<Message> message_from_json(std::string_view text);
/// The message record reader over a parsed value (the backup payload's "messages").
core::json::ReadResult<Message> read_message(const core::json::Value& value);

/// The search texts written beside a message.
using MessageSearchText = SearchDocument;
MessageSearchText build_search_document(const Message& message);

/// Reads the 23 columns of the current row (column order of k_message_columns).
[[nodiscard]] SqlResult<RawMessageRow> read_message_row(const Statement& stmt);

class MessageStore {
public:
    /// Derives the message-content field key and its fingerprint key from the root key.
    MessageStore(Database database, const crypto::Key32& root_key);
    ~MessageStore();
    MessageStore(const MessageStore&) = delete;
    MessageStore& operator=(const MessageStore&) = delete;

    /// Writes one record: updates the folder's row with the same UID, else a row found by the
    /// Message-ID fingerprint that carries no UID of its own (any row once the folder's UIDVALIDITY
    /// was reset), else inserts. The search row is rewritten in the same transaction.
    [[nodiscard]] core::Result<std::pair<Uuid, MessageMatch>> upsert(const Message& message);
    /// The upsert (with its search row) on a connection the caller holds (inside its transaction).
    [[nodiscard]] core::Result<std::pair<Uuid, MessageMatch>> write_row(DbLock& connection, const Message& message);
    /// Deletes the folder's rows that carry no UID (left by a UIDVALIDITY reset and not matched
    /// again), with their attachments and search rows, on a connection the caller holds; the count.
    [[nodiscard]] core::Result<std::size_t> remove_without_uid(DbLock& connection, const Uuid& mailbox_id);
    /// Messages of the folder not marked deleted, newest first (ties by id), at most `limit`.
    [[nodiscard]] core::Result<std::vector<Message>> list(
        const Uuid& mailbox_id, std::uint32_t limit, std::uint32_t offset = 0);
    /// The same listing handed over one message at a time while the connection is held (nothing
    /// is gathered); the first failure, of a row or of `each`, ends it.
    [[nodiscard]] core::Result<void> for_each_listed(
        const Uuid& mailbox_id, std::uint32_t limit, const std::function<core::Result<void>(Message&&)>& each);
    /// One message by id, marked deleted or not.
    [[nodiscard]] core::Result<Message> get(const Uuid& id);
    /// The same look-up reading only what a summary shows (its listing row): body,
    /// reply-to, references, in-reply-to and remote_revision stay empty, created_at and
    /// updated_at 0.
    [[nodiscard]] core::Result<Message> get_summary(const Uuid& id);
    /// The folder listing of list() (offset 0) as summaries.
    [[nodiscard]] core::Result<std::vector<Message>> list_summaries(const Uuid& mailbox_id, std::uint32_t limit);
    /// Seals a summary for every row stored without one (rows of a store older than the
    /// summaries), a batch per transaction; nothing to do once the marker of pending rows is gone.
    /// A row that does not decode is left without one (its summary is read the old way).
    [[nodiscard]] core::Result<std::uint64_t> fill_summaries();
    /// The same for many ids with one statement, in the order given: each id's summary, or the
    /// error get_summary would give ("store.messages.not_found" for a missing row).
    [[nodiscard]] std::vector<core::Result<Message>> get_summaries(const std::vector<Uuid>& ids);
    /// The local search (search_message_ids) and the found messages' summaries under one lock, in
    /// the search's order: each as get_summaries would give it for the found ids. The search's
    /// own failure is the result.
    [[nodiscard]] core::Result<std::vector<core::Result<Message>>> search_summaries(const SearchQuery& query);

    [[nodiscard]] core::Result<Message> decode_row(const RawMessageRow& row) const;
    /// Steps a bound query over k_message_columns to its end and decodes every row; the first
    /// failure is the result.
    [[nodiscard]] core::Result<std::vector<Message>> collect_rows(Statement& stmt) const;
    /// Fingerprint of a Message-ID within the account.
    std::string message_id_fingerprint(const Uuid& account_id, std::string_view message_id) const;

    const Database& database() const { return m_database; }

private:
    [[nodiscard]] core::Result<Message> get_with(const Uuid& id, const std::string& sql);
    [[nodiscard]] core::Result<Message> decode_summary_row(const RawMessageRow& row, const std::optional<std::string>& summary) const;
    [[nodiscard]] SqlResult<core::Result<void>> decode_listing_row(const Statement& row, Message& into) const;
    std::optional<core::MailError> place_summaries(DbLock& guard, std::string_view sql, bool listing,
        const std::string& list, std::vector<core::Result<Message>>& places, std::vector<char>& filled) const;
    std::vector<core::Result<Message>> read_summaries(DbLock& guard, std::string_view listing_sql,
        std::string_view sealed_sql, const std::vector<std::string>& keys) const;

    Database m_database;
    crypto::Key32 m_key;
    crypto::Key32 m_fp_key;
};

} // namespace store
