/*
 * Runs the peer-key commands of one account and turns their outcome into compact JSON text.
 * Commands that may create or change the identity hold the account first, then pass the lock gate,
 * then get the engine from pgp_identity_ensure. find_peer hands out a pointer into that engine, so
 * a trust change made through it reaches the store only with the pgp_identity_save that follows.
 * The listing reads the stored record instead. Fingerprint normalising and row sorting are plain
 * functions with no shared state.
 */
#include "accounts/PgpCommands.h"
#include "accounts/Texts.h"

#include "accounts/AccountGate.h"
#include "core/Hex.h"
#include "core/Log.h"
#include "core/Try.h"
#include "core/Utf8.h"
#include "openpgp/Cert.h"

#include <algorithm>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace accounts {

namespace json = core::json;

namespace {

// Counts the digits left after white space and the prefix are gone, so a fingerprint typed in
// spaced groups is not refused for its blanks.
constexpr std::size_t k_max_fingerprint_bytes = 128;

// The gate, the id and the stored account, in this order.
core::Result<AccountView> command_account(PgpKeyStore& keys, store::AccountStore& accounts, std::string_view id_text)
{
    // While the app is locked the answer is the lock error, whatever the id looks like and whether
    // or not the account can be read.
    if (!applock_is_unlocked(keys.applock()))
        return std::unexpected(applock_locked_error());
    auto id = TRY(parse_account_id(id_text));
    auto account = TRY(accounts.get(id));
    return account_view_from_record(account);
}

// Shared by verify and distrust, so both refuse a missing peer with the same code and text.
core::MailError no_key_on_record()
{
    return accounts::refusal(core::ErrorCode::PolicyViolation, "no key on record for this contact");
}

// The engine's entry for the address as typed, or none; a text that is not an address fails.
core::Result<openpgp::PeerKeyEntry*> find_peer(AccountEngine& engine, std::string_view address)
{
    auto mailbox = TRY(pgp_account_mailbox(address, std::nullopt));
    auto found = engine.engine.peers.find(openpgp::peer_key_text(mailbox));
    // A missing entry is a success holding nullptr, not an error, so a caller has to test the
    // pointer as well as the result.
    if (found == engine.engine.peers.end())
        return nullptr;
    // The pointer aims into engine.engine.peers and must not outlive that engine; callers change
    // the entry through it and then save the same engine.
    return &found->second;
}

std::string json_string(std::string_view text)
{
    std::string out;
    append_json_string(out, text);
    return out;
}

// Addresses and fingerprints are quoted and escaped by append_json_string. Trust and source names
// are placed between literal quotes as they are, so such a name must hold no quote, backslash or
// control character. No rows give "[]".
std::string peer_views_json(const std::vector<PeerKeyView>& rows)
{
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PeerKeyView& row = rows[i];
        if (i != 0)
            out.push_back(',');
        out.append("{\"address\":");
        append_json_string(out, row.address);
        out.append(",\"fingerprint\":");
        append_json_string(out, row.fingerprint);
        out.append(",\"trust\":\"");
        out.append(core::trust_state_name(row.trust));
        out.append("\",\"source\":\"");
        out.append(key_source_display_name(row.source));
        out.append("\",\"firstSeen\":");
        out.append(std::to_string(row.first_seen));
        out.append(",\"previousFingerprints\":[");
        for (std::size_t j = 0; j < row.previous_fingerprints.size(); ++j) {
            if (j != 0)
                out.push_back(',');
            append_json_string(out, row.previous_fingerprints[j]);
        }
        out.append("]}");
    }
    out.push_back(']');
    return out;
}

} // namespace

// Built on the first call and shared afterwards. The array form of the input follows the order of
// this list, so reordering it changes which string lands in which member.
const json::Record<PgpImportInput>& pgp_import_input_reader()
{
    static const json::Record<PgpImportInput> record {
        json::member("account_id", &PgpImportInput::account_id),
        json::member("address", &PgpImportInput::address),
        json::member("public_key", &PgpImportInput::public_key),
    };
    return record;
}

// In the array form the fingerprint is second and the address third, whereas the import input has
// the address second.
const json::Record<PgpVerifyInput>& pgp_verify_input_reader()
{
    static const json::Record<PgpVerifyInput> record {
        json::member("account_id", &PgpVerifyInput::account_id),
        json::member("fingerprint", &PgpVerifyInput::fingerprint),
        json::member("address", &PgpVerifyInput::address),
    };
    return record;
}

// Records the key in the engine, reads the entry back under the typed address and answers with the
// fingerprint found there. A failure before pgp_identity_save leaves the peer change in the local
// engine only.
core::Result<std::string> pgp_import_peer_key(
    PgpKeyStore& keys, store::AccountStore& accounts, const PgpImportInput& input)
{
    // The identity and its keys are written only while the account is known to exist.
    auto held = TRY(hold_existing_account(accounts, input.account_id));
    auto account = TRY(command_account(keys, accounts, input.account_id));
    // The identity is made before the address is looked at, so a bad address still leaves it created.
    auto engine = TRY(pgp_identity_ensure(keys, account));
    auto mailbox = TRY(pgp_account_mailbox(input.address, std::nullopt));
    // A clock set before 1970 would give a negative time; -5, for example, is recorded as 0.
    std::int64_t now = std::max<std::int64_t>(0, openpgp::unix_now());
    auto certificate = TRY(openpgp::import_public_cert(input.public_key));
    std::string fingerprint = certificate.fingerprint();
    auto change = openpgp::record_peer_key(engine.engine, mailbox, certificate, fingerprint,
        KeySource::ManualImport, PreferEncrypt::NoPreference, now);
    if (std::holds_alternative<openpgp::KeyOwnAddress>(change))
        return std::unexpected(core::policy_violation_error(
            "That is one of this account's own addresses. Mail to it is encrypted to this account's own key, so no "
            "other key is kept for it.",
            "pgp.import_own_address"));
    auto* entry = TRY(find_peer(engine, input.address));
    // An import that left no entry under the typed address fails here, before the save, instead of
    // answering with a fingerprint that cannot be looked up.
    if (entry == nullptr)
        return std::unexpected(core::storage_failure("pgp.import_did_not_record_peer"));
    std::string recorded = entry->fingerprint;
    core::log_info(k_pgp_log_target, "pgp.peer_key_imported", { { "change", openpgp::key_change_debug(change) } });
    TRY(pgp_identity_save(keys, account.id, engine, PgpAuditAction::PeerKeyImported));
    return "{\"fingerprint\":" + json_string(recorded) + "}";
}

// The peer is looked up before the fingerprint is normalised, so an address without a key is
// refused as such even when the fingerprint is malformed too.
core::Result<std::string> pgp_verify_peer_key(
    PgpKeyStore& keys, store::AccountStore& accounts, const PgpVerifyInput& input)
{
    // The identity and its keys are written only while the account is known to exist.
    auto held = TRY(hold_existing_account(accounts, input.account_id));
    auto account = TRY(command_account(keys, accounts, input.account_id));
    auto engine = TRY(pgp_identity_ensure(keys, account));
    auto* entry = TRY(find_peer(engine, input.address));
    if (entry == nullptr)
        return std::unexpected(no_key_on_record());
    auto fingerprint = TRY(normalise_fingerprint(input.fingerprint));
    // Plain text comparison, so the stored fingerprint has to be in the form normalise_fingerprint
    // returns: typed "0x ab 12" matches a stored "AB12".
    if (fingerprint != entry->fingerprint)
        return std::unexpected(
            accounts::refusal(core::ErrorCode::SignatureInvalid, "the fingerprint does not match the key on record"));
    entry->trust = TrustState::VerifiedKey;
    TRY(pgp_identity_save(keys, account.id, engine, PgpAuditAction::PeerKeyVerified));
    return std::string("null");
}

core::Result<std::string> pgp_own_fingerprint(
    PgpKeyStore& keys, store::AccountStore& accounts, std::string_view account_id)
{
    // The identity and its keys are written only while the account is known to exist.
    auto held = TRY(hold_existing_account(accounts, account_id));
    auto account = TRY(command_account(keys, accounts, account_id));
    auto engine = TRY(pgp_identity_ensure(keys, account));
    // An engine without an identity answers JSON null, which a caller can tell apart from a
    // fingerprint string.
    if (!engine.engine.identity)
        return std::string("null");
    return json_string(engine.engine.identity->fingerprint());
}

// Takes no hold on the account, unlike the other commands, because it writes nothing. An account
// without a stored record lists as "[]".
core::Result<std::string> pgp_peer_keys(PgpKeyStore& keys, store::AccountStore& accounts, std::string_view account_id)
{
    auto account = TRY(command_account(keys, accounts, account_id));
    auto record = keys.find_account(account.id);
    std::vector<PeerKeyView> rows;
    if (record) {
        // The keys as every other command sees them: one row per address, a conflict between
        // stored forms of one address shown as the key change it is, none for the own addresses.
        auto peers = TRY(pgp_loaded_peers(keys, account, *record));
        rows.reserve(peers.size());
        for (auto& peer : peers) {
            openpgp::PeerKeyEntry& entry = peer.entry;
            rows.push_back({ core::mailbox_address_bare(entry.address), std::move(entry.fingerprint), entry.trust,
                entry.source, entry.first_seen, std::move(peer.previous_fingerprints) });
        }
    }
    peer_key_listing_sort(rows);
    return peer_views_json(rows);
}

// Overwrites whatever trust the entry had, a verified one included; the key itself stays on
// record.
core::Result<std::string> pgp_distrust_peer_key(
    PgpKeyStore& keys, store::AccountStore& accounts, std::string_view account_id, std::string_view address)
{
    // The identity and its keys are written only while the account is known to exist.
    auto held = TRY(hold_existing_account(accounts, account_id));
    auto account = TRY(command_account(keys, accounts, account_id));
    auto engine = TRY(pgp_identity_ensure(keys, account));
    auto* entry = TRY(find_peer(engine, address));
    if (entry == nullptr)
        return std::unexpected(no_key_on_record());
    entry->trust = TrustState::Distrusted;
    TRY(pgp_identity_save(keys, account.id, engine, PgpAuditAction::EngineStateSaved));
    return std::string("null");
}

// Example: "0x ab cd" loses its blanks to become "0xabcd", is upper-cased to "0XABCD" and returned
// as "ABCD".
core::Result<std::string> normalise_fingerprint(std::string_view text)
{
    auto malformed = [] {
        return accounts::refusal(core::ErrorCode::ImportRejected, "fingerprint is not hexadecimal or is out of range");
    };
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        std::size_t start = offset;
        auto c = core::utf8_decode(text, offset);
        if (!c) // the argument is decoded JSON text, so this is only a guard
            return std::unexpected(malformed());
        // utf8_decode has moved offset past the character, so start to offset spans its original
        // bytes, which are copied unchanged.
        if (!core::is_unicode_white_space(*c))
            kept.append(text.substr(start, offset - start));
    }
    std::string upper;
    // The root locale keeps the result independent of the machine's language. Upper-casing comes
    // before the prefix test, so one test covers "0x" and "0X".
    icu::UnicodeString::fromUTF8(kept).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    std::string_view digits = upper;
    if (digits.starts_with("0X"))
        digits.remove_prefix(2);
    // "0x" alone leaves nothing and is refused; 128 digits pass and 129 do not. Only one prefix is
    // dropped, so "0x0xAB" fails on its remaining X.
    if (digits.empty() || digits.size() > k_max_fingerprint_bytes
        || !std::all_of(digits.begin(), digits.end(), [](char c) { return core::hex_digit_value(c) >= 0; }))
        return std::unexpected(malformed());
    return std::string(digits);
}

// Sorts positions rather than rows. With B verified, C changed and A unknown, the order becomes 1,
// 2, 0 and the rows C, A, B.
void peer_key_listing_sort(std::vector<PeerKeyView>& rows)
{
    // Stable by the stored position as the last key (std::stable_sort's buffer is deprecated in C++23).
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const PeerKeyView& a = rows[x];
        const PeerKeyView& b = rows[y];
        bool a_changed = a.trust == TrustState::KeyChanged;
        bool b_changed = b.trust == TrustState::KeyChanged;
        if (a_changed != b_changed)
            return a_changed;
        if (a.address != b.address)
            return a.address < b.address;
        // Positions are distinct, so no two elements compare equal and std::sort has just one
        // possible result.
        return x < y;
    });
    // Rows are moved only once sorting is over, since the comparison reads them in place.
    std::vector<PeerKeyView> sorted;
    sorted.reserve(rows.size());
    for (std::size_t i : order)
        sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

} // namespace accounts
