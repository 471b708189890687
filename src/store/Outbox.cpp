// Outbox entries in table `outbox`: the recipients document in its two JSON forms, the decoding
// of a row, and the store operations. The message itself is sealed as bytes and opened as bytes,
// so any stored message can be claimed, whatever its encoding.
#include "store/Outbox.h"

#include "core/Log.h"
#include "crypto/DomainKey.h"
#include "store/Db.h"
#include "store/RecordJson.h"
#include "store/RecordSql.h"

#include <array>

namespace store {

namespace {

constexpr std::string_view k_module = "outbox";
constexpr std::string_view k_kind = "outbox";
// An entry counts as stalled once it is Sending and its updated_at is at least this many seconds
// old. With now = 10000, an updated_at of 9100 is stalled and 9101 is not.
constexpr std::int64_t k_stall_seconds = 900;

// These are the texts of the status column. Several statements below bind the same texts as
// literals ("Queued", "Sending"), so changing a name here means changing it there and in stored
// rows too.
constexpr std::array<std::string_view, 9> k_status_names { "Draft", "Queued", "Encrypting", "Ready", "Sending",
    "Accepted", "PartiallyAccepted", "Failed", "Cancelled" };
// The position of a name is the numeric value of its RecipientState, because read_state casts an
// index into this array straight to the enum. Entries must therefore stay in the enum's order.
constexpr std::array<std::string_view, 4> k_state_names { "Pending", "Accepted", "TemporaryFailure",
    "PermanentFailure" };

// read_row reads the columns in exactly this order. claim_next appends raw_message_sealed behind
// them and reads it as column 10, so adding a column here shifts that index.
constexpr std::string_view k_columns = "id, account_id, message_id, status, recipients_sealed, attempts, "
                                       "next_attempt_at, last_error_sealed, created_at, updated_at";

using detail::Json;
namespace json = core::json;

// Builds the error without the logging that logged() adds; used where no database cause needs
// recording.
core::MailError error(std::string_view reason)
{
    return detail::store_error(k_module, reason);
}
core::MailError logged(std::string_view reason, std::string_view cause)
{
    return detail::logged_store_error(k_module, reason, cause);
}

// ---- recipients document ----

json::ReadResult<RecipientState> read_state(const json::Value& value)
{
    // A state may be stored as a number as well as by name. 2 gives TemporaryFailure, while 4 is
    // outside the four names and is an OutOfRange error at the value's offset.
    if (value.type() == json::Value::Type::Unsigned) {
        if (value.as_uint() < k_state_names.size())
            return static_cast<RecipientState>(value.as_uint());
        return std::unexpected(json::ReadError { json::ReadErrorKind::OutOfRange, value.offset(), {} });
    }
    // Whatever is not an unsigned number is matched against the names, which is the form
    // outcome_to_value writes.
    auto index = json::read_enum_index(value, k_state_names);
    if (!index)
        return std::unexpected(index.error());
    return static_cast<RecipientState>(*index);
}

const json::Record<RecipientOutcome>& outcome_record()
{
    // Built on the first call and shared afterwards, so callers can hold the returned reference.
    // The member order here matches the order in which outcome_to_value writes them.
    static const json::Record<RecipientOutcome> record {
        json::member("recipient", &RecipientOutcome::recipient),
        json::member("state", &RecipientOutcome::state, read_state),
        json::optional_member(
            "smtp_code", &RecipientOutcome::smtp_code, json::nullable(json::integer<std::uint16_t>())),
        json::optional_member("detail", &RecipientOutcome::detail),
    };
    return record;
}

// The array form of an outcome has exactly its four values.
json::ReadResult<RecipientOutcome> read_outcome(const json::Value& value)
{
    // The length is checked before the record sees the value, so an array of three or five values
    // fails as WrongLength. An object passes straight on to the record.
    if (value.is_array() && value.items().size() != 4)
        return std::unexpected(json::ReadError { json::ReadErrorKind::WrongLength, value.offset(), {} });
    return outcome_record()(value);
}

const json::Record<StoredRecipients>& with_draft_record()
{
    // Restricted to the object form because an array at the top level already has another meaning:
    // it is the bare list of outcomes that read_stored_recipients handles itself.
    static const json::Record<StoredRecipients> record {
        {
            json::member("recipients", &StoredRecipients::recipients, json::list(read_outcome)),
            json::optional_member("draft_mailbox", &StoredRecipients::draft_mailbox),
            json::optional_member("draft_uid_validity", &StoredRecipients::draft_uid_validity,
                json::nullable(json::integer<std::uint32_t>())),
            json::optional_member(
                "draft_uid", &StoredRecipients::draft_uid, json::nullable(json::integer<std::uint32_t>())),
        },
        json::Forms::ObjectOnly,
    };
    return record;
}

json::ReadResult<StoredRecipients> read_stored_recipients(const json::Value& value)
{
    // The JSON type alone tells the two stored forms apart: an object carries the outcomes with
    // the saved draft's mailbox, UIDVALIDITY and UID, an array carries the outcomes alone.
    if (value.is_object()) {
        auto out = with_draft_record()(value);
        // Remembers which form was read, since an object whose three draft members are null would
        // otherwise look the same as a bare list.
        if (out)
            out->with_draft = true;
        return out;
    }
    auto list = json::list(read_outcome)(value);
    if (!list)
        return std::unexpected(list.error());
    // The bare list has no place for a draft, so the draft fields and with_draft keep their
    // initial values.
    StoredRecipients out;
    out.recipients = std::move(*list);
    return out;
}

// Writes all four members even when smtp_code or detail is absent, as null, so the document has
// the same shape for each recipient. The state goes out by name, not by number.
Json outcome_to_value(const RecipientOutcome& outcome)
{
    Json out = Json::object();
    out["recipient"] = outcome.recipient;
    out["state"] = std::string(recipient_state_name(outcome.state));
    out["smtp_code"] = outcome.smtp_code ? Json(*outcome.smtp_code) : Json(nullptr);
    out["detail"] = outcome.detail ? Json(*outcome.detail) : Json(nullptr);
    return out;
}

Json outcomes_to_value(const std::vector<RecipientOutcome>& outcomes)
{
    Json out = Json::array();
    for (const auto& outcome : outcomes)
        out.push_back(outcome_to_value(outcome));
    return out;
}

// The form written to the database by both enqueue and record_outcome_locked. An absent draft
// value becomes null rather than a missing member.
Json with_draft_value(const std::vector<RecipientOutcome>& outcomes, const std::optional<std::string>& draft_mailbox,
    std::optional<std::uint32_t> draft_uid_validity, std::optional<std::uint32_t> draft_uid)
{
    Json out = Json::object();
    out["recipients"] = outcomes_to_value(outcomes);
    out["draft_mailbox"] = draft_mailbox ? Json(*draft_mailbox) : Json(nullptr);
    out["draft_uid_validity"] = draft_uid_validity ? Json(*draft_uid_validity) : Json(nullptr);
    out["draft_uid"] = draft_uid ? Json(*draft_uid) : Json(nullptr);
    return out;
}

// ---- sealing ----

constexpr detail::FieldSealer k_sealer { k_module, k_kind };

// Turns a low-level crypto failure into the store's error, for the places that call the crypto
// functions directly instead of going through k_sealer.
core::MailError crypto_error(const crypto::CryptoError& cause)
{
    return k_sealer.crypto_error(cause);
}

// The raw message is opened as bytes: enqueue accepts any bytes, so every stored row stays readable.
core::Result<std::string> open_bytes(const crypto::Key32& key, const Uuid& id, std::string_view stored)
{
    // The column holds the sealed blob in its JSON form, so it has to be parsed before it can be
    // decrypted.
    auto blob = crypto::sealed_blob_from_json(stored);
    if (!blob)
        return std::unexpected(crypto_error(blob.error()));
    // The associated data is built from the entry's id and the field name, and must match what
    // enqueue used when sealing. A blob copied to another entry or another column therefore fails
    // to open.
    auto plain = crypto::xchacha_open(key, crypto::field_aad(k_sealer.context(id, "raw_message")), *blob);
    if (!plain)
        return std::unexpected(crypto_error(plain.error()));
    // The copy has to come before the wipe on the next line, which clears the buffer the message
    // was decrypted into.
    std::string out(plain->begin(), plain->end());
    crypto::secure_wipe(*plain);
    return out;
}

core::Result<Uuid> parse_id(std::string_view text, std::string_view reason)
{
    return detail::parse_record_id(k_module, text, reason);
}

SqlResult<OutboxRow> read_row(const Statement& stmt)
{
    // Column reads are positional: the chain below follows k_columns, and a query passed here must
    // select those columns first. The first column that cannot be read ends up as the error of
    // result().
    OutboxRow row;
    auto read = detail::ColumnReader(stmt)
                    .text(row.id)
                    .text(row.account_id)
                    .text(row.message_id)
                    .text(row.status)
                    .blob(row.recipients_sealed)
                    .integer(row.attempts)
                    .opt_integer(row.next_attempt_at)
                    .opt_blob(row.last_error_sealed)
                    .integer(row.created_at)
                    .integer(row.updated_at)
                    .result();
    if (!read)
        return std::unexpected(std::move(read.error()));
    return row;
}

// Derives the entry's status from its recipients. With three recipients: three accepted give
// Accepted, one accepted and two failed give PartiallyAccepted, three permanent failures give
// Failed, and two permanent plus one temporary give Queued.
core::Result<OutboxStatus> choose_status(OutboxStatus present, const std::vector<RecipientOutcome>& outcomes)
{
    std::size_t accepted = 0;
    std::size_t permanent = 0;
    for (const auto& o : outcomes) {
        accepted += o.state == RecipientState::Accepted ? 1 : 0;
        permanent += o.state == RecipientState::PermanentFailure ? 1 : 0;
    }
    // Must come before the comparisons below: with no outcomes, accepted == outcomes.size() would
    // be 0 == 0 and an entry nobody has received would become Accepted.
    if (outcomes.empty())
        return present;
    if (accepted == outcomes.size())
        return OutboxStatus::Accepted;
    // One acceptance is enough, whatever happened to the others. The result is not Queued even if
    // the rest failed temporarily, so claim_next does not pick the entry up and send it again to
    // those who have it.
    if (accepted > 0)
        return OutboxStatus::PartiallyAccepted;
    if (permanent == outcomes.size())
        return OutboxStatus::Failed;
    // Nobody has accepted and at least one recipient is not a permanent failure, so another
    // attempt can still succeed.
    return OutboxStatus::Queued;
}

// What a delivery attempt writes back to its entry: the status, one sealed column, the next
// attempt time and the update time.
struct AttemptUpdate {
    // The id and the sealed text are references, so both must outlive the update. Callers build
    // this in the argument list of update_after_attempt from their own parameters and locals.
    const Uuid& id;
    OutboxStatus status;
    const std::string& sealed;
    std::optional<std::int64_t> next_attempt_at;
    std::int64_t now;
};

// Runs one of the attempt UPDATE statements (parameters in the order of AttemptUpdate, the id
// last); failures are logged under `reason`, and no row changed is the entry being gone.
core::Result<void> update_after_attempt(
    DbLock& guard, std::string_view sql, std::string_view reason, const AttemptUpdate& update)
{
    // The two callers update different sealed columns through parameter ?2, which is why the
    // statement text is passed in while the binding is shared.
    auto stmt = Statement::prepare(guard, sql);
    if (!stmt)
        return std::unexpected(logged(reason, stmt.error().text()));
    (void)stmt->bind_text(1, outbox_status_to_sql(update.status));
    (void)stmt->bind_blob(2, update.sealed);
    (void)stmt->bind_opt_int(3, update.next_attempt_at);
    (void)stmt->bind_int(4, update.now);
    (void)stmt->bind_text(5, uuid_text(update.id));
    if (auto ran = stmt->run(); !ran)
        return std::unexpected(logged(reason, ran.error().text()));
    // An UPDATE that matches no row succeeds in SQLite, so the change count is what reveals that
    // the id no longer exists.
    if (stmt->changes() == 0)
        return std::unexpected(outbox_not_found_error());
    return {};
}

} // namespace

// ---- free functions ----

SqlResult<OutboxRow> read_outbox_row(const Statement& stmt)
{
    return read_row(stmt);
}

std::string_view outbox_status_to_sql(OutboxStatus status)
{
    return detail::enum_name(k_status_names, status);
}

core::Result<OutboxStatus> outbox_status_from_sql(std::string_view text)
{
    return detail::decode_enum<OutboxStatus>(k_module, k_status_names, text);
}

std::string_view recipient_state_name(RecipientState state)
{
    return detail::enum_name(k_state_names, state);
}

core::Result<std::uint32_t> outbox_attempts_from_sql(std::int64_t value)
{
    // The cast makes one comparison cover both ends: -1 becomes 2^64 - 1 and is rejected just like
    // 4294967296, while 0 to 4294967295 pass.
    if (static_cast<std::uint64_t>(value) > UINT32_MAX)
        return std::unexpected(error("attempts_out_of_range"));
    return static_cast<std::uint32_t>(value);
}

std::string stored_recipients_serialize(const std::vector<RecipientOutcome>& outcomes)
{
    // A document that cannot be dumped as JSON yields an empty list here instead of an error, so a
    // caller cannot tell the two apart. The store's own writes use encode_json, which reports the
    // failure.
    return detail::dump_json(outcomes_to_value(outcomes)).value_or("[]");
}

std::string stored_recipients_serialize_with_draft(const std::vector<RecipientOutcome>& outcomes,
    const std::optional<std::string>& draft_mailbox, std::optional<std::uint32_t> draft_uid_validity,
    std::optional<std::uint32_t> draft_uid)
{
    // Falls back to an empty string, which is not a JSON document, when the values cannot be
    // dumped.
    return detail::dump_json(with_draft_value(outcomes, draft_mailbox, draft_uid_validity, draft_uid)).value_or("");
}

// Accepts both stored forms; StoredRecipients::with_draft tells the caller which one it was.
core::Result<StoredRecipients> stored_recipients_parse(std::string_view text)
{
    return detail::decode_json(k_module, text, read_stored_recipients);
}

core::MailError outbox_not_found_error()
{
    // The error code is for programs, the sentence for the user. Lookups, attempt updates and
    // withdraw all share it for a missing entry.
    return core::mail_error_with_message(error("not_found"), "This queued message is no longer in the outbox.");
}

core::MailError outbox_claim_update_failed_error(std::string_view db_error)
{
    return logged("claim_update_failed", db_error);
}
core::MailError outbox_claim_commit_failed_error(std::string_view db_error)
{
    return logged("claim_commit_failed", db_error);
}
core::MailError outbox_id_unparseable_error()
{
    return error("id_unparseable");
}

// ---- store ----

OutboxStore::OutboxStore(Database database, const crypto::Key32& root_key)
    : m_database(std::move(database))
    , m_key(crypto::derive_domain_key(root_key, crypto::KeyDomain::Drafts))
{
}

OutboxStore::~OutboxStore() = default;

// Opens a raw_message_sealed value the caller has already read. The id must be that of the row it
// came from, or the decryption fails.
core::Result<std::string> OutboxStore::open_raw_message(const Uuid& id, std::string_view sealed) const
{
    return open_bytes(m_key, id, sealed);
}

// Opens and checks each part of a row; the first part that fails is the result and no partial
// entry is returned. The raw message is not part of it and is opened separately by open_bytes.
core::Result<OutboxEntry> OutboxStore::decode_row(const OutboxRow& row) const
{
    OutboxEntry entry;
    // The id is parsed first because opening the sealed columns below needs it.
    entry.id = TRY(parse_id(row.id, "id_unparseable"));
    if (row.last_error_sealed) {
        auto text = TRY(k_sealer.open(m_key, entry.id, "last_error", *row.last_error_sealed));
        entry.last_error = TRY(from_json_mail_error(k_module, text));
    }
    // The recipients column also holds the saved draft's identity, so all four fields taken from
    // it below come from this one decryption.
    auto recipients_text = TRY(k_sealer.open(m_key, entry.id, "recipients", row.recipients_sealed));
    auto recipients = TRY(stored_recipients_parse(recipients_text));
    entry.account_id = TRY(parse_id(row.account_id, "account_id_unparseable"));
    entry.message_id = TRY(parse_id(row.message_id, "message_id_unparseable"));
    entry.status = TRY(outbox_status_from_sql(row.status));
    entry.attempts = TRY(outbox_attempts_from_sql(row.attempts));
    entry.recipients = std::move(recipients.recipients);
    entry.draft_mailbox = std::move(recipients.draft_mailbox);
    entry.draft_uid_validity = recipients.draft_uid_validity;
    entry.draft_uid = recipients.draft_uid;
    entry.next_attempt_at = row.next_attempt_at;
    entry.created_at = row.created_at;
    entry.updated_at = row.updated_at;
    return entry;
}

// Adds an entry, or returns the id of the one that already exists for the same account and
// message. The returned id can therefore differ from entry.id, and in that case nothing of the new
// entry or its message bytes is stored.
core::Result<Uuid> OutboxStore::enqueue(const OutboxEntry& entry, std::string_view message)
{
    auto guard = m_database.lock();
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // insert the same message between the look-up and the insert.
    auto tx = ImmediateTransaction::begin(guard);
    if (!tx)
        return std::unexpected(logged("transaction_failed", tx.error()));
    auto result = [&]() -> core::Result<Uuid> {
        {
            auto lookup = Statement::prepare(guard, "SELECT id FROM outbox WHERE account_id = ?1 AND message_id = ?2");
            if (!lookup)
                return std::unexpected(logged("lookup_failed", lookup.error().text()));
            (void)lookup->bind_text(1, uuid_text(entry.account_id));
            (void)lookup->bind_text(2, uuid_text(entry.message_id));
            auto step = lookup->step();
            if (!step)
                return std::unexpected(logged("lookup_failed", step.error().text()));
            // A repeated enqueue is a success, not an error. The existing entry is left as it is,
            // whatever its status.
            if (*step) {
                auto text = lookup->text(0);
                if (!text)
                    return std::unexpected(logged("lookup_failed", text.error().text()));
                auto found = TRY(parse_id(*text, "id_unparseable"));
                core::log_info(detail::log_target(k_module), "store.outbox.enqueue_deduplicated",
                    { { "outbox", uuid_text(found) } });
                tx->rollback();
                return found;
            }
        }
        // Sealing comes after the duplicate check, so a repeated enqueue does not encrypt the
        // message for nothing.
        auto recipients_json = TRY(detail::encode_json(k_module,
            with_draft_value(entry.recipients, entry.draft_mailbox, entry.draft_uid_validity, entry.draft_uid)));
        // The three sealed columns are tied to entry.id, which is also the id inserted below.
        // Changing a row's id later would make them unreadable.
        auto recipients = TRY(k_sealer.seal(m_key, entry.id, "recipients", recipients_json));
        auto raw = TRY(k_sealer.seal(m_key, entry.id, "raw_message", message));
        std::optional<std::string> last_error;
        if (entry.last_error) {
            auto text = TRY(to_json_mail_error(k_module, *entry.last_error));
            last_error = TRY(k_sealer.seal(m_key, entry.id, "last_error", text));
        }
        auto insert = Statement::prepare(guard,
            "INSERT INTO outbox (id, account_id, message_id, status, raw_message_sealed, recipients_sealed, attempts, "
            "next_attempt_at, last_error_sealed, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
            "?10, ?11)");
        if (!insert)
            return std::unexpected(logged("insert_failed", insert.error().text()));
        (void)insert->bind_text(1, uuid_text(entry.id));
        (void)insert->bind_text(2, uuid_text(entry.account_id));
        (void)insert->bind_text(3, uuid_text(entry.message_id));
        (void)insert->bind_text(4, outbox_status_to_sql(entry.status));
        (void)insert->bind_blob(5, raw);
        (void)insert->bind_blob(6, recipients);
        (void)insert->bind_int(7, entry.attempts);
        (void)insert->bind_opt_int(8, entry.next_attempt_at);
        (void)insert->bind_opt_blob(9, last_error);
        (void)insert->bind_int(10, entry.created_at);
        (void)insert->bind_int(11, entry.updated_at);
        if (auto ran = insert->run(); !ran)
            return std::unexpected(logged("insert_failed", ran.error().text()));
        // Nothing is stored until this succeeds, so the id is returned only after the commit.
        if (auto committed = tx->commit(); !committed)
            return std::unexpected(logged("commit_failed", committed.error()));
        return entry.id;
    }();
    return result;
}

core::Result<OutboxEntry> OutboxStore::get(const Uuid& id)
{
    auto guard = m_database.lock();
    return get_locked(guard, id);
}

// For callers that already hold the connection: record_outcome_locked reads and then writes under
// the same lock, so the entry cannot change through this store's other methods in between.
core::Result<OutboxEntry> OutboxStore::get_locked(DbLock& guard, const Uuid& id) const
{
    std::string sql = "SELECT ";
    sql += k_columns;
    sql += " FROM outbox WHERE id = ?1";
    auto row = TRY(detail::get_row(guard, k_module, sql, id, read_row));
    if (!row)
        return std::unexpected(outbox_not_found_error());
    return decode_row(*row);
}

// Reads one entry's message bytes apart from get, so listing and inspecting entries does not load
// messages.
core::Result<std::string> OutboxStore::message_bytes(const Uuid& id)
{
    // Declared outside the block so that the sealed text survives it: the lock covers the read and
    // is released before the decryption, which can be slow for a large message.
    std::optional<std::string> sealed;
    {
        auto guard = m_database.lock();
        auto stmt = Statement::prepare(guard, "SELECT raw_message_sealed FROM outbox WHERE id = ?1");
        if (!stmt)
            return std::unexpected(logged("message_read_failed", stmt.error().text()));
        (void)stmt->bind_text(1, uuid_text(id));
        auto step = stmt->step();
        if (!step)
            return std::unexpected(logged("message_read_failed", step.error().text()));
        if (!*step)
            return std::unexpected(outbox_not_found_error());
        auto raw = stmt->opt_blob(0);
        if (!raw)
            return std::unexpected(logged("message_read_failed", raw.error().text()));
        sealed = std::move(*raw);
    }
    // The row exists but its message column is NULL. That is reported as a crypto format error,
    // distinct from the not-found error of a missing row.
    if (!sealed)
        return std::unexpected(crypto_error(crypto::CryptoError::invalid_format("raw message missing")));
    return open_bytes(m_key, id, *sealed);
}

// The account's entries in every status, oldest first, with the id settling equal creation times.
core::Result<std::vector<OutboxEntry>> OutboxStore::list(const Uuid& account_id)
{
    std::string sql = "SELECT ";
    sql += k_columns;
    sql += " FROM outbox WHERE account_id = ?1 ORDER BY created_at, id";
    auto guard = m_database.lock();
    auto stmt = TRY(detail::prepare_query(
        guard, k_module, sql, [&](Statement& query) { return query.bind_text(1, uuid_text(account_id)); }));
    // Rows are decrypted while the connection is still held.
    return detail::decode_rows(stmt, k_module, read_row, [this](const OutboxRow& row) { return decode_row(row); });
}

// Accounts for which claim_next would find something at `now`, each named once. An entry without a
// next_attempt_at is due at once; one with next_attempt_at = 500 is due from now = 500 on.
core::Result<std::vector<Uuid>> OutboxStore::due_accounts(std::int64_t now)
{
    auto guard = m_database.lock();
    auto stmt = Statement::prepare(guard,
        "SELECT DISTINCT account_id FROM outbox WHERE status IN (?1, ?2) AND (next_attempt_at IS NULL OR "
        "next_attempt_at <= ?3) ORDER BY account_id");
    if (!stmt)
        return std::unexpected(logged("due_prepare_failed", stmt.error().text()));
    // Each later bind runs only if the one before succeeded, so `bound` keeps the first failure
    // for the check below.
    SqlResult<void> bound = stmt->bind_text(1, "Queued");
    if (bound)
        bound = stmt->bind_text(2, "Ready");
    if (bound)
        bound = stmt->bind_int(3, now);
    if (!bound)
        return std::unexpected(logged("due_query_failed", bound.error().text()));
    std::vector<Uuid> out;
    for (;;) {
        auto step = stmt->step();
        if (!step)
            return std::unexpected(logged("due_row_failed", step.error().text()));
        if (!*step)
            return out;
        auto text = stmt->text(0);
        if (!text)
            return std::unexpected(logged("due_row_failed", text.error().text()));
        // One account id that does not parse fails the whole call, so the accounts gathered before
        // it are not returned either.
        out.push_back(TRY(parse_id(*text, "account_id_unparseable")));
    }
}

// Marks all stalled entries Failed in one statement and returns how many. It leaves
// last_error_sealed and next_attempt_at as they were, unlike fail_stalled_send, which treats one
// entry and stores a reason.
core::Result<std::uint64_t> OutboxStore::recover_stalled_sends(std::int64_t now)
{
    auto guard = m_database.lock();
    auto stmt = Statement::prepare(
        guard, "UPDATE outbox SET status = ?1, updated_at = ?2 WHERE status = ?3 AND updated_at <= ?4");
    if (!stmt)
        return std::unexpected(logged("recover_failed", stmt.error().text()));
    (void)stmt->bind_text(1, "Failed");
    (void)stmt->bind_int(2, now);
    (void)stmt->bind_text(3, "Sending");
    (void)stmt->bind_int(4, now - k_stall_seconds);
    if (auto ran = stmt->run(); !ran)
        return std::unexpected(logged("recover_failed", ran.error().text()));
    return static_cast<std::uint64_t>(stmt->changes());
}

// Lists the stalled entries without changing them, so that each can then be settled by
// requeue_stalled_send or fail_stalled_send.
core::Result<std::vector<Uuid>> OutboxStore::stalled_sends(std::int64_t now)
{
    auto guard = m_database.lock();
    auto stmt = Statement::prepare(guard, "SELECT id FROM outbox WHERE status = ?1 AND updated_at <= ?2 ORDER BY id");
    if (!stmt)
        return std::unexpected(logged("recover_failed", stmt.error().text()));
    (void)stmt->bind_text(1, "Sending");
    (void)stmt->bind_int(2, now - k_stall_seconds);
    std::vector<Uuid> out;
    for (;;) {
        auto step = stmt->step();
        if (!step)
            return std::unexpected(logged("recover_failed", step.error().text()));
        if (!*step)
            return out;
        auto text = stmt->text(0);
        if (!text)
            return std::unexpected(logged("recover_failed", text.error().text()));
        out.push_back(TRY(parse_id(*text, "id_unparseable")));
    }
}

// Puts one stalled entry back in the queue, due immediately. The result is false if the entry is
// missing or no longer stalled, which is not an error.
core::Result<bool> OutboxStore::requeue_stalled_send(const Uuid& id, std::int64_t now)
{
    auto guard = m_database.lock();
    // The status and age are tested again inside the UPDATE because the lock was released since
    // stalled_sends listed the entry. Testing and changing in one statement leaves no gap in which
    // a finished send could be queued again.
    auto stmt = Statement::prepare(guard,
        "UPDATE outbox SET status = ?1, next_attempt_at = NULL, updated_at = ?2 WHERE id = ?3 AND status = ?4 AND "
        "updated_at <= ?5");
    if (!stmt)
        return std::unexpected(logged("recover_failed", stmt.error().text()));
    (void)stmt->bind_text(1, "Queued");
    (void)stmt->bind_int(2, now);
    (void)stmt->bind_text(3, uuid_text(id));
    (void)stmt->bind_text(4, "Sending");
    (void)stmt->bind_int(5, now - k_stall_seconds);
    if (auto ran = stmt->run(); !ran)
        return std::unexpected(logged("recover_failed", ran.error().text()));
    return stmt->changes() == 1;
}

// Ends one stalled entry as Failed with the given error, under the same conditions and with the
// same true or false result as requeue_stalled_send. Clearing next_attempt_at leaves no retry time
// behind.
core::Result<bool> OutboxStore::fail_stalled_send(const Uuid& id, const core::MailError& failure, std::int64_t now)
{
    // Encoding and sealing need no database, so they are done before the lock is taken.
    auto text = TRY(to_json_mail_error(k_module, failure));
    auto sealed = TRY(k_sealer.seal(m_key, id, "last_error", text));
    auto guard = m_database.lock();
    auto stmt = Statement::prepare(guard,
        "UPDATE outbox SET status = ?1, last_error_sealed = ?2, next_attempt_at = NULL, updated_at = ?3 WHERE id = ?4 "
        "AND status = ?5 AND updated_at <= ?6");
    if (!stmt)
        return std::unexpected(logged("recover_failed", stmt.error().text()));
    (void)stmt->bind_text(1, "Failed");
    (void)stmt->bind_blob(2, sealed);
    (void)stmt->bind_int(3, now);
    (void)stmt->bind_text(4, uuid_text(id));
    (void)stmt->bind_text(5, "Sending");
    (void)stmt->bind_int(6, now - k_stall_seconds);
    if (auto ran = stmt->run(); !ran)
        return std::unexpected(logged("recover_failed", ran.error().text()));
    return stmt->changes() == 1;
}

// Takes the next due entry of the account and marks it Sending, so that a second caller cannot
// claim it. The row is selected and updated in one transaction, and decrypted only after the
// commit. An empty optional means nothing is due.
core::Result<std::optional<ClaimedOutboxEntry>> OutboxStore::claim_next(const Uuid& account_id, std::int64_t now)
{
    auto guard = m_database.lock();
    auto tx = ImmediateTransaction::begin(guard);
    if (!tx)
        return std::unexpected(logged("claim_transaction_failed", tx.error()));
    // These three outlive the lambda: it fills them inside the transaction, and they are decoded
    // after it has ended.
    OutboxRow row;
    std::optional<std::string> raw_sealed;
    std::uint32_t attempts = 0;
    // The lambda gives three outcomes: true for a committed claim, false for nothing due, or an
    // error. The last two are rolled back in one place below.
    auto claimed = [&]() -> core::Result<bool> {
        // Entries without a next_attempt_at come first, since IS NOT NULL is 0 for them, then the
        // earliest time. At now = 100, entries with times NULL, 50 and 20 are claimed in the order
        // NULL, 20, 50.
        std::string sql = "SELECT ";
        sql += k_columns;
        // The order is found over the ids alone: sorting whole rows would copy every due entry's
        // sealed message to find the first.
        sql += ", raw_message_sealed FROM outbox WHERE id = (SELECT id FROM outbox WHERE account_id = ?1 AND status IN "
               "(?2, ?3) AND (next_attempt_at IS NULL OR next_attempt_at <= ?4) ORDER BY next_attempt_at IS NOT NULL, "
               "next_attempt_at, created_at, id LIMIT 1)";
        auto stmt = Statement::prepare(guard, sql);
        if (!stmt)
            return std::unexpected(logged("claim_select_failed", stmt.error().text()));
        (void)stmt->bind_text(1, uuid_text(account_id));
        (void)stmt->bind_text(2, "Queued");
        (void)stmt->bind_text(3, "Ready");
        (void)stmt->bind_int(4, now);
        auto step = stmt->step();
        if (!step)
            return std::unexpected(logged("claim_select_failed", step.error().text()));
        if (!*step)
            return false;
        auto read = read_row(*stmt);
        if (!read)
            return std::unexpected(logged("claim_select_failed", read.error().text()));
        auto raw = stmt->opt_blob(10);
        if (!raw)
            return std::unexpected(logged("claim_select_failed", raw.error().text()));
        // The values are moved out before `stmt` is replaced by the UPDATE, which ends the SELECT
        // they were read from.
        row = std::move(*read);
        raw_sealed = std::move(*raw);
        // Checked before the UPDATE, so an entry with an attempt count out of range is never
        // marked Sending; the claim fails and the row stays unchanged.
        attempts = TRY(outbox_attempts_from_sql(row.attempts));
        stmt = Statement::prepare(guard, "UPDATE outbox SET status = ?1, attempts = ?2, updated_at = ?3 WHERE id = ?4");
        if (!stmt)
            return std::unexpected(outbox_claim_update_failed_error(stmt.error().text()));
        // The count stops at 4294967295 instead of wrapping to 0, which would make a much-tried
        // entry look new.
        if (attempts != UINT32_MAX)
            ++attempts;
        (void)stmt->bind_text(1, "Sending");
        (void)stmt->bind_int(2, attempts);
        (void)stmt->bind_int(3, now);
        (void)stmt->bind_text(4, row.id);
        if (auto ran = stmt->run(); !ran)
            return std::unexpected(outbox_claim_update_failed_error(ran.error().text()));
        // The claim has to be on disk before the caller gets the message. If the process dies
        // during the send, the entry is found as Sending and treated as stalled, not claimed a
        // second time.
        if (auto committed = tx->commit(); !committed)
            return std::unexpected(outbox_claim_commit_failed_error(committed.error()));
        return true;
    }();
    if (!claimed || !*claimed) {
        tx->rollback();
        if (!claimed)
            return std::unexpected(claimed.error());
        return std::optional<ClaimedOutboxEntry> {};
    }
    // After the commit: a failure here leaves the row Sending until stall recovery fails it.
    auto id = TRY(parse_id(row.id, "id_unparseable"));
    // The claim is already committed here, so this error, like the decoding errors below, does not
    // put the entry back in the queue.
    if (!raw_sealed)
        return std::unexpected(crypto_error(crypto::CryptoError::invalid_format("raw message missing")));
    auto message = TRY(open_bytes(m_key, id, *raw_sealed));
    // `row` was read before the UPDATE and still shows the old status, count and time, so the
    // lines below bring the entry up to what was stored. A row read with 2 attempts is returned
    // with 3.
    ClaimedOutboxEntry out { TRY(decode_row(row)), std::move(message) };
    out.entry.status = OutboxStatus::Sending;
    out.entry.attempts = attempts;
    out.entry.updated_at = now;
    return std::optional<ClaimedOutboxEntry>(std::move(out));
}

// Stores the outcomes on their own. One UPDATE does all the writing, so the lock suffices and no
// explicit transaction is opened.
core::Result<OutboxStatus> OutboxStore::record_outcome(
    const Uuid& id, const std::vector<RecipientOutcome>& outcomes, std::int64_t now)
{
    auto guard = m_database.lock();
    return record_outcome_locked(guard, id, outcomes, now);
}

// Stores the outcomes together with further writes of the caller. `also` receives the held
// connection so that its statements join the same transaction.
core::Result<OutboxStatus> OutboxStore::record_outcome(const Uuid& id, const std::vector<RecipientOutcome>& outcomes,
    std::int64_t now, const std::function<core::Result<void>(DbLock&)>& also)
{
    auto guard = m_database.lock();
    auto tx = ImmediateTransaction::begin(guard);
    if (!tx)
        return std::unexpected(logged("outcome_failed", tx.error()));
    auto status = TRY(record_outcome_locked(guard, id, outcomes, now));
    // Runs after the outcomes are written and before the commit. If it fails, the function returns
    // without committing and its error is the result.
    TRY(also(guard));
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(logged("outcome_failed", committed.error()));
    return status;
}

core::Result<OutboxStatus> OutboxStore::record_outcome_locked(
    DbLock& guard, const Uuid& id, const std::vector<RecipientOutcome>& outcomes, std::int64_t now)
{
    // The stored entry supplies three things the new outcomes lack: the present status, the next
    // attempt time and the draft's identity. A missing entry ends the call here.
    auto entry = TRY(get_locked(guard, id));
    auto status = TRY(choose_status(entry.status, outcomes));
    // These statuses need no further attempt, so the next attempt time is dropped. Others, such as
    // Queued and PartiallyAccepted, keep the stored time; a new retry time is set by
    // record_failure or reschedule.
    bool clears
        = status == OutboxStatus::Accepted || status == OutboxStatus::Failed || status == OutboxStatus::Cancelled;
    std::optional<std::int64_t> next = clears ? std::nullopt : entry.next_attempt_at;
    // The saved-draft identity is written again with the new outcomes: the delivery run needs it to
    // remove the draft after a retried send.
    auto text = TRY(detail::encode_json(
        k_module, with_draft_value(outcomes, entry.draft_mailbox, entry.draft_uid_validity, entry.draft_uid)));
    // The whole document is replaced, so `outcomes` must list all recipients of the entry, not
    // just those that changed.
    auto sealed = TRY(k_sealer.seal(m_key, id, "recipients", text));
    TRY(update_after_attempt(guard,
        "UPDATE outbox SET status = ?1, recipients_sealed = ?2, next_attempt_at = ?3, updated_at = ?4 WHERE id = ?5",
        "outcome_failed", AttemptUpdate { id, status, sealed, next, now }));
    return status;
}

// Records an attempt that failed as a whole. The recipients column is not touched, so earlier
// outcomes for single recipients remain.
core::Result<void> OutboxStore::record_failure(
    const Uuid& id, const core::MailError& failure, std::optional<std::int64_t> next_attempt_at, std::int64_t now)
{
    auto text = TRY(to_json_mail_error(k_module, failure));
    auto sealed = TRY(k_sealer.seal(m_key, id, "last_error", text));
    // The retry time decides the status: with one the entry waits in the queue until then, without
    // one it is finished as Failed and next_attempt_at becomes NULL.
    auto status = next_attempt_at ? OutboxStatus::Queued : OutboxStatus::Failed;
    auto guard = m_database.lock();
    return update_after_attempt(guard,
        "UPDATE outbox SET status = ?1, last_error_sealed = ?2, next_attempt_at = ?3, updated_at = ?4 WHERE id = ?5",
        "failure_failed", AttemptUpdate { id, status, sealed, next_attempt_at, now });
}

// Sets a new send time and queues the entry, also from Draft, Encrypting, Ready or
// PartiallyAccepted. Entries that are Sending, Accepted, Cancelled or Failed are refused.
core::Result<void> OutboxStore::reschedule(const Uuid& id, std::int64_t send_at, std::int64_t now)
{
    {
        // The block limits the lock to the UPDATE, because get() below takes the lock itself.
        auto guard = m_database.lock();
        auto stmt = Statement::prepare(guard,
            "UPDATE outbox SET next_attempt_at = ?1, status = ?2, updated_at = ?3 WHERE id = ?4 AND status NOT IN (?5, "
            "?6, ?7, ?8)");
        if (!stmt)
            return std::unexpected(logged("reschedule_failed", stmt.error().text()));
        (void)stmt->bind_int(1, send_at);
        (void)stmt->bind_text(2, "Queued");
        (void)stmt->bind_int(3, now);
        (void)stmt->bind_text(4, uuid_text(id));
        (void)stmt->bind_text(5, "Sending");
        (void)stmt->bind_text(6, "Accepted");
        (void)stmt->bind_text(7, "Cancelled");
        (void)stmt->bind_text(8, "Failed");
        if (auto ran = stmt->run(); !ran)
            return std::unexpected(logged("reschedule_failed", ran.error().text()));
        // The usual case ends here. No changed row means either a missing id or a refused status,
        // and the code below finds out which.
        if (stmt->changes() == 1)
            return {};
    }
    // A missing entry returns its not-found error here, so what follows deals with refused
    // statuses.
    auto entry = TRY(get(id));
    if (entry.status == OutboxStatus::Sending)
        return std::unexpected(core::mail_error_with_message(
            error("reschedule_in_flight"), "This message is already being sent and can no longer be rescheduled."));
    return std::unexpected(
        core::mail_error_with_message(error("reschedule_terminal"), "This message has already finished sending."));
}

// Cancels an entry and then deletes its row. Failed and already Cancelled entries can be withdrawn
// too; those Sending or Accepted cannot, because the message may already have left.
core::Result<void> OutboxStore::withdraw(const Uuid& id, std::int64_t now)
{
    bool cancelled = false;
    {
        auto guard = m_database.lock();
        // The status is tested within the UPDATE, so a claim cannot slip in between test and
        // change: either the entry is Sending first and this matches nothing, or it is Cancelled
        // first and claim_next passes it over.
        auto stmt = Statement::prepare(guard,
            "UPDATE outbox SET status = ?1, next_attempt_at = NULL, updated_at = ?2 WHERE id = ?3 AND status NOT IN "
            "(?4, ?5)");
        if (!stmt)
            return std::unexpected(logged("cancel_failed", stmt.error().text()));
        (void)stmt->bind_text(1, "Cancelled");
        (void)stmt->bind_int(2, now);
        (void)stmt->bind_text(3, uuid_text(id));
        (void)stmt->bind_text(4, "Sending");
        (void)stmt->bind_text(5, "Accepted");
        if (auto ran = stmt->run(); !ran)
            return std::unexpected(logged("cancel_failed", ran.error().text()));
        cancelled = stmt->changes() == 1;
    }
    // The lock was released in between, but a Cancelled entry is not claimable. If the delete
    // fails, the row stays Cancelled and a repeated call can still remove it.
    if (cancelled) {
        auto guard = m_database.lock();
        auto stmt = Statement::prepare(guard, "DELETE FROM outbox WHERE id = ?1");
        if (!stmt)
            return std::unexpected(logged("delete_failed", stmt.error().text()));
        (void)stmt->bind_text(1, uuid_text(id));
        if (auto ran = stmt->run(); !ran)
            return std::unexpected(logged("delete_failed", ran.error().text()));
        if (stmt->changes() == 0)
            return std::unexpected(outbox_not_found_error());
        return {};
    }
    // Nothing was cancelled, so the entry is read again to choose the message: not found, still
    // being sent, or already sent. The last two share one error code and differ in their text.
    auto entry = TRY(get(id));
    if (entry.status == OutboxStatus::Sending)
        return std::unexpected(core::mail_error_with_message(
            error("cancel_in_flight"), "This message is already being sent and can no longer be withdrawn."));
    return std::unexpected(core::mail_error_with_message(
        error("cancel_in_flight"), "This message has already been sent and cannot be withdrawn."));
}

} // namespace store
