// Export of the whole store into a passphrase-protected backup file, and its restore into a fresh
// installation. The restore is all-or-nothing: the file is read and opened and its keyring
// checked before anything is written; then every record is written in one immediate transaction
// (the messages re-sanitised as they are read), the keyring is applied last, and a failure rolls
// the transaction back and undoes the keyring apply.
#pragma once

#include "accounts/Accounts.h"
#include "accounts/AppLock.h"
#include "accounts/PgpStore.h"
#include "backup/Archive.h"
#include "store/Accounts.h"
#include "store/Contacts.h"
#include "store/Db.h"
#include "store/Mailboxes.h"
#include "store/Messages.h"
#include "store/Prefs.h"
#include "store/Rules.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace backup {

/// The handles the backup operations work on (all over the one database connection).
struct BackupHandles {
    accounts::AppLockState& applock;
    accounts::PgpKeyStore& keys;
    store::AccountStore& accounts;
    store::MailboxStore& mailboxes;
    store::MessageStore& messages;
    store::ContactStore& contacts;
    store::RuleStore& rules;
    const store::PrefsStore& prefs;
};

inline constexpr std::uint32_t k_folder_message_limit = 100000;
inline constexpr std::size_t k_min_passphrase_chars = 12;

/// The temporary file beside the destination: its extension replaced by "lumenpostbackup.partial".
std::filesystem::path backup_partial_path(const std::filesystem::path& destination);

/// Writes the archive durably (temporary file 0600 without a name where the file system allows,
/// flush, rename, folder flush); "backup.write_failed" on failure, no temporary file left. A
/// temporary file of ours that an earlier export left at `backup_partial_path` is removed first.
[[nodiscard]] core::Result<void> write_backup_file(const std::filesystem::path& destination, std::string_view bytes);
/// The same with the bytes handed over piece by piece; `produce` answers false when it could not
/// make them whole (nothing is written then).
[[nodiscard]] core::Result<void> write_backup_file(
    const std::filesystem::path& destination, const std::function<bool(const core::PieceSink&)>& produce);

/// The export: gate, passphrase checks, keyring section, records, seal, file. `kdf` is the
/// envelope's derivation (the default in the program).
[[nodiscard]] core::Result<BackupCounts> backup_export(const BackupHandles& handles,
    const std::filesystem::path& destination, std::string passphrase,
    const crypto::KdfParams& kdf = crypto::kdf_params_default());

/// No account, contact, rule or preference.
[[nodiscard]] core::Result<bool> store_is_empty(const BackupHandles& handles);
/// The same on a connection the caller holds.
[[nodiscard]] core::Result<bool> store_is_empty_locked(const BackupHandles& handles, store::DbLock& connection);
/// Gate, then store_is_empty.
[[nodiscard]] core::Result<bool> backup_can_restore(const BackupHandles& handles);

struct RestoreReport {
    BackupCounts counts;
    std::uint64_t identities_restored = 0;
    std::vector<accounts::AccountView> accounts_needing_password;
};
/// The reply: {"accounts":…,"mailboxes":…,"messages":…,"contacts":…,"rules":…,
/// "identitiesRestored":…,"accountsNeedingPassword":[views]}.
std::string restore_report_to_json(const RestoreReport& report);

/// Called with the number of records written so far inside the restore's transaction; the
/// keyring apply, after the last record, counts as one more.
using RestoreProgress = std::function<void(std::uint64_t written)>;

/// The OpenPGP identities of the key store (and sealed passphrases of the app lock) whose account
/// is not in the store: what a restore that a crash cut short leaves, since the keyring is applied
/// before the records commit. Each is forgotten with its passphrase; answers how many.
[[nodiscard]] core::Result<std::size_t> forget_identities_without_account(const BackupHandles& h);

[[nodiscard]] core::Result<RestoreReport> restore_backup_archive(const BackupHandles& handles,
    const std::filesystem::path& source, std::string passphrase, const RestoreProgress& progress = {});

/// The views whose account id has no password in the credential store, in order.
std::vector<accounts::AccountView> accounts_without_password(
    const credentials::CredentialStore& credentials, const std::vector<accounts::AccountView>& views);

/// Reads a backup source whole: a regular file of at most 2 GiB.
[[nodiscard]] core::Result<PageBuffer> read_backup_source(const std::filesystem::path& source);
/// Opens a backup source: in passes over the file for the layouts this system writes (memory
/// bounded whatever the file's size), read whole for any other.
[[nodiscard]] core::Result<OpenedBackup> open_backup_source(const std::filesystem::path& source, std::string_view passphrase);

} // namespace backup
