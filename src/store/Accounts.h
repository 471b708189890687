// Account records (identity, servers, credential handle, policies, state), their text and JSON
// forms, the account store over table `accounts` (insert, get, list) and the conversion and import
// of legacy account records.
#pragma once

#include "core/Address.h"
#include "core/Error.h"
#include "core/Json.h"
#include "crypto/Key.h"
#include "store/Db.h"
#include "store/RecordSupport.h"
#include "store/Sql.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

enum class ProviderType : std::uint8_t {
    GenericImap,
    Gmail,
    Microsoft365,
    Fastmail,
    ProtonBridge,
    Stalwart,
    LocalTest,
    PenumbrixRelay,
};
enum class SecurityState : std::uint8_t { Ok, NeedsReauthentication, TlsProblem, TokenExpired, Disabled };
enum class SyncPolicy : std::uint8_t { ManualOnly, HeadersOnly, RecentBodies, AllBodies, FullOffline };
enum class RemoteContentPolicy : std::uint8_t { BlockAlways, BlockWithAllowList };
enum class DraftPolicy : std::uint8_t { LocalOnly, SyncToServer };
enum class EncryptionPolicy : std::uint8_t { Never, WhenPossible, Required, AskEveryTime, SignOnly, EncryptAndSign };
enum class TlsMode : std::uint8_t { Implicit, StartTlsRequired, PlaintextLocalhostOnly };
enum class AuthMethod : std::uint8_t { Password, AppPassword, OAuth2 };

struct AttachmentPolicy {
    enum class Kind : std::uint8_t { OnDemand, UnderSizeLimit, Never };
    Kind kind = Kind::OnDemand;
    /// Only meaningful for UnderSizeLimit.
    std::uint64_t max_bytes = 0;

    bool operator==(const AttachmentPolicy&) const = default;
};

struct ServerConfig {
    std::string host;
    std::uint16_t port {};
    TlsMode tls {};
    std::string username;
    AuthMethod auth {};

    bool operator==(const ServerConfig&) const = default;
};

struct Account {
    Uuid id {};
    std::string display_name;
    core::MailboxAddress email_address;
    ProviderType provider_type {};
    ServerConfig imap;
    ServerConfig smtp;
    std::string credential_reference;
    bool enabled = true;
    bool default_sender = false;
    SyncPolicy sync_policy {};
    AttachmentPolicy attachment_policy;
    RemoteContentPolicy remote_content_policy {};
    DraftPolicy draft_policy {};
    EncryptionPolicy encryption_policy {};
    std::int64_t created_at {};
    std::int64_t updated_at {};
    std::optional<std::int64_t> last_successful_sync_at;
    std::optional<std::string> last_error_code;
    SecurityState security_state {};

    bool operator==(const Account&) const = default;
};

/// The user name of the account's password entry in the credential store: always the canonical
/// 36-character lower-case id, whatever text `credential_reference` holds.
std::string account_password_entry(const Account& account);

// Bare names (columns provider_type and security_state, and the names inside the JSON forms).
std::string_view provider_type_name(ProviderType value);
std::optional<ProviderType> provider_type_from_name(std::string_view text);
std::string_view security_state_name(SecurityState value);
std::optional<SecurityState> security_state_from_name(std::string_view text);
std::string_view tls_mode_name(TlsMode value);
std::string_view auth_method_name(AuthMethod value);

// JSON forms (compact). Readers accept white space around the value and nothing else after it.
std::string sync_policy_to_json(SyncPolicy value);
std::optional<SyncPolicy> sync_policy_from_json(std::string_view text);
std::string attachment_policy_to_json(const AttachmentPolicy& value);
std::optional<AttachmentPolicy> attachment_policy_from_json(std::string_view text);
std::string remote_content_policy_to_json(RemoteContentPolicy value);
std::optional<RemoteContentPolicy> remote_content_policy_from_json(std::string_view text);
std::string draft_policy_to_json(DraftPolicy value);
std::optional<DraftPolicy> draft_policy_from_json(std::string_view text);
std::string encryption_policy_to_json(EncryptionPolicy value);
std::optional<EncryptionPolicy> encryption_policy_from_json(std::string_view text);
std::string server_config_to_json(const ServerConfig& value);
std::optional<ServerConfig> server_config_from_json(std::string_view text);
/// The whole account with its 19 members in order (as a backup writes it).
std::string account_to_json(const Account& value);
std::optional<Account> account_from_json(std::string_view text);
/// The account record reader over a parsed value (the backup payload's "accounts").
core::json::ReadResult<Account> read_account(const core::json::Value& value);

/// The 19 columns of one `accounts` row as read.
struct AccountRow {
    std::string id;
    std::string display_name_sealed;
    std::string email_address_sealed;
    std::string provider_type;
    std::string imap_config_sealed;
    std::string smtp_config_sealed;
    std::optional<std::string> credential_reference;
    std::int64_t enabled {};
    std::int64_t default_sender {};
    std::string sync_policy;
    std::string attachment_policy;
    std::string remote_content_policy;
    std::string draft_policy;
    std::string encryption_policy;
    std::int64_t created_at {};
    std::int64_t updated_at {};
    std::optional<std::int64_t> last_successful_sync_at;
    std::optional<std::string> last_error_code;
    std::string security_state;
};

/// Reads the 19 columns of the current row in the order of the account queries.
[[nodiscard]] SqlResult<AccountRow> read_account_row(const Statement& stmt);

enum class TlsModeWire : std::uint8_t { Implicit, StartTlsRequired, PlaintextLocalhostOnly };

/// One record of the legacy accounts file.
struct LegacyAccountV1 {
    std::string id;
    std::string display_name;
    std::string email_address;
    std::string imap_host;
    std::uint16_t imap_port {};
    TlsModeWire imap_tls {};
    std::string smtp_host;
    std::uint16_t smtp_port {};
    TlsModeWire smtp_tls {};
    std::string username;

    bool operator==(const LegacyAccountV1&) const = default;
};

/// "implicit", "start_tls_required", "plaintext_localhost_only".
std::string_view tls_mode_wire_name(TlsModeWire value);
std::optional<TlsModeWire> tls_mode_wire_from_name(std::string_view text);

/// Builds the stored account from a legacy record with the fixed defaults.
[[nodiscard]] core::Result<Account> legacy_account_to_account(LegacyAccountV1 record, std::int64_t now);

class AccountStore {
public:
    /// Derives the "configuration" field key from the root key.
    AccountStore(Database database, const crypto::Key32& root_key);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    [[nodiscard]] core::Result<void> insert(const Account& account);
    /// The insert on a connection the caller already holds (inside its transaction).
    [[nodiscard]] core::Result<void> write_row(DbLock& connection, const Account& account);
    [[nodiscard]] core::Result<Account> get(const Uuid& id);
    /// Deletes the account row (its folders, messages, outbox entries and queued changes follow by
    /// cascade); true when a row was deleted. "store.accounts.delete_failed" (logged) on failure.
    [[nodiscard]] core::Result<bool> remove(const Uuid& id);
    /// Every account by created_at, ties in insertion order.
    [[nodiscard]] core::Result<std::vector<Account>> list();
    [[nodiscard]] core::Result<Account> decode_row(const AccountRow& row) const;
    /// Converts every record, then inserts those whose id is not stored yet, in one transaction.
    [[nodiscard]] core::Result<std::uint64_t> import_legacy(std::vector<LegacyAccountV1> records, std::int64_t now);
    /// Inserts the accounts whose id is not stored yet, in one immediate transaction; returns how many.
    [[nodiscard]] core::Result<std::uint64_t> import_accounts(const std::vector<Account>& accounts);

    const Database& database() const { return m_database; }

private:
    Database m_database;
    crypto::Key32 m_key;
};

} // namespace store
