// The message store: one `messages` row per message and folder, every header value, address list,
// flag set and body sealed under the message-content key and bound to the row id, a keyed
// fingerprint of the Message-ID for duplicate detection, and the message's full-text row written
// in the same immediate transaction.
#include "store/Messages.h"

#include "core/CompactJson.h"
#include "core/Utf8.h"
#include "crypto/DomainKey.h"
#include "store/MessageSummary.h"
#include "store/RecordJson.h"
#include "store/RecordSql.h"

#include <sqlite3.h>

#include <array>
#include <limits>

namespace store {

namespace {

// Names the store in every error built here: a reason such as "crypto_failed" comes out as
// "store.messages.crypto_failed". The shared JSON, sealing and row helpers get it for the same
// purpose.
constexpr std::string_view k_messages_module = "messages";
// Part of what the sealer and the Message-ID fingerprint are computed over. With a different text
// here, values already stored would no longer open and stored fingerprints would no longer match.
constexpr std::string_view k_messages_kind = "message";
// Indexed by the numeric value of BodyState, so the order must follow the enum. The same names go
// into the `body_state` column and into the message JSON, which means that renaming one makes
// stored rows unparseable.
constexpr std::array<std::string_view, 4> k_body_state_names { "HeadersOnly", "Downloaded", "Failed", "Skipped" };

// The rowid a new message takes (?2 is its account's id): the next one in its account's own block
// of 2^32 rowids (the account row's rowid times 2^32), so an account's rows lie together in the
// table however the mail of several accounts arrives. Removing one account then frees its pages
// whole instead of rewriting nearly every page the other accounts' rows share with it. A full
// block, or an account rowid too large for a block, leaves the choice to SQLite (NULL).
constexpr std::string_view k_account_rowid_block
    = "(SELECT CASE WHEN b.next < b.lo + 4294967296 THEN b.next END FROM (SELECT a.lo, coalesce((SELECT m.rowid + 1 "
      "FROM messages m WHERE m.rowid >= a.lo AND m.rowid < a.lo + 4294967296 ORDER BY m.rowid DESC LIMIT 1), a.lo) "
      "AS next FROM (SELECT rowid * 4294967296 AS lo FROM accounts WHERE id = ?2 AND rowid BETWEEN 1 AND "
      "2147483647) a) b)";

using detail::Json;
namespace json = core::json;

core::MailError messages_error(std::string_view reason)
{
    return detail::store_error(k_messages_module, reason);
}
// For failures that have an underlying cause, such as SQLite's error text. The cause is handed to
// the logging helper beside the short reason; messages_error is for failures that the reason alone
// explains.
core::MailError messages_logged(std::string_view reason, std::string_view cause)
{
    return detail::logged_store_error(k_messages_module, reason, cause);
}

// The members are written in the order in which written_flags takes them. A changed name or order
// here would send each stored flag set past that quick reader to the general one, so change both
// together, and flags_record with them.
Json flags_value(const Flags& flags)
{
    Json out = Json::object();
    out["seen"] = flags.seen;
    out["answered"] = flags.answered;
    out["flagged"] = flags.flagged;
    out["deleted"] = flags.deleted;
    out["draft"] = flags.draft;
    out["keywords"] = detail::string_list_to_value(flags.keywords);
    return out;
}

// An absent part is written as null rather than left out, so a body with no HTML is distinct from
// one whose HTML is the empty string.
Json body_value(const MessageBody& body)
{
    Json out = Json::object();
    out["text"] = body.text ? Json(*body.text) : Json(nullptr);
    out["sanitized_html"] = body.sanitized_html ? Json(*body.sanitized_html) : Json(nullptr);
    return out;
}

// The three lists share one sealed value, so a row needs a single open to get all its recipients.
// The order to, cc, bcc is the one written_recipients expects.
Json recipients_value(const SealedRecipients& recipients)
{
    Json out = Json::object();
    out["to"] = detail::address_list_to_value(recipients.to);
    out["cc"] = detail::address_list_to_value(recipients.cc);
    out["bcc"] = detail::address_list_to_value(recipients.bcc);
    return out;
}

// Built on the first call and shared by later ones. It serves both a flag set stored alone and the
// one nested in a whole message, so the two forms cannot drift apart.
const json::Record<Flags>& flags_record()
{
    static const json::Record<Flags> record {
        json::member("seen", &Flags::seen),
        json::member("answered", &Flags::answered),
        json::member("flagged", &Flags::flagged),
        json::member("deleted", &Flags::deleted),
        json::member("draft", &Flags::draft),
        json::member("keywords", &Flags::keywords),
    };
    return record;
}

const json::Record<MessageBody>& body_record()
{
    static const json::Record<MessageBody> record {
        json::optional_member("text", &MessageBody::text),
        json::optional_member("sanitized_html", &MessageBody::sanitized_html),
    };
    return record;
}

// Describes the layout of recipients_value for the general reader, which takes over whenever
// written_recipients gives up.
const json::Record<SealedRecipients>& recipients_record()
{
    static const json::Record<SealedRecipients> record {
        json::member("to", &SealedRecipients::to, detail::read_address_list),
        json::member("cc", &SealedRecipients::cc, detail::read_address_list),
        json::member("bcc", &SealedRecipients::bcc, detail::read_address_list),
    };
    return record;
}

// Reads the compact text the writers above produce, member for member, without building a tree
// (the text must be valid UTF-8, as the general reader requires). Any other text (and any fault)
// makes the caller take the general reader, which then gives the same value or the error.
using WrittenText = core::CompactJsonText;

// Returns false at the first piece of text that is not in the writer's exact form. By then `out`
// may hold a display name already, so a caller must discard it on false, as the callers here do.
bool read_written_address(WrittenText& in, core::MailboxAddress& out)
{
    if (!in.take(R"({"display_name":)"))
        return false;
    // A null display name leaves the optional unset, whereas an empty quoted string would set it
    // to an empty name; the two stay distinct after a round trip.
    if (!in.take("null")) {
        auto name = in.string();
        if (!name)
            return false;
        out.display_name = std::string(*name);
    }
    // Each step runs only if the one before it gave a value, and a miss travels down the chain as
    // nullopt. One test of `display` therefore covers all three members, and the dereferences
    // below it cannot touch an empty optional.
    auto local_part = in.take(R"(,"local_part":)") ? in.string() : std::nullopt;
    auto domain = local_part && in.take(R"(,"domain":)") ? in.string() : std::nullopt;
    auto display = domain && in.take(R"(,"canonical_display":)") ? in.string() : std::nullopt;
    if (!display || !in.take("}"))
        return false;
    out.local_part = std::string(*local_part);
    out.domain = std::string(*domain);
    out.canonical_display = std::string(*display);
    return true;
}

// The list reader calls the lambda for each element, and a false from it ends the reading. An
// address is appended only once it has been read in full.
bool read_written_address_list(WrittenText& in, std::vector<core::MailboxAddress>& out)
{
    return in.list([&] {
        core::MailboxAddress address;
        if (!read_written_address(in, address))
            return false;
        out.push_back(std::move(address));
        return true;
    });
}

// Every piece must match, in order, up to the closing brace. The final at_end test matters as much
// as the rest: without it, a valid object followed by other text would be accepted here although
// it is not one JSON value.
std::optional<SealedRecipients> written_recipients(std::string_view text)
{
    WrittenText in(text);
    SealedRecipients out;
    if (in.take(R"({"to":)") && read_written_address_list(in, out.to) && in.take(R"(,"cc":)")
        && read_written_address_list(in, out.cc) && in.take(R"(,"bcc":)") && read_written_address_list(in, out.bcc)
        && in.take("}") && in.at_end())
        return out;
    return std::nullopt;
}

// Reads a sender value, which is a single address object with no wrapper. As with the recipients,
// left-over text after the object makes it give up.
std::optional<core::MailboxAddress> written_address(std::string_view text)
{
    WrittenText in(text);
    core::MailboxAddress out;
    if (read_written_address(in, out) && in.at_end())
        return out;
    return std::nullopt;
}

// Walks the five booleans from a table of the exact text that stands before each, then reads the
// keyword list. nullopt means only "not in the writer's layout", not that the flags are invalid.
std::optional<Flags> written_flags(std::string_view text)
{
    WrittenText in(text);
    Flags out;
    // The first entry carries the opening brace and the others their leading comma, so the loop
    // needs no separator logic. The order must equal that of flags_value.
    const std::pair<std::string_view, bool Flags::*> members[] = { { R"({"seen":)", &Flags::seen },
        { R"(,"answered":)", &Flags::answered }, { R"(,"flagged":)", &Flags::flagged },
        { R"(,"deleted":)", &Flags::deleted }, { R"(,"draft":)", &Flags::draft } };
    for (const auto& [name, field] : members) {
        auto value = in.take(name) ? in.boolean() : std::nullopt;
        if (!value)
            return std::nullopt;
        out.*field = *value;
    }
    // The lambda's result tells the list reader whether to go on. A keyword that is not a readable
    // string ends the list and with it the quick reading, so a partly filled set is not returned.
    const bool keywords = in.take(R"(,"keywords":)") && in.list([&] {
        auto keyword = in.string();
        if (keyword)
            out.keywords.emplace_back(*keyword);
        return keyword.has_value();
    });
    if (keywords && in.take("}") && in.at_end())
        return out;
    return std::nullopt;
}

// The texts of opened sealed values are UTF-8 already (open_field checks it), which the
// written-layout readers rely on; the general reader takes whatever they do not.
core::Result<SealedRecipients> opened_recipients(std::string_view text)
{
    // A nullopt from the quick reader is not an error. The same text goes to the general reader
    // below, and that result, value or failure, is the one the caller sees.
    if (auto recipients = written_recipients(text))
        return std::move(*recipients);
    return detail::decode_json(k_messages_module, text, recipients_record());
}

core::Result<Flags> opened_flags(std::string_view text)
{
    if (auto flags = written_flags(text))
        return std::move(*flags);
    return detail::decode_json(k_messages_module, text, flags_record());
}

// Unlike the flags and recipients, the fallback is the shared address reader, since a sender has
// no record of its own in this store.
core::Result<core::MailboxAddress> opened_address(std::string_view text)
{
    if (auto address = written_address(text))
        return std::move(*address);
    return from_json_mailbox_address(k_messages_module, text);
}

} // namespace

// Reads what message_to_json writes, so the member names in both must match. Ids are parsed from
// text, and `flags` and `body` reuse the records of the sealed columns. `sender` and `body` are
// wrapped in nullable because the writer puts null there when they are unset.
json::ReadResult<Message> read_message(const json::Value& value)
{
    auto body_state = json::enumeration<BodyState>(k_body_state_names);
    static const json::Record<Message> record {
        json::member("id", &Message::id, json::uuid()),
        json::member("account_id", &Message::account_id, json::uuid()),
        json::member("mailbox_id", &Message::mailbox_id, json::uuid()),
        json::optional_member("remote_uid", &Message::remote_uid),
        json::optional_member("message_id_header", &Message::message_id_header),
        json::member("thread_id", &Message::thread_id, json::uuid()),
        json::optional_member("subject", &Message::subject),
        json::optional_member("sender", &Message::sender, json::nullable(detail::read_address)),
        json::member("to", &Message::to, detail::read_address_list),
        json::member("cc", &Message::cc, detail::read_address_list),
        json::member("bcc", &Message::bcc, detail::read_address_list),
        json::member("reply_to", &Message::reply_to, detail::read_address_list),
        json::member("references", &Message::references),
        json::optional_member("in_reply_to", &Message::in_reply_to),
        json::member("date_received", &Message::date_received),
        json::optional_member("date_sent", &Message::date_sent),
        json::member("flags", &Message::flags, flags_record()),
        json::member("size_bytes", &Message::size_bytes),
        json::member("body_state", &Message::body_state, body_state),
        json::optional_member("body", &Message::body, json::nullable(body_record())),
        json::member("has_attachments", &Message::has_attachments),
        json::optional_member("remote_revision", &Message::remote_revision),
        json::member("created_at", &Message::created_at),
        json::member("updated_at", &Message::updated_at),
        json::optional_member("deleted_at", &Message::deleted_at),
    };
    return record(value);
}

namespace {

// Turns an unset optional into JSON null, so message_to_json writes the member in either case.
template<typename T> Json opt_value(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// Holds no key. The key, the row id and the field name are passed with each call, and the same
// three must be given to open what was sealed.
constexpr detail::FieldSealer k_messages_sealer { k_messages_module, k_messages_kind };

// An absent value becomes nullopt and thus a NULL column, while an empty string is sealed like any
// other text. A message with no subject and one with an empty subject therefore read back
// differently.
core::Result<std::optional<std::string>> seal_opt(
    const crypto::Key32& key, const Uuid& id, std::string_view field, const std::optional<std::string>& text)
{
    if (!text)
        return std::optional<std::string> {};
    return std::optional<std::string>(TRY(k_messages_sealer.seal(key, id, field, *text)));
}

// Takes the encoder's result as it is, so that encoding and sealing can be nested in one call. An
// encoding error is passed on unchanged and nothing is sealed.
core::Result<std::string> seal_result(
    const crypto::Key32& key, const Uuid& id, std::string_view field, core::Result<std::string> text)
{
    if (!text)
        return std::unexpected(std::move(text.error()));
    return k_messages_sealer.seal(key, id, field, *text);
}

// Opens a sealed JSON column and decodes its text.
template<typename Decode>
auto open_json(const crypto::Key32& key, const Uuid& id, std::string_view field, std::string_view stored,
    const Decode& decode) -> decltype(decode(std::string_view {}))
{
    auto text = k_messages_sealer.open(key, id, field, stored);
    if (!text)
        return std::unexpected(std::move(text.error()));
    return decode(*text);
}

core::Result<Uuid> messages_parse_id(std::string_view text, std::string_view reason)
{
    return detail::parse_record_id(k_messages_module, text, reason);
}

// The sealed columns of one record, sealed under the row id that will hold them.
struct SealedColumns {
    // The optional members become NULL when the message lacks the value. The plain strings are
    // sealed for every message, even for empty lists, which are stored as a sealed empty list.
    std::optional<std::string> message_id_header;
    std::optional<std::string> subject;
    std::optional<std::string> sender;
    std::string reply_to;
    std::string references;
    std::optional<std::string> in_reply_to;
    std::string flags;
    std::optional<std::string> body;
    std::string recipients;
    // This and the revision are not sealed. They are here because turning an unsigned count into
    // SQLite's signed 64-bit integer can fail, and that has to be known before a statement is run.
    std::optional<std::int64_t> size_bytes;
    std::optional<std::int64_t> remote_revision;
};

// Every value is prepared before write_row touches the table, so a failure here leaves the row as
// it was. `row_id` must be the id of the row that will hold the values: decode_row opens them with
// the id it reads from that row, and with the field names used here.
core::Result<SealedColumns> seal_columns(const crypto::Key32& key, const Uuid& row_id, const Message& m)
{
    SealedColumns c;
    c.message_id_header = TRY(seal_opt(key, row_id, "message_id_header", m.message_id_header));
    c.subject = TRY(seal_opt(key, row_id, "subject", m.subject));
    // The sender is encoded first and sealed after, instead of through seal_opt, because the
    // optional holds an address and not text.
    if (m.sender) {
        auto text = TRY(to_json_mailbox_address(k_messages_module, *m.sender));
        c.sender = TRY(k_messages_sealer.seal(key, row_id, "sender", text));
    }
    c.reply_to = TRY(seal_result(key, row_id, "reply_to", to_json_address_list(k_messages_module, m.reply_to)));
    c.references = TRY(seal_result(key, row_id, "references", to_json_string_list(k_messages_module, m.references)));
    c.in_reply_to = TRY(seal_opt(key, row_id, "in_reply_to", m.in_reply_to));
    c.flags = TRY(seal_result(key, row_id, "flags", to_json_flags(m.flags)));
    if (m.body)
        c.body = TRY(seal_result(key, row_id, "body", to_json_message_body(*m.body)));
    SealedRecipients recipients { m.to, m.cc, m.bcc };
    c.recipients = TRY(seal_result(key, row_id, "recipients", to_json_sealed_recipients(recipients)));
    // The member is a plain number, so the optional passed in is set. write_row relies on this
    // when it dereferences the converted size.
    c.size_bytes = TRY(count_to_column(m.size_bytes, "size_out_of_range"));
    c.remote_revision = TRY(count_to_column(m.remote_revision, "revision_out_of_range"));
    return c;
}

// Widening is lossless: the largest UID, 4294967295, fits a signed 64-bit column. uid_from_column
// makes the way back and has to check the range.
std::optional<std::int64_t> uid_param(const std::optional<std::uint32_t>& uid)
{
    if (!uid)
        return std::nullopt;
    return static_cast<std::int64_t>(*uid);
}

} // namespace

// ---- conversions ----

std::string_view body_state_name(BodyState state)
{
    return detail::enum_name(k_body_state_names, state);
}

core::Result<BodyState> parse_body_state(std::string_view text)
{
    return detail::decode_enum<BodyState>(k_messages_module, k_body_state_names, text);
}

// SQLite integers are 64 bits wide, so a stored value can lie outside the 32-bit range of a UID;
// it is then reported as "uid_out_of_range". An unset value means that the message has no UID yet.
core::Result<std::optional<std::uint32_t>> uid_from_column(std::optional<std::int64_t> value)
{
    return detail::int64_to_u32(k_messages_module, value, "uid_out_of_range");
}

core::Result<std::optional<std::uint64_t>> count_from_column(std::optional<std::int64_t> value, std::string_view detail)
{
    return detail::int64_to_count(k_messages_module, value, detail);
}

// The upper half of the unsigned range, from 9223372036854775808 on, has no signed 64-bit form.
// `detail` is the reason to report, so that the size and the revision can be told apart in an
// error.
core::Result<std::optional<std::int64_t>> count_to_column(std::optional<std::uint64_t> value, std::string_view detail)
{
    return detail::count_to_int64(k_messages_module, value, detail);
}

// Gives code outside this unit the same errors as the file-local helpers, with the module name
// already filled in.
core::MailError message_store_error(std::string_view detail)
{
    return messages_error(detail);
}

core::MailError message_crypto_error(std::string_view cause)
{
    return messages_logged("crypto_failed", cause);
}

// ---- JSON forms ----

core::Result<std::string> to_json_flags(const Flags& flags)
{
    return detail::encode_json(k_messages_module, flags_value(flags));
}
core::Result<Flags> from_json_flags(std::string_view text)
{
    // The text may come from any caller, not just from an opened sealed value, so its encoding is
    // checked before the quick reader sees it. Invalid UTF-8 goes straight to the general reader,
    // whose answer is returned.
    if (core::utf8_valid(text))
        return opened_flags(text);
    return detail::decode_json(k_messages_module, text, flags_record());
}
core::Result<std::string> to_json_message_body(const MessageBody& body)
{
    return detail::encode_json(k_messages_module, body_value(body));
}
core::Result<MessageBody> from_json_message_body(std::string_view text)
{
    return detail::decode_json(k_messages_module, text, body_record());
}
core::Result<std::string> to_json_sealed_recipients(const SealedRecipients& recipients)
{
    return detail::encode_json(k_messages_module, recipients_value(recipients));
}
core::Result<SealedRecipients> from_json_sealed_recipients(std::string_view text)
{
    if (core::utf8_valid(text))
        return opened_recipients(text);
    return detail::decode_json(k_messages_module, text, recipients_record());
}
// Writes the whole message, ids as text and unset optionals as null. This is the plain, unsealed
// form: subject, addresses and body are readable in the result.
core::Result<std::string> message_to_json(const Message& m)
{
    Json out = Json::object();
    out["id"] = uuid_text(m.id);
    out["account_id"] = uuid_text(m.account_id);
    out["mailbox_id"] = uuid_text(m.mailbox_id);
    out["remote_uid"] = opt_value(m.remote_uid);
    out["message_id_header"] = opt_value(m.message_id_header);
    out["thread_id"] = uuid_text(m.thread_id);
    out["subject"] = opt_value(m.subject);
    out["sender"] = m.sender ? detail::address_to_value(*m.sender) : Json(nullptr);
    out["to"] = detail::address_list_to_value(m.to);
    out["cc"] = detail::address_list_to_value(m.cc);
    out["bcc"] = detail::address_list_to_value(m.bcc);
    out["reply_to"] = detail::address_list_to_value(m.reply_to);
    out["references"] = detail::string_list_to_value(m.references);
    out["in_reply_to"] = opt_value(m.in_reply_to);
    out["date_received"] = m.date_received;
    out["date_sent"] = opt_value(m.date_sent);
    out["flags"] = flags_value(m.flags);
    out["size_bytes"] = m.size_bytes;
    // Stored by name and not by number, so the text reads back through the same name table.
    out["body_state"] = std::string(body_state_name(m.body_state));
    out["body"] = m.body ? body_value(*m.body) : Json(nullptr);
    out["has_attachments"] = m.has_attachments;
    out["remote_revision"] = opt_value(m.remote_revision);
    out["created_at"] = m.created_at;
    out["updated_at"] = m.updated_at;
    out["deleted_at"] = opt_value(m.deleted_at);
    return detail::encode_json(k_messages_module, out);
}

core::Result<Message> message_from_json(std::string_view text)
{
    return detail::decode_json(k_messages_module, text, read_message);
}

// Collects the searchable text of a message. It uses the canonical form of each address and the
// plain text body; an HTML body contributes nothing, so a message with HTML alone gets an empty
// body here.
MessageSearchText build_search_document(const Message& m)
{
    MessageSearchText doc;
    doc.subject = m.subject.value_or("");
    doc.sender = m.sender ? m.sender->canonical_display : std::string();
    for (const auto* list : { &m.to, &m.cc, &m.bcc }) {
        for (const auto& address : *list) {
            if (!doc.recipients.empty())
                doc.recipients += ' ';
            doc.recipients += address.canonical_display;
        }
    }
    if (m.body && m.body->text)
        doc.body = *m.body->text;
    return doc;
}

// ---- rows ----

SqlResult<RawMessageRow> read_message_row(const Statement& stmt)
{
    RawMessageRow row;
    // Columns are read by position, so this order must be that of k_message_columns. The chain is
    // checked once at the end, through result(). Nothing is decrypted here; the row is just a copy
    // of the stored values.
    auto read = detail::ColumnReader(stmt)
                    .text(row.id)
                    .text(row.account_id)
                    .text(row.mailbox_id)
                    .opt_integer(row.remote_uid)
                    .opt_blob(row.message_id_header_sealed)
                    .text(row.thread_id)
                    .opt_blob(row.subject_sealed)
                    .opt_blob(row.sender_sealed)
                    .blob(row.recipients_sealed)
                    .opt_blob(row.reply_to_sealed)
                    .opt_blob(row.references_sealed)
                    .opt_blob(row.in_reply_to_sealed)
                    .integer(row.date_received)
                    .opt_integer(row.date_sent)
                    .blob(row.flags_sealed)
                    .integer(row.size_bytes)
                    .text(row.body_state)
                    .opt_blob(row.body_sealed)
                    .integer(row.has_attachments)
                    .opt_integer(row.remote_revision)
                    .integer(row.created_at)
                    .integer(row.updated_at)
                    .opt_integer(row.deleted_at)
                    .result();
    if (!read)
        return std::unexpected(std::move(read.error()));
    return row;
}

// ---- store ----

MessageStore::MessageStore(Database database, const crypto::Key32& root_key)
    : m_database(std::move(database))
    , m_key(crypto::derive_domain_key(root_key, crypto::KeyDomain::MessageContent))
    , m_fp_key(crypto::domain_subkey(root_key, crypto::KeyDomain::MessageContent))
{
}

MessageStore::~MessageStore() = default;

// Equal input gives an equal fingerprint, which lets SQL compare Message-IDs it cannot read. The
// account id is part of the input, so the same Message-ID in two accounts gives two different
// values, and a lookup must use the account the row was stored under.
std::string MessageStore::message_id_fingerprint(const Uuid& account_id, std::string_view message_id) const
{
    return crypto::blind_index(m_fp_key, crypto::FieldContext { k_messages_kind, "message_id", account_id }, message_id);
}

namespace {

// The plain columns of a row (everything but the id and the sealed values), as read or in place.
struct PlainColumns {
    // The text members are views and own nothing. They are good only while the RawMessageRow lives
    // or, when read in place, until the statement steps to its next row.
    std::string_view account_id;
    std::string_view mailbox_id;
    std::optional<std::int64_t> remote_uid;
    std::string_view thread_id;
    std::int64_t date_received {};
    std::optional<std::int64_t> date_sent;
    std::int64_t size_bytes {};
    std::string_view body_state;
    std::int64_t has_attachments {};
    std::optional<std::int64_t> remote_revision;
    std::int64_t created_at {};
    std::int64_t updated_at {};
    std::optional<std::int64_t> deleted_at;
};

PlainColumns plain_columns(const RawMessageRow& row)
{
    // The values are matched to the members by position. Several neighbours are 64-bit integers,
    // so two swapped entries would still compile and put one date into another.
    return PlainColumns { row.account_id, row.mailbox_id, row.remote_uid, row.thread_id, row.date_received,
        row.date_sent, row.size_bytes, row.body_state, row.has_attachments, row.remote_revision, row.created_at,
        row.updated_at, row.deleted_at };
}

// The part of decoding shared by full rows and summaries. It stops at the first bad value and
// leaves `m` partly filled, so callers must drop the message on failure.
core::Result<void> decode_plain_columns(const PlainColumns& row, Message& m)
{
    m.account_id = TRY(messages_parse_id(row.account_id, "account_id_unparseable"));
    m.mailbox_id = TRY(messages_parse_id(row.mailbox_id, "mailbox_id_unparseable"));
    m.remote_uid = TRY(uid_from_column(row.remote_uid));
    m.thread_id = TRY(messages_parse_id(row.thread_id, "thread_id_unparseable"));
    // The column is not optional, so a set value goes in and the dereference relies on getting a
    // set value back. A count that does not convert returns from here through TRY before the
    // dereference.
    m.size_bytes = *TRY(count_from_column(row.size_bytes, "size_out_of_range"));
    m.body_state = TRY(parse_body_state(row.body_state));
    m.remote_revision = TRY(count_from_column(row.remote_revision, "revision_out_of_range"));
    m.has_attachments = row.has_attachments != 0;
    m.date_received = row.date_received;
    m.date_sent = row.date_sent;
    m.created_at = row.created_at;
    m.updated_at = row.updated_at;
    m.deleted_at = row.deleted_at;
    return {};
}

} // namespace

core::Result<Message> MessageStore::decode_row(const RawMessageRow& row) const
{
    Message m;
    // The id must come first, since every sealed value of the row is opened with it.
    m.id = TRY(messages_parse_id(row.id, "id_unparseable"));
    auto recipients = TRY(open_json(m_key, m.id, "recipients", row.recipients_sealed, opened_recipients));
    m.to = std::move(recipients.to);
    m.cc = std::move(recipients.cc);
    m.bcc = std::move(recipients.bcc);
    // A NULL column leaves the member at its default: unset for the sender, an empty list for
    // reply_to and references. This is also how a row of a summary query passes through here, as
    // it carries no reply_to, references, in_reply_to or body.
    if (row.sender_sealed)
        m.sender = TRY(open_json(m_key, m.id, "sender", *row.sender_sealed, opened_address));
    if (row.reply_to_sealed)
        m.reply_to = TRY(open_json(m_key, m.id, "reply_to", *row.reply_to_sealed,
            [](std::string_view t) { return from_json_address_list(k_messages_module, t); }));
    if (row.references_sealed)
        m.references = TRY(open_json(m_key, m.id, "references", *row.references_sealed,
            [](std::string_view t) { return from_json_string_list(k_messages_module, t); }));
    if (row.body_sealed)
        m.body = TRY(open_json(m_key, m.id, "body", *row.body_sealed, from_json_message_body));
    m.account_id = TRY(messages_parse_id(row.account_id, "account_id_unparseable"));
    m.mailbox_id = TRY(messages_parse_id(row.mailbox_id, "mailbox_id_unparseable"));
    m.remote_uid = TRY(uid_from_column(row.remote_uid));
    if (row.message_id_header_sealed)
        m.message_id_header = TRY(k_messages_sealer.open(m_key, m.id, "message_id_header", *row.message_id_header_sealed));
    m.thread_id = TRY(messages_parse_id(row.thread_id, "thread_id_unparseable"));
    if (row.subject_sealed)
        m.subject = TRY(k_messages_sealer.open(m_key, m.id, "subject", *row.subject_sealed));
    if (row.in_reply_to_sealed)
        m.in_reply_to = TRY(k_messages_sealer.open(m_key, m.id, "in_reply_to", *row.in_reply_to_sealed));
    m.flags = TRY(open_json(m_key, m.id, "flags", row.flags_sealed, opened_flags));
    // The rest is plain (the ids and the UID again, as the summary road reads them).
    TRY(decode_plain_columns(plain_columns(row), m));
    return m;
}

// Picks the cheap way if the row has a stored summary: one open instead of one for each sealed
// column. Otherwise decode_row does the work from the sealed columns. Both ways leave the body,
// reply_to, references and in_reply_to empty, so such a message must not be written back as a full
// one.
core::Result<Message> MessageStore::decode_summary_row(
    const RawMessageRow& row, const std::optional<std::string>& summary) const
{
    if (!summary)
        return decode_row(row);
    Message m;
    m.id = TRY(messages_parse_id(row.id, "id_unparseable"));
    TRY(open_message_summary(m_key, m.id, *summary, m));
    TRY(decode_plain_columns(plain_columns(row), m));
    return m;
}

// The columns of a listing row (k_message_summaries_select) read where the statement holds them:
// a column of another class is the read's failure, a value that does not decode the message's.
SqlResult<core::Result<void>> MessageStore::decode_listing_row(const Statement& row, Message& into) const
{
    // The listing query does not select the revision, created_at or updated_at, so these keep the
    // defaults of PlainColumns: unset, 0 and 0.
    PlainColumns plain;
    // From here on each TRY returns the outer error, which stops the whole read. The lambda at the
    // end returns the inner one, which concerns this message alone, so one undecodable message
    // does not spoil its neighbours.
    const std::string_view id = TRY(row.text_view(0));
    plain.account_id = TRY(row.text_view(1));
    plain.mailbox_id = TRY(row.text_view(2));
    plain.remote_uid = TRY(row.opt_integer(3));
    plain.thread_id = TRY(row.text_view(4));
    plain.date_received = TRY(row.integer(5));
    plain.date_sent = TRY(row.opt_integer(6));
    plain.size_bytes = TRY(row.integer(7));
    plain.body_state = TRY(row.text_view(8));
    plain.has_attachments = TRY(row.integer(9));
    plain.deleted_at = TRY(row.opt_integer(10));
    const std::string_view summary = TRY(row.blob_view(11));
    // The decoding must finish before the statement is stepped, because the id, the plain texts
    // and the summary are still views into the current row.
    return [&]() -> core::Result<void> {
        into.id = TRY(messages_parse_id(id, "id_unparseable"));
        TRY(open_message_summary(m_key, into.id, summary, into));
        return decode_plain_columns(plain, into);
    }();
}

core::Result<std::vector<Message>> MessageStore::collect_rows(Statement& stmt) const
{
    return detail::decode_rows(
        stmt, k_messages_module, read_message_row, [this](const RawMessageRow& row) { return decode_row(row); });
}

namespace {

// A folder's messages not marked deleted, newest first, ties by id.
core::Result<Statement> listing_query(DbLock& guard, const Uuid& mailbox_id, std::uint32_t limit, std::uint32_t offset)
{
    std::string sql = "SELECT ";
    sql += k_message_columns;
    sql += " FROM messages WHERE mailbox_id = ?1 AND deleted_at IS NULL ORDER BY date_received DESC, id LIMIT ?2 "
           "OFFSET ?3";
    return detail::prepare_query(guard, k_messages_module, sql, [&](Statement& query) {
        return detail::Binder(query).text(uuid_text(mailbox_id)).integer(limit).integer(offset).result();
    });
}

} // namespace

core::Result<std::vector<Message>> MessageStore::list(const Uuid& mailbox_id, std::uint32_t limit, std::uint32_t offset)
{
    // The lock is held until every row has been read and decoded, bodies included. For a plain
    // listing, list_summaries does far less work.
    auto guard = m_database.lock();
    auto stmt = TRY(listing_query(guard, mailbox_id, limit, offset));
    return collect_rows(stmt);
}

// Decodes one message at a time and hands it over, so a long folder need not be in memory at once.
// The callback runs while the database lock is held, so it should be short.
core::Result<void> MessageStore::for_each_listed(
    const Uuid& mailbox_id, std::uint32_t limit, const std::function<core::Result<void>(Message&&)>& each)
{
    auto guard = m_database.lock();
    auto stmt = TRY(listing_query(guard, mailbox_id, limit, 0));
    return detail::for_each_row(stmt, k_messages_module, read_message_row, [&](RawMessageRow&& row) -> core::Result<void> {
        auto message = TRY(decode_row(row));
        return each(std::move(message));
    });
}

// Finds the message in any folder, and also one that is marked deleted, since there is no
// condition on deleted_at.
core::Result<Message> MessageStore::get(const Uuid& id)
{
    return get_with(id, "SELECT " + std::string(k_message_columns) + " FROM messages WHERE id = ?1");
}

namespace {

// Shared by the single get and the summary reads, so a missing message gives the same error
// wherever it is asked for.
core::MailError not_found()
{
    return core::mail_error_with_diagnostic(
        core::mail_error_with_message(core::mail_error_new(core::ErrorCode::MailboxStateInvalid),
            "This message is no longer in the local database."),
        "store.messages.not_found");
}

} // namespace

namespace {

// A row of a summary query (the columns of k_message_summaries_select) with its sealed summary, if
// it has one; then the five sealed columns are NULL and not read.
struct SummaryRow {
    RawMessageRow row;
    std::optional<std::string> summary;
};

SqlResult<SummaryRow> read_summary_row(const Statement& stmt)
{
    SummaryRow out;
    RawMessageRow& row = out.row;
    // Read as optional because the query gives NULL for them when the row has a summary. The raw
    // row wants plain strings, so they are moved over after the check below.
    std::optional<std::string> recipients;
    std::optional<std::string> flags;
    auto read = detail::ColumnReader(stmt)
                    .text(row.id)
                    .text(row.account_id)
                    .text(row.mailbox_id)
                    .opt_integer(row.remote_uid)
                    .text(row.thread_id)
                    .integer(row.date_received)
                    .opt_integer(row.date_sent)
                    .integer(row.size_bytes)
                    .text(row.body_state)
                    .integer(row.has_attachments)
                    .opt_integer(row.deleted_at)
                    .opt_blob(out.summary)
                    .opt_blob(row.message_id_header_sealed)
                    .opt_blob(row.subject_sealed)
                    .opt_blob(row.sender_sealed)
                    .opt_blob(recipients)
                    .opt_blob(flags)
                    .result();
    if (!read)
        return std::unexpected(std::move(read.error()));
    // Without a summary the message is built from the sealed columns, and these two are required
    // there. A NULL is reported as a column of the wrong kind, instead of letting an empty text
    // fail later as a sealed value.
    if (!out.summary && (!recipients || !flags))
        return std::unexpected(SqlError { SQLITE_MISMATCH, "a stored message lacks its recipients or flags" });
    // The empty text only fills the member of a row that has a summary; decode_summary_row takes
    // the summary then and does not open it.
    row.recipients_sealed = std::move(recipients).value_or("");
    row.flags_sealed = std::move(flags).value_or("");
    return out;
}

} // namespace

// Gives a summary to messages stored without one and returns how many it wrote. It works in
// batches, each under its own lock and transaction, so other users of the database get a turn
// between them. With 600 such rows the batches are 256, 256 and 88. A stopped run can simply be
// started again: finished rows are left out by the query, and the pending mark is still there.
core::Result<std::uint64_t> MessageStore::fill_summaries()
{
    constexpr std::int64_t k_batch = 256;
    // The query asks for rowids greater than this, so the smallest integer as a start takes in
    // negative rowids too.
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    std::uint64_t filled = 0;
    for (;;) {
        auto guard = m_database.lock();
        auto pending = Statement::prepare(guard, "SELECT count(*) FROM message_summaries_pending");
        if (!pending)
            return std::unexpected(messages_logged("summary_fill_failed", pending.error().text()));
        auto marked = pending->step();
        // The count is read only if the step succeeded and gave a row. The test below then reports
        // the step's error if there is one, else that of the column.
        auto count = marked && *marked ? pending->integer(0) : SqlResult<std::int64_t>(0);
        if (!marked || !count)
            return std::unexpected(messages_logged("summary_fill_failed", (marked ? count.error() : marked.error()).text()));
        // Ends the statement before the transaction begins, so that no open read is left on the
        // connection.
        pending = std::unexpected(SqlError {});
        if (*count == 0)
            return filled;
        auto tx = ImmediateTransaction::begin(guard);
        if (!tx)
            return std::unexpected(messages_logged("summary_fill_failed", tx.error()));
        // The rows without a listing row after the last batch, in rowid order; the rowid comes last.
        std::string sql(k_message_sealed_summaries_select);
        // Reuses the columns of the shared select but swaps its source: everything from ", j.key
        // FROM" on is replaced. That text must stay in the shared constant, because replace throws
        // std::out_of_range if find does not meet it. The rowid takes the place of the key as
        // column 17, counted from 0.
        sql.replace(sql.find(", j.key FROM"), std::string::npos,
            ", m.rowid FROM messages m WHERE m.rowid > ?1 AND NOT EXISTS (SELECT 1 FROM message_listing l WHERE "
            "l.message_rowid = m.rowid) ORDER BY m.rowid LIMIT ?2");
        auto stmt = Statement::prepare(guard, sql);
        if (!stmt)
            return std::unexpected(messages_logged("summary_fill_failed", stmt.error().text()));
        if (auto bound = detail::Binder(*stmt).integer(after).integer(k_batch).result(); !bound)
            return std::unexpected(messages_logged("summary_fill_failed", bound.error().text()));
        // The summaries are gathered first and written once the select is closed, so the loop does
        // not add listing rows that its own running query is testing for.
        std::vector<std::pair<std::string, std::string>> sealed;
        std::int64_t seen = 0;
        for (;;) {
            auto row = stmt->step();
            if (!row)
                return std::unexpected(messages_logged("summary_fill_failed", row.error().text()));
            if (!*row)
                break;
            ++seen;
            auto rowid = stmt->integer(17);
            if (!rowid)
                return std::unexpected(messages_logged("summary_fill_failed", rowid.error().text()));
            // Moved on before the row is decoded. A row skipped below gets no listing row and
            // would match the query again, so without this step a full batch of such rows would be
            // read over and over.
            after = *rowid;
            auto message = read_summary_row(*stmt);
            // A row that cannot be read or decoded is passed over instead of ending the run. It
            // stays without a summary, and a later read reports the error for that message. A
            // failure to seal is different: it ends the run.
            if (!message || message->summary)
                continue;
            auto decoded = decode_row(message->row);
            if (!decoded)
                continue;
            auto summary = seal_message_summary(m_key, decoded->id, *decoded);
            if (!summary)
                return std::unexpected(std::move(summary.error()));
            sealed.emplace_back(message->row.id, std::move(*summary));
        }
        stmt = std::unexpected(SqlError {});
        for (const auto& [id, summary] : sealed) {
            auto insert = Statement::prepare(guard, k_message_listing_write);
            if (!insert)
                return std::unexpected(messages_logged("summary_fill_failed", insert.error().text()));
            if (auto ran = detail::Binder(*insert).text(id).blob(summary).run(); !ran)
                return std::unexpected(messages_logged("summary_fill_failed", ran.error().text()));
            ++filled;
        }
        // A short batch means that no rows are left after it. The mark is removed in the same
        // transaction as the last summaries, so it cannot vanish without them. If the total is an
        // exact multiple of 256, one more round finds 0 rows and ends here.
        if (seen < k_batch)
            if (auto done = exec_batch(guard, "DELETE FROM message_summaries_pending"); !done)
                return std::unexpected(messages_logged("summary_fill_failed", done.error().text()));
        if (auto committed = tx->commit(); !committed)
            return std::unexpected(messages_logged("summary_fill_failed", committed.error()));
        if (seen < k_batch)
            return filled;
    }
}

// The statement must select k_message_columns in their order and take the id as ?1. No row is an
// error of its own, separate from a failed query.
core::Result<Message> MessageStore::get_with(const Uuid& id, const std::string& sql)
{
    auto guard = m_database.lock();
    auto row = TRY(detail::get_row(guard, k_messages_module, sql, id, read_message_row));
    if (!row)
        return std::unexpected(not_found());
    return decode_row(*row);
}

namespace {

// The JSON array of the keys, or of those whose place is not filled yet (null in the others).
std::string json_list(const std::vector<std::string>& keys, const std::vector<char>* filled)
{
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0)
            list += ',';
        list += filled && (*filled)[i] ? std::string_view("null") : std::string_view(keys[i]);
    }
    list += ']';
    return list;
}

} // namespace

// Each row of the statement over the JSON list decoded into the place its 18th column gives (and
// that place marked filled): a listing row as read, else a row of sealed columns. Decoding under
// the lock copies no column first, and a summary is decoded where the caller gets it.
std::optional<core::MailError> MessageStore::place_summaries(DbLock& guard, std::string_view sql, bool listing,
    const std::string& list, std::vector<core::Result<Message>>& places, std::vector<char>& filled) const
{
    auto stmt = detail::prepare_kept_query(
        guard, k_messages_module, sql, [&](Statement& query) { return query.bind_text(1, list); });
    if (!stmt)
        return std::move(stmt.error());
    auto read = [&](const Statement& row) -> SqlResult<bool> {
        const std::int64_t place = TRY(row.integer(17));
        // The place comes out of the query, so it is checked before it is used as an index. A row
        // with a place outside the list is ignored.
        if (place < 0 || static_cast<std::size_t>(place) >= places.size())
            return false;
        const auto at = static_cast<std::size_t>(place);
        auto& slot = places[at];
        // Set before decoding, on purpose: a place whose summary does not open keeps that error
        // and is not asked for again through the sealed columns.
        filled[at] = 1;
        if (listing) {
            if (auto decoded = TRY(decode_listing_row(row, *slot)); !decoded)
                slot = std::unexpected(std::move(decoded).error());
        } else {
            auto message = TRY(read_summary_row(row));
            slot = decode_summary_row(message.row, message.summary);
        }
        return true;
    };
    // The work is done while the row is read, because its views end with the next step. There is
    // nothing left to do with the value that for_each_row passes on.
    auto take = [](bool) -> core::Result<void> { return {}; };
    if (auto walked = detail::for_each_row(*stmt, k_messages_module, read, take, "get_failed"); !walked)
        return std::move(walked.error());
    return std::nullopt;
}

// The summaries of the JSON values `keys` (rowids or quoted ids), each at its place: the message,
// the error of its decoding, or not found; every place the failure of a statement when one failed.
// The listing rows first; then, only for a place they left empty, the message's sealed columns (a
// message stored without a summary, which fill_summaries has not reached).
std::vector<core::Result<Message>> MessageStore::read_summaries(DbLock& guard, std::string_view listing_sql,
    std::string_view sealed_sql, const std::vector<std::string>& keys) const
{
    // Each place starts as an empty message, which lets decode_listing_row write straight into it.
    // Such an empty message cannot reach the caller, since the final loop replaces the places that
    // no row filled.
    std::vector<core::Result<Message>> places(keys.size());
    std::vector<char> filled(keys.size(), 0);
    auto failure = place_summaries(guard, listing_sql, true, json_list(keys, nullptr), places, filled);
    // The second query is the costly one, and it is skipped if every key had a listing row. An
    // empty key list has no unfilled place, so it ends after the first query as well.
    if (!failure && std::find(filled.begin(), filled.end(), 0) != filled.end())
        failure = place_summaries(guard, sealed_sql, false, json_list(keys, &filled), places, filled);
    // A failed statement overwrites all places, even those already decoded, so the caller does not
    // take a partial answer for a complete one.
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (failure)
            places[i] = std::unexpected(*failure);
        else if (!filled[i])
            places[i] = std::unexpected(not_found());
    }
    return places;
}

// The keys keep the order of the ids, so result i belongs to ids[i]. The quotes make each id a
// JSON string.
std::vector<core::Result<Message>> MessageStore::get_summaries(const std::vector<Uuid>& ids)
{
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (const auto& id : ids)
        keys.push_back('"' + uuid_text(id) + '"');
    auto guard = m_database.lock();
    return read_summaries(guard, k_message_summaries_select, k_message_sealed_summaries_select, keys);
}

core::Result<Message> MessageStore::get_summary(const Uuid& id)
{
    // The result has one place per id, so front() exists for this list of one.
    return std::move(get_summaries({ id }).front());
}

namespace {

std::vector<std::string> rowid_keys(const std::vector<std::int64_t>& rowids)
{
    std::vector<std::string> keys;
    keys.reserve(rowids.size());
    for (std::int64_t rowid : rowids)
        keys.push_back(std::to_string(rowid));
    return keys;
}

} // namespace

// One undecodable message fails the whole list here, unlike get_summaries and search_summaries,
// which report errors message by message.
core::Result<std::vector<Message>> MessageStore::list_summaries(const Uuid& mailbox_id, std::uint32_t limit)
{
    std::vector<core::Result<Message>> found;
    {
        auto guard = m_database.lock();
        // Keeps the rowid query and the summary queries on one view of the database, so a rowid
        // found by the first still means the same message in the next ones.
        ReadTransaction reading(guard);
        std::vector<std::int64_t> rowids;
        auto stmt = TRY(detail::prepare_query(guard, k_messages_module,
            "SELECT rowid FROM messages WHERE mailbox_id = ?1 AND deleted_at IS NULL ORDER BY date_received DESC, id "
            "LIMIT ?2",
            [&](Statement& query) {
                return detail::Binder(query).text(uuid_text(mailbox_id)).integer(limit).result();
            }));
        TRY(detail::for_each_row(
            stmt, k_messages_module, [](const Statement& row) { return row.integer(0); },
            [&](std::int64_t&& rowid) -> core::Result<void> {
                rowids.push_back(rowid);
                return {};
            }));
        // Looking the messages up by rowid avoids the index on the id text. The places follow the
        // order of `rowids`, which carries the newest-first order over into the result.
        found = read_summaries(
            guard, k_message_summaries_by_rowid_select, k_message_sealed_summaries_by_rowid_select, rowid_keys(rowids));
    }
    std::vector<Message> out;
    out.reserve(found.size());
    // Runs after the block, so the database lock is already released while the messages are moved
    // out.
    for (auto& message : found)
        out.push_back(TRY(std::move(message)));
    return out;
}

core::Result<std::vector<core::Result<Message>>> MessageStore::search_summaries(const SearchQuery& query)
{
    auto guard = m_database.lock();
    ReadTransaction reading(guard);
    const std::vector<SearchRow> found = TRY(search_rows(guard, query, false));
    // No hits, so the summary queries need not be run on an empty list.
    if (found.empty())
        return std::vector<core::Result<Message>> {};
    // By rowid, as found: no look-up of the id text in its index.
    std::vector<std::int64_t> rowids;
    rowids.reserve(found.size());
    for (const auto& row : found)
        rowids.push_back(row.rowid);
    return read_summaries(
        guard, k_message_summaries_by_rowid_select, k_message_sealed_summaries_by_rowid_select, rowid_keys(rowids));
}

// Stores the message with its summary and search text as one unit. The immediate transaction takes
// the write lock before the lookups in write_row, so another connection cannot insert the same
// message between the lookup and the insert. An error returns before the commit.
core::Result<std::pair<Uuid, MessageMatch>> MessageStore::upsert(const Message& m)
{
    auto guard = m_database.lock();
    auto tx = ImmediateTransaction::begin(guard);
    if (!tx)
        return std::unexpected(messages_logged("transaction_failed", tx.error()));
    auto written = TRY(write_row(guard, m));
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(messages_logged("commit_failed", committed.error()));
    return written;
}

// Needs the caller's lock and an open write transaction, since it makes several dependent writes
// and does not commit. It looks for an existing row, seals everything under the id of the row that
// will hold it, then updates or inserts. The id returned is the one in the table, which may differ
// from m.id.
core::Result<std::pair<Uuid, MessageMatch>> MessageStore::write_row(DbLock& guard, const Message& m)
{
    std::optional<std::string> fingerprint;
    // Without a Message-ID there is no fingerprint: the column is NULL and the second lookup is
    // skipped. Such a message can be matched only by its UID.
    if (m.message_id_header)
        fingerprint = message_id_fingerprint(m.account_id, *m.message_id_header);
    const std::string mailbox_text = uuid_text(m.mailbox_id);


    std::optional<std::string> found;
    MessageMatch how = MessageMatch::Inserted;
    if (m.remote_uid) {
        auto stmt = Statement::cached(guard, "SELECT id FROM messages WHERE mailbox_id = ?1 AND remote_uid = ?2");
        if (!stmt)
            return std::unexpected(messages_logged("uid_lookup_failed", stmt.error().text()));
        auto bound = detail::Binder(*stmt).text(mailbox_text).integer(*m.remote_uid).result();
        if (!bound)
            return std::unexpected(messages_logged("uid_lookup_failed", bound.error().text()));
        auto id = detail::first_text(*stmt);
        if (!id)
            return std::unexpected(messages_logged("uid_lookup_failed", id.error().text()));
        found = std::move(*id);
        // Holds only if the lookup gave a row. If nothing is found in the end, the value is set
        // back to Inserted below.
        how = MessageMatch::ByRemoteUid;
    }
    // For example, a sent message is stored without a UID and the server later lists it as UID 42.
    // The UID lookup finds nothing, the fingerprint finds the stored row, and the update writes 42
    // into it. Among several candidates the sort puts rows without a UID first, as the test yields
    // 0 for them, and then the lowest rowid.
    if (!found && fingerprint) {
        // A Message-ID is shared by distinct messages of one folder (duplicate delivery, a copy to
        // self): only a row without a UID of its own is taken for the same message, or any row
        // while the folder's UIDVALIDITY was reset and its stored UIDs are stale.
        auto stmt = Statement::cached(guard,
            "SELECT id FROM messages WHERE mailbox_id = ?1 AND message_id_fp = ?2 AND (remote_uid IS NULL OR "
            "EXISTS (SELECT 1 FROM mailboxes WHERE id = ?1 AND sync_state = 'NeedsReconciliation')) ORDER BY "
            "remote_uid IS NOT NULL, rowid LIMIT 1");
        if (!stmt)
            return std::unexpected(messages_logged("message_id_lookup_failed", stmt.error().text()));
        auto bound = detail::Binder(*stmt).text(mailbox_text).text(*fingerprint).result();
        if (!bound)
            return std::unexpected(messages_logged("message_id_lookup_failed", bound.error().text()));
        auto id = detail::first_text(*stmt);
        if (!id)
            return std::unexpected(messages_logged("message_id_lookup_failed", id.error().text()));
        found = std::move(*id);
        how = MessageMatch::ByMessageId;
    }
    // On a match the existing row's id wins over m.id. Values sealed under m.id would be written
    // into a row with another id and could not be opened again.
    Uuid row_id = m.id;
    if (found)
        row_id = TRY(messages_parse_id(*found, "id_unparseable"));
    else
        how = MessageMatch::Inserted;

    auto c = TRY(seal_columns(m_key, row_id, m));
    // For a match the stored text is used as it is, so the WHERE clause compares exactly what the
    // lookup returned.
    const std::string row_text = found ? *found : uuid_text(m.id);
    // The update leaves id, account_id, mailbox_id, created_at and deleted_at alone. A matched row
    // thus keeps its creation time, and one that is marked deleted stays so.
    if (found) {
        auto stmt = Statement::cached(guard,
            "UPDATE messages SET remote_uid = ?1, message_id_header_sealed = ?2, message_id_fp = ?3, thread_id = ?4, "
            "subject_sealed = ?5, sender_sealed = ?6, recipients_sealed = ?7, reply_to_sealed = ?8, references_sealed "
            "= ?9, in_reply_to_sealed = ?10, date_received = ?11, date_sent = ?12, flags_sealed = ?13, flag_seen = "
            "?14, flag_flagged = ?15, flag_deleted = ?16, flag_draft = ?17, size_bytes = ?18, body_state = ?19, "
            "body_sealed = ?20, has_attachments = ?21, remote_revision = ?22, updated_at = ?23 WHERE id = ?24");
        if (!stmt)
            return std::unexpected(messages_logged("update_failed", stmt.error().text()));
        // The calls bind ?1 to ?24 by their order. A new column has to be added at the same
        // position in the SQL and in this chain.
        detail::Binder b(*stmt);
        b.opt_int(uid_param(m.remote_uid)).opt_blob(c.message_id_header).opt_text(fingerprint);
        b.text(uuid_text(m.thread_id)).opt_blob(c.subject).opt_blob(c.sender).blob(c.recipients).blob(c.reply_to);
        b.blob(c.references).opt_blob(c.in_reply_to).integer(m.date_received).opt_int(m.date_sent).blob(c.flags);
        // These four flags are also kept as plain columns beside the sealed set, so SQL can filter
        // on them. `answered` and the keywords exist only in the sealed value.
        b.integer(m.flags.seen).integer(m.flags.flagged).integer(m.flags.deleted).integer(m.flags.draft);
        b.integer(*c.size_bytes).text(body_state_name(m.body_state)).opt_blob(c.body).integer(m.has_attachments);
        b.opt_int(c.remote_revision).integer(m.updated_at).text(row_text);
        auto ran = b.run();
        if (!ran)
            return std::unexpected(messages_logged("update_failed", ran.error().text()));
    } else {
        // The rowid expression has no parameter of its own; it reads the account through the same
        // ?2 as the row. For account rowid 3 the block starts at 3 * 4294967296 = 12884901888: the
        // first message gets that number, and after 12884901892 comes 12884901893. The limit of
        // 2147483647 on the account rowid lets the last block end at 9223372036854775807, the
        // largest rowid SQLite has.
        static const std::string insert_sql = "INSERT INTO messages (rowid, id, account_id, mailbox_id, remote_uid, "
                                              "message_id_header_sealed, message_id_fp, thread_id, subject_sealed, "
                                              "sender_sealed, recipients_sealed, reply_to_sealed, references_sealed, "
                                              "in_reply_to_sealed, date_received, date_sent, flags_sealed, flag_seen, "
                                              "flag_flagged, flag_deleted, flag_draft, size_bytes, body_state, "
                                              "body_sealed, has_attachments, remote_revision, created_at, updated_at, "
                                              "deleted_at) VALUES ("
            + std::string(k_account_rowid_block)
            + ", ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
              "?22, ?23, ?24, ?25, ?26, ?27, ?28)";
        auto stmt = Statement::cached(guard, insert_sql);
        if (!stmt)
            return std::unexpected(messages_logged("insert_failed", stmt.error().text()));
        // Binds ?1 to ?28 in order. The account id must stay second, because the rowid expression
        // depends on ?2.
        detail::Binder b(*stmt);
        b.text(row_text).text(uuid_text(m.account_id)).text(mailbox_text).opt_int(uid_param(m.remote_uid));
        b.opt_blob(c.message_id_header).opt_text(fingerprint).text(uuid_text(m.thread_id)).opt_blob(c.subject);
        b.opt_blob(c.sender).blob(c.recipients).blob(c.reply_to).blob(c.references).opt_blob(c.in_reply_to);
        b.integer(m.date_received).opt_int(m.date_sent).blob(c.flags).integer(m.flags.seen).integer(m.flags.flagged);
        b.integer(m.flags.deleted).integer(m.flags.draft).integer(*c.size_bytes).text(body_state_name(m.body_state));
        b.opt_blob(c.body).integer(m.has_attachments).opt_int(c.remote_revision).integer(m.created_at);
        b.integer(m.updated_at).opt_int(m.deleted_at);
        auto ran = b.run();
        if (!ran)
            return std::unexpected(messages_logged("insert_failed", ran.error().text()));
    }

    {
        // Written after the message row, because listing rows are tied to its rowid while this
        // statement is given only the id text. It runs on updates too; otherwise a listing would
        // go on showing the old subject or flags. The sealing uses row_id, the id that later opens
        // the summary.
        auto summary = TRY(seal_message_summary(m_key, row_id, m));
        auto stmt = Statement::cached(guard, k_message_listing_write);
        if (!stmt)
            return std::unexpected(messages_logged("summary_write_failed", stmt.error().text()));
        if (auto ran = detail::Binder(*stmt).text(row_text).blob(summary).run(); !ran)
            return std::unexpected(messages_logged("summary_write_failed", ran.error().text()));
    }
    // Comes last and in the caller's transaction, so the search text changes together with the
    // row. It gets row_id and not m.id, so that a hit leads to the row that was really stored.
    TRY(write_search_document(guard, row_id, m.account_id, m.mailbox_id, build_search_document(m)));
    return std::pair<Uuid, MessageMatch>(row_id, how);
}

// Deletes the rows outright, whether or not they are marked deleted. It takes the caller's lock
// and begins no transaction, so it can be one step of a larger change.
core::Result<std::size_t> MessageStore::remove_without_uid(DbLock& guard, const Uuid& mailbox_id)
{
    auto stmt = Statement::prepare(guard, "DELETE FROM messages WHERE mailbox_id = ?1 AND remote_uid IS NULL");
    if (!stmt)
        return std::unexpected(messages_logged("remove_without_uid_failed", stmt.error().text()));
    detail::Binder b(*stmt);
    b.text(uuid_text(mailbox_id));
    if (auto ran = b.run(); !ran)
        return std::unexpected(messages_logged("remove_without_uid_failed", ran.error().text()));
    // Read straight after the run, since SQLite's change count is that of the latest completed
    // statement. It is 0 if the folder had no such rows, which is not an error.
    return static_cast<std::size_t>(stmt->changes());
}

} // namespace store
