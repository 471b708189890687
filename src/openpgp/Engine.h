// The in-memory OpenPGP state of one account while an operation runs: the own certificate with its
// address, the correspondents' keys with their source and trust, how a sighting of a key is
// recorded, and the rule that ranks key candidates.
#pragma once

#include "core/Address.h"
#include "core/Values.h"
#include "openpgp/Cert.h"
#include "openpgp/Context.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace openpgp {

using core::MailboxAddress;
using core::TrustState;

enum class PreferEncrypt : std::uint8_t { Mutual = 0, NoPreference = 1 };

enum class KeySource : std::uint8_t {
    ManuallyVerified = 0,
    PreviouslyVerified = 1,
    PenumbrixIdentity = 2,
    Autocrypt = 3,
    Wkd = 4,
    ManualImport = 5,
};

/// The name of a key source as stored ("manually_verified", ...).
std::string_view key_source_name(KeySource source);
std::optional<KeySource> key_source_from_name(std::string_view name);
using core::trust_state_name;

struct PeerKeyEntry {
    Cert certificate;
    MailboxAddress address;
    std::string fingerprint;
    std::int64_t first_seen = 0;
    PreferEncrypt prefer_encrypt = PreferEncrypt::NoPreference;
    KeySource source = KeySource::ManualImport;
    TrustState trust = TrustState::Unknown;

    bool operator==(const PeerKeyEntry&) const = default;
};

struct KeyRecord {
    std::string fingerprint;
    KeySource source = KeySource::ManualImport;
    TrustState trust = TrustState::Unknown;
    std::int64_t first_seen = 0;

    bool operator==(const KeyRecord&) const = default;
};

struct KeyUnchanged {
    bool operator==(const KeyUnchanged&) const = default;
};
struct KeyFirst {
    KeyRecord offered;
    bool operator==(const KeyFirst&) const = default;
};
struct KeyChanged {
    KeyRecord old_key;
    KeyRecord new_key;
    bool blocks_automatic_encryption = true;
    bool requires_user_decision = true;
    KeySource discovery_source = KeySource::ManualImport;
    bool operator==(const KeyChanged&) const = default;
};
/// An Autocrypt sighting of another key for an address whose key the user verified, imported or
/// trusted: nothing in the registry changed; the offer is a notice shown with the message.
struct KeyKept {
    KeyRecord kept;
    KeyRecord offered;
    bool operator==(const KeyKept&) const = default;
};
using KeyChange = std::variant<KeyUnchanged, KeyFirst, KeyChanged, KeyKept>;

/// Diagnostic text of a key change ("Unchanged", "FirstKey { offered: KeyRecord { ... } }", ...).
std::string key_change_debug(const KeyChange& change);

struct KeyCandidate {
    std::string fingerprint;
    KeySource source = KeySource::ManualImport;
    TrustState trust = TrustState::Unknown;

    bool operator==(const KeyCandidate&) const = default;
};

struct PgpEngine {
    std::optional<Cert> identity;
    std::optional<MailboxAddress> identity_address;
    /// The account's other sending addresses: mail from them must be signed by the identity.
    std::vector<MailboxAddress> identity_aliases;
    std::map<std::string, PeerKeyEntry> peers;
    bool use_autocrypt_keys = true;
    bool use_wkd_keys = false;
    PreferEncrypt own_prefer_encrypt = PreferEncrypt::NoPreference;
    /// The librnp context the engine's operations reuse; a cache, so also usable from a const engine.
    mutable KeyContext context;
};

/// The map key of an address and the form in which peer addresses are compared (core::address_key).
std::string peer_key_text(const MailboxAddress& address);
/// The same for an address held as one text (split at its last at sign).
std::string peer_key_text(std::string_view address);

KeyChange record_peer_key(PgpEngine& engine, const MailboxAddress& address, const Cert& certificate,
    const std::string& fingerprint, KeySource source, PreferEncrypt prefer_encrypt, std::int64_t now);
/// Puts a stored peer into the engine; true when another stored form of the same address was
/// already there and the two were merged into one entry.
bool insert_peer_entry(PgpEngine& engine, const MailboxAddress& address, const Cert& certificate, TrustState trust,
    KeySource source, std::int64_t first_seen, PreferEncrypt prefer_encrypt);
void install_identity(PgpEngine& engine, Cert certificate, MailboxAddress address);
std::vector<std::pair<Cert, TrustState>> peer_certs_with_trust(const PgpEngine& engine);
std::optional<KeyCandidate> choose_best_key_entry(
    const std::vector<KeyCandidate>& candidates, bool use_autocrypt_keys, bool use_wkd_keys);

/// Rank of a trust state for key choice; lower is better.
std::uint8_t trust_rank(TrustState trust);

} // namespace openpgp
