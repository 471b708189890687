// The contact store: display name, addresses, notes and key fingerprints sealed under the contacts
// key (kind "contact"); the address index maps fingerprints of normalised addresses to the contact
// saved last with that address.
#include "store/Contacts.h"

#include "core/Idn.h"
#include "core/Utf8.h"
#include "crypto/DomainKey.h"
#include "store/Messages.h"
#include "store/RecordSql.h"

namespace store {

namespace {

// This name tags the store's errors and log entries, while the kind below goes into the context of
// sealed fields and address fingerprints. Writing and reading must use the same kind.
constexpr std::string_view k_contacts_module = "contacts";
constexpr std::string_view k_contacts_kind = "contact";
// The order is a contract with contacts_read_row, which reads by position. A column added or moved
// here must change there too, and in the separate INSERT list of write_row.
constexpr std::string_view k_contacts_columns = "id, display_name_sealed, addresses_sealed, notes_sealed, public_keys_sealed, "
                                       "penumbrix_identity_reference, trust_state, created_at, updated_at, blocked_at";

core::MailError contacts_error(std::string_view reason)
{
    return detail::store_error(k_contacts_module, reason);
}
core::MailError contacts_logged(std::string_view reason, std::string_view cause)
{
    return detail::logged_store_error(k_contacts_module, reason, cause);
}

constexpr detail::FieldSealer k_contacts_sealer { k_contacts_module, k_contacts_kind };

// Copies the columns without decrypting anything; decode_row does that later with the key.
SqlResult<ContactRow> contacts_read_row(const Statement& stmt)
{
    ContactRow row;
    // The chain follows k_contacts_columns one call per column. Its outcome is checked once, after
    // the last call. The opt_ readers are for the columns that may be NULL.
    auto read = detail::ColumnReader(stmt)
                    .text(row.id)
                    .blob(row.display_name_sealed)
                    .blob(row.addresses_sealed)
                    .opt_blob(row.notes_sealed)
                    .opt_blob(row.public_keys_sealed)
                    .opt_text(row.penumbrix_identity_reference)
                    .text(row.trust_state)
                    .integer(row.created_at)
                    .integer(row.updated_at)
                    .opt_integer(row.blocked_at)
                    .result();
    if (!read)
        return std::unexpected(std::move(read.error()));
    return row;
}

} // namespace

std::string trust_state_to_sql(TrustState value)
{
    return std::string(core::trust_state_name(value));
}
// Gives nothing for a name it doesn't know, which decode_row turns into an error for the row.
std::optional<TrustState> trust_state_from_str(std::string_view text)
{
    return core::trust_state_from_name(text);
}

core::MailError contact_not_found_error()
{
    return core::mail_error_with_diagnostic(
        core::mail_error_with_message(
            core::mail_error_new(core::ErrorCode::AccountConfigurationInvalid), "This contact no longer exists."),
        "store.contacts.not_found");
}

// Both storing and look-up reach this through address_fingerprint, so the two sides agree.
// Changing the rule would leave index rows already written under fingerprints that look-ups no
// longer compute.
std::string normalize_contact_address(std::string_view address)
{
    return core::address_key(core::trim_unicode_white_space(address));
}

// Keeps two values derived from the root key and not the root key itself: m_key seals and opens
// fields, m_fp_key only fingerprints addresses.
ContactStore::ContactStore(Database database, const crypto::Key32& root_key)
    : m_database(std::move(database))
    , m_key(crypto::derive_domain_key(root_key, crypto::KeyDomain::Contacts))
    , m_fp_key(crypto::domain_subkey(root_key, crypto::KeyDomain::Contacts))
{
}

ContactStore::~ContactStore() = default;

std::string ContactStore::address_fingerprint(std::string_view address) const
{
    // The nil id stands where a record id would go, because a look-up knows the address but not
    // its contact. The fingerprint must therefore come out the same whichever contact holds the
    // address.
    return crypto::blind_index(
        m_fp_key, crypto::FieldContext { k_contacts_kind, "address", k_nil_uuid }, normalize_contact_address(address));
}

core::Result<void> ContactStore::upsert(const Contact& c)
{
    // Declared before the transaction so that it is destroyed after it: on an early return the
    // rollback still runs under the lock.
    auto guard = m_database.lock();
    auto tx = ImmediateTransaction::begin(guard);
    if (!tx)
        return std::unexpected(contacts_logged("transaction_failed", tx.error()));
    // A failure here leaves through the destructor of tx, which rolls back, so the contact row and
    // its index rows change together or not at all.
    TRY(write_row(guard, c));
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(contacts_logged("commit_failed", committed.error()));
    return {};
}

// Expects the caller to hold the lock and an open transaction, since it issues several dependent
// statements and undoes none of them itself.
core::Result<void> ContactStore::write_row(DbLock& guard, const Contact& c)
{
    // All sealing comes before the first SQL statement. Each value is bound to the contact id and
    // a field name, and decode_row must pass the same pair to open it.
    auto display = TRY(k_contacts_sealer.seal(m_key, c.id, "display_name", c.display_name));
    auto addresses_json = TRY(to_json_address_list(k_contacts_module, c.addresses));
    auto addresses = TRY(k_contacts_sealer.seal(m_key, c.id, "addresses", addresses_json));
    std::optional<std::string> notes;
    if (c.notes)
        notes = TRY(k_contacts_sealer.seal(m_key, c.id, "notes", *c.notes));
    // An empty list is still encoded and sealed, so this column is always written, unlike notes,
    // which stay NULL when absent.
    auto keys_json = TRY(to_json_string_list(k_contacts_module, c.public_key_fingerprints));
    auto keys = TRY(k_contacts_sealer.seal(m_key, c.id, "public_keys", keys_json));
    std::vector<std::string> fingerprints;
    // The address is reduced to its bare form first. find_by_address doesn't do this, so its
    // callers must pass a bare address.
    for (const auto& address : c.addresses)
        fingerprints.push_back(address_fingerprint(core::mailbox_address_bare(address)));
    const std::string id_text = uuid_text(c.id);

    {
        // created_at is missing from the update list on purpose. If a row holds created_at 100 and
        // the same id is saved with created_at 200 and updated_at 200, the row ends with 100 and
        // 200.
        auto stmt = Statement::prepare(guard,
            "INSERT INTO contacts (id, display_name_sealed, addresses_sealed, notes_sealed, public_keys_sealed, "
            "penumbrix_identity_reference, trust_state, created_at, updated_at, blocked_at) VALUES (?1, ?2, ?3, ?4, "
            "?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET display_name_sealed = "
            "excluded.display_name_sealed, addresses_sealed = excluded.addresses_sealed, notes_sealed = "
            "excluded.notes_sealed, public_keys_sealed = excluded.public_keys_sealed, penumbrix_identity_reference = "
            "excluded.penumbrix_identity_reference, trust_state = excluded.trust_state, updated_at = "
            "excluded.updated_at, blocked_at = excluded.blocked_at");
        if (!stmt)
            return std::unexpected(contacts_logged("upsert_failed", stmt.error().text()));
        detail::Binder b(*stmt);
        b.text(id_text).blob(display).blob(addresses).opt_blob(notes).blob(keys);
        b.opt_text(c.penumbrix_identity_reference).text(trust_state_to_sql(c.trust_state));
        b.integer(c.created_at).integer(c.updated_at).opt_int(c.blocked_at);
        if (auto ran = b.run(); !ran)
            return std::unexpected(contacts_logged("upsert_failed", ran.error().text()));
    }
    {
        // Old index rows go first, so dropped addresses stop resolving. If a contact had addresses
        // A and B and is saved with B alone, both rows are deleted and only B is inserted again.
        auto stmt = Statement::prepare(guard, "DELETE FROM contact_address_index WHERE contact_id = ?1");
        // A failed prepare is turned into the same result type as a failed run, so one check
        // covers both.
        auto ran = stmt ? detail::Binder(*stmt).text(id_text).run() : SqlResult<void>(std::unexpected(stmt.error()));
        if (!ran)
            return std::unexpected(contacts_logged("address_clear_failed", ran.error().text()));
    }
    // With no addresses the loop does nothing, and the contact can then be found only by id or in
    // the list.
    for (const auto& fp : fingerprints) {
        auto stmt = Statement::prepare(
            guard, "INSERT OR REPLACE INTO contact_address_index (address_fp, contact_id) VALUES (?1, ?2)");
        auto ran = stmt ? detail::Binder(*stmt).text(fp).text(id_text).run()
                        : SqlResult<void>(std::unexpected(stmt.error()));
        if (!ran)
            return std::unexpected(contacts_logged("address_index_failed", ran.error().text()));
    }
    return {};
}

core::Result<Contact> ContactStore::decode_row(const ContactRow& row) const
{
    Contact c;
    // The id is parsed first because opening each sealed field needs it.
    c.id = TRY(detail::parse_record_id(k_contacts_module, row.id, "id_unparseable"));
    auto addresses = TRY(k_contacts_sealer.open(m_key, c.id, "addresses", row.addresses_sealed));
    c.addresses = TRY(from_json_address_list(k_contacts_module, addresses));
    // A NULL column leaves the fingerprint list empty instead of failing.
    if (row.public_keys_sealed) {
        auto keys = TRY(k_contacts_sealer.open(m_key, c.id, "public_keys", *row.public_keys_sealed));
        c.public_key_fingerprints = TRY(from_json_string_list(k_contacts_module, keys));
    }
    if (row.notes_sealed)
        c.notes = TRY(k_contacts_sealer.open(m_key, c.id, "notes", *row.notes_sealed));
    c.display_name = TRY(k_contacts_sealer.open(m_key, c.id, "display_name", row.display_name_sealed));
    auto trust = trust_state_from_str(row.trust_state);
    // An unknown trust state fails the whole row; no default is substituted that could misstate
    // the trust.
    if (!trust)
        return std::unexpected(contacts_error("variant_decode_failed"));
    c.trust_state = *trust;
    c.penumbrix_identity_reference = row.penumbrix_identity_reference;
    c.created_at = row.created_at;
    c.updated_at = row.updated_at;
    c.blocked_at = row.blocked_at;
    return c;
}

core::Result<std::vector<Contact>> ContactStore::list()
{
    std::string sql = "SELECT ";
    sql += k_contacts_columns;
    // The id breaks ties, so contacts created at the same time keep a stable order.
    sql += " FROM contacts ORDER BY created_at, id";
    auto guard = m_database.lock();
    auto stmt = TRY(detail::prepare_query(guard, k_contacts_module, sql));
    // A failed first step is the query failing, not one of its rows.
    return detail::decode_rows(
        stmt, k_contacts_module, contacts_read_row, [this](const ContactRow& row) { return decode_row(row); }, "query_failed");
}

core::Result<Contact> ContactStore::get(const Uuid& id)
{
    std::string sql = "SELECT ";
    sql += k_contacts_columns;
    sql += " FROM contacts WHERE id = ?1";
    auto guard = m_database.lock();
    auto row = TRY(detail::get_row(guard, k_contacts_module, sql, id, contacts_read_row));
    // A missing row is an error here, whereas find_by_address reports an address without an index
    // entry as an empty success.
    if (!row)
        return std::unexpected(contact_not_found_error());
    return decode_row(*row);
}

core::Result<std::optional<Contact>> ContactStore::find_by_address(std::string_view address)
{
    const std::string fp = address_fingerprint(address);
    std::string owner;
    {
        // The block ends the lock before get() is called below. get() locks the same non-recursive
        // mutex, so holding it across that call would deadlock.
        auto guard = m_database.lock();
        auto stmt = Statement::prepare(guard, "SELECT contact_id FROM contact_address_index WHERE address_fp = ?1");
        if (!stmt)
            return std::unexpected(contacts_logged("address_lookup_failed", stmt.error().text()));
        if (auto bound = stmt->bind_text(1, fp); !bound)
            return std::unexpected(contacts_logged("address_lookup_failed", bound.error().text()));
        auto text = detail::first_text(*stmt);
        if (!text)
            return std::unexpected(contacts_logged("address_lookup_failed", text.error().text()));
        // The outer result tells a failed query, the inner one an address with no index row.
        if (!*text)
            return std::optional<Contact> {};
        owner = std::move(**text);
    }
    auto id = TRY(detail::parse_record_id(k_contacts_module, owner, "id_unparseable"));
    // The lock was released in between, so a contact deleted meanwhile surfaces as get()'s
    // not-found error, not as an empty result.
    return std::optional<Contact>(TRY(get(id)));
}

core::Result<void> ContactStore::remove(const Uuid& id)
{
    // One statement commits on its own, so no explicit transaction is opened as in upsert.
    auto guard = m_database.lock();
    auto stmt = Statement::prepare(guard, "DELETE FROM contacts WHERE id = ?1");
    if (!stmt)
        return std::unexpected(contacts_logged("delete_failed", stmt.error().text()));
    (void)stmt->bind_text(1, uuid_text(id));
    if (auto ran = stmt->run(); !ran)
        return std::unexpected(contacts_logged("delete_failed", ran.error().text()));
    // A DELETE that matches nothing still succeeds in SQL; only the change count shows that the
    // contact didn't exist.
    if (stmt->changes() == 0)
        return std::unexpected(contact_not_found_error());
    return {};
}

} // namespace store
