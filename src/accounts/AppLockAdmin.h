// Arming, disarming and resetting the app lock: the three commands that rewrite "applock.json"
// and move the OpenPGP passphrases between the credential store and the lock. Each works under
// the app-lock mutex; the credential store and the database are only reached inside it (the one
// allowed nesting), so no passphrase is left in the clear store while a lock is armed.
#pragma once

#include "accounts/AppLock.h"
#include "accounts/PgpStore.h"
#include "core/Error.h"
#include "core/SecretString.h"
#include "credentials/Credentials.h"
#include "store/Accounts.h"

#include <string>

namespace accounts {

/// Command applock_arm: a new vault key wrapped under the PIN (used exactly as given) and a new
/// recovery code, every account's "pgp:" passphrase sealed into the lock and then deleted from
/// the credential store. Answers the recovery code (the command writes it as a JSON string).
[[nodiscard]] core::Result<core::SecretString> applock_arm(AppLockState& applock, store::AccountStore& accounts,
    const credentials::CredentialStore& credentials, const core::SecretString& pin);

/// Command applock_disarm (lock armed and unlocked): every sealed passphrase back into the
/// credential store while the move marker exists, then the empty lock, then no marker. A passphrase that cannot be stored undoes what this
/// call stored and leaves the lock armed. Answers JSON null.
[[nodiscard]] core::Result<std::string> applock_disarm(
    AppLockState& applock, const credentials::CredentialStore& credentials);

/// The marker file that exists while passphrases move between the credential store and the lock.
inline constexpr std::string_view k_applock_move_marker = "applock.moving";

/// At start, before anything else uses the lock: after an arm or disarm that a crash cut short
/// (the marker is there), deletes every clear "pgp:" copy of the sealed passphrases when the file
/// is armed, then the marker. "applock.clear_copy_remove_failed" when a copy stays.
[[nodiscard]] core::Result<void> applock_finish_interrupted_move(
    AppLockState& applock, const credentials::CredentialStore& credentials);

/// Command applock_reset, no secret asked. Not armed: the empty lock is written and the accounts
/// of any sealed entries are forgotten. Armed (locked or not): the key is dropped, every record of
/// "mail.db" is erased (the file and its key stay), every account of the store, the key store or
/// the sealed entries is forgotten and its password deleted, and the empty lock is written last
/// (a crash before leaves the lock armed; a second reset finishes). Answers the sorted ids.
[[nodiscard]] core::Result<std::string> applock_reset(AppLockState& applock, store::AccountStore& accounts,
    PgpKeyStore& keys, const credentials::CredentialStore& credentials);

} // namespace accounts
