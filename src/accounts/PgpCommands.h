// The five key store commands of one account: import a correspondent's key, verify it against a
// fingerprint learned elsewhere, distrust it, show the own fingerprint and list the keys on record.
// Each is a plain function over the handles it needs, behind the app-lock gate, answering compact
// JSON. Peers are looked up under the engine's key of the address as the caller typed it.
#pragma once

#include "accounts/PgpStore.h"
#include "core/Json.h"
#include "store/Accounts.h"

#include <string>
#include <string_view>

namespace accounts {

struct PgpImportInput {
    std::string account_id;
    std::string address;
    std::string public_key;

    bool operator==(const PgpImportInput&) const = default;
};

struct PgpVerifyInput {
    std::string account_id;
    std::string fingerprint;
    std::string address;

    bool operator==(const PgpVerifyInput&) const = default;
};

/// Readers of the "input" argument: the object (snake_case members, others ignored) or an array of
/// exactly the three strings in declaration order.
const core::json::Record<PgpImportInput>& pgp_import_input_reader();
const core::json::Record<PgpVerifyInput>& pgp_verify_input_reader();

/// {"fingerprint": text}; audit "peer_key_imported".
[[nodiscard]] core::Result<std::string> pgp_import_peer_key(
    PgpKeyStore& keys, store::AccountStore& accounts, const PgpImportInput& input);
/// null; sets VerifiedKey when the fingerprint matches the key on record; audit "peer_key_verified".
[[nodiscard]] core::Result<std::string> pgp_verify_peer_key(
    PgpKeyStore& keys, store::AccountStore& accounts, const PgpVerifyInput& input);
/// The identity's fingerprint as a JSON string (the identity is created on first use).
[[nodiscard]] core::Result<std::string> pgp_own_fingerprint(
    PgpKeyStore& keys, store::AccountStore& accounts, std::string_view account_id);
/// The stored peers as `PeerKeyView` objects: KeyChanged first, then by address bytes. Creates nothing.
[[nodiscard]] core::Result<std::string> pgp_peer_keys(
    PgpKeyStore& keys, store::AccountStore& accounts, std::string_view account_id);
/// null; sets Distrusted; audit "engine_state_saved".
[[nodiscard]] core::Result<std::string> pgp_distrust_peer_key(
    PgpKeyStore& keys, store::AccountStore& accounts, std::string_view account_id, std::string_view address);

/// White_Space removed, full Unicode upper-casing, one leading "0X" removed; 1 to 128 hexadecimal
/// digits, else ImportRejected "fingerprint is not hexadecimal or is out of range".
[[nodiscard]] core::Result<std::string> normalise_fingerprint(std::string_view text);

/// One row of the peer-key listing.
struct PeerKeyView {
    std::string address;
    std::string fingerprint;
    TrustState trust = TrustState::Unknown;
    KeySource source = KeySource::ManualImport;
    std::int64_t first_seen = 0;
    std::vector<std::string> previous_fingerprints;

    bool operator==(const PeerKeyView&) const = default;
};

/// Stable: KeyChanged rows first, then ascending by the address's bytes.
void peer_key_listing_sort(std::vector<PeerKeyView>& rows);

} // namespace accounts
