// The records of the key store file "pgp.json" (store, account, peer, audit entry), their strict
// readers and the exact pretty text the key store writes. The reader takes every shape a file of
// ours has had: the current object, a bare account object, an array of accounts and the store
// given positionally. Read errors carry a kind and an offset, never any part of the file.
#pragma once

#include "core/Json.h"
#include "core/Values.h"
#include "openpgp/Engine.h"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace accounts {

using core::TrustState;
using openpgp::KeySource;
using openpgp::PreferEncrypt;

enum class PgpAuditAction : std::uint8_t {
    IdentityCreated,
    EngineStateSaved,
    PeerKeyImported,
    PeerKeyVerified,
    AccountRemoved,
};

inline constexpr std::array<std::string_view, 5> k_audit_action_names { "identity_created", "engine_state_saved",
    "peer_key_imported", "peer_key_verified", "account_removed" };
inline constexpr std::array<std::string_view, 6> k_key_source_names { "manually_verified", "previously_verified",
    "penumbrix_identity", "autocrypt", "wkd", "manual_import" };
inline constexpr std::array<std::string_view, 6> k_key_source_display_names { "ManuallyVerified",
    "PreviouslyVerified", "PenumbrixIdentity", "Autocrypt", "Wkd", "ManualImport" };
inline constexpr std::array<std::string_view, 2> k_prefer_encrypt_names { "mutual", "no_preference" };

std::string_view audit_action_name(PgpAuditAction action);
/// "ManualImport", ... (the peer-key listing's form).
std::string_view key_source_display_name(KeySource source);

struct PersistedPeer {
    std::string address;
    std::string public_key;
    TrustState trust = TrustState::Unknown;
    KeySource source = KeySource::ManualImport;
    std::int64_t first_seen = 0;
    PreferEncrypt prefer_encrypt = PreferEncrypt::NoPreference;
    std::vector<std::string> previous_fingerprints;

    bool operator==(const PersistedPeer&) const = default;
};

struct PersistedPgpAccount {
    std::string account_id;
    std::string encrypted_secret_key;
    std::vector<PersistedPeer> peers;

    bool operator==(const PersistedPgpAccount&) const = default;
};

struct PersistedPgpAuditEntry {
    std::uint64_t sequence = 0;
    std::int64_t at_unix = 0;
    std::string account_id;
    PgpAuditAction action = PgpAuditAction::EngineStateSaved;

    bool operator==(const PersistedPgpAuditEntry&) const = default;
};

struct PersistedPgpStore {
    std::uint8_t version = 1;
    std::vector<PersistedPgpAccount> accounts;
    std::vector<PersistedPgpAuditEntry> audit;

    bool operator==(const PersistedPgpStore&) const = default;
};

/// Reader of one peer: members in any order or positional; `previous_fingerprints` may be left out.
const core::json::Record<PersistedPeer>& persisted_peer_reader();
/// Reader of a peer list (a JSON array of peers).
core::json::ReadResult<std::vector<PersistedPeer>> read_persisted_peers(const core::json::Value& value);
const core::json::Record<PersistedPgpAccount>& persisted_account_reader();

/// Reads a whole "pgp.json" text: the current object (members may be absent), a bare account
/// object, an array of accounts, or the store as an array of its members.
core::json::ReadResult<PersistedPgpStore> pgp_store_from_json(std::string_view text);
/// The same over an already parsed document.
core::json::ReadResult<PersistedPgpStore> pgp_store_from_value(const core::json::Value& value);

/// The file text: two-space pretty JSON, members in declaration order, no final line break.
/// Fails only when a text of the store is not valid UTF-8.
std::expected<std::string, std::string> pgp_store_to_json(const PersistedPgpStore& store);

/// Appends the JSON string form of the text: quotation marks, reverse solidus and control
/// characters escaped, everything else as is.
void append_json_string(std::string& out, std::string_view text);

/// Next audit sequence: 1 for an empty list, else last + 1; none when the last is the largest value.
std::optional<std::uint64_t> next_audit_sequence(const std::vector<PersistedPgpAuditEntry>& audit);

} // namespace accounts
