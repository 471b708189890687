#include "credentials/Credentials.h"

#include "core/Hex.h"
#include "core/Log.h"
#include "core/Utf8.h"
#include "core/Wipe.h"

#include <array>

namespace credentials {

namespace {

core::MailError logged_storage_failure(std::string_view key, const std::string& text)
{
    core::log_error(k_log_target, key, { { "error", text } });
    return core::storage_failure(std::string(key));
}

core::MailError storage_failure_with_message(std::string message, std::string key)
{
    auto error = core::mail_error_with_message(core::mail_error_new(core::ErrorCode::StorageFailure), std::move(message));
    return core::mail_error_with_diagnostic(std::move(error), std::move(key));
}

// A backend error that is an entry failure becomes "credentials.keyring_entry_failed"; any other
// becomes the operation's own key.
core::MailError backend_failure(const BackendError& error, std::string_view key)
{
    if (error.kind == BackendFailure::EntryFailed)
        return logged_storage_failure("credentials.keyring_entry_failed", error.text);
    return logged_storage_failure(key, error.text);
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

CredentialStore::CredentialStore(std::shared_ptr<CredentialBackend> backend)
    : m_backend(std::move(backend))
{
}

std::string pgp_passphrase_user(std::string_view account_id)
{
    return "pgp:" + std::string(account_id);
}

core::Result<core::SecretString> credential_get(const CredentialStore& store, std::string_view user)
{
    auto secret = store.backend().read(user);
    if (secret)
        return std::move(*secret);
    if (secret.error().kind == BackendFailure::NoEntry)
        return std::unexpected(core::account_config_error(
            "No saved password for this account. Remove and re-add it.", "credentials.no_entry"));
    return std::unexpected(backend_failure(secret.error(), "credentials.keyring_get_failed"));
}

core::Result<void> credential_set(const CredentialStore& store, std::string_view user, const core::SecretString& secret)
{
    auto written = store.backend().write(user, secret);
    if (!written)
        return std::unexpected(backend_failure(written.error(), "credentials.keyring_set_failed"));
    return {};
}

void credential_delete(const CredentialStore& store, std::string_view user)
{
    auto removed = store.backend().remove(user);
    // Only a failure to build the entry is logged (as credential_entry would); the rest is ignored.
    if (!removed && removed.error().kind == BackendFailure::EntryFailed)
        core::log_error(k_log_target, "credentials.keyring_entry_failed", { { "error", removed.error().text } });
}

core::Result<std::optional<core::SecretString>> db_master_get(const CredentialStore& store)
{
    auto secret = store.backend().read(k_db_master_user);
    if (secret)
        return std::optional<core::SecretString>(std::move(*secret));
    if (secret.error().kind == BackendFailure::NoEntry)
        return std::optional<core::SecretString> {};
    return std::unexpected(backend_failure(secret.error(), "credentials.db_master_get_failed"));
}

core::Result<crypto::Key32> db_master_parse(core::SecretString text)
{
    // `text` is released (and wiped) when this function returns, on every path.
    std::string_view digits = core::trim_unicode_white_space(text.view());
    bool all_hex = digits.size() % 2 == 0;
    for (char c : digits)
        all_hex = all_hex && is_hex_digit(c);
    if (!all_hex)
        return std::unexpected(storage_failure_with_message(
            "The stored database key is malformed. Nothing was changed \u2014 a regenerated key would make the "
            "existing mail database unreadable.",
            "credentials.db_master_malformed"));
    if (digits.size() != 2 * crypto::k_key_size)
        return std::unexpected(storage_failure_with_message(
            "The stored database key has the wrong length. Nothing was changed.", "credentials.db_master_wrong_length"));
    crypto::Key32 key;
    core::hex_decode(digits, key.mutable_bytes());
    return key;
}

core::Result<void> db_master_rollback(const CredentialStore& store)
{
    auto delete_failed = [] {
        return std::unexpected(storage_failure_with_message(
            "The newly stored database key could not be removed safely.", "credentials.db_master_rollback_delete_failed"));
    };
    auto removed = store.backend().remove(k_db_master_user);
    if (!removed) {
        if (removed.error().kind == BackendFailure::EntryFailed) {
            core::log_error(k_log_target, "credentials.keyring_entry_failed", { { "error", removed.error().text } });
            return delete_failed();
        }
        if (removed.error().kind != BackendFailure::NoEntry) {
            core::log_error(
                k_log_target, "credentials.db_master_rollback_delete_failed", { { "error", removed.error().text } });
            return delete_failed();
        }
    }
    auto again = db_master_get(store);
    if (!again)
        return std::unexpected(storage_failure_with_message(
            "Database key rollback could not be verified safely.", "credentials.db_master_rollback_verify_read_failed"));
    if (again->has_value())
        return std::unexpected(storage_failure_with_message(
            "The newly stored database key is still present after rollback.",
            "credentials.db_master_rollback_still_present"));
    return {};
}

} // namespace credentials
