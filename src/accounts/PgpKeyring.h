// Restoring the OpenPGP identities of a backup's keyring section ("desktop_pgp_keyring_v1": a JSON
// array of entries, each an account's secret key, its passphrase and its peers) into the key store.
//
// The restore is split so a backup restore can make it part of one all-or-nothing operation:
// `pgp_keyring_check` reads and tests every entry and writes nothing; `pgp_keyring_apply` stores
// the passphrases and saves "pgp.json" once with every new record; `pgp_keyring_undo` takes an
// applied restore back (the key store as it was, the passphrase stores as they were).
#pragma once

#include "accounts/Accounts.h"
#include "accounts/PgpStore.h"
#include "core/SecretString.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace accounts {

struct KeyringBackupEntry {
    std::string account_id;
    std::string encrypted_secret_key;
    core::SecretString passphrase;
    std::vector<PersistedPeer> peers;
};

/// The whole section: an array of entries (each an object, or its four values in order); the
/// account id must be a UUID in one of the usual forms and is kept in the canonical form.
core::json::ReadResult<std::vector<KeyringBackupEntry>> keyring_section_from_json(std::string_view text);

/// Entries that passed every check, in section order; accounts that already have an identity, and
/// repeats of an account, are left out (each logged as a warning).
struct KeyringPlan {
    std::vector<KeyringBackupEntry> entries;
};

/// What an apply changed, so that it can be undone.
struct KeyringUndo {
    struct Passphrase {
        std::string account_id;
        /// The passphrase stored for the account before the apply, if any.
        std::optional<core::SecretString> before;
    };
    PersistedPgpStore store_before;
    PersistedPgpStore store_after;
    std::vector<std::string> restored_ids;
    std::vector<Passphrase> passphrases;
};

struct KeyringApplied {
    std::uint64_t restored = 0;
    KeyringUndo undo;
};

/// Reads the section and tests every entry: a non-empty passphrase, a secret key that imports and
/// opens with it, peer keys that import. Nothing is written. The first failing entry fails the
/// whole check ("pgp.keyring_decode_failed" for a section that does not read).
[[nodiscard]] core::Result<KeyringPlan> pgp_keyring_check(PgpKeyStore& store, std::string_view section_text);

/// Stores each entry's passphrase (the credential store, or sealed under an open app lock) and
/// saves "pgp.json" once with a record and an "engine_state_saved" audit entry per account. Each
/// account is looked for again under its mutex, so one that got an identity since the check is
/// skipped. A failure undoes what this call wrote.
[[nodiscard]] core::Result<KeyringApplied> pgp_keyring_apply(PgpKeyStore& store, KeyringPlan plan);

/// Takes an applied restore back: the key store as it was before (or, when others wrote since, the
/// restored records removed with "account_removed" entries), then each passphrase as it was.
[[nodiscard]] core::Result<void> pgp_keyring_undo(PgpKeyStore& store, KeyringUndo undo);

/// Check, then apply: the number of identities restored.
[[nodiscard]] core::Result<std::uint64_t> pgp_keyring_restore(PgpKeyStore& store, std::string_view section_text);

/// The backup's keyring section: a compact JSON array with one entry per current account that has
/// an identity (key store order), each with the account's key passphrase fetched after the key
/// store's lock is released. "[]" when there is none. The first failing passphrase fetch fails the
/// whole text; "pgp.keyring_encode_failed" when a text is not valid UTF-8.
[[nodiscard]] core::Result<std::string> encode_keyring_extension(PgpKeyStore& keys, store::AccountStore& accounts);

/// Forgets the identities and sealed passphrases of accounts the store does not hold (what a
/// restore killed while applying its keyring leaves behind). Returns how many accounts they were.
[[nodiscard]] core::Result<std::size_t> pgp_forget_identities_without_account(
    PgpKeyStore& keys, store::AccountStore& accounts);

} // namespace accounts
