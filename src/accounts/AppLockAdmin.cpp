#include "accounts/AppLockAdmin.h"

#include "accounts/AccountGate.h"
#include "accounts/Accounts.h"
#include "accounts/PgpRecords.h"
#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/Try.h"
#include "core/Uuid.h"
#include "crypto/DomainKey.h"
#include "crypto/Envelope.h"
#include "store/Erase.h"

#include <cerrno>
#include <set>
#include <unistd.h>
#include <utility>
#include <vector>

namespace accounts {

namespace {

using Passphrases = std::vector<std::pair<std::string, core::SecretString>>;

// The move of the passphrases between the credential store and the lock spans two stores that
// cannot change together. While it runs the marker file exists; a start that finds it deletes
// the clear copies of the sealed passphrases if the lock file is armed (an arm that renamed its
// file, or a disarm that had not yet), so no clear copy survives beside an armed lock.
std::filesystem::path move_marker(const AppLockState& applock)
{
    return applock.path().parent_path() / k_applock_move_marker;
}

core::Result<void> begin_move(const AppLockState& applock)
{
    if (auto written = core::write_file_durably(move_marker(applock), ""); !written) {
        core::log_error(k_applock_log_target, "applock.marker_write_failed", { { "error", written.error().text() } });
        return std::unexpected(core::mail_error(core::ErrorCode::StorageFailure, "applock.marker_write_failed"));
    }
    return {};
}

// A marker left behind only makes the next start check the credential store once more.
void end_move(const AppLockState& applock)
{
    ::unlink(move_marker(applock).c_str());
}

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
    TRY(begin_move(applock));
    if (auto saved = guard.replace_lock(std::move(lock)); !saved) {
        // Renamed but not flushed: the memory holds the armed lock, so the key is held too; the
        // clear copies stay, since a crash could still bring the old file back (the marker stays,
        // so the next start deletes them if the armed file is what it finds).
        if (guard.armed())
            guard.hold_key(vault_key);
        else
            end_move(applock);
        return std::unexpected(std::move(saved.error()));
    }
    guard.hold_key(vault_key);
    vault_key.wipe();
    for (const auto& [account_id, passphrase] : moved)
        credentials::credential_delete(credentials, credentials::pgp_passphrase_user(account_id));
    end_move(applock);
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
        end_move(applock);
    };
    // The clear copies are written while the file is still armed and the marker says so; the
    // disarmed file is the step that makes them the only copies. A crash before it leaves an armed
    // lock whose clear copies the next start deletes.
    TRY(begin_move(applock));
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
    end_move(applock);
    return std::string("null");
}

core::Result<void> applock_finish_interrupted_move(AppLockState& applock, const credentials::CredentialStore& credentials)
{
    auto guard = applock.acquire();
    const auto marker = move_marker(applock);
    if (::access(marker.c_str(), F_OK) != 0)
        return {};
    if (guard.armed()) {
        for (const auto& [account_id, sealed] : guard.lock().sealed_pgp) {
            const auto user = credentials::pgp_passphrase_user(account_id);
            credentials::credential_delete(credentials, user);
            // The delete reports nothing: the start goes on only when the copy is gone.
            auto left = credentials::credential_get(credentials, user);
            if (left || left.error().diagnostic != "credentials.no_entry") {
                core::log_error(k_applock_log_target, "applock.clear_copy_remove_failed");
                return std::unexpected(core::mail_error(core::ErrorCode::StorageFailure, "applock.clear_copy_remove_failed"));
            }
        }
    }
    end_move(applock);
    return {};
}

core::Result<std::string> applock_reset(AppLockState& applock, store::AccountStore& accounts, PgpKeyStore& keys,
    const credentials::CredentialStore& credentials)
{
    // Every account's writers wait until everything is erased (or find their account gone).
    auto held = account_gate().hold_all();
    // Marked under the mutex that closes the lock, so a gate that finds the lock closed by the
    // reset also finds the mark, and waits for what the reset leaves (however the reset ends).
    struct ResetMark {
        AppLockState& applock;
        ~ResetMark() { applock.acquire().set_resetting(false); }
    };
    std::optional<ResetMark> mark;
    std::set<std::string> ids;
    bool armed = false;
    {
        auto guard = applock.acquire();
        guard.set_resetting(true);
        mark.emplace(applock);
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
