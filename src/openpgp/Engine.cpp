#include "openpgp/Engine.h"

#include "openpgp/Autocrypt.h"

#include "core/Idn.h"

#include <algorithm>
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

// A trust the user set by hand, for good or bad.
bool user_decided(TrustState trust)
{
    return trust == TrustState::VerifiedKey || trust == TrustState::Trusted || trust == TrustState::Distrusted
        || trust == TrustState::Blocked;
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
    return core::address_key(address.local_part, address.domain);
}

std::string peer_key_text(std::string_view address)
{
    return core::address_key(address);
}

KeyChange record_peer_key(PgpEngine& engine, const MailboxAddress& address, const Cert& certificate,
    const std::string& fingerprint, KeySource source, PreferEncrypt prefer_encrypt, std::int64_t now)
{
    std::string key = peer_key_text(address);
    auto existing = engine.peers.find(key);
    if (existing == engine.peers.end()) {
        engine.peers.emplace(key,
            PeerKeyEntry { certificate, address, fingerprint, now, prefer_encrypt, source, TrustState::UnverifiedKey });
        return KeyFirst { { fingerprint, source, TrustState::UnverifiedKey, now } };
    }
    PeerKeyEntry& old = existing->second;
    KeyRecord old_record { old.fingerprint, old.source, old.trust, old.first_seen };
    if (old.fingerprint == fingerprint) {
        // The same key again: the copies are merged, so a revocation or a newer self-signature once
        // held is never lost to an older copy. Trust, first sighting and the address stay.
        Cert merged = merge_public_certs(old.certificate, certificate).value_or(old.certificate);
        bool updated = merged.packets().size() != old.certificate.packets().size()
            || !std::equal(merged.packets().begin(), merged.packets().end(), old.certificate.packets().begin());
        old.certificate = std::move(merged);
        old.prefer_encrypt = prefer_encrypt;
        // An Autocrypt sighting of a key the user vouched for keeps the user's source.
        if (!(source == KeySource::Autocrypt && user_vouched(old)))
            old.source = source;
        if (!updated)
            return KeyUnchanged {};
        KeyRecord new_record { old.fingerprint, old.source, old.trust, old.first_seen };
        return KeyChanged { std::move(old_record), std::move(new_record), false, false, source };
    }
    KeyRecord new_record { fingerprint, source, TrustState::UnverifiedKey, now };
    // An unauthenticated Autocrypt offer never touches a key the user verified, trusted, imported,
    // distrusted or blocked: key and trust stay, so one forged message can neither block mail to
    // the real peer nor undo the user's decision.
    if (source == KeySource::Autocrypt && (user_vouched(old) || user_decided(old.trust)))
        return KeyKept { std::move(old_record), std::move(new_record) };
    KeyChange change = KeyChanged { std::move(old_record), std::move(new_record), true, true, source };
    engine.peers.insert_or_assign(
        key, PeerKeyEntry { certificate, address, fingerprint, now, prefer_encrypt, source, TrustState::KeyChanged });
    return change;
}

bool insert_peer_entry(PgpEngine& engine, const MailboxAddress& address, const Cert& certificate, TrustState trust,
    KeySource source, std::int64_t first_seen, PreferEncrypt prefer_encrypt)
{
    std::string key = peer_key_text(address);
    PeerKeyEntry offered { certificate, address, certificate.fingerprint(), first_seen, prefer_encrypt, source, trust };
    auto existing = engine.peers.find(key);
    // The same address as written again replaces its entry, as a reload does.
    if (existing == engine.peers.end()
        || core::mailbox_address_bare(existing->second.address) == core::mailbox_address_bare(address)) {
        engine.peers.insert_or_assign(key, std::move(offered));
        return false;
    }
    // Entries stored apart under forms of one address (letter case, fullwidth letters, U-label and
    // A-label): one stays. One key twice is merged and keeps the better standing; of two keys the
    // more trusted stays, and between equals the earlier one stays and is marked for review, so
    // the later is never taken silently.
    PeerKeyEntry& held = existing->second;
    auto standing = [](const PeerKeyEntry& entry) { return std::pair { trust_rank(entry.trust), entry.source }; };
    bool offered_better = standing(offered) < standing(held);
    if (held.fingerprint == offered.fingerprint) {
        Cert merged = merge_public_certs(held.certificate, offered.certificate).value_or(held.certificate);
        if (offered_better)
            held = std::move(offered);
        held.certificate = std::move(merged);
        held.first_seen = std::min(held.first_seen, first_seen);
        return true;
    }
    if (standing(offered) == standing(held)) {
        if (offered.first_seen < held.first_seen)
            held = std::move(offered);
        if (!user_decided(held.trust))
            held.trust = TrustState::KeyChanged;
        return true;
    }
    if (offered_better)
        held = std::move(offered);
    return true;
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
