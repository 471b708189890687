#include "accounts/AppLockAdmin.h"

#include "accounts/Accounts.h"
#include "accounts/PgpRecords.h"
#include "core/Log.h"
#include "core/Try.h"
#include "core/Uuid.h"
#include "crypto/DomainKey.h"
#include "crypto/Envelope.h"
#include "store/Erase.h"

#include <set>
#include <utility>
#include <vector>

namespace accounts {

namespace {

using Passphrases = std::vector<std::pair<std::string, core::SecretString>>;

// The "pgp:" passphrases of the stored accounts. No entry skips the account; any other read
// failure stops the arm, since that passphrase would otherwise stay in the clear while armed.
core::Result<Passphrases> clear_passphrases(
    store::AccountStore& accounts, const credentials::CredentialStore& credentials)
{
    auto views = TRY(list_account_views(accounts));
    Passphrases kept;
    for (const auto& view : views) {
        auto passphrase = credentials::credential_get(credentials, credentials::pgp_passphrase_user(view.id));
        if (passphrase)
            kept.emplace_back(view.id, std::move(*passphrase));
        else if (passphrase.error().diagnostic != "credentials.no_entry")
            return std::unexpected(std::move(passphrase.error()));
    }
    return kept;
}

core::Result<crypto::KeyEnvelope> wrap(const std::string& vault_id, crypto::EnvelopeType type,
    const crypto::Key32& key, std::string_view secret, const crypto::KdfParams& kdf)
{
    auto envelope = crypto::key_envelope_create(vault_id, type, key, secret, kdf);
    if (!envelope)
        return std::unexpected(applock_crypto_error(envelope.error()));
    return std::move(*envelope);
}

// Both envelopes must give the vault key back before anything is written.
core::Result<void> verify_envelopes(const StoredLock& lock, const crypto::Key32& key, std::string_view pin,
    std::string_view recovery)
{
    auto by_pin = crypto::key_envelope_open(*lock.pin, lock.vault_id, pin);
    if (!by_pin)
        return std::unexpected(applock_crypto_error(by_pin.error()));
    auto by_recovery = crypto::key_envelope_open(*lock.recovery, lock.vault_id, recovery);
    if (!by_recovery)
        return std::unexpected(applock_crypto_error(by_recovery.error()));
    if (!(*by_pin == key) || !(*by_recovery == key))
        return std::unexpected(core::mail_error_with_diagnostic(
            core::mail_error_with_message(core::mail_error_new(core::ErrorCode::Internal),
                "The app lock could not be verified, so nothing was changed."),
            "applock.verification_failed"));
    return {};
}

core::Result<crypto::Bytes> seal_recovery_display(
    const crypto::Key32& vault_key, const std::string& vault_id, const core::SecretString& code)
{
    crypto::DomainKey subkey = crypto::derive_domain_key(vault_key, crypto::KeyDomain::KeyMaterial);
    auto sealed = crypto::seal_string(subkey, recovery_display_aad(vault_id), code.view());
    if (!sealed)
        return std::unexpected(applock_crypto_error(sealed.error()));
    return crypto::Bytes(sealed->begin(), sealed->end());
}

core::Result<StoredLock> armed_lock(AppLockState& applock, const crypto::Key32& vault_key,
    const core::SecretString& pin, const core::SecretString& code, const Passphrases& moved)
{
    StoredLock lock;
    lock.version = 1;
    lock.vault_id = core::uuid_v4();
    lock.pin = TRY(wrap(lock.vault_id, crypto::EnvelopeType::Passphrase, vault_key, pin.view(), applock.arming_kdf()));
    lock.recovery
        = TRY(wrap(lock.vault_id, crypto::EnvelopeType::Recovery, vault_key, code.view(), applock.arming_kdf()));
    TRY(verify_envelopes(lock, vault_key, pin.view(), code.view()));
    for (const auto& [account_id, passphrase] : moved)
        lock.sealed_pgp[account_id] = TRY(seal_pgp_passphrase(vault_key, account_id, passphrase));
    lock.recovery_display = TRY(seal_recovery_display(vault_key, lock.vault_id, code));
    return lock;
}

std::string json_id_list(const std::set<std::string>& ids)
{
    std::string out = "[";
    for (const auto& id : ids) {
        if (out.size() > 1)
            out.push_back(',');
        append_json_string(out, id);
    }
    out.push_back(']');
    return out;
}

// Every account the lock's data concerns: the store's, the sealed entries', the key store's.
core::Result<std::set<std::string>> erase_guarded_data(
    AppLockState::Guard& guard, store::AccountStore& accounts)
{
    std::set<std::string> ids;
    for (const auto& [account_id, sealed] : guard.lock().sealed_pgp)
        ids.insert(account_id);
    auto views = TRY(list_account_views(accounts));
    for (const auto& view : views)
        ids.insert(view.id);
    TRY(store::erase_all_records(accounts.database()));
    return ids;
}

} // namespace

core::Result<core::SecretString> applock_arm(AppLockState& applock, store::AccountStore& accounts,
    const credentials::CredentialStore& credentials, const core::SecretString& pin)
{
    auto guard = applock.acquire();
    if (guard.armed())
        return std::unexpected(core::policy_violation_error("The app lock is already on.", "applock.already_armed"));
    auto moved = TRY(clear_passphrases(accounts, credentials));
    crypto::Key32 vault_key = crypto::Key32::random();
    core::SecretString code = recovery_code_generate();
    auto lock = TRY(armed_lock(applock, vault_key, pin, code, moved));
    if (auto saved = guard.replace_lock(std::move(lock)); !saved) {
        // Renamed but not flushed: the memory holds the armed lock, so the key is held too; the
        // clear copies stay, since a crash could still bring the old file back.
        if (guard.armed())
            guard.hold_key(vault_key);
        return std::unexpected(std::move(saved.error()));
    }
    guard.hold_key(vault_key);
    vault_key.wipe();
    for (const auto& [account_id, passphrase] : moved)
        credentials::credential_delete(credentials, credentials::pgp_passphrase_user(account_id));
    return code;
}

core::Result<std::string> applock_disarm(AppLockState& applock, const credentials::CredentialStore& credentials)
{
    auto guard = applock.acquire();
    const crypto::Key32* key = guard.key();
    if (key == nullptr)
        return std::unexpected(applock_locked_error());
    Passphrases opened;
    for (const auto& [account_id, sealed] : guard.lock().sealed_pgp)
        opened.emplace_back(account_id, TRY(unseal_pgp_passphrase(*key, account_id, sealed)));
    std::vector<std::string> written;
    auto take_back = [&] {
        for (const auto& account_id : written)
            credentials::credential_delete(credentials, credentials::pgp_passphrase_user(account_id));
    };
    for (const auto& [account_id, passphrase] : opened) {
        auto set = credentials::credential_set(credentials, credentials::pgp_passphrase_user(account_id), passphrase);
        if (!set) {
            take_back();
            return std::unexpected(std::move(set.error()));
        }
        written.push_back(account_id);
    }
    if (auto saved = guard.replace_lock(StoredLock {}); !saved) {
        // Still armed: the passphrases go back to being only sealed. Renamed but not flushed: the
        // memory is disarmed like the file, and the passphrases must stay in the credential store.
        if (guard.armed())
            take_back();
        else
            guard.drop_key();
        return std::unexpected(std::move(saved.error()));
    }
    guard.drop_key();
    return std::string("null");
}

core::Result<std::string> applock_reset(AppLockState& applock, store::AccountStore& accounts, PgpKeyStore& keys,
    const credentials::CredentialStore& credentials)
{
    std::set<std::string> ids;
    bool armed = false;
    {
        auto guard = applock.acquire();
        armed = guard.armed();
        if (!armed) {
            for (const auto& [account_id, sealed] : guard.lock().sealed_pgp)
                ids.insert(account_id);
            TRY(guard.replace_lock(StoredLock {}));
            guard.drop_key();
        } else {
            // The lock stays armed, now locked, until everything it guards is gone.
            guard.drop_key();
            ids = TRY(erase_guarded_data(guard, accounts));
        }
    }
    if (armed) {
        for (const auto& account : keys.snapshot().accounts)
            ids.insert(account.account_id);
        // Passwords are keyed by the canonical id, the form every id here has.
        for (const auto& account_id : ids)
            credentials::credential_delete(credentials, account_id);
    }
    for (const auto& account_id : ids)
        TRY(pgp_account_forget(keys, account_id));
    if (armed) {
        auto guard = applock.acquire();
        TRY(guard.replace_lock(StoredLock {}));
        guard.drop_key();
    }
    return json_id_list(ids);
}

} // namespace accounts
