// The app lock: a random 32-byte vault key wrapped under a PIN and under a recovery code
// ("applock.json"), the OpenPGP passphrases sealed under a key derived from it, and the shared
// in-memory state every guarded operation consults. The state is one mutex over the stored lock
// and the held key; the only nesting allowed below it is app lock, then database, then credential
// store. The file is written durably, and the memory always follows what the file holds.
#pragma once

#include "core/Error.h"
#include "core/Json.h"
#include "core/SecretString.h"
#include "credentials/Credentials.h"
#include "crypto/Envelope.h"
#include "crypto/Key.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace accounts {

inline constexpr std::string_view k_applock_file_name = "applock.json";
inline constexpr std::string_view k_applock_log_target = "penumbrix_mail_desktop::applock";

/// The Argon2id parameters arming gives both envelopes: 131072 KiB, 3 passes, 4 lanes.
crypto::KdfParams applock_arming_kdf();

// Sealing labels and pair names; stored files depend on them, so they never change.
inline constexpr std::string_view k_applock_label = "lumenpost"; ///< 9 characters
inline constexpr std::string_view k_passphrase_label = "pgp-passphrase"; ///< 14 characters
inline constexpr std::string_view k_recovery_display_label = "applock-recovery-display-v1"; ///< 27 characters
inline constexpr std::string_view k_account_pair_name = "account"; ///< 7 characters
inline constexpr std::string_view k_vault_pair_name = "vault"; ///< 5 characters

inline constexpr std::string_view k_recovery_alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t k_recovery_code_length = 20;

/// The content of "applock.json".
struct StoredLock {
    std::uint8_t version = 0;
    std::string vault_id;
    std::optional<crypto::KeyEnvelope> pin;
    std::optional<crypto::KeyEnvelope> recovery;
    std::optional<crypto::Bytes> recovery_display;
    /// Account id to the bytes of a sealed value's JSON text; ascending byte order of the id.
    std::map<std::string, crypto::Bytes> sealed_pgp;

    bool armed() const { return pin.has_value(); }
    bool operator==(const StoredLock&) const = default;
};

/// The strict reader of the file text (members may be missing; a repeated member is refused except
/// inside `sealed_pgp`, where the later value wins; an array of members in order also reads).
core::json::ReadResult<StoredLock> stored_lock_from_json(std::string_view text);
/// The file text: two-blank indentation, byte strings as arrays of numbers, no final line break.
std::string stored_lock_to_file_text(const StoredLock& lock);

/// A failed save: the error, and whether "applock.json" already holds the new lock (the rename
/// happened and only the folder flush failed), in which case the memory must follow it.
struct LockSaveFailure {
    core::MailError error;
    bool replaced = false;
};
/// Writes the lock durably through a temporary "applock.json.tmp" (mode 0600): "applock.serialise_failed",
/// "applock.write_failed" before the rename, "applock.rename_failed" at or after it; each logged.
[[nodiscard]] std::expected<void, LockSaveFailure> stored_lock_save(
    const std::filesystem::path& path, const StoredLock& lock);

/// Which envelope an unlock opens.
enum class UnlockFactor : std::uint8_t { Pin, Recovery };

class AppLockState {
public:
    /// `arming_kdf` is what arming gives new envelopes (applock_arming_kdf() in the program).
    AppLockState(std::filesystem::path path, StoredLock lock, crypto::KdfParams arming_kdf);
    AppLockState(const AppLockState&) = delete;
    AppLockState& operator=(const AppLockState&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    const crypto::KdfParams& arming_kdf() const { return m_arming_kdf; }

    /// Holds the app-lock mutex for its lifetime: the one way to read or change the lock and key.
    class Guard {
    public:
        const StoredLock& lock() const { return m_state->m_lock; }
        bool armed() const { return m_state->m_lock.armed(); }
        /// A key is held (the lock is armed and open).
        bool unlocked() const { return m_state->m_key.has_value(); }
        /// Not armed, or unlocked: what the gate reports.
        bool open() const { return !armed() || unlocked(); }
        /// The held vault key, or null.
        const crypto::Key32* key() const { return m_state->m_key ? &*m_state->m_key : nullptr; }
        /// Replaces the held key (the old one is wiped).
        void hold_key(const crypto::Key32& key);
        /// Wipes and drops the held key.
        void drop_key();
        /// Saves `next` with stored_lock_save; the memory takes `next` when the file holds it.
        [[nodiscard]] core::Result<void> replace_lock(StoredLock next);
        /// A forgotten-PIN reset is running: the lock is closed only on its way to being removed.
        bool resetting() const { return m_state->m_resetting; }
        void set_resetting(bool running) { m_state->m_resetting = running; }

    private:
        friend class AppLockState;
        explicit Guard(AppLockState& state);
        AppLockState* m_state;
        std::unique_lock<std::mutex> m_hold;
    };

    /// Takes the app-lock mutex.
    Guard acquire();

private:
    const std::filesystem::path m_path;
    const crypto::KdfParams m_arming_kdf;
    std::mutex m_mutex;
    StoredLock m_lock;
    std::optional<crypto::Key32> m_key;
    bool m_resetting = false;
};

/// Reads data_dir/applock.json: only a missing file (ENOENT) is the default lock; any other read
/// failure or invalid UTF-8 is StorageFailure "applock.read_failed", a text that is not a lock
/// "applock.parse_failed" (both logged). The lock starts locked when armed.
[[nodiscard]] core::Result<std::shared_ptr<AppLockState>> applock_load(
    const std::filesystem::path& data_dir, crypto::KdfParams arming_kdf);

/// Not armed, or a key held.
bool applock_is_unlocked(AppLockState& state);

/// What a command takes when it passes the app-lock gate: with the lock armed and open, a copy of
/// the vault key (wiped with the pass), so that a lock closing while the command runs does not
/// stop it half way. Not armed, it holds nothing and is not needed.
class GatePass {
public:
    GatePass() = default;
    explicit GatePass(const crypto::Key32& key)
        : m_key(key)
    {
    }
    /// The vault key the gate saw open, or null.
    const crypto::Key32* key() const { return m_key ? &*m_key : nullptr; }

private:
    std::optional<crypto::Key32> m_key;
};

/// The gate and its pass in one look under the app-lock mutex: none when armed and locked.
[[nodiscard]] std::optional<GatePass> applock_gate_pass(AppLockState& state);
/// VaultLocked "LumenPost is locked. Enter your PIN to continue." with "applock.locked".
core::MailError applock_locked_error();
/// {"armed":…,"unlocked":…}
std::string applock_status(AppLockState& state);
/// Opens the chosen envelope (the PIN as typed, a recovery code normalised); holds the mutex across
/// the derivation. "applock.not_armed" or "applock.wrong_factor"; a key already held stays on failure.
[[nodiscard]] core::Result<void> applock_unlock(AppLockState& state, const core::SecretString& secret, UnlockFactor factor);
/// Drops the key; the file is not touched.
void applock_lock(AppLockState& state);
/// The recovery code, opened from the recovery display with the held key (`applock_locked_error`
/// when no key is held; "applock.crypto_failed" when it does not open).
[[nodiscard]] core::Result<core::SecretString> applock_recovery_code(AppLockState& state);

/// A typed recovery code: White_Space and "-" dropped, a-z upper-cased, I and L to 1, O to 0, U to V.
core::SecretString normalise_recovery_code(std::string_view typed);
/// 20 characters of the recovery alphabet from the secure random source.
core::SecretString recovery_code_generate();
/// Associated data of the sealed recovery code for the vault.
crypto::Bytes recovery_display_aad(std::string_view vault_id);
/// Associated data of an account's sealed passphrase.
crypto::Bytes pgp_passphrase_aad(std::string_view account_id);
/// Logs "applock.crypto_failed" with the error's text; StorageFailure with that key.
core::MailError applock_crypto_error(const crypto::CryptoError& error);

/// The sealed value's JSON bytes of the passphrase under the key-material subkey of the vault key.
[[nodiscard]] core::Result<crypto::Bytes> seal_pgp_passphrase(
    const crypto::Key32& vault_key, std::string_view account_id, const core::SecretString& passphrase);
[[nodiscard]] core::Result<core::SecretString> unseal_pgp_passphrase(
    const crypto::Key32& vault_key, std::string_view account_id, crypto::ByteView sealed);

/// Where the passphrase lives follows the lock: not armed, the credential "pgp:" + id (written
/// while the app-lock mutex is held, so an arm cannot miss it); armed and open, sealed into
/// `sealed_pgp` and the file rewritten; armed and locked, `applock_locked_error`.
[[nodiscard]] core::Result<void> pgp_passphrase_store(AppLockState& state,
    const credentials::CredentialStore& credentials, std::string_view account_id, const core::SecretString& passphrase,
    const GatePass* pass = nullptr);
/// Not armed, the credential; armed and open, the sealed entry ("applock.no_sealed_passphrase"
/// when there is none); armed and locked, `applock_locked_error` unless a gate pass taken while it
/// was open is given, whose key then opens the sealed entry.
[[nodiscard]] core::Result<core::SecretString> pgp_passphrase_load(AppLockState& state,
    const credentials::CredentialStore& credentials, std::string_view account_id, const GatePass* pass = nullptr);

} // namespace accounts
