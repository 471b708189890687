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
/// A key offered for the account's own address or one of its aliases: never recorded (the own
/// certificate is the key for those addresses). `own_key` is true when it is that certificate.
struct KeyOwnAddress {
    KeyRecord offered;
    bool own_key = false;
    bool operator==(const KeyOwnAddress&) const = default;
};
using KeyChange = std::variant<KeyUnchanged, KeyFirst, KeyChanged, KeyKept, KeyOwnAddress>;

/// Diagnostic text of a key change ("Unchanged", "FirstKey { offered: KeyRecord { ... } }", ...).
std::string key_change_debug(const KeyChange& change);
/// The key change as a sentence for the reader ("A new key was learned for bob@example.net from
/// this message: fingerprint 1234 5678 …, first seen 17 December 2026."); none when nothing a
/// reader needs to know happened (the same key again, an offer the summary already warns about).
std::optional<std::string> key_change_sentence(const KeyChange& change, std::string_view address);
/// "17 December 2026" (UTC) of Unix seconds.
std::string long_date_text(std::int64_t seconds);
/// A fingerprint in groups of four characters parted by blanks.
std::string grouped_fingerprint(std::string_view fingerprint);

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
    /// The identity's public part (no secret material), made by install_identity for the look-ups
    /// that hand the own certificate out (signature checks, encryption to self).
    std::optional<Cert> identity_public;
};

/// The identity's certificate without secret material (the identity itself when install_identity
/// did not make that part); null without identity.
const Cert* identity_public_cert(const PgpEngine& engine);

/// The map key of an address and the form in which peer addresses are compared (core::address_key).
std::string peer_key_text(const MailboxAddress& address);
/// The same for an address held as one text (split at its last at sign).
std::string peer_key_text(std::string_view address);

/// True when the address key (peer_key_text) is the account's own address or one of its aliases.
bool is_own_address(const PgpEngine& engine, std::string_view key);
bool is_own_address(const PgpEngine& engine, const MailboxAddress& address);

/// Records a sighting of a key. An Autocrypt offer never replaces a key the user vouched for or
/// decided on (KeyKept), and nothing is ever recorded for the account's own addresses
/// (KeyOwnAddress).
KeyChange record_peer_key(PgpEngine& engine, const MailboxAddress& address, const Cert& certificate,
    const std::string& fingerprint, KeySource source, PreferEncrypt prefer_encrypt, std::int64_t now);

/// What putting a stored peer into the engine did.
struct PeerInsert {
    enum class Outcome : std::uint8_t {
        Added,      ///< the first entry for the address
        Merged,     ///< another stored entry held the same key; the copies were merged
        Conflict,   ///< another stored entry held another key; one stays, marked for review
        OwnAddress, ///< the account's own address or an alias: not put in
    };
    Outcome outcome = Outcome::Added;
    /// Conflict: the fingerprint of the key that did not stay.
    std::optional<std::string> displaced_fingerprint;

    bool merged() const { return outcome == Outcome::Merged || outcome == Outcome::Conflict; }
};

/// Puts a stored peer into the engine. Two stored entries for one address (one address stored in
/// several forms by earlier versions) meet by the rule of a live offer: a decision of the user
/// (blocked, distrusted, verified or trusted, a key the user put there, a pending key change) is
/// never replaced by a key learned from mail; a block or distrust stays; one key twice merges;
/// two keys end as KeyChanged with the user's key kept. The outcome does not depend on the order
/// in which the two entries come.
PeerInsert insert_peer_entry(PgpEngine& engine, const MailboxAddress& address, const Cert& certificate,
    TrustState trust, KeySource source, std::int64_t first_seen, PreferEncrypt prefer_encrypt);
void install_identity(PgpEngine& engine, Cert certificate, MailboxAddress address);
/// The certificates a signature is checked against, with their trust: the account's own
/// certificate first (as Trusted; public part only), then every peer entry in map order.
std::vector<std::pair<Cert, TrustState>> peer_certs_with_trust(const PgpEngine& engine);

/// The key on record for an address: the account's own certificate for its own addresses and
/// aliases, else the peer entry under the address's key; none when there is neither.
struct RecordedKey {
    const Cert* certificate = nullptr;
    std::string fingerprint;
    KeySource source = KeySource::ManualImport;
    TrustState trust = TrustState::Unknown;
    bool own = false;
};
std::optional<RecordedKey> recorded_key_for(const PgpEngine& engine, const MailboxAddress& address);
std::optional<KeyCandidate> choose_best_key_entry(
    const std::vector<KeyCandidate>& candidates, bool use_autocrypt_keys, bool use_wkd_keys);

/// Rank of a trust state for key choice; lower is better.
std::uint8_t trust_rank(TrustState trust);

} // namespace openpgp
