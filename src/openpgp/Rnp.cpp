/*
 * Builds librnp contexts that carry the hash policy and a password callback that declines, moves
 * bytes in and out of librnp, and reduces loaded keys to plain facts. The usual path is
 * make_policy_ffi, load_packets, locate_fingerprint, cert_keys, then key_facts on each handle.
 * Rules and clock are set before the ffi is handed out, so signature checks on later imports run
 * under them. Key handles refer back to their ffi, which must therefore outlive them. Failures
 * surface as null, false or empty values rather than librnp codes.
 */
#include "openpgp/Rnp.h"

#include "core/Ascii.h"
#include "core/Wipe.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace openpgp::detail {

namespace {

// Hash cut-offs of the policy (Unix seconds): MD5 never, SHA-1 and RIPEMD-160 not for data
// signatures made after 2013-02-01 and not for key signatures made after 2023-02-01.
constexpr std::uint64_t k_sha1_data_cutoff = 1359676800;
constexpr std::uint64_t k_sha1_key_cutoff = 1675209600;

// The number in each rule is the time from which it applies: 0 bars MD5 at any date. The two usage
// flags split the other hashes, so a SHA-1 signature made in 2015 is refused over data but
// accepted on a key.
void add_hash_rules(rnp_ffi_t ffi)
{
    rnp_add_security_rule(ffi, RNP_FEATURE_HASH_ALG, "MD5", RNP_SECURITY_OVERRIDE, 0, RNP_SECURITY_PROHIBITED);
    for (const char* hash : { "SHA1", "RIPEMD160" }) {
        rnp_add_security_rule(ffi, RNP_FEATURE_HASH_ALG, hash, RNP_SECURITY_OVERRIDE | RNP_SECURITY_VERIFY_DATA,
            k_sha1_data_cutoff, RNP_SECURITY_PROHIBITED);
        rnp_add_security_rule(ffi, RNP_FEATURE_HASH_ALG, hash, RNP_SECURITY_OVERRIDE | RNP_SECURITY_VERIFY_KEY,
            k_sha1_key_cutoff, RNP_SECURITY_PROHIBITED);
    }
}

// Locked keys are never unlocked by a prompt: the provider always declines.
bool no_password(rnp_ffi_t, void*, rnp_key_handle_t, const char*, char buf[], size_t buf_len)
{
    if (buf_len > 0)
        buf[0] = '\0';
    return false;
}

// Returns the low octet of the key flags, or 0 when the dump, the parsing or the lookup yields
// none. Callers read 0 as "states no flags".
std::uint8_t flags_from_signature(rnp_signature_handle_t sig)
{
    char* dumped = nullptr;
    if (rnp_signature_packet_to_json(sig, 0, &dumped) != RNP_SUCCESS)
        return 0;
    std::string text = take_string(dumped);
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_array() || json.empty())
        return 0;
    const auto& packet = json[0];
    auto subpackets = packet.find("subpackets");
    if (subpackets == packet.end() || !subpackets->is_array())
        return 0;
    for (const auto& sub : *subpackets) {
        // Subpacket type 27 is key flags. Only the hashed area is covered by the signature, so
        // flags outside it could be altered without breaking the signature and are passed over.
        if (sub.value("type", 0) == 27 && sub.value("hashed", false)) {
            auto flags = sub.find("flags");
            if (flags != sub.end() && flags->is_number_unsigned())
                return static_cast<std::uint8_t>(flags->get<unsigned>() & 0xFF);
        }
    }
    return 0;
}

// Running choice of key_flags while it walks the signatures; creation and flags mean something
// only once found is true.
struct SigPick {
    std::uint32_t creation = 0;
    std::uint8_t flags = 0;
    bool found = false;
};

void consider(SigPick& pick, rnp_signature_handle_t sig, const std::string& own_keyid)
{
    // The validity check comes first, so a signature refused by the hash policy or expired cannot
    // lend its flags.
    if (rnp_signature_is_valid(sig, 0) != RNP_SUCCESS)
        return;
    char* keyid = nullptr;
    if (rnp_signature_get_keyid(sig, &keyid) != RNP_SUCCESS)
        return;
    // Certifications by other people's keys may also be attached to a user id; only the
    // certificate's own primary key may define what the key is for.
    if (core::ascii_uppered(take_string(keyid)) != own_keyid)
        return;
    std::uint32_t created = 0;
    rnp_signature_get_creation(sig, &created);
    std::uint8_t flags = flags_from_signature(sig);
    if (flags == 0)
        return;
    // The newest creation time wins, and on a tie the later one visited: 0x03 then 0x02, both
    // created at 100, leaves 0x02.
    if (!pick.found || created >= pick.creation) {
        pick = { created, flags, true };
    }
}

// Subkey bindings are issued by the primary key, so for a subkey this yields the primary's id, not
// its own. Upper case matches the form that consider compares.
std::string primary_keyid(rnp_key_handle_t key)
{
    bool primary = false;
    rnp_key_is_primary(key, &primary);
    if (primary) {
        char* keyid = nullptr;
        rnp_key_get_keyid(key, &keyid);
        return core::ascii_uppered(take_string(keyid));
    }
    char* fpr = nullptr;
    if (rnp_key_get_primary_fprint(key, &fpr) != RNP_SUCCESS)
        return {};
    std::string fingerprint = core::ascii_uppered(take_string(fpr));
    // A version 4 key id is the low 64 bits of the fingerprint.
    return fingerprint.size() >= 16 ? fingerprint.substr(fingerprint.size() - 16) : fingerprint;
}

std::uint8_t key_flags(rnp_key_handle_t key)
{
    SigPick pick;
    std::string signer = primary_keyid(key);
    std::size_t count = 0;
    if (rnp_key_get_signature_count(key, &count) == RNP_SUCCESS) {
        for (std::size_t i = 0; i < count; ++i) {
            rnp_signature_handle_t raw = nullptr;
            if (rnp_key_get_signature_at(key, i, &raw) != RNP_SUCCESS)
                continue;
            Signature sig(raw);
            consider(pick, sig.get(), signer);
        }
    }
    // A primary key usually states its flags in the self-certifications on its user ids, so those
    // compete with its direct signatures in the same pick. Subkeys have no user ids.
    bool primary = false;
    rnp_key_is_primary(key, &primary);
    if (primary) {
        std::size_t uids = 0;
        rnp_key_get_uid_count(key, &uids);
        for (std::size_t u = 0; u < uids; ++u) {
            rnp_uid_handle_t uid = nullptr;
            if (rnp_key_get_uid_handle_at(key, u, &uid) != RNP_SUCCESS)
                continue;
            std::size_t sigs = 0;
            rnp_uid_get_signature_count(uid, &sigs);
            for (std::size_t i = 0; i < sigs; ++i) {
                rnp_signature_handle_t raw = nullptr;
                if (rnp_uid_get_signature_at(uid, i, &raw) != RNP_SUCCESS)
                    continue;
                Signature sig(raw);
                consider(pick, sig.get(), signer);
            }
            rnp_uid_handle_destroy(uid);
        }
    }
    if (pick.found)
        return pick.flags;
    // No key flags subpacket: fall back to what the algorithm allows.
    std::uint8_t flags = 0;
    bool allowed = false;
    if (rnp_key_allows_usage(key, "sign", &allowed) == RNP_SUCCESS && allowed)
        flags |= 0x02;
    // 0x0C joins the two encryption bits, communications (0x04) and storage (0x08). A key that can
    // do both jobs ends with 0x02 | 0x0C = 0x0E.
    if (rnp_key_allows_usage(key, "encrypt", &allowed) == RNP_SUCCESS && allowed)
        flags |= 0x0C;
    return flags;
}

} // namespace

std::string take_string(char* text)
{
    // Null is accepted so that callers may ignore a failed getter and pass on the pointer it left
    // unset.
    if (text == nullptr)
        return {};
    std::string copy(text);
    rnp_buffer_destroy(text);
    return copy;
}

Ffi make_policy_ffi(std::int64_t now)
{
    rnp_ffi_t raw = nullptr;
    if (rnp_ffi_create(&raw, "GPG", "GPG") != RNP_SUCCESS)
        return nullptr;
    Ffi ffi(raw);
    // Zero or a negative time leaves librnp on its own clock; cast to unsigned, a negative one
    // would become a date far in the future.
    if (now > 0)
        rnp_set_timestamp(raw, static_cast<std::uint64_t>(now));
    add_hash_rules(raw);
    rnp_ffi_set_pass_provider(raw, no_password, nullptr);
    return ffi;
}

void decline_passwords(rnp_ffi_t ffi)
{
    rnp_ffi_set_pass_provider(ffi, no_password, nullptr);
}

Input input_from(std::span<const std::uint8_t> bytes)
{
    rnp_input_t raw = nullptr;
    // An empty span may hold a null pointer. This byte gives librnp a real address with length 0,
    // and is static because the input keeps the pointer after this function returns.
    static const std::uint8_t empty = 0;
    const std::uint8_t* data = bytes.empty() ? &empty : bytes.data();
    if (rnp_input_from_memory(&raw, data, bytes.size(), false) != RNP_SUCCESS)
        return nullptr;
    return Input(raw);
}

Output memory_output()
{
    rnp_output_t raw = nullptr;
    if (rnp_output_to_memory(&raw, 0) != RNP_SUCCESS)
        return nullptr;
    return Output(raw);
}

namespace {

// False makes librnp's write fail, so an exception from append ends the operation as an ordinary
// error instead of unwinding through C frames.
bool append_to_buffer(void* ctx, const void* buf, size_t len)
{
    try {
        static_cast<SecureBytes*>(ctx)->append({ static_cast<const std::uint8_t*>(buf), len });
        return true;
    } catch (...) {
        return false;
    }
}

void close_buffer(void*, bool) { }

} // namespace

// librnp keeps the buffer's address as callback context, so the buffer must stay alive and in
// place until the Output is destroyed.
Output buffer_output(SecureBytes& buffer)
{
    rnp_output_t raw = nullptr;
    if (rnp_output_to_callback(&raw, append_to_buffer, close_buffer, &buffer) != RNP_SUCCESS)
        return nullptr;
    return Output(raw);
}

SecureBytes output_bytes(rnp_output_t output)
{
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    if (rnp_output_memory_get_buf(output, &buf, &len, false) != RNP_SUCCESS || buf == nullptr)
        return {};
    SecureBytes copy(std::span<const std::uint8_t>(buf, len));
    // The pointer is to librnp's own storage, not a copy, so wiping it removes the second copy of
    // the content. Call this once per output, after writing has ended.
    core::secure_wipe(buf, len);
    return copy;
}

bool load_packets(rnp_ffi_t ffi, std::span<const std::uint8_t> packets)
{
    Input input = input_from(packets);
    if (!input)
        return false;
    return rnp_import_keys(ffi, input.get(), RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr)
        == RNP_SUCCESS;
}

Key locate_fingerprint(rnp_ffi_t ffi, const std::string& fingerprint)
{
    rnp_key_handle_t raw = nullptr;
    // An unknown fingerprint is reported as success with a null handle, so both paths give the
    // caller null.
    if (rnp_locate_key(ffi, "fingerprint", fingerprint.c_str(), &raw) != RNP_SUCCESS)
        return nullptr;
    return Key(raw);
}

std::vector<Key> cert_keys(rnp_ffi_t ffi, rnp_key_handle_t primary)
{
    std::vector<Key> keys;
    char* fpr = nullptr;
    if (rnp_key_get_fprint(primary, &fpr) != RNP_SUCCESS)
        return keys;
    // The caller keeps its own handle; looking the key up again gives the list a separate one to
    // own. If that fails the list is empty, otherwise element 0 is the primary.
    Key again = locate_fingerprint(ffi, take_string(fpr));
    if (!again)
        return keys;
    keys.push_back(std::move(again));
    std::size_t count = 0;
    rnp_key_get_subkey_count(primary, &count);
    for (std::size_t i = 0; i < count; ++i) {
        rnp_key_handle_t raw = nullptr;
        if (rnp_key_get_subkey_at(primary, i, &raw) == RNP_SUCCESS && raw != nullptr)
            keys.emplace_back(raw);
    }
    return keys;
}

KeyFacts key_facts(rnp_key_handle_t key, std::int64_t now)
{
    KeyFacts facts;
    char* fpr = nullptr;
    if (rnp_key_get_fprint(key, &fpr) == RNP_SUCCESS)
        facts.fingerprint = core::ascii_uppered(take_string(fpr));
    std::uint32_t creation = 0;
    rnp_key_get_creation(key, &creation);
    facts.creation = creation;
    rnp_key_is_primary(key, &facts.primary);
    std::uint64_t till = 0;
    // librnp gives 0 for a key that was never valid and the largest 64-bit value for one that does
    // not expire.
    rnp_key_valid_till64(key, &till);
    facts.binding_valid = till != 0;
    // The end is exclusive: with till 2000 a key is alive at 1999 and not at 2000. Testing
    // creation first also stops a negative now from reaching the unsigned cast.
    facts.alive = facts.binding_valid && facts.creation <= now
        && (till == std::numeric_limits<std::uint64_t>::max() || static_cast<std::uint64_t>(now) < till);
    rnp_key_is_revoked(key, &facts.revoked);
    facts.flags = key_flags(key);
    rnp_key_have_secret(key, &facts.has_secret);
    if (facts.has_secret) {
        bool is_protected = false;
        rnp_key_is_protected(key, &is_protected);
        bool locked = false;
        rnp_key_is_locked(key, &locked);
        // An unlocked key keeps its protection, so protection alone does not mean that the secret
        // is out of reach.
        facts.locked = is_protected && locked;
    }
    char* alg = nullptr;
    if (rnp_key_get_alg(key, &alg) == RNP_SUCCESS) {
        std::string name = take_string(alg);
        facts.supported = !name.empty() && name != "unknown";
    }
    return facts;
}

} // namespace openpgp::detail
