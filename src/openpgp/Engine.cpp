#include "openpgp/Engine.h"

#include "openpgp/Autocrypt.h"

#include "core/Idn.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <tuple>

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

bool restrictive(TrustState trust)
{
    return trust == TrustState::Blocked || trust == TrustState::Distrusted;
}

bool human_verified(TrustState trust)
{
    return trust == TrustState::VerifiedKey || trust == TrustState::Trusted;
}

bool learned_from_mail(KeySource source)
{
    return source == KeySource::Autocrypt || source == KeySource::Wkd;
}

// Which of two stored entries for one address stands higher (lower tuple wins): a block, then a
// distrust, then a key a person verified, then a key the user put there (a pending change of it
// first), then a key learned from mail (a pending change first); then the better trust, the
// better source, the earlier sighting and, last, the fingerprint, so the file order never decides.
auto standing(const PeerKeyEntry& entry)
{
    int decision = entry.trust == TrustState::Blocked ? 0
        : entry.trust == TrustState::Distrusted       ? 1
        : human_verified(entry.trust)                  ? 2
        : !learned_from_mail(entry.source)             ? (entry.trust == TrustState::KeyChanged ? 3 : 4)
        : entry.trust == TrustState::KeyChanged        ? 5
                                                       : 6;
    return std::tuple { decision, trust_rank(entry.trust), static_cast<int>(entry.source), entry.first_seen,
        std::string_view(entry.fingerprint) };
}

// The trust of one key held by two entries: a block or distrust first, then a verification, then
// a pending change (the user has not decided on it yet), then the better of the rest.
TrustState merged_trust(TrustState a, TrustState b)
{
    for (TrustState pick : { TrustState::Blocked, TrustState::Distrusted })
        if (a == pick || b == pick)
            return pick;
    if (human_verified(a) || human_verified(b)) {
        if (human_verified(a) && human_verified(b))
            return trust_rank(a) <= trust_rank(b) ? a : b;
        return human_verified(a) ? a : b;
    }
    if (a == TrustState::KeyChanged || b == TrustState::KeyChanged)
        return TrustState::KeyChanged;
    return trust_rank(a) <= trust_rank(b) ? a : b;
}

constexpr std::array<std::string_view, 12> k_month_names { "January", "February", "March", "April", "May", "June",
    "July", "August", "September", "October", "November", "December" };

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
    if (const auto* own = std::get_if<KeyOwnAddress>(&change))
        return "OwnAddress { offered: " + record_debug(own->offered) + ", own_key: " + (own->own_key ? "true" : "false")
            + " }";
    const auto& changed = std::get<KeyChanged>(change);
    return "Changed { old: " + record_debug(changed.old_key) + ", new: " + record_debug(changed.new_key)
        + ", blocks_automatic_encryption: " + (changed.blocks_automatic_encryption ? "true" : "false")
        + ", requires_user_decision: " + (changed.requires_user_decision ? "true" : "false")
        + ", discovery_source: " + std::string(key_source_name(changed.discovery_source)) + " }";
}

std::string long_date_text(std::int64_t seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts {};
    if (gmtime_r(&t, &parts) == nullptr)
        return std::to_string(seconds);
    return std::to_string(parts.tm_mday) + " " + std::string(k_month_names.at(static_cast<std::size_t>(parts.tm_mon)))
        + " " + std::to_string(parts.tm_year + 1900);
}

std::string grouped_fingerprint(std::string_view fingerprint)
{
    std::string out;
    out.reserve(fingerprint.size() + fingerprint.size() / 4);
    for (std::size_t i = 0; i < fingerprint.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            out.push_back(' ');
        out.push_back(fingerprint[i]);
    }
    return out;
}

std::optional<std::string> key_change_sentence(const KeyChange& change, std::string_view address)
{
    const std::string who(address);
    if (const auto* first = std::get_if<KeyFirst>(&change))
        return "A new key was learned for " + who + " from this message: fingerprint "
            + grouped_fingerprint(first->offered.fingerprint) + ", first seen " + long_date_text(first->offered.first_seen)
            + ".";
    if (const auto* changed = std::get_if<KeyChanged>(&change)) {
        if (changed->old_key.fingerprint == changed->new_key.fingerprint)
            return "The key on record for " + who + " (fingerprint " + grouped_fingerprint(changed->new_key.fingerprint)
                + ") was updated from this message with newer signatures.";
        return "This message brought another key for " + who + ": fingerprint "
            + grouped_fingerprint(changed->new_key.fingerprint) + ", first seen "
            + long_date_text(changed->new_key.first_seen) + ". It replaces the key with fingerprint "
            + grouped_fingerprint(changed->old_key.fingerprint) + ", first seen "
            + long_date_text(changed->old_key.first_seen) + ". Nothing is encrypted to " + who
            + " until you review the change under Contacts and keys.";
    }
    // The same key again says nothing new; a kept key and an offer for the own address are warned
    // about in the message's protection summary.
    return std::nullopt;
}

bool is_own_address(const PgpEngine& engine, std::string_view key)
{
    if (engine.identity_address && peer_key_text(*engine.identity_address) == key)
        return true;
    return std::any_of(engine.identity_aliases.begin(), engine.identity_aliases.end(),
        [&](const MailboxAddress& alias) { return peer_key_text(alias) == key; });
}

bool is_own_address(const PgpEngine& engine, const MailboxAddress& address)
{
    return is_own_address(engine, peer_key_text(address));
}

const Cert* identity_public_cert(const PgpEngine& engine)
{
    if (engine.identity_public)
        return &*engine.identity_public;
    return engine.identity ? &*engine.identity : nullptr;
}

std::optional<RecordedKey> recorded_key_for(const PgpEngine& engine, const MailboxAddress& address)
{
    std::string key = peer_key_text(address);
    if (is_own_address(engine, key)) {
        const Cert* own = identity_public_cert(engine);
        if (own == nullptr)
            return std::nullopt;
        return RecordedKey { own, own->fingerprint(), KeySource::ManuallyVerified, TrustState::Trusted, true };
    }
    auto entry = engine.peers.find(key);
    if (entry == engine.peers.end())
        return std::nullopt;
    return RecordedKey { &entry->second.certificate, entry->second.fingerprint, entry->second.source,
        entry->second.trust, false };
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
    if (is_own_address(engine, key)) {
        // The account's own certificate is the key for its own addresses: a message from one of
        // them (forged or genuine) teaches nothing.
        bool own_key = engine.identity && engine.identity->fingerprint() == fingerprint;
        return KeyOwnAddress { { fingerprint, source, TrustState::UnverifiedKey, now }, own_key };
    }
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

PeerInsert insert_peer_entry(PgpEngine& engine, const MailboxAddress& address, const Cert& certificate,
    TrustState trust, KeySource source, std::int64_t first_seen, PreferEncrypt prefer_encrypt)
{
    std::string key = peer_key_text(address);
    if (is_own_address(engine, key))
        return { PeerInsert::Outcome::OwnAddress, std::nullopt };
    PeerKeyEntry offered { certificate, address, certificate.fingerprint(), first_seen, prefer_encrypt, source, trust };
    auto existing = engine.peers.find(key);
    if (existing == engine.peers.end()) {
        engine.peers.emplace(key, std::move(offered));
        return { PeerInsert::Outcome::Added, std::nullopt };
    }
    PeerKeyEntry& held = existing->second;
    bool offered_higher = standing(offered) < standing(held);
    if (held.fingerprint == offered.fingerprint) {
        // One key stored twice: the copies are merged (a revocation either held stays), the
        // higher entry gives address, source and preference, and the trust follows merged_trust.
        Cert merged = merge_public_certs(held.certificate, offered.certificate).value_or(held.certificate);
        TrustState kept_trust = merged_trust(held.trust, offered.trust);
        std::int64_t earliest = std::min(held.first_seen, offered.first_seen);
        if (offered_higher)
            held = std::move(offered);
        held.certificate = std::move(merged);
        held.trust = kept_trust;
        held.first_seen = earliest;
        return { PeerInsert::Outcome::Merged, std::nullopt };
    }
    // Two keys for one address: the higher entry stays, and unless it is blocked or distrusted
    // (which already stop its use) it waits for the user's review as a key change.
    std::string displaced = offered_higher ? held.fingerprint : offered.fingerprint;
    if (offered_higher)
        held = std::move(offered);
    if (!restrictive(held.trust))
        held.trust = TrustState::KeyChanged;
    return { PeerInsert::Outcome::Conflict, std::move(displaced) };
}

void install_identity(PgpEngine& engine, Cert certificate, MailboxAddress address)
{
    engine.identity_public.reset();
    if (auto packets = public_packets(certificate))
        engine.identity_public = Cert(std::move(*packets), certificate.fingerprint(), false);
    engine.identity = std::move(certificate);
    engine.identity_address = std::move(address);
}

std::vector<std::pair<Cert, TrustState>> peer_certs_with_trust(const PgpEngine& engine)
{
    std::vector<std::pair<Cert, TrustState>> list;
    list.reserve(engine.peers.size() + 1);
    // The own key verifies the account's own signed mail (its Sent copies, mail to itself); the
    // sender check holds it to the account's own addresses.
    if (const Cert* own = identity_public_cert(engine))
        list.emplace_back(*own, TrustState::Trusted);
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
