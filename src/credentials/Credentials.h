// Entries of the system credential store: the database master key ("db:master"), each account's
// password (the account id) and, while the app lock is off, each account's OpenPGP passphrase
// ("pgp:" + account id), all under the service "com.penumbrix.mail". The store is reached through
// a `CredentialBackend` (the Secret Service over libsecret in the program; tests wrap it to inject
// failures); each operation builds its entry afresh and keeps nothing between calls.
#pragma once

#include "core/Error.h"
#include "core/SecretString.h"
#include "crypto/Key.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace credentials {

inline constexpr std::string_view k_service = "com.penumbrix.mail";
inline constexpr std::string_view k_db_master_user = "db:master";
inline constexpr std::string_view k_log_target = "penumbrix_mail_desktop::credentials";

/// How a backend call failed: the entry could not be built, there is no entry (read, delete), or
/// anything else (a locked collection, a store that cannot be reached, an item without a secret).
enum class BackendFailure : std::uint8_t { EntryFailed, NoEntry, Failed };

struct BackendError {
    BackendFailure kind = BackendFailure::Failed;
    /// The client's error text (never a secret nor a user name).
    std::string text;
};

/// The four operations the credential store must offer, per (service, user) pair.
class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;
    /// The stored secret; NoEntry only when the store holds no entry for the pair.
    virtual std::expected<core::SecretString, BackendError> read(std::string_view user) = 0;
    /// Creates or overwrites the entry.
    virtual std::expected<void, BackendError> write(std::string_view user, const core::SecretString& secret) = 0;
    /// Removes the entry; NoEntry when there was none.
    virtual std::expected<void, BackendError> remove(std::string_view user) = 0;
};

/// The Secret Service backend: attributes "service" and "user", the default collection.
std::shared_ptr<CredentialBackend> secret_service_backend();

/// The handle the application state holds; cheap to copy, safe to share between threads as far
/// as the backend is.
class CredentialStore {
public:
    explicit CredentialStore(std::shared_ptr<CredentialBackend> backend);
    CredentialBackend& backend() const { return *m_backend; }

private:
    std::shared_ptr<CredentialBackend> m_backend;
};

/// The user name of an account's OpenPGP passphrase: "pgp:" + account id.
std::string pgp_passphrase_user(std::string_view account_id);

/// The stored secret, or AccountConfigurationInvalid "credentials.no_entry" when there is none,
/// or StorageFailure "credentials.keyring_entry_failed" / "credentials.keyring_get_failed" (logged).
[[nodiscard]] core::Result<core::SecretString> credential_get(const CredentialStore& store, std::string_view user);
/// Creates or overwrites; StorageFailure "credentials.keyring_set_failed" (logged).
[[nodiscard]] core::Result<void> credential_set(
    const CredentialStore& store, std::string_view user, const core::SecretString& secret);
/// Deletes the entry; every failure (absence included) is ignored.
void credential_delete(const CredentialStore& store, std::string_view user);

/// The master-key text, or absent when there is no entry; StorageFailure
/// "credentials.db_master_get_failed" (logged) for any other failure.
[[nodiscard]] core::Result<std::optional<core::SecretString>> db_master_get(const CredentialStore& store);
/// Trims white space, decodes 64 hexadecimal digits into the key; the text is wiped on every path.
[[nodiscard]] core::Result<crypto::Key32> db_master_parse(core::SecretString text);
/// Deletes a freshly stored master key and checks it is gone.
[[nodiscard]] core::Result<void> db_master_rollback(const CredentialStore& store);

} // namespace credentials
