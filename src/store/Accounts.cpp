// Account records and the account store over table `accounts`: four sealed columns (display name,
// address, both server configurations) under the configuration key, the rest in plain columns
// (bare enumeration names, policies as JSON).
#include "store/Accounts.h"

#include "core/Log.h"
#include "crypto/DomainKey.h"
#include "store/Erase.h"
#include "store/RecordJson.h"
#include "store/RecordSql.h"
#include "store/Search.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace store {

namespace {

// Each account passes through this code in two forms: an Account in clear and an AccountRow
// holding the columns as stored. Saving turns the private parts into JSON or text, seals them and
// inserts the row. Loading copies a row out while the database lock is held, and decode_row opens
// and parses it after the lock is released. Both directions share the name tables and JSON records
// below, so a changed name or field must still read what is already stored. Removal plans its own
// deletes from the schema, and imports write inside one transaction.
constexpr std::string_view k_accounts_module = "accounts";
constexpr std::string_view k_accounts_kind = "account";

// In this table and the ones after it, a name's position stands for the enumerator with that
// number, so the order must follow the enumeration. The names are also what the database holds:
// renaming one makes existing rows unreadable, and moving one gives them another meaning.
constexpr std::array<std::string_view, 8> k_provider_names { "GenericImap", "Gmail", "Microsoft365", "Fastmail",
    "ProtonBridge", "Stalwart", "LocalTest", "PenumbrixRelay" };
constexpr std::array<std::string_view, 5> k_security_names { "Ok", "NeedsReauthentication", "TlsProblem",
    "TokenExpired", "Disabled" };
constexpr std::array<std::string_view, 5> k_sync_names { "ManualOnly", "HeadersOnly", "RecentBodies", "AllBodies",
    "FullOffline" };
constexpr std::array<std::string_view, 3> k_attachment_names { "OnDemand", "UnderSizeLimit", "Never" };
constexpr std::array<std::string_view, 2> k_remote_names { "BlockAlways", "BlockWithAllowList" };
constexpr std::array<std::string_view, 2> k_draft_names { "LocalOnly", "SyncToServer" };
constexpr std::array<std::string_view, 6> k_encryption_names { "Never", "WhenPossible", "Required", "AskEveryTime",
    "SignOnly", "EncryptAndSign" };
// These are the stored spellings for TlsMode. The wire table below spells the same three modes in
// the same order for TlsModeWire, so a mode added to one belongs in the other at the same
// position.
constexpr std::array<std::string_view, 3> k_tls_names { "Implicit", "StartTlsRequired", "PlaintextLocalhostOnly" };
constexpr std::array<std::string_view, 3> k_auth_names { "Password", "AppPassword", "OAuth2" };
constexpr std::array<std::string_view, 3> k_tls_wire_names { "implicit", "start_tls_required",
    "plaintext_localhost_only" };

// The order here is the order in which read_account_row takes the columns, so the two change
// together. The text ends at the table name, which lets get add a WHERE clause and list an ORDER
// BY. The column oauth_config_sealed is not selected, and write_row fills it with NULL.
constexpr std::string_view k_select_columns
    = "SELECT id, display_name_sealed, email_address_sealed, provider_type, imap_config_sealed, smtp_config_sealed, "
      "credential_reference, enabled, default_sender, sync_policy, attachment_policy, remote_content_policy, "
      "draft_policy, encryption_policy, created_at, updated_at, last_successful_sync_at, last_error_code, "
      "security_state FROM accounts";

using detail::Json;
namespace json = core::json;

core::MailError accounts_error(std::string_view reason)
{
    return detail::store_error(k_accounts_module, reason);
}
// Used where a lower layer supplies its own error text: reason is the fixed short code that names
// the failed step, and cause carries that text. Failures without such a cause go through
// accounts_error.
core::MailError accounts_logged(std::string_view reason, std::string_view cause)
{
    return detail::logged_store_error(k_accounts_module, reason, cause);
}

using detail::enum_from_name;
using detail::enum_name;

// Reads a whole JSON text with a value reader; white space around it is allowed.
template<typename Reader>
auto read_text(std::string_view text, const Reader& reader) -> std::optional<json::reader_value_t<Reader>>
{
    // The reader's account of what was wrong is dropped, so the public *_from_json functions
    // answer just a value or nothing. Loading from the database goes through decode instead, which
    // keeps failure as an error.
    auto value = json::read(text, reader);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

// Gives a quoted JSON string: SyncPolicy::RecentBodies becomes "RecentBodies" with its quotation
// marks. The policy columns hold this form, while provider_type and security_state hold the bare
// name, so the two kinds of column need different readers.
template<typename E, std::size_t N> std::string unit_json(const std::array<std::string_view, N>& names, E value)
{
    return detail::dump_json(Json(std::string(enum_name(names, value)))).value_or("");
}

// Two JSON shapes are accepted: a plain string for the kinds without data, and an object with one
// key for the kind that has a limit. "Never" gives kind Never with 0 bytes, and
// {"UnderSizeLimit":{"max_bytes":1048576}} gives kind UnderSizeLimit with 1048576. The shapes must
// match what attachment_policy_value writes.
json::ReadResult<AttachmentPolicy> read_attachment_policy(const json::Value& value)
{
    struct Limit {
        std::uint64_t max_bytes = 0;
    };
    // The static tables are built on the first call and reused after that. C++ makes this
    // initialisation happen once even when several threads arrive together.
    static const json::Record<Limit> limit { json::member("max_bytes", &Limit::max_bytes) };
    static const json::Variants<AttachmentPolicy> variants {
        json::unit_variant("OnDemand", AttachmentPolicy { AttachmentPolicy::Kind::OnDemand, 0 }),
        json::variant<AttachmentPolicy>("UnderSizeLimit",
            json::map(limit,
                [](Limit l) {
                    return AttachmentPolicy { AttachmentPolicy::Kind::UnderSizeLimit, l.max_bytes };
                })),
        json::unit_variant("Never", AttachmentPolicy { AttachmentPolicy::Kind::Never, 0 }),
    };
    return variants(value);
}

// The one description of a server configuration for reading. It serves the imap and smtp members
// of a whole account as well as the two sealed columns, so a change here alters both formats.
// Callers may keep the reference, because the record is a function static.
const json::Record<ServerConfig>& server_config_record()
{
    static const json::Record<ServerConfig> record {
        json::member("host", &ServerConfig::host),
        json::member("port", &ServerConfig::port),
        json::member("tls", &ServerConfig::tls, json::enumeration<TlsMode>(k_tls_names)),
        json::member("username", &ServerConfig::username),
        json::member("auth", &ServerConfig::auth, json::enumeration<AuthMethod>(k_auth_names)),
    };
    return record;
}

// The writing counterpart of server_config_record: the five keys and the two name tables have to
// agree with it. It returns a JSON value rather than text so that account_to_json can nest it,
// while write_row encodes it as a column of its own.
Json server_config_value(const ServerConfig& value)
{
    Json out = Json::object();
    out["host"] = value.host;
    out["port"] = value.port;
    out["tls"] = std::string(tls_mode_name(value.tls));
    out["username"] = value.username;
    out["auth"] = std::string(auth_method_name(value.auth));
    return out;
}

Json attachment_policy_value(const AttachmentPolicy& value)
{
    // The kinds without a limit are written as a bare string, and max_bytes is left out for them.
    // A byte count set on such a policy is therefore lost on a round trip and comes back as 0.
    if (value.kind != AttachmentPolicy::Kind::UnderSizeLimit)
        return Json(std::string(enum_name(k_attachment_names, value.kind)));
    Json inner = Json::object();
    inner["max_bytes"] = value.max_bytes;
    Json out = Json::object();
    out["UnderSizeLimit"] = std::move(inner);
    return out;
}

} // namespace

// Reads the layout that account_to_json writes, so a field added to Account needs a line in both.
// The database path does not come through here: decode_row assembles an account from its columns,
// and shares just the nested readers and name tables.
json::ReadResult<Account> read_account(const json::Value& value)
{
    static const json::Record<Account> record {
        json::member("id", &Account::id, json::uuid()),
        json::member("display_name", &Account::display_name),
        json::member("email_address", &Account::email_address, detail::read_address),
        json::member("provider_type", &Account::provider_type, json::enumeration<ProviderType>(k_provider_names)),
        json::member("imap", &Account::imap, server_config_record()),
        json::member("smtp", &Account::smtp, server_config_record()),
        json::member("credential_reference", &Account::credential_reference),
        json::member("enabled", &Account::enabled),
        json::member("default_sender", &Account::default_sender),
        json::member("sync_policy", &Account::sync_policy, json::enumeration<SyncPolicy>(k_sync_names)),
        json::member("attachment_policy", &Account::attachment_policy, read_attachment_policy),
        json::member("remote_content_policy", &Account::remote_content_policy,
            json::enumeration<RemoteContentPolicy>(k_remote_names)),
        json::member("draft_policy", &Account::draft_policy, json::enumeration<DraftPolicy>(k_draft_names)),
        json::member(
            "encryption_policy", &Account::encryption_policy, json::enumeration<EncryptionPolicy>(k_encryption_names)),
        json::member("created_at", &Account::created_at),
        json::member("updated_at", &Account::updated_at),
        json::optional_member("last_successful_sync_at", &Account::last_successful_sync_at),
        json::optional_member("last_error_code", &Account::last_error_code),
        json::member("security_state", &Account::security_state, json::enumeration<SecurityState>(k_security_names)),
    };
    return record(value);
}

namespace {

// Shared by write_row and decode_row. A field is sealed and opened under the key, the account id
// and a field name, and these names lack the column's ending: "imap_config" goes with
// imap_config_sealed. The pair of calls for one field must use the same name.
constexpr detail::FieldSealer k_accounts_sealer { k_accounts_module, k_accounts_kind };

// A plain JSON column (policies) or the JSON inside a sealed one; failure is json_decode_failed.
template<typename Reader> auto decode(std::string_view text, const Reader& reader)
{
    return detail::decode_json(k_accounts_module, text, reader);
}

} // namespace

// Copies the columns without opening or parsing them, which keeps the work done under the database
// lock short. The calls take the columns from left to right in the order of k_select_columns, so
// swapping two calls of the same type would exchange their values without a type error.
SqlResult<AccountRow> read_account_row(const Statement& stmt)
{
    AccountRow row;
    auto read = detail::ColumnReader(stmt)
                    .text(row.id)
                    .blob(row.display_name_sealed)
                    .blob(row.email_address_sealed)
                    .text(row.provider_type)
                    .blob(row.imap_config_sealed)
                    .blob(row.smtp_config_sealed)
                    .opt_text(row.credential_reference)
                    .integer(row.enabled)
                    .integer(row.default_sender)
                    .text(row.sync_policy)
                    .text(row.attachment_policy)
                    .text(row.remote_content_policy)
                    .text(row.draft_policy)
                    .text(row.encryption_policy)
                    .integer(row.created_at)
                    .integer(row.updated_at)
                    .opt_integer(row.last_successful_sync_at)
                    .opt_text(row.last_error_code)
                    .text(row.security_state)
                    .result();
    if (!read)
        return std::unexpected(std::move(read.error()));
    return row;
}

// The entry name comes from the id alone, not from credential_reference, so editing that reference
// does not change which entry is looked up.
std::string account_password_entry(const Account& account)
{
    return uuid_text(account.id);
}

std::string_view provider_type_name(ProviderType value)
{
    return enum_name(k_provider_names, value);
}
std::optional<ProviderType> provider_type_from_name(std::string_view text)
{
    return enum_from_name<ProviderType>(k_provider_names, text);
}
std::string_view security_state_name(SecurityState value)
{
    return enum_name(k_security_names, value);
}
std::optional<SecurityState> security_state_from_name(std::string_view text)
{
    return enum_from_name<SecurityState>(k_security_names, text);
}
std::string_view tls_mode_name(TlsMode value)
{
    return enum_name(k_tls_names, value);
}
std::string_view auth_method_name(AuthMethod value)
{
    return enum_name(k_auth_names, value);
}
std::string_view tls_mode_wire_name(TlsModeWire value)
{
    return enum_name(k_tls_wire_names, value);
}
std::optional<TlsModeWire> tls_mode_wire_from_name(std::string_view text)
{
    return enum_from_name<TlsModeWire>(k_tls_wire_names, text);
}

// The pairs from here to server_config_from_json turn one value into JSON text and back. A write
// that cannot be encoded yields an empty string rather than an error, which is why write_row calls
// detail::encode_json directly for values holding text or a number. A read that does not fit
// yields nothing.
std::string sync_policy_to_json(SyncPolicy value)
{
    return unit_json(k_sync_names, value);
}
std::optional<SyncPolicy> sync_policy_from_json(std::string_view text)
{
    return read_text(text, json::enumeration<SyncPolicy>(k_sync_names));
}
std::string attachment_policy_to_json(const AttachmentPolicy& value)
{
    return detail::dump_json(attachment_policy_value(value)).value_or("");
}
std::optional<AttachmentPolicy> attachment_policy_from_json(std::string_view text)
{
    return read_text(text, read_attachment_policy);
}
std::string remote_content_policy_to_json(RemoteContentPolicy value)
{
    return unit_json(k_remote_names, value);
}
std::optional<RemoteContentPolicy> remote_content_policy_from_json(std::string_view text)
{
    return read_text(text, json::enumeration<RemoteContentPolicy>(k_remote_names));
}
std::string draft_policy_to_json(DraftPolicy value)
{
    return unit_json(k_draft_names, value);
}
std::optional<DraftPolicy> draft_policy_from_json(std::string_view text)
{
    return read_text(text, json::enumeration<DraftPolicy>(k_draft_names));
}
std::string encryption_policy_to_json(EncryptionPolicy value)
{
    return unit_json(k_encryption_names, value);
}
std::optional<EncryptionPolicy> encryption_policy_from_json(std::string_view text)
{
    return read_text(text, json::enumeration<EncryptionPolicy>(k_encryption_names));
}
std::string server_config_to_json(const ServerConfig& value)
{
    return detail::dump_json(server_config_value(value)).value_or("");
}
std::optional<ServerConfig> server_config_from_json(std::string_view text)
{
    return read_text(text, server_config_record());
}

// Writes the whole account in clear, including the name, address and server user names that the
// table keeps sealed. The result must be handled as private data. read_account is the matching
// reader.
std::string account_to_json(const Account& value)
{
    Json out = Json::object();
    out["id"] = uuid_text(value.id);
    out["display_name"] = value.display_name;
    out["email_address"] = detail::address_to_value(value.email_address);
    out["provider_type"] = std::string(provider_type_name(value.provider_type));
    out["imap"] = server_config_value(value.imap);
    out["smtp"] = server_config_value(value.smtp);
    out["credential_reference"] = value.credential_reference;
    out["enabled"] = value.enabled;
    out["default_sender"] = value.default_sender;
    out["sync_policy"] = std::string(enum_name(k_sync_names, value.sync_policy));
    out["attachment_policy"] = attachment_policy_value(value.attachment_policy);
    out["remote_content_policy"] = std::string(enum_name(k_remote_names, value.remote_content_policy));
    out["draft_policy"] = std::string(enum_name(k_draft_names, value.draft_policy));
    out["encryption_policy"] = std::string(enum_name(k_encryption_names, value.encryption_policy));
    out["created_at"] = value.created_at;
    out["updated_at"] = value.updated_at;
    // The conditional picks between two Json values so that an unset time appears as an explicit
    // null and the key stays present. The last error code below is handled alike.
    out["last_successful_sync_at"]
        = value.last_successful_sync_at ? Json(*value.last_successful_sync_at) : Json(nullptr);
    out["last_error_code"] = value.last_error_code ? Json(*value.last_error_code) : Json(nullptr);
    out["security_state"] = std::string(security_state_name(value.security_state));
    return detail::dump_json(out).value_or("");
}

std::optional<Account> account_from_json(std::string_view text)
{
    return read_text(text, read_account);
}

// ---- legacy records ----

core::Result<Account> legacy_account_to_account(LegacyAccountV1 record, std::int64_t now)
{
    // An unreadable id stops the conversion before anything is moved out of the record.
    // import_legacy passes the error on, so one such record fails the import as a whole.
    auto id = core::try_parse_uuid(record.id);
    if (!id)
        return std::unexpected(core::mail_error_with_message(
            accounts_error("legacy_bad_id"), "A stored account has an id this build does not recognise."));
    // The last @ is the separator, since a quoted local part may hold one itself. For
    // "a@b"@example.org, with the quotation marks part of the address, the last @ is at index 5:
    // characters 0 to 4 become the local part "a@b" and the text from index 6 becomes example.org.
    auto at = record.email_address.rfind('@');
    if (at == std::string::npos)
        return std::unexpected(core::mail_error_with_message(
            accounts_error("legacy_bad_address"), "A stored account has an address without an @."));
    Account account;
    account.id = *id;
    account.display_name = std::move(record.display_name);
    account.email_address = core::mailbox_address_new(
        std::nullopt, record.email_address.substr(0, at), record.email_address.substr(at + 1));
    account.provider_type = ProviderType::GenericImap;
    // The user name is copied here because the smtp configuration below needs it again and moves
    // it. Swapping the two statements would leave imap with a moved-from string. The casts carry
    // the old number over unchanged, so the record's TLS values and TlsMode must agree number for
    // number.
    account.imap = ServerConfig { std::move(record.imap_host), record.imap_port, static_cast<TlsMode>(record.imap_tls),
        record.username, AuthMethod::Password };
    account.smtp = ServerConfig { std::move(record.smtp_host), record.smtp_port, static_cast<TlsMode>(record.smtp_tls),
        std::move(record.username), AuthMethod::Password };
    // Keeps the old id text exactly as it was recorded, which may differ in spelling from what
    // uuid_text gives for the parsed id. It is moved last, after the parse above has read it.
    account.credential_reference = std::move(record.id);
    // From here on the values are fixed defaults and do not come from the record. Both times are
    // set to now, and the last sync time and last error code stay unset, so they are stored as
    // NULL.
    account.enabled = true;
    account.default_sender = false;
    account.sync_policy = SyncPolicy::RecentBodies;
    account.attachment_policy = AttachmentPolicy { AttachmentPolicy::Kind::OnDemand, 0 };
    account.remote_content_policy = RemoteContentPolicy::BlockWithAllowList;
    account.draft_policy = DraftPolicy::LocalOnly;
    account.encryption_policy = EncryptionPolicy::AskEveryTime;
    account.created_at = now;
    account.updated_at = now;
    account.security_state = SecurityState::Ok;
    return account;
}

// ---- store ----

AccountStore::AccountStore(Database database, const crypto::Key32& root_key)
    : m_database(std::move(database))
    , m_key(crypto::derive_domain_key(root_key, crypto::KeyDomain::Configuration))
{
}

AccountStore::~AccountStore() = default;

// A single row needs no explicit transaction, because SQLite runs a lone INSERT as one of its own.
// The lock is taken here and handed on, since write_row expects its caller to hold it.
core::Result<void> AccountStore::insert(const Account& account)
{
    auto guard = m_database.lock();
    return write_row(guard, account);
}

// Takes the caller's lock rather than locking itself, so that import_accounts can call it
// repeatedly inside one transaction. Sealing and encoding finish before the statement is prepared,
// so a value that cannot be encoded leaves the database untouched.
core::Result<void> AccountStore::write_row(DbLock& connection, const Account& account)
{
    auto display = TRY(k_accounts_sealer.seal(m_key, account.id, "display_name", account.display_name));
    auto address_json = TRY(detail::encode_json(k_accounts_module, detail::address_to_value(account.email_address)));
    auto address = TRY(k_accounts_sealer.seal(m_key, account.id, "email_address", address_json));
    auto imap_json = TRY(detail::encode_json(k_accounts_module, server_config_value(account.imap)));
    auto imap = TRY(k_accounts_sealer.seal(m_key, account.id, "imap_config", imap_json));
    auto smtp_json = TRY(detail::encode_json(k_accounts_module, server_config_value(account.smtp)));
    auto smtp = TRY(k_accounts_sealer.seal(m_key, account.id, "smtp_config", smtp_json));
    auto attachment = TRY(detail::encode_json(k_accounts_module, attachment_policy_value(account.attachment_policy)));

    // There are twenty columns but nineteen parameters: the seventh column, oauth_config_sealed,
    // gets a literal NULL, so from there on the parameter number is one less than the column's
    // position. For example, credential_reference is the eighth column and takes ?7. It is a plain
    // INSERT, so an existing account is not updated by it.
    auto stmt = Statement::prepare(connection,
        "INSERT INTO accounts (id, display_name_sealed, email_address_sealed, provider_type, imap_config_sealed, "
        "smtp_config_sealed, oauth_config_sealed, credential_reference, enabled, default_sender, sync_policy, "
        "attachment_policy, remote_content_policy, draft_policy, encryption_policy, created_at, updated_at, "
        "last_successful_sync_at, last_error_code, security_state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
    if (!stmt)
        return std::unexpected(accounts_logged("insert_failed", stmt.error().text()));
    // The values are given in parameter order, with no numbers to show a slip: the first line
    // below covers ?1 to ?4, the second ?5 to ?7, the third ?8 and ?9, and the last ends at ?19. A
    // column inserted in the middle has to be added at the same place here.
    detail::Binder b(*stmt);
    b.text(uuid_text(account.id)).blob(display).blob(address).text(provider_type_name(account.provider_type));
    b.blob(imap).blob(smtp).text(account.credential_reference);
    b.integer(account.enabled ? 1 : 0).integer(account.default_sender ? 1 : 0);
    b.text(sync_policy_to_json(account.sync_policy)).text(attachment);
    b.text(remote_content_policy_to_json(account.remote_content_policy));
    b.text(draft_policy_to_json(account.draft_policy)).text(encryption_policy_to_json(account.encryption_policy));
    b.integer(account.created_at).integer(account.updated_at).opt_int(account.last_successful_sync_at);
    b.opt_text(account.last_error_code).text(security_state_name(account.security_state));
    if (auto ran = b.run(); !ran)
        return std::unexpected(accounts_logged("insert_failed", ran.error().text()));
    return {};
}

// Holds the lock just for the query: the row is copied out in the inner block, and opening the
// sealed columns happens after it. An id that matches no row becomes an error carrying a message
// for the user, whereas a row that exists but cannot be decoded returns the error from decode_row.
core::Result<Account> AccountStore::get(const Uuid& id)
{
    std::optional<AccountRow> row;
    {
        auto guard = m_database.lock();
        std::string sql(k_select_columns);
        sql += " WHERE id = ?1";
        row = TRY(detail::get_row(guard, k_accounts_module, sql, id, read_account_row));
    }
    if (!row)
        return std::unexpected(core::mail_error_with_diagnostic(
            core::mail_error_with_message(
                core::mail_error_new(core::ErrorCode::AccountConfigurationInvalid), "This account no longer exists."),
            "store.accounts.not_found"));
    return decode_row(*row);
}

namespace {

// The connection's value of one pragma for one operation, put back when the holder goes (on every
// path).
class PragmaHold {
public:
    static std::expected<PragmaHold, std::string> begin(DbLock& lock, std::string_view name, std::string_view value)
    {
        auto previous = pragma_number(lock, "PRAGMA " + std::string(name));
        if (!previous)
            return std::unexpected(previous.error().text());
        // Made before the change, so a change that fails halfway is put back too.
        PragmaHold holder(lock, name, *previous);
        if (auto set = exec_batch(lock, "PRAGMA " + std::string(name) + " = " + std::string(value)); !set)
            return std::unexpected(set.error().text());
        return holder;
    }
    PragmaHold(PragmaHold&& other) noexcept
        : m_lock(std::exchange(other.m_lock, nullptr))
        , m_name(std::move(other.m_name))
        , m_previous(other.m_previous)
    {
    }
    PragmaHold& operator=(PragmaHold&&) = delete;
    ~PragmaHold()
    {
        // A destructor cannot report failure, so the result is dropped. The statement goes through
        // the borrowed lock, which therefore has to outlive the holder: declare the holder after
        // the lock.
        if (m_lock != nullptr)
            (void)exec_batch(*m_lock, "PRAGMA " + m_name + " = " + std::to_string(m_previous));
    }

private:
    PragmaHold(DbLock& lock, std::string_view name, std::int64_t previous)
        : m_lock(&lock)
        , m_name(name)
        , m_previous(previous)
    {
    }
    DbLock* m_lock;
    std::string m_name;
    std::int64_t m_previous;
};

// What deleting one account row reaches through ON DELETE CASCADE, as plain deletes: each table
// the cascade reaches, children before their parents, with the condition that picks the rows the
// cascade would delete (parameter ?1 is the account id), and the triggers on those tables.
//
// The cascade runs as a trigger program, so SQLite keeps a statement journal for it: a copy of
// every page the delete changes, which for an account whose mail shares pages with another's is
// most of the file. The same deletes run one table at a time with foreign keys off need none. A
// table that others refer to (folders, messages) is read once: the rowids and keys of its rows to
// delete go to a temporary table first, which its children's deletes and its own then read.
struct CascadePlan {
    // The three lists run in this order. collect is parents first, since a table's selection may
    // read the temporary table of its parent. deletes is children first. cleanup drops the
    // temporary tables. The root's own row is in none of them, and remove deletes it separately.
    std::vector<std::string> collect;
    std::vector<std::string> deletes;
    std::vector<std::string> cleanup;
    // Search triggers of other accounts on a table the plan deletes from: dropped for the deletes
    // (none of them fires for the removed account's rows) and made again from their own text.
    std::vector<std::pair<std::string, std::string>> triggers;
};

// Empty when the schema holds something the plain deletes would not do alike (an action other
// than CASCADE, a composite or implicit key, a cycle, a table others refer to without a rowid, a
// trigger other than a search table's): the caller then lets the cascade run.
SqlResult<std::optional<CascadePlan>> plan_cascade(DbLock& lock, std::string_view root)
{
    // One column of one foreign key. If folders.account_id refers to accounts.id, child is
    // folders, column is account_id, parent is accounts and parent_column is id. seq is the
    // column's place within its key, so a value above 0 shows a key made of several columns.
    struct Edge {
        std::string child, column, parent, parent_column, on_delete;
        std::int64_t seq;
    };
    std::vector<Edge> edges;
    {
        // SQLite reports a NULL target column when a foreign key names just the parent table.
        // coalesce turns that into an empty string, which the check further down takes as a sign
        // to give up on the plan.
        auto st = TRY(Statement::prepare(lock,
            "SELECT m.name, f.\"from\", f.\"table\", coalesce(f.\"to\", ''), f.on_delete, f.seq FROM sqlite_master m, "
            "pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY m.name, f.id, f.seq"));
        while (TRY(st.step()))
            edges.push_back(Edge { TRY(st.text(0)), TRY(st.text(1)), TRY(st.text(2)), TRY(st.text(3)), TRY(st.text(4)),
                TRY(st.integer(5)) });
    }
    // The tables the cascade reaches, then put parents first (each table after every table it
    // refers to inside the reach); a cycle leaves tables unplaced.
    std::vector<std::string> reach { std::string(root) };
    auto reaches = [&](std::string_view table) { return std::find(reach.begin(), reach.end(), table) != reach.end(); };
    // Repeats until a full pass adds nothing, because edges come sorted by child name and not by
    // depth. With attachments under messages under folders under accounts, the first pass skips
    // attachments, as messages is not yet reached, then adds folders and messages. The second adds
    // attachments and the third finds nothing new.
    for (bool grew = true; grew;) {
        grew = false;
        for (const Edge& e : edges)
            if (reaches(e.parent) && !reaches(e.child)) {
                reach.push_back(e.child);
                grew = true;
            }
    }
    // This looks at keys whose parent is in the reach, so an unusual key elsewhere in the schema
    // does not matter. SET NULL or RESTRICT would need something other than a delete, and a table
    // that refers to itself would need its rows followed level by level.
    for (const Edge& e : edges)
        if (reaches(e.parent)
            && (e.on_delete != "CASCADE" || e.seq != 0 || e.parent_column.empty() || e.child == e.parent))
            return std::optional<CascadePlan> {};
    std::vector<std::string> reached { std::string(root) };
    // Gives the index in reached, or reached.size() when the table has not been placed. in_reach
    // relies on that, so during the loop below it means already placed, and afterwards it means
    // part of the reach. The same index later picks the entry in referred and condition.
    auto position = [&](std::string_view table) {
        return static_cast<std::size_t>(std::find(reached.begin(), reached.end(), table) - reached.begin());
    };
    auto in_reach = [&](std::string_view table) { return position(table) < reached.size(); };
    for (bool placed = true; placed && reached.size() < reach.size();) {
        placed = false;
        for (const auto& table : reach) {
            if (in_reach(table))
                continue;
            // A table waits until its parents inside the reach are placed; parents outside it are
            // ignored, as no rows of theirs are deleted here. If a pass places nothing, the outer
            // loop stops and the size check below turns the schema down.
            bool ready = true;
            for (const Edge& e : edges)
                if (e.child == table && reaches(e.parent) && !in_reach(e.parent))
                    ready = false;
            if (ready) {
                reached.push_back(table);
                placed = true;
            }
        }
    }
    if (reached.size() != reach.size())
        return std::optional<CascadePlan> {};
    // The columns of each table that its children refer to; a table with such columns is collected.
    std::vector<std::vector<std::string>> referred(reached.size());
    for (const Edge& e : edges) {
        if (!in_reach(e.parent))
            continue;
        auto& columns = referred[position(e.parent)];
        if (std::find(columns.begin(), columns.end(), e.parent_column) == columns.end())
            columns.push_back(e.parent_column);
    }
    // The index keeps the names of the temporary tables apart: the table at position 2 gets
    // account_removal_2. The temp. prefix makes sure that a table of the same name in the main
    // schema is not meant.
    auto collected = [&](std::size_t i) { return "temp." + sql_identifier("account_removal_" + std::to_string(i)); };
    CascadePlan plan;
    std::vector<std::string> condition(reached.size());
    condition[0] = sql_identifier("id") + " = ?1";
    for (std::size_t i = 1; i < reached.size(); ++i) {
        // A table with several parents in the reach gets one IN test for each such key, joined by
        // OR, since a cascade through one of them is enough to delete the row. For a direct child
        // of the root the test reads accounts with ?1; for a deeper one it reads the parent's
        // temporary table and has no parameter.
        for (const Edge& e : edges) {
            if (e.child != reached[i] || !in_reach(e.parent))
                continue;
            const std::size_t parent = position(e.parent);
            if (!condition[i].empty())
                condition[i] += " OR ";
            condition[i] += sql_identifier(e.column) + " IN (SELECT " + sql_identifier(e.parent_column) + " FROM "
                + (parent == 0 ? sql_identifier(reached[0]) + " WHERE " + condition[0] : collected(parent)) + ")";
        }
        // Nothing refers to this table, so its rows are needed once and can be deleted straight by
        // the condition. Others are collected first, because their children need the keys after
        // the condition has been worked out.
        if (referred[i].empty()) {
            plan.deletes.push_back("DELETE FROM " + sql_identifier(reached[i]) + " WHERE " + condition[i]);
            continue;
        }
        // A collected table's rows are deleted by rowid.
        auto kind
            = TRY(Statement::prepare(lock, "SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1"));
        TRY(kind.bind_text(1, reached[i]));
        // A table made WITHOUT ROWID has no rowid to collect, and one that the list does not show
        // cannot be judged. Either way the plan is given up and the cascade is left to do the
        // work.
        if (!TRY(kind.step()) || TRY(kind.integer(0)) != 0)
            return std::optional<CascadePlan> {};
        // The source rowid is stored under another name because the temporary table has a rowid of
        // its own, and a plain rowid in the later DELETE would mean that one. The referred columns
        // follow under their own names, so the children's conditions can select them.
        std::string columns = "rowid AS " + sql_identifier("rowid_");
        for (const auto& column : referred[i])
            columns += ", " + sql_identifier(column);
        plan.collect.push_back("CREATE TEMP TABLE " + collected(i) + " AS SELECT " + columns + " FROM "
            + sql_identifier(reached[i]) + " WHERE " + condition[i]);
        plan.deletes.push_back("DELETE FROM " + sql_identifier(reached[i]) + " WHERE rowid IN (SELECT "
            + sql_identifier("rowid_") + " FROM " + collected(i) + ")");
        plan.cleanup.push_back("DROP TABLE " + collected(i));
    }
    // Children before their parents.
    std::reverse(plan.deletes.begin(), plan.deletes.end());
    {
        auto st = TRY(Statement::prepare(lock, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'trigger'"));
        while (TRY(st.step())) {
            const std::string name = TRY(st.text(0));
            if (!in_reach(TRY(st.text(1))))
                continue;
            // A trigger of another kind might be meant to fire for the deleted rows, and dropping
            // it would skip its work. Triggers on tables outside the reach were passed over above.
            // This test includes triggers on the root table, which is also in the reach.
            if (!is_search_trigger_name(name))
                return std::optional<CascadePlan> {};
            plan.triggers.emplace_back(name, TRY(st.text(2)));
        }
    }
    return std::optional<CascadePlan>(std::move(plan));
}

SqlResult<void> run_with_id(DbLock& lock, const std::string& sql, const std::string& id)
{
    auto st = TRY(Statement::prepare(lock, sql));
    // Binding a parameter that the statement does not have is an error in SQLite, and statements
    // that read just temporary tables have none. That is the case for the deletes of collected
    // tables and for conditions on deeper parents.
    if (sql.find("?1") != std::string::npos)
        TRY(st.bind_text(1, id));
    return st.run();
}

} // namespace

// One immediate transaction: the account's full-text table is dropped first (its own table, so
// nothing of another account's index is read or written), then its rows go with everything that
// refers to them: folders, messages, summaries, attachments, outbox and queued changes. Where the
// schema allows (see plan_cascade) these are plain deletes, children first, with foreign keys off,
// else the row delete cascades. An id that names no account changes nothing.
//
// What was removed is overwritten: with secure_delete FAST, the space a deleted value leaves in a
// page that stays in use is zeroed as that page is written anyway; the pages freed whole (the
// dropped table's and most of the messages', for a large account) are marked in the same
// transaction and, after the commit, overwritten once each straight in the main file by
// scrub_free_pages, whose full checkpoint also empties the log of its older frames of the
// account's pages. An interrupted scrub is finished by the next open.
core::Result<bool> AccountStore::remove(const Uuid& id)
{
    auto guard = m_database.lock();
    const std::string key = uuid_text(id);
    auto plan = plan_cascade(guard, "accounts");
    if (!plan)
        return std::unexpected(accounts_logged("delete_failed", plan.error().text()));
    auto fast = PragmaHold::begin(guard, "secure_delete", "FAST");
    if (!fast)
        return std::unexpected(accounts_logged("delete_failed", fast.error()));
    // Set outside the transaction (inside one the pragma does nothing).
    std::optional<PragmaHold> keys_off;
    // Foreign keys stay on when there is no plan, since the delete of the account row then depends
    // on the cascade to reach the other tables.
    if (*plan) {
        auto held = PragmaHold::begin(guard, "foreign_keys", "OFF");
        if (!held)
            return std::unexpected(accounts_logged("delete_failed", held.error()));
        keys_off.emplace(std::move(*held));
    }
    auto tx = ImmediateTransaction::begin(guard);
    if (!tx)
        return std::unexpected(accounts_logged("delete_failed", tx.error()));
    TRY(search_forget_account(guard, id));
    // The plan was read before search_forget_account ran, so its list can still name this
    // account's own search trigger. Both loops below skip that name: the first has no need to drop
    // it, and the second must not create it again for an account that is gone.
    const std::string own_trigger = search_trigger_name(search_table_name(id));
    // Gathers the SQL steps so that a failure in one of them leaves through a single result and is
    // logged in one place. The statements made inside are also finished by the time the commit
    // below runs.
    auto removed = [&]() -> SqlResult<bool> {
        if (*plan) {
            for (const auto& trigger : (*plan)->triggers)
                if (trigger.first != own_trigger)
                    TRY(exec_batch(guard, "DROP TRIGGER " + sql_identifier(trigger.first)));
            // The temporary tables must exist before the first delete, because a child's delete
            // finds its rows through the parent's collected keys. They are dropped afterwards
            // since temporary tables last as long as the connection, and a second removal would
            // use the same names.
            for (const auto& sql : (*plan)->collect)
                TRY(run_with_id(guard, sql, key));
            for (const auto& sql : (*plan)->deletes)
                TRY(run_with_id(guard, sql, key));
            for (const auto& sql : (*plan)->cleanup)
                TRY(exec_batch(guard, sql));
        }
        auto stmt = TRY(Statement::prepare(guard, "DELETE FROM accounts WHERE id = ?1"));
        TRY(stmt.bind_text(1, key));
        TRY(stmt.run());
        // No such account. At this point other accounts' search triggers may be dropped and not
        // yet made again, so the caller must leave without committing; it returns false before the
        // commit.
        if (stmt.changes() == 0)
            return false;
        if (*plan)
            for (const auto& trigger : (*plan)->triggers)
                if (trigger.first != own_trigger)
                    TRY(exec_batch(guard, trigger.second));
        return true;
    }();
    if (!removed)
        return std::unexpected(accounts_logged("delete_failed", removed.error().text()));
    if (!*removed)
        return false;
    if (auto marked = mark_free_pages_for_scrub(guard); !marked)
        return std::unexpected(accounts_logged("delete_failed", marked.error().text()));
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(accounts_logged("delete_failed", committed.error()));
    // The removal has committed: a scrub that fails now is logged and owed to the next open.
    if (auto scrubbed = scrub_free_pages(guard); !scrubbed)
        core::log_warn(detail::log_target(k_accounts_module), "store.accounts.remove_scrub_failed",
            { { "error", scrubbed.error().text() } });
    return true;
}

core::Result<std::vector<Account>> AccountStore::list()
{
    std::vector<AccountRow> rows;
    {
        auto guard = m_database.lock();
        std::string sql(k_select_columns);
        // rowid settles ties between accounts with the same created_at, which import_legacy
        // produces when it gives a whole batch one time. Without it their order could differ from
        // call to call.
        sql += " ORDER BY created_at, rowid";
        auto stmt = TRY(detail::prepare_query(guard, k_accounts_module, sql));
        auto take = [&](AccountRow&& row) -> core::Result<void> {
            rows.push_back(std::move(row));
            return {};
        };
        // Rows are decoded after the lock is released; a failed first step is the query failing.
        TRY(detail::for_each_row(stmt, k_accounts_module, read_account_row, take, "query_failed"));
    }
    std::vector<Account> out;
    out.reserve(rows.size());
    // One row that cannot be opened or parsed makes the whole call fail; the accounts decoded
    // before it are not returned.
    for (const auto& row : rows)
        out.push_back(TRY(decode_row(row)));
    return out;
}

core::Result<Account> AccountStore::decode_row(const AccountRow& row) const
{
    Account account;
    // The id comes first because opening the sealed fields below needs it. The sealed JSON fields
    // then take two steps, open and decode, while the display name is plain text once opened.
    account.id = TRY(detail::parse_record_id(k_accounts_module, row.id, "bad_id_on_disk"));
    account.display_name = TRY(k_accounts_sealer.open(m_key, account.id, "display_name", row.display_name_sealed));
    auto address = TRY(k_accounts_sealer.open(m_key, account.id, "email_address", row.email_address_sealed));
    account.email_address = TRY(decode(address, detail::read_address));
    account.provider_type
        = TRY(detail::decode_enum<ProviderType>(k_accounts_module, k_provider_names, row.provider_type));
    auto imap = TRY(k_accounts_sealer.open(m_key, account.id, "imap_config", row.imap_config_sealed));
    account.imap = TRY(decode(imap, server_config_record()));
    auto smtp = TRY(k_accounts_sealer.open(m_key, account.id, "smtp_config", row.smtp_config_sealed));
    account.smtp = TRY(decode(smtp, server_config_record()));
    // A NULL reference becomes an empty string, so the caller cannot tell the two apart. For the
    // two flags below, a value other than 0 counts as true, though write_row stores 0 or 1.
    account.credential_reference = row.credential_reference.value_or("");
    account.enabled = row.enabled != 0;
    account.default_sender = row.default_sender != 0;
    // The policy columns hold JSON, so they go through decode. The provider and the security state
    // hold bare names and use decode_enum: RecentBodies without quotation marks would fail here,
    // and with them it would fail there.
    account.sync_policy = TRY(decode(row.sync_policy, json::enumeration<SyncPolicy>(k_sync_names)));
    account.attachment_policy = TRY(decode(row.attachment_policy, read_attachment_policy));
    account.remote_content_policy
        = TRY(decode(row.remote_content_policy, json::enumeration<RemoteContentPolicy>(k_remote_names)));
    account.draft_policy = TRY(decode(row.draft_policy, json::enumeration<DraftPolicy>(k_draft_names)));
    account.encryption_policy
        = TRY(decode(row.encryption_policy, json::enumeration<EncryptionPolicy>(k_encryption_names)));
    account.security_state
        = TRY(detail::decode_enum<SecurityState>(k_accounts_module, k_security_names, row.security_state));
    account.created_at = row.created_at;
    account.updated_at = row.updated_at;
    account.last_successful_sync_at = row.last_successful_sync_at;
    account.last_error_code = row.last_error_code;
    return account;
}

// Converts the records before the database is locked, so one bad record returns its error with
// nothing written, the good records included. All accounts made by one call share the same now.
core::Result<std::uint64_t> AccountStore::import_legacy(std::vector<LegacyAccountV1> records, std::int64_t now)
{
    std::vector<Account> accounts;
    accounts.reserve(records.size());
    for (auto& record : records)
        accounts.push_back(TRY(legacy_account_to_account(std::move(record), now)));
    return import_accounts(accounts);
}

// Adds the accounts whose ids are not yet stored and returns how many it added. It can be run
// again with the same list: ids found are skipped and their rows left as they are. An error on the
// way returns before the commit, so a partly done import is not kept.
core::Result<std::uint64_t> AccountStore::import_accounts(const std::vector<Account>& accounts)
{
    auto guard = m_database.lock();
    auto tx = ImmediateTransaction::begin(guard);
    if (!tx)
        return std::unexpected(accounts_logged("legacy_transaction_failed", tx.error()));
    std::uint64_t inserted = 0;
    for (const auto& account : accounts) {
        // The check runs inside the transaction and so sees rows inserted earlier in this loop.
        // With ids A, B, A and an empty table, A and B are inserted, the second A counts 1 and is
        // skipped, and the result is 2.
        auto stmt = Statement::prepare(guard, "SELECT count(*) FROM accounts WHERE id = ?1");
        if (!stmt)
            return std::unexpected(accounts_logged("contains_failed", stmt.error().text()));
        if (auto bound = stmt->bind_text(1, uuid_text(account.id)); !bound)
            return std::unexpected(accounts_logged("contains_failed", bound.error().text()));
        auto step = stmt->step();
        // count(*) without GROUP BY gives one row even for an empty table, so a step that ends
        // without a row is treated as a failure and not as a count of zero.
        if (!step || !*step)
            return std::unexpected(
                accounts_logged("contains_failed", step ? std::string("no row") : step.error().text()));
        auto count = stmt->integer(0);
        if (!count)
            return std::unexpected(accounts_logged("contains_failed", count.error().text()));
        if (*count > 0)
            continue;
        TRY(write_row(guard, account));
        ++inserted;
    }
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(accounts_logged("legacy_commit_failed", committed.error()));
    return inserted;
}

} // namespace store
