#include "openpgp/Engine.h"

#include "openpgp/Autocrypt.h"

#include <array>

namespace openpgp {

namespace {

constexpr std::array<std::string_view, 6> k_source_names { "manually_verified", "previously_verified",
    "penumbrix_identity", "autocrypt", "wkd", "manual_import" };

std::string record_debug(const KeyRecord& record)
{
    return "KeyRecord { fingerprint: \"" + record.fingerprint + "\", source: "
        + std::string(key_source_name(record.source)) + ", trust: " + std::string(trust_state_name(record.trust))
        + ", first_seen: " + std::to_string(record.first_seen) + " }";
}

// Entries whose key the user verified, trusted or put there by hand.
bool user_vouched(const PeerKeyEntry& entry)
{
    if (entry.source != KeySource::Autocrypt && entry.source != KeySource::Wkd)
        return true;
    return entry.trust == TrustState::VerifiedKey || entry.trust == TrustState::Trusted;
}

} // namespace

std::string_view key_source_name(KeySource source)
{
    return k_source_names.at(static_cast<std::size_t>(source));
}

std::optional<KeySource> key_source_from_name(std::string_view name)
{
    for (std::size_t i = 0; i < k_source_names.size(); ++i) {
        if (k_source_names[i] == name)
            return static_cast<KeySource>(i);
    }
    return std::nullopt;
}

std::string key_change_debug(const KeyChange& change)
{
    if (std::holds_alternative<KeyUnchanged>(change))
        return "Unchanged";
    if (const auto* first = std::get_if<KeyFirst>(&change))
        return "FirstKey { offered: " + record_debug(first->offered) + " }";
    if (const auto* kept = std::get_if<KeyKept>(&change))
        return "Kept { kept: " + record_debug(kept->kept) + ", offered: " + record_debug(kept->offered) + " }";
    const auto& changed = std::get<KeyChanged>(change);
    return "Changed { old: " + record_debug(changed.old_key) + ", new: " + record_debug(changed.new_key)
        + ", blocks_automatic_encryption: " + (changed.blocks_automatic_encryption ? "true" : "false")
        + ", requires_user_decision: " + (changed.requires_user_decision ? "true" : "false")
        + ", discovery_source: " + std::string(key_source_name(changed.discovery_source)) + " }";
}

std::string peer_key_text(const MailboxAddress& address)
{
    return address.local_part + "@" + unicode_lower(address.domain);
}

std::string peer_key_text(std::string_view address)
{
    std::size_t at = address.rfind('@');
    if (at == std::string_view::npos)
        return std::string(address);
    return std::string(address.substr(0, at + 1)) + unicode_lower(address.substr(at + 1));
}

KeyChange record_peer_key(PgpEngine& engine, const MailboxAddress& address, const Cert& certificate,
    const std::string& fingerprint, KeySource source, PreferEncrypt prefer_encrypt, std::int64_t now)
{
    std::string key = peer_key_text(address);
    auto existing = engine.peers.find(key);
    KeyChange change;
    TrustState trust = TrustState::UnverifiedKey;
    std::int64_t first_seen = now;
    if (existing == engine.peers.end()) {
        change = KeyFirst { { fingerprint, source, TrustState::UnverifiedKey, now } };
    } else if (existing->second.fingerprint == fingerprint) {
        trust = existing->second.trust;
        first_seen = existing->second.first_seen;
        change = KeyUnchanged {};
        // An Autocrypt sighting of a key the user vouched for keeps the user's source.
        if (source == KeySource::Autocrypt && user_vouched(existing->second)) {
            existing->second.prefer_encrypt = prefer_encrypt;
            return change;
        }
    } else {
        PeerKeyEntry& old = existing->second;
        KeyRecord old_record { old.fingerprint, old.source, old.trust, old.first_seen };
        KeyRecord new_record { fingerprint, source, TrustState::UnverifiedKey, now };
        // An unauthenticated Autocrypt offer never touches a key the user verified, trusted or
        // imported: key and trust stay, so one forged message cannot block mail to the real peer.
        if (source == KeySource::Autocrypt && user_vouched(old))
            return KeyKept { std::move(old_record), std::move(new_record) };
        change = KeyChanged { std::move(old_record), std::move(new_record), true, true, source };
        trust = TrustState::KeyChanged;
    }
    engine.peers.insert_or_assign(
        key, PeerKeyEntry { certificate, address, fingerprint, first_seen, prefer_encrypt, source, trust });
    return change;
}

void insert_peer_entry(PgpEngine& engine, const MailboxAddress& address, const Cert& certificate, TrustState trust,
    KeySource source, std::int64_t first_seen, PreferEncrypt prefer_encrypt)
{
    std::string key = peer_key_text(address);
    // Entries stored apart under addresses that now share one key (domains differing in letter
    // case): the better one by the key-choice order stays.
    if (auto existing = engine.peers.find(key); existing != engine.peers.end()
        && existing->second.address.domain != address.domain) {
        const PeerKeyEntry& old = existing->second;
        if (old.source < source || (old.source == source && trust_rank(old.trust) <= trust_rank(trust)))
            return;
    }
    engine.peers.insert_or_assign(key,
        PeerKeyEntry { certificate, address, certificate.fingerprint(), first_seen, prefer_encrypt, source, trust });
}

void install_identity(PgpEngine& engine, Cert certificate, MailboxAddress address)
{
    engine.identity = std::move(certificate);
    engine.identity_address = std::move(address);
}

std::vector<std::pair<Cert, TrustState>> peer_certs_with_trust(const PgpEngine& engine)
{
    std::vector<std::pair<Cert, TrustState>> list;
    list.reserve(engine.peers.size());
    for (const auto& [key, entry] : engine.peers)
        list.emplace_back(entry.certificate, entry.trust);
    return list;
}

std::uint8_t trust_rank(TrustState trust)
{
    constexpr std::array<std::uint8_t, 8> k_rank { 4, 3, 2, 1, 0, 6, 7, 5 };
    return k_rank.at(static_cast<std::size_t>(trust));
}

std::optional<KeyCandidate> choose_best_key_entry(
    const std::vector<KeyCandidate>& candidates, bool use_autocrypt_keys, bool use_wkd_keys)
{
    const KeyCandidate* best = nullptr;
    for (const KeyCandidate& candidate : candidates) {
        if ((candidate.source == KeySource::Autocrypt && !use_autocrypt_keys)
            || (candidate.source == KeySource::Wkd && !use_wkd_keys))
            continue;
        if (best == nullptr || candidate.source < best->source
            || (candidate.source == best->source && trust_rank(candidate.trust) < trust_rank(best->trust)))
            best = &candidate;
    }
    if (best == nullptr)
        return std::nullopt;
    return *best;
}

} // namespace openpgp
