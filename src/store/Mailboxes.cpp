// The mailbox store: remote name, display name and attributes sealed under the configuration key
// (kind "mailbox"), everything the synchronisation compares in plain columns.
#include "store/Mailboxes.h"

#include "crypto/DomainKey.h"
#include "store/JsonColumn.h"
#include "store/RecordSql.h"

#include <array>
#include <functional>

namespace store {

namespace {

// Maps folder rows between the mailboxes table and Mailbox records and moves each folder's
// synchronisation state forward. On the way in, write_row finds the row by a keyed fingerprint of
// the remote name, seals the text fields under that row's id, then updates or inserts. On the way
// out, read_mailbox_row copies the raw columns and decode_row opens and checks them. Methods that
// take a DbLock work inside a lock the caller already holds; the others that query the table take
// it themselves. reconcile_uid_validity also clears the UIDs on a folder's messages.
constexpr std::string_view k_mailboxes_module = "mailboxes";
constexpr std::string_view k_mailboxes_kind = "mailbox";
// Names are looked up by enumerator, so the order must match SpecialUse (Inbox is 0, Custom is 7).
// The text itself is stored in the table: renaming an entry makes existing rows fail to decode.
constexpr std::array<std::string_view, 8> k_special_names { "Inbox", "Sent", "Drafts", "Archive", "Trash", "Junk",
    "AllMail", "Custom" };
// The same rule ties this list to SyncState, from NeverSynced at 0 to Error at 3.
constexpr std::array<std::string_view, 4> k_mailboxes_sync_names { "NeverSynced", "Synced", "NeedsReconciliation", "Error" };

// The reason becomes the last part of the "store.mailboxes.<reason>" diagnostic, so reason strings
// are part of what callers see.
core::MailError mailboxes_logged(std::string_view reason, std::string_view cause)
{
    return detail::logged_store_error(k_mailboxes_module, reason, cause);
}

constexpr detail::FieldSealer k_mailboxes_sealer { k_mailboxes_module, k_mailboxes_kind };

core::Result<Uuid> mailboxes_parse_id(std::string_view text, std::string_view reason)
{
    return detail::parse_record_id(k_mailboxes_module, text, reason);
}

// The first UTF-8 character of a text.
std::string first_character(std::string_view text)
{
    // The lead byte gives the length: "/" (0x2F) stays at 1, while 0xC3, the start of "é", gives
    // 2. The text must not be empty, since its first byte is read unchecked; both callers test
    // that first.
    std::size_t len = 1;
    auto lead = static_cast<unsigned char>(text[0]);
    if (lead >= 0xF0)
        len = 4;
    else if (lead >= 0xE0)
        len = 3;
    else if (lead >= 0xC0)
        len = 2;
    // The smaller of the two lengths is taken, so a text cut off inside its first character yields
    // the bytes it has.
    return std::string(text.substr(0, std::min(len, text.size())));
}

// Widening 32 bits to a signed 64-bit parameter cannot overflow, so unlike mailbox_int_to_sql this
// needs no error path. An absent value stays absent and is stored as NULL.
std::optional<std::int64_t> u32_param(std::optional<std::uint32_t> value)
{
    if (!value)
        return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

} // namespace

std::string special_use_to_sql(SpecialUse value)
{
    return std::string(detail::enum_name(k_special_names, value));
}
std::optional<SpecialUse> special_use_from_str(std::string_view text)
{
    return detail::enum_from_name<SpecialUse>(k_special_names, text);
}
std::string sync_state_to_sql(SyncState value)
{
    return std::string(detail::enum_name(k_mailboxes_sync_names, value));
}
std::optional<SyncState> sync_state_from_str(std::string_view text)
{
    return detail::enum_from_name<SyncState>(k_mailboxes_sync_names, text);
}

// Needed for the modification sequence, which is unsigned 64-bit in the record but bound as a
// signed integer.
core::Result<std::optional<std::int64_t>> mailbox_int_to_sql(
    std::optional<std::uint64_t> value, std::string_view detail)
{
    return detail::count_to_int64(k_mailboxes_module, value, detail);
}

// Serves both uid_validity and last_uid; the detail text tells the two apart in the error. A
// stored 4294967296 is refused instead of being cut down to 0.
core::Result<std::optional<std::uint32_t>> mailbox_int_from_sql(
    std::optional<std::int64_t> value, std::string_view detail)
{
    return detail::int64_to_u32(k_mailboxes_module, value, detail);
}

core::Result<std::optional<std::uint64_t>> mailbox_modseq_from_sql(std::optional<std::int64_t> value)
{
    return detail::int64_to_count(k_mailboxes_module, value, "modseq_out_of_range");
}

// Unlike mailboxes_logged, this builds the error in layers without going through the store's
// logging helper: the code, the sentence for the user, then the diagnostic.
core::MailError mailbox_not_found_error()
{
    return core::mail_error_with_diagnostic(
        core::mail_error_with_message(core::mail_error_new(core::ErrorCode::MailboxStateInvalid),
            "This folder is no longer in the local database."),
        "store.mailboxes.not_found");
}

// Shared by the transaction begin, the message updates and the commit in reconcile_uid_validity,
// so that a failed reset carries one diagnostic whichever of these steps broke.
core::MailError mailbox_uid_validity_reset_failed_error(std::string_view db_error)
{
    return mailboxes_logged("uid_validity_reset_failed", db_error);
}

SqlResult<MailboxRow> read_mailbox_row(const Statement& stmt, int first)
{
    MailboxRow row;
    // The calls consume columns strictly in sequence, so their order must change together with
    // k_mailbox_columns. Only the opt_ readers accept NULL in a column. A query that selects other
    // columns before these passes their number as first.
    auto read = detail::ColumnReader(stmt, first)
                    .text(row.id)
                    .text(row.account_id)
                    .blob(row.remote_identifier_sealed)
                    .blob(row.display_name_sealed)
                    .text(row.special_use)
                    .opt_text(row.delimiter)
                    .opt_blob(row.attributes_sealed)
                    .opt_integer(row.uid_validity)
                    .opt_integer(row.highest_mod_sequence)
                    .opt_integer(row.last_uid)
                    .text(row.sync_state)
                    .integer(row.created_at)
                    .integer(row.updated_at)
                    .result();
    if (!read)
        return std::unexpected(std::move(read.error()));
    return row;
}

// Both keys come from the Configuration domain but have separate uses: m_key seals and opens
// fields, m_fp_key only computes name fingerprints. Deriving either one differently would leave
// existing rows unreadable or impossible to find by name.
MailboxStore::MailboxStore(Database database, const crypto::Key32& root_key)
    : m_database(std::move(database))
    , m_key(crypto::derive_domain_key(root_key, crypto::KeyDomain::Configuration))
    , m_fp_key(crypto::domain_subkey(root_key, crypto::KeyDomain::Configuration))
{
}

MailboxStore::~MailboxStore() = default;

std::string MailboxStore::remote_identifier_fingerprint(
    const Uuid& account_id, std::string_view remote_identifier) const
{
    // The account id is part of the context, so a name is fingerprinted per account. write_row and
    // find_by_remote must both go through this method, because the stored value is matched by
    // equality.
    return crypto::blind_index(
        m_fp_key, crypto::FieldContext { k_mailboxes_kind, "remote_identifier", account_id }, remote_identifier);
}

core::Result<Mailbox> MailboxStore::decode_row(const MailboxRow& row) const
{
    Mailbox m;
    // The row id is parsed before anything is opened, because each sealed field is opened against
    // that id and its field name. The first field that fails ends the decoding with its error.
    m.id = TRY(mailboxes_parse_id(row.id, "id_unparseable"));
    m.account_id = TRY(mailboxes_parse_id(row.account_id, "account_id_unparseable"));
    // NULL attributes leave the list empty. write_row itself seals even an empty list, so NULL is
    // not what it stores for one.
    if (row.attributes_sealed) {
        auto text = TRY(k_mailboxes_sealer.open(m_key, m.id, "attributes", *row.attributes_sealed));
        m.attributes = TRY(from_json_string_list(k_mailboxes_module, text));
    }
    m.remote_identifier = TRY(k_mailboxes_sealer.open(m_key, m.id, "remote_identifier", row.remote_identifier_sealed));
    m.display_name = TRY(k_mailboxes_sealer.open(m_key, m.id, "display_name", row.display_name_sealed));
    m.special_use = TRY(detail::decode_enum<SpecialUse>(k_mailboxes_module, k_special_names, row.special_use));
    // An empty stored delimiter is treated as absent, the same rule write_row applies when
    // storing.
    if (row.delimiter && !row.delimiter->empty())
        m.delimiter = first_character(*row.delimiter);
    m.uid_validity = TRY(mailbox_int_from_sql(row.uid_validity, "uid_validity_out_of_range"));
    m.last_uid = TRY(mailbox_int_from_sql(row.last_uid, "last_uid_out_of_range"));
    m.highest_mod_sequence = TRY(mailbox_modseq_from_sql(row.highest_mod_sequence));
    m.sync_state = TRY(detail::decode_enum<SyncState>(k_mailboxes_module, k_mailboxes_sync_names, row.sync_state));
    m.created_at = row.created_at;
    m.updated_at = row.updated_at;
    return m;
}

core::Result<std::vector<Mailbox>> MailboxStore::list(const Uuid& account_id)
{
    std::string sql = "SELECT ";
    sql += k_mailbox_columns;
    // Folders with equal created_at have no defined order among themselves.
    sql += " FROM mailboxes WHERE account_id = ?1 ORDER BY created_at";
    // The lock is taken before the statement is prepared and is held until the last row has been
    // decoded.
    auto guard = m_database.lock();
    auto stmt = TRY(detail::prepare_query(
        guard, k_mailboxes_module, sql, [&](Statement& query) { return query.bind_text(1, uuid_text(account_id)); }));
    auto read = [](const Statement& query) { return read_mailbox_row(query); };
    return detail::decode_rows(stmt, k_mailboxes_module, read, [this](const MailboxRow& row) { return decode_row(row); });
}

core::Result<Uuid> MailboxStore::upsert(const Mailbox& m)
{
    auto guard = m_database.lock();
    // The transaction starts before write_row looks up the name, so the lookup and the insert or
    // update that depends on it form one unit. A failure in write_row returns before the commit.
    auto tx = ImmediateTransaction::begin(guard);
    if (!tx)
        return std::unexpected(mailboxes_logged("transaction_failed", tx.error()));
    const Uuid row_id = TRY(write_row(guard, m));
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(mailboxes_logged("commit_failed", committed.error()));
    return row_id;
}

// The row is looked up first because the sealed fields are bound to the id of the row they end up
// in. A caller using this directly should hold a transaction, as upsert does, or another writer
// could add the same name between the lookup and the insert.
core::Result<Uuid> MailboxStore::write_row(DbLock& guard, const Mailbox& m)
{
    const std::string fingerprint = remote_identifier_fingerprint(m.account_id, m.remote_identifier);
    std::optional<Uuid> found;
    {
        auto stmt
            = Statement::prepare(guard, "SELECT id FROM mailboxes WHERE account_id = ?1 AND remote_identifier_fp = ?2");
        if (!stmt)
            return std::unexpected(mailboxes_logged("lookup_failed", stmt.error().text()));
        auto bound = detail::Binder(*stmt).text(uuid_text(m.account_id)).text(fingerprint).result();
        if (!bound)
            return std::unexpected(mailboxes_logged("lookup_failed", bound.error().text()));
        // No matching row gives an empty optional here, which is not an error: it selects the
        // insert further down.
        auto text = detail::first_text(*stmt);
        if (!text)
            return std::unexpected(mailboxes_logged("lookup_failed", text.error().text()));
        if (*text)
            found = TRY(mailboxes_parse_id(**text, "id_unparseable"));
    }
    // For a known name the existing id wins and m.id is ignored. Sealing under m.id instead would
    // produce fields that decode_row, which uses the stored id, could not open.
    const Uuid row_id = found.value_or(m.id);
    auto remote = TRY(k_mailboxes_sealer.seal(m_key, row_id, "remote_identifier", m.remote_identifier));
    auto display = TRY(k_mailboxes_sealer.seal(m_key, row_id, "display_name", m.display_name));
    auto attributes_json = TRY(to_json_string_list(k_mailboxes_module, m.attributes));
    auto attributes = TRY(k_mailboxes_sealer.seal(m_key, row_id, "attributes", attributes_json));
    auto modseq = TRY(mailbox_int_to_sql(m.highest_mod_sequence, "modseq_out_of_range"));
    std::optional<std::string> delimiter;
    if (m.delimiter && !m.delimiter->empty())
        delimiter = first_character(*m.delimiter);

    // The update leaves id, account_id, remote_identifier_fp and created_at alone: the first three
    // are what the row was found by or is known as, and the creation time belongs to the first
    // insert. The other columns are overwritten, so an absent uid_validity or last_uid in the
    // record replaces a stored one with NULL.
    const char* sql = found
        ? "UPDATE mailboxes SET remote_identifier_sealed = ?1, display_name_sealed = ?2, special_use = ?3, delimiter = "
          "?4, attributes_sealed = ?5, uid_validity = ?6, highest_mod_sequence = ?7, last_uid = ?8, sync_state = ?9, "
          "updated_at = ?10 WHERE id = ?11"
        : "INSERT INTO mailboxes (id, account_id, remote_identifier_sealed, remote_identifier_fp, display_name_sealed, "
          "special_use, delimiter, attributes_sealed, uid_validity, highest_mod_sequence, last_uid, sync_state, "
          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
    const std::string_view reason = found ? "update_failed" : "insert_failed";
    auto stmt = Statement::prepare(guard, sql);
    if (!stmt)
        return std::unexpected(mailboxes_logged(reason, stmt.error().text()));
    // The insert also names the row, its account and the fingerprint; the update keys on the id.
    detail::Binder b(*stmt);
    // Parameters are bound by position, so each conditional call shifts the later ones. The sealed
    // name is ?3 in the insert, after id and account, but ?1 in the update; updated_at ends up as
    // ?14 or ?10. A new column has to be placed in both statements and in this sequence.
    if (!found)
        b.text(uuid_text(m.id)).text(uuid_text(m.account_id));
    b.blob(remote);
    if (!found)
        b.text(fingerprint);
    b.blob(display).text(special_use_to_sql(m.special_use)).opt_text(delimiter).blob(attributes);
    b.opt_int(u32_param(m.uid_validity)).opt_int(modseq).opt_int(u32_param(m.last_uid));
    b.text(sync_state_to_sql(m.sync_state));
    if (!found)
        b.integer(m.created_at);
    b.integer(m.updated_at);
    if (found)
        b.text(uuid_text(row_id));
    if (auto ran = b.run(); !ran)
        return std::unexpected(mailboxes_logged(reason, ran.error().text()));
    return row_id;
}

namespace {

// One whole row by a query over k_mailbox_columns whose parameters the binder sets.
template<typename Bind>
core::Result<std::optional<MailboxRow>> read_one_row(
    DbLock& guard, std::string_view where, std::string_view reason, const Bind& bind)
{
    // The condition is pasted into the statement, so callers pass fixed text with placeholders and
    // supply values through bind.
    std::string sql = "SELECT ";
    sql += k_mailbox_columns;
    sql += " FROM mailboxes WHERE ";
    sql += where;
    auto stmt = Statement::prepare(guard, sql);
    if (!stmt)
        return std::unexpected(mailboxes_logged(reason, stmt.error().text()));
    detail::Binder b(*stmt);
    bind(b);
    if (auto bound = b.result(); !bound)
        return std::unexpected(mailboxes_logged(reason, bound.error().text()));
    auto step = stmt->step();
    if (!step)
        return std::unexpected(mailboxes_logged(reason, step.error().text()));
    // No row is a successful empty result, which lets get report it as an error and find_by_remote
    // as a normal answer.
    if (!*step)
        return std::optional<MailboxRow> {};
    auto row = read_mailbox_row(*stmt);
    if (!row)
        return std::unexpected(mailboxes_logged(reason, row.error().text()));
    return std::optional<MailboxRow>(std::move(*row));
}

// Runs one UPDATE keyed on the folder id; no row changed is the not-found error.
core::Result<void> update_one(DbLock& guard, std::string_view sql, std::string_view reason,
    const std::function<void(detail::Binder&)>& bind)
{
    auto stmt = Statement::prepare(guard, sql);
    if (!stmt)
        return std::unexpected(mailboxes_logged(reason, stmt.error().text()));
    detail::Binder b(*stmt);
    bind(b);
    if (auto ran = b.run(); !ran)
        return std::unexpected(mailboxes_logged(reason, ran.error().text()));
    // The count is meaningful only after the statement has run. It turns an update of a folder
    // that has since been deleted into an error instead of a silent success.
    if (stmt->changes() == 0)
        return std::unexpected(mailbox_not_found_error());
    return {};
}

} // namespace

core::Result<Mailbox> MailboxStore::get(const Uuid& id)
{
    auto guard = m_database.lock();
    auto row = TRY(read_one_row(guard, "id = ?1", "get_failed", [&](detail::Binder& b) { b.text(uuid_text(id)); }));
    if (!row)
        return std::unexpected(mailbox_not_found_error());
    return decode_row(*row);
}

core::Result<std::optional<Mailbox>> MailboxStore::find_by_remote(const Uuid& account_id, std::string_view name)
{
    // The name is matched through its fingerprint because the table holds the name itself only in
    // sealed form, which a query cannot compare.
    const std::string fingerprint = remote_identifier_fingerprint(account_id, name);
    auto guard = m_database.lock();
    auto row = TRY(read_one_row(guard, "account_id = ?1 AND remote_identifier_fp = ?2", "find_failed",
        [&](detail::Binder& b) { b.text(uuid_text(account_id)).text(fingerprint); }));
    if (!row)
        return std::optional<Mailbox> {};
    return std::optional<Mailbox>(TRY(decode_row(*row)));
}

core::Result<UidValidityOutcome> MailboxStore::reconcile_uid_validity(
    const Uuid& id, std::uint32_t server_value, std::int64_t now)
{
    const std::string id_text = uuid_text(id);
    // Held from the read to the last write, so the decision below rests on the value that is then
    // replaced.
    auto guard = m_database.lock();
    std::optional<std::int64_t> stored;
    {
        auto stmt = Statement::prepare(guard, "SELECT uid_validity FROM mailboxes WHERE id = ?1");
        if (!stmt)
            return std::unexpected(mailboxes_logged("uid_validity_read_failed", stmt.error().text()));
        auto bound = stmt->bind_text(1, id_text);
        // A failed bind is passed on as a failed step, so the one check below covers both.
        auto step = bound ? stmt->step() : SqlResult<bool>(std::unexpected(bound.error()));
        if (!step)
            return std::unexpected(mailboxes_logged("uid_validity_read_failed", step.error().text()));
        if (!*step)
            return std::unexpected(mailbox_not_found_error());
        auto value = stmt->opt_integer(0);
        if (!value)
            return std::unexpected(mailboxes_logged("uid_validity_read_failed", value.error().text()));
        stored = *value;
    }
    auto current = TRY(mailbox_int_from_sql(stored, "uid_validity_out_of_range"));
    const auto server = static_cast<std::int64_t>(server_value);
    // With no earlier value there is no old numbering to discard: only the value and the time are
    // written, and a single statement needs no explicit transaction.
    if (!current) {
        TRY(update_one(guard, "UPDATE mailboxes SET uid_validity = ?1, updated_at = ?2 WHERE id = ?3",
            "uid_validity_write_failed", [&](detail::Binder& b) { b.integer(server).integer(now).text(id_text); }));
        return UidValidityOutcome::FirstRecorded;
    }
    // For a stored 7 and a server value of 7 nothing is written, not even updated_at. A server
    // value of 9 goes on to the reset.
    if (*current == server_value)
        return UidValidityOutcome::Unchanged;
    // The folder row and both message tables must change together. If the new value were stored
    // without clearing the UIDs, the next check would report Unchanged and the old UIDs would
    // stay.
    auto tx = ImmediateTransaction::begin(guard);
    if (!tx)
        return std::unexpected(mailbox_uid_validity_reset_failed_error(tx.error()));
    TRY(update_one(guard,
        "UPDATE mailboxes SET uid_validity = ?1, last_uid = NULL, highest_mod_sequence = NULL, sync_state = ?2, "
        "updated_at = ?3 WHERE id = ?4",
        "uid_validity_reset_failed", [&](detail::Binder& b) {
            b.integer(server).text(sync_state_to_sql(SyncState::NeedsReconciliation)).integer(now).text(id_text);
        }));
    // The UIDs go from the messages and from their listing rows alike.
    for (const char* sql : { "UPDATE message_listing SET remote_uid = NULL WHERE message_rowid IN (SELECT rowid FROM "
                             "messages WHERE mailbox_id = ?1)",
             "UPDATE messages SET remote_uid = NULL WHERE mailbox_id = ?1" }) {
        // These statements do not use update_one, because a folder without messages changes no
        // rows and that is not an error here.
        auto stmt = Statement::prepare(guard, sql);
        if (!stmt)
            return std::unexpected(mailbox_uid_validity_reset_failed_error(stmt.error().text()));
        detail::Binder b(*stmt);
        b.text(id_text);
        if (auto ran = b.run(); !ran)
            return std::unexpected(mailbox_uid_validity_reset_failed_error(ran.error().text()));
    }
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(mailbox_uid_validity_reset_failed_error(committed.error()));
    return UidValidityOutcome::Changed;
}

core::Result<void> MailboxStore::note_progress(const Uuid& id, std::optional<std::uint32_t> last_uid, std::int64_t now)
{
    auto guard = m_database.lock();
    // Overload for callers without a lock. Code that already holds one calls the DbLock version
    // directly instead of locking a second time.
    return note_progress(guard, id, last_uid, now);
}

core::Result<void> MailboxStore::note_partial_progress(
    DbLock& guard, const Uuid& id, std::optional<std::uint32_t> last_uid, std::int64_t now)
{
    // An absent last_uid is written as NULL; it does not mean "keep the stored value".
    // highest_mod_sequence and sync_state are untouched, so an interrupted pass is not marked as
    // Synced.
    return update_one(guard, "UPDATE mailboxes SET last_uid = ?1, updated_at = ?2 WHERE id = ?3", "progress_failed",
        [&](detail::Binder& b) { b.opt_int(u32_param(last_uid)).integer(now).text(uuid_text(id)); });
}

core::Result<void> MailboxStore::note_progress(
    DbLock& guard, const Uuid& id, std::optional<std::uint32_t> last_uid, std::int64_t now)
{
    return update_one(guard,
        "UPDATE mailboxes SET last_uid = ?1, highest_mod_sequence = ?2, sync_state = ?3, updated_at = ?4 WHERE id = ?5",
        "progress_failed", [&](detail::Binder& b) {
            // The binding order follows ?1 to ?5. The modification sequence is bound as NULL on
            // purpose of the statement, so a value stored earlier by write_row does not outlast a
            // finished pass.
            b.opt_int(u32_param(last_uid)).opt_int(std::nullopt).text(sync_state_to_sql(SyncState::Synced));
            b.integer(now).text(uuid_text(id));
        });
}

core::Result<bool> MailboxStore::remove(const Uuid& account_id, const Uuid& id)
{
    auto guard = m_database.lock();
    // Both ids must match, so a folder id paired with another account's id deletes nothing and
    // returns false.
    auto stmt = Statement::prepare(guard, "DELETE FROM mailboxes WHERE id = ?1 AND account_id = ?2");
    if (!stmt)
        return std::unexpected(mailboxes_logged("delete_failed", stmt.error().text()));
    detail::Binder b(*stmt);
    b.text(uuid_text(id)).text(uuid_text(account_id));
    if (auto ran = b.run(); !ran)
        return std::unexpected(mailboxes_logged("delete_failed", ran.error().text()));
    return stmt->changes() > 0;
}

core::Result<void> MailboxStore::note_error(const Uuid& id, std::int64_t now)
{
    auto guard = m_database.lock();
    // last_uid, uid_validity and highest_mod_sequence keep their values, so recording a failure
    // does not discard the progress already made.
    return update_one(guard, "UPDATE mailboxes SET sync_state = ?1, updated_at = ?2 WHERE id = ?3",
        "error_state_failed",
        [&](detail::Binder& b) { b.text(sync_state_to_sql(SyncState::Error)).integer(now).text(uuid_text(id)); });
}

} // namespace store
