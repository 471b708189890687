// Account operations over several stores: the one-time import of the legacy accounts files
// ("accounts.json", "accounts.json.imported") into the encrypted store, and the removal of an
// account with everything kept for it (store rows, OpenPGP data, aliases, snoozes, password).
#pragma once

#include "accounts/AppLock.h"
#include "accounts/PgpStore.h"
#include "core/Error.h"
#include "core/Json.h"
#include "credentials/Credentials.h"
#include "store/Accounts.h"
#include "store/Prefs.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace accounts {

inline constexpr std::string_view k_legacy_file_name = "accounts.json";
inline constexpr std::string_view k_legacy_imported_file_name = "accounts.json.imported";
inline constexpr std::string_view k_snoozes_pref_prefix = "snoozes:";

/// One legacy record: an object with the ten members (others ignored) or an array of the ten
/// values; ports 0 to 65535; a TLS mode by its wire name, as a string or {"name": null}.
const core::json::Record<store::LegacyAccountV1>& legacy_account_reader();
/// A whole legacy file: one JSON array of records.
core::json::ReadResult<std::vector<store::LegacyAccountV1>> legacy_accounts_from_json(std::string_view text);

/// Imports what the legacy files hold, reads every account back and compares it, then deletes the
/// files. Any failure leaves both files in place (the next start repeats the import).
[[nodiscard]] core::Result<void> migrate_legacy_accounts(
    store::AccountStore& accounts, const std::filesystem::path& data_dir);

/// Command account_remove. Behind the gate; deletes the row (cascading to its folders, messages,
/// outbox entries and queued changes), then forgets its OpenPGP data and deletes its aliases,
/// snoozes and password under the canonical id. An id that names no account answers
/// "store.accounts.remove_not_found" and touches nothing else (no audit entry, no preference,
/// no credential); when only a failed earlier removal left its OpenPGP record, the later steps
/// run to finish it and the answer is the same.
[[nodiscard]] core::Result<void> remove_account(AppLockState& applock, store::AccountStore& accounts,
    const store::PrefsStore& prefs, PgpKeyStore& keys, const credentials::CredentialStore& credentials,
    std::string_view account_id);

} // namespace accounts
