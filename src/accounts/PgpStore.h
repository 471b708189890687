// The key store in memory (`PgpKeyStore`: the content of "pgp.json" behind its mutex) and the
// account's OpenPGP identity built from it and written back: `pgp_identity_ensure` (created on
// first use under a per-account mutex), `pgp_identity_save` (merging with what other commands
// saved meanwhile), and `pgp_account_forget`.
//
// Locks, in the one order they may nest: an account's mutex, then the key store's mutex, then the
// mutex of the unlocked identities. The app-lock mutex is never taken while the key store's mutex
// or that of the unlocked identities is held.
#pragma once

#include "accounts/Accounts.h"
#include "accounts/AppLock.h"
#include "accounts/PgpFile.h"
#include "accounts/PgpRecords.h"
#include "core/Error.h"
#include "core/SecretString.h"
#include "credentials/Credentials.h"
#include "openpgp/Engine.h"
#include "store/Prefs.h"

#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace accounts {

/// Prefix of generated key passphrases (14 characters); a new identity's passphrase is this and a
/// fresh UUID.
inline constexpr std::string_view k_pgp_passphrase_prefix = "lumenpost-pgp-";

class PgpKeyStore {
public:
    PgpKeyStore(std::filesystem::path path, std::shared_ptr<AppLockState> applock,
        credentials::CredentialStore credentials, PersistedPgpStore content);
    PgpKeyStore(const PgpKeyStore&) = delete;
    PgpKeyStore& operator=(const PgpKeyStore&) = delete;

    /// The full path of "pgp.json".
    const std::filesystem::path& path() const { return m_path; }
    /// The preferences that hold the accounts' aliases (set once, before any command runs): every
    /// engine built afterwards treats them as the account's own addresses from its first look-up.
    void use_identity_prefs(store::PrefsStore prefs) { m_identity_prefs = std::move(prefs); }
    const std::optional<store::PrefsStore>& identity_prefs() const { return m_identity_prefs; }
    AppLockState& applock() const { return *m_applock; }
    const credentials::CredentialStore& credentials() const { return m_credentials; }

    /// A copy of the whole content.
    PersistedPgpStore snapshot() const;
    /// A copy of the first record of the account (ids compared byte for byte).
    std::optional<PersistedPgpAccount> find_account(std::string_view account_id) const;
    /// Under the key store's mutex: `change` edits a copy of the content; when it succeeds the copy
    /// is saved and only then replaces the content. A failure leaves the content as it was.
    [[nodiscard]] core::Result<void> update(const std::function<core::Result<void>(PersistedPgpStore&)>& change);
    /// An unlocked identity a save of its own account carries past the drop of its change.
    struct KeptIdentity {
        std::string account_id;
        std::string encrypted_secret_key;
        core::SecretString passphrase;
        openpgp::Cert identity;
        /// The drop generation read before the app lock was seen open.
        std::uint64_t generation = 0;
    };
    /// As `update`; then `keep` alone stays unlocked when no drop happened since its generation
    /// and the saved content's record of its account still holds its secret key text.
    [[nodiscard]] core::Result<void> update(
        const std::function<core::Result<void>(PersistedPgpStore&)>& change, std::optional<KeptIdentity> keep);
    /// The mutex that serialises the creation and the removal of one account's identity.
    std::shared_ptr<std::mutex> account_mutex(std::string_view account_id);
    /// Holds the mutexes of several accounts, taken in ascending order of the id.
    std::vector<std::unique_lock<std::mutex>> lock_accounts(std::vector<std::string> account_ids);

    /// The account's identity as unlocked before, when it was unlocked from this secret key text
    /// with this passphrase (compared in constant time) and nothing was dropped since; else none.
    /// Each caller gets its own copy: no engine state is shared between commands.
    std::optional<openpgp::Cert> unlocked_identity(
        std::string_view account_id, std::string_view encrypted_secret_key, const core::SecretString& passphrase) const;
    /// The current drop generation; read it before unlocking and hand it to keep_unlocked_identity.
    std::uint64_t unlocked_generation() const;
    /// Keeps an unlocked identity for later commands, unless a drop happened since `generation`.
    void keep_unlocked_identity(std::string account_id, std::string encrypted_secret_key,
        core::SecretString passphrase, openpgp::Cert identity, std::uint64_t generation);
    /// Drops (and wipes) every kept unlocked identity: on app lock, and whenever the content changes
    /// (a save, a key import or change, an account removed, a restore). A save that left the key
    /// as it was keeps its own account's identity (`update` with a KeptIdentity).
    void drop_unlocked();

private:
    void drop_unlocked_keeping(std::optional<KeptIdentity> keep);

    const std::filesystem::path m_path;
    std::optional<store::PrefsStore> m_identity_prefs;
    std::shared_ptr<AppLockState> m_applock;
    credentials::CredentialStore m_credentials;
    mutable std::mutex m_mutex;
    PersistedPgpStore m_content;
    std::mutex m_account_mutexes_guard;
    std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> m_account_mutexes;

    // Secret material lives in wiping buffers (the certificate's packets, the passphrase).
    struct UnlockedIdentity {
        std::string encrypted_secret_key;
        core::SecretString passphrase;
        openpgp::Cert identity;
    };
    mutable std::mutex m_unlocked_mutex;
    std::map<std::string, UnlockedIdentity, std::less<>> m_unlocked;
    std::uint64_t m_unlocked_generation = 0;
};

/// Loads "pgp.json" from the data folder into a new key store.
[[nodiscard]] core::Result<std::unique_ptr<PgpKeyStore>> pgp_key_store_open(const std::filesystem::path& data_dir,
    std::shared_ptr<AppLockState> applock, credentials::CredentialStore credentials);

/// An account's engine as `pgp_identity_ensure` built it, with the peer entries as they were
/// loaded, so that a save can tell the engine's own changes from what others saved meanwhile.
struct AccountEngine {
    openpgp::PgpEngine engine;
    std::map<std::string, openpgp::PeerKeyEntry> loaded_peers;
    /// Addresses stored in several forms that were merged on load: the earlier fingerprints the
    /// merged entry carries (the key that did not stay last), written by the next save.
    std::map<std::string, std::vector<std::string>> merged_history;
    /// The fingerprint each merged address held right after the merge.
    std::map<std::string, std::string> merged_kept;
    /// Stored entries under the account's own addresses or aliases: left out, dropped by the next save.
    std::set<std::string> dropped_peers;
    /// A command's pass through the app-lock gate, used for the passphrase when the lock closed
    /// since (null: none).
    const GatePass* pass = nullptr;
    /// The stored secret key text the identity was unlocked from, and the identity as it came out:
    /// a save that finds the engine's identity still equal to it encrypts nothing anew.
    std::string loaded_secret_key;
    std::optional<openpgp::Cert> loaded_identity;
};

/// Puts the account's aliases (its sending identities) into the engine, so mail from them is held
/// to the account's own key like mail from its own address. An unreadable list adds none (logged).
/// `pgp_identity_ensure` does this itself when the key store knows the identity preferences.
void pgp_engine_add_aliases(AccountEngine& engine, const store::PrefsStore& prefs, std::string_view account_id);

/// The account's engine: its identity unlocked with its passphrase, its aliases, and every stored
/// peer (stored forms of one address merged by `openpgp::insert_peer_entry`; entries under the
/// account's own addresses left out and dropped by the next save). The identity is created first
/// when the account has none (audit "identity_created"). `pass` is the command's pass through the
/// app-lock gate, if it has one.
[[nodiscard]] core::Result<AccountEngine> pgp_identity_ensure(
    PgpKeyStore& store, const AccountView& account, const GatePass* pass = nullptr);

/// Writes the engine back into the account's record with one audit entry. Peers the engine
/// changed or learned since it was loaded take the engine's state; every other stored peer keeps
/// its stored state. An identity the engine replaced is stored encrypted under the passphrase; one
/// left as it was loaded keeps the stored key text (no slow re-encryption) and stays unlocked for
/// later commands while the app lock is open. A record that vanished meanwhile is not recreated
/// ("pgp.account_missing_after_ensure").
[[nodiscard]] core::Result<void> pgp_identity_save(
    PgpKeyStore& store, std::string_view account_id, const AccountEngine& engine, PgpAuditAction action);

/// The account's stored peers as the engine holds them: each address once (merged as on load),
/// none under the account's own addresses or aliases, each with its earlier fingerprints.
struct LoadedPeer {
    openpgp::PeerKeyEntry entry;
    std::vector<std::string> previous_fingerprints;
};
[[nodiscard]] core::Result<std::vector<LoadedPeer>> pgp_loaded_peers(
    PgpKeyStore& store, const AccountView& account, const PersistedPgpAccount& record);

/// Removes the account's record (an "account_removed" audit entry is written even when there is
/// none), then deletes its "pgp:" credential and its sealed passphrase under an armed lock.
[[nodiscard]] core::Result<void> pgp_account_forget(PgpKeyStore& store, std::string_view account_id);

/// Deletes the account's "pgp:" credential (failures ignored) and, under an armed lock, its sealed
/// passphrase (a failed write of "applock.json" is returned). Takes the app-lock mutex.
[[nodiscard]] core::Result<void> pgp_passphrase_remove(PgpKeyStore& store, std::string_view account_id);

/// The mailbox of an address text: `parse_address`'s local part and domain with the display name;
/// AccountConfigurationInvalid "pgp.invalid_mailbox_address" when it does not parse.
[[nodiscard]] core::Result<core::MailboxAddress> pgp_account_mailbox(
    std::string_view address, std::optional<std::string> display_name);

/// The same passphrase when something other than white space remains; otherwise PolicyViolation
/// "empty passphrase rejected: secret key export must be protected" (the text is wiped).
[[nodiscard]] core::Result<core::SecretString> passphrase_require_nonempty(core::SecretString passphrase);

/// The fingerprint (upper-case hex) of an armoured public key, or the import's error.
[[nodiscard]] core::Result<std::string> peer_fingerprint_of_key(std::string_view armored);

/// Appends one audit entry (the numbering rule; "pgp.audit_sequence_overflow" when the list is full).
[[nodiscard]] core::Result<void> pgp_audit_append(
    PersistedPgpStore& store, std::string_view account_id, PgpAuditAction action);

/// The map key of a stored peer address, as the engine keys its entries; the text itself when it
/// does not parse.
std::string stored_peer_key(std::string_view address);

} // namespace accounts
