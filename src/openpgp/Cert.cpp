#include "openpgp/Cert.h"
#include "openpgp/Texts.h"

#include "core/Ascii.h"
#include "core/Utf8.h"
#include "openpgp/Context.h"
#include "openpgp/Rnp.h"

#include <chrono>

namespace openpgp {

using namespace detail;

namespace {

core::Result<void> check_import_size(std::span<const std::uint8_t> blob)
{
    if (blob.empty())
        return std::unexpected(import_rejected("empty key blob"));
    if (blob.size() > k_import_size_bound)
        return std::unexpected(import_rejected("key blob exceeds the import size bound; refused before parsing"));
    return {};
}

// The one primary key of the ffi's key ring, or null when there is none or more than one.
Key only_primary(rnp_ffi_t ffi)
{
    rnp_identifier_iterator_t it = nullptr;
    if (rnp_identifier_iterator_create(ffi, &it, "fingerprint") != RNP_SUCCESS)
        return nullptr;
    Key found;
    int primaries = 0;
    const char* id = nullptr;
    while (rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id != nullptr) {
        Key key = locate_fingerprint(ffi, id);
        bool primary = false;
        if (key && rnp_key_is_primary(key.get(), &primary) == RNP_SUCCESS && primary) {
            ++primaries;
            found = std::move(key);
        }
    }
    rnp_identifier_iterator_destroy(it);
    if (primaries != 1)
        return nullptr;
    return found;
}

core::Result<void> check_cert_bounds(rnp_key_handle_t primary)
{
    std::size_t uids = 0;
    rnp_key_get_uid_count(primary, &uids);
    if (uids > k_max_user_ids)
        return std::unexpected(import_rejected("certificate carries more user IDs than the bound allows"));
    std::size_t subkeys = 0;
    rnp_key_get_subkey_count(primary, &subkeys);
    if (subkeys + 1 > k_max_keys)
        return std::unexpected(import_rejected("certificate carries more subkeys than the bound allows"));
    return {};
}

std::optional<SecureBytes> export_key(rnp_key_handle_t primary, std::uint32_t flags)
{
    Output out = memory_output();
    if (!out || rnp_key_export(primary, out.get(), flags | RNP_KEY_EXPORT_SUBKEYS) != RNP_SUCCESS)
        return std::nullopt;
    return output_bytes(out.get());
}

std::string fingerprint_of(rnp_key_handle_t key)
{
    char* fpr = nullptr;
    if (rnp_key_get_fprint(key, &fpr) != RNP_SUCCESS)
        return {};
    return core::ascii_uppered(take_string(fpr));
}

bool any_secret(rnp_ffi_t ffi, rnp_key_handle_t primary)
{
    for (const Key& key : cert_keys(ffi, primary)) {
        bool secret = false;
        if (rnp_key_have_secret(key.get(), &secret) == RNP_SUCCESS && secret)
            return true;
    }
    return false;
}

core::Result<Cert> import_cert(std::span<const std::uint8_t> blob, bool secret)
{
    if (auto size = check_import_size(blob); !size)
        return std::unexpected(size.error());
    const char* parse_failure = secret ? "private key did not parse" : "certificate did not parse";
    Ffi ffi = make_policy_ffi(unix_now());
    Input input = input_from(blob);
    if (!ffi || !input)
        return std::unexpected(core::mail_error(core::ErrorCode::Internal, "openpgp context creation failed"));
    std::uint32_t flags = RNP_LOAD_SAVE_PUBLIC_KEYS | (secret ? RNP_LOAD_SAVE_SECRET_KEYS : 0);
    if (rnp_import_keys(ffi.get(), input.get(), flags, nullptr) != RNP_SUCCESS)
        return std::unexpected(import_rejected(parse_failure));
    Key primary = only_primary(ffi.get());
    if (!primary)
        return std::unexpected(import_rejected(parse_failure));
    if (auto bounds = check_cert_bounds(primary.get()); !bounds)
        return std::unexpected(bounds.error());
    bool has_secret = any_secret(ffi.get(), primary.get());
    if (secret && !has_secret)
        return std::unexpected(
            import_rejected("blob contains no secret key material; import it as a public key instead"));
    auto packets = export_key(primary.get(), has_secret ? RNP_KEY_EXPORT_SECRET : RNP_KEY_EXPORT_PUBLIC);
    if (!packets)
        return std::unexpected(import_rejected(parse_failure));
    return Cert(std::move(*packets), fingerprint_of(primary.get()), has_secret);
}

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

// The context with this certificate loaded, the clock at `now`, and the certificate's primary key.
// The lease is declared first so the key handle goes before the context's lock is released.
struct Loaded {
    KeyContext::Lease lease;
    rnp_ffi_t ffi = nullptr;
    Key primary;
};

std::optional<Loaded> load(KeyContext& context, const Cert& cert, std::int64_t now)
{
    Loaded loaded { context.prepare(cert, now), nullptr, nullptr };
    loaded.ffi = loaded.lease.get();
    if (loaded.ffi == nullptr)
        return std::nullopt;
    loaded.primary = locate_fingerprint(loaded.ffi, cert.fingerprint());
    if (!loaded.primary)
        return std::nullopt;
    return loaded;
}

core::MailError internal(std::string diagnostic)
{
    return core::mail_error(core::ErrorCode::Internal, std::move(diagnostic));
}

} // namespace

std::int64_t unix_now()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

core::MailError import_rejected(std::string sentence)
{
    return core::mail_error_with_diagnostic(core::mail_error_new(core::ErrorCode::ImportRejected), std::move(sentence));
}

core::Result<Cert> import_public_cert(std::span<const std::uint8_t> blob)
{
    return import_cert(blob, false);
}

core::Result<Cert> import_public_cert(std::string_view blob)
{
    return import_cert(bytes_of(blob), false);
}

core::Result<Cert> import_secret_cert(std::span<const std::uint8_t> blob)
{
    return import_cert(blob, true);
}

core::Result<Cert> import_secret_cert(std::string_view blob)
{
    return import_cert(bytes_of(blob), true);
}

core::Result<Cert> unlock_secret_cert(const Cert& cert, std::string_view passphrase)
{
    // The passphrase is held NUL-terminated in wiped storage for librnp.
    SecureBytes pass(passphrase);
    const std::uint8_t nul = 0;
    pass.append({ &nul, 1 });
    KeyContext local;
    auto loaded = load(local, cert, unix_now());
    if (!loaded)
        return std::unexpected(internal("key unlock failed"));
    bool decrypted_any = false;
    for (const Key& key : cert_keys(loaded->ffi, loaded->primary.get())) {
        KeyFacts facts = key_facts(key.get(), unix_now());
        if (!facts.supported || !facts.has_secret)
            continue;
        bool is_protected = false;
        rnp_key_is_protected(key.get(), &is_protected);
        if (!is_protected)
            continue;
        if (rnp_key_unprotect(key.get(), reinterpret_cast<const char*>(pass.data())) != RNP_SUCCESS)
            return std::unexpected(core::mail_error(
                core::ErrorCode::VaultPassphraseInvalid, "secret key did not unlock with the supplied passphrase"));
        decrypted_any = true;
    }
    if (!decrypted_any)
        return cert;
    auto packets = export_key(loaded->primary.get(), RNP_KEY_EXPORT_SECRET);
    if (!packets)
        return std::unexpected(internal("key unlock failed"));
    return Cert(std::move(*packets), cert.fingerprint(), true);
}

core::Result<void> check_cert_usable(const Cert& cert, std::int64_t now)
{
    KeyContext local;
    return check_cert_usable(local, cert, now);
}

core::Result<void> check_cert_usable(KeyContext& context, const Cert& cert, std::int64_t now)
{
    auto loaded = load(context, cert, now);
    if (!loaded)
        return std::unexpected(core::mail_error(
            core::ErrorCode::EncryptionKeyMissing, "certificate has no valid self-signature under the current policy"));
    KeyFacts facts = key_facts(loaded->primary.get(), now);
    if (facts.revoked)
        return std::unexpected(openpgp::refusal(core::ErrorCode::PolicyViolation, "certificate is revoked; it may not be used for new messages"));
    // librnp judges self-signatures made after `now` invalid: a certificate created later is not
    // alive yet rather than unbound.
    if (!facts.binding_valid && facts.creation <= now)
        return std::unexpected(core::mail_error(
            core::ErrorCode::EncryptionKeyMissing, "certificate has no valid self-signature under the current policy"));
    if (!facts.alive)
        return std::unexpected(core::mail_error(
            core::ErrorCode::EncryptionKeyMissing, "certificate has expired; it may not be used for new messages"));
    return {};
}

core::Result<SelectedKey> select_encryption_key(const Cert& cert, std::int64_t now)
{
    KeyContext local;
    return select_encryption_key(local, cert, now);
}

core::Result<SelectedKey> select_encryption_key(KeyContext& context, const Cert& cert, std::int64_t now)
{
    if (auto usable = check_cert_usable(context, cert, now); !usable) {
        std::string diagnostic = usable.error().diagnostic.value_or("certificate unusable");
        return std::unexpected(core::mail_error(core::ErrorCode::EncryptionKeyMissing, std::move(diagnostic)));
    }
    auto loaded = load(context, cert, now);
    if (!loaded)
        return std::unexpected(openpgp::refusal(core::ErrorCode::EncryptionKeyMissing, "certificate unusable"));
    std::optional<SelectedKey> best;
    for (const Key& key : cert_keys(loaded->ffi, loaded->primary.get())) {
        KeyFacts facts = key_facts(key.get(), now);
        if (!facts.binding_valid || !facts.supported || !facts.alive || facts.revoked || (facts.flags & 0x04) == 0)
            continue;
        // Later creation wins; on a tie the later key in certificate order wins.
        if (!best || facts.creation >= best->creation)
            best = SelectedKey { facts.fingerprint, facts.creation };
    }
    if (!best)
        return std::unexpected(openpgp::refusal(core::ErrorCode::EncryptionKeyMissing, "no encryption-capable subkey that is alive, unrevoked and policy-acceptable"));
    return *best;
}

bool cert_has_valid_key(const Cert& cert, const std::string& fingerprint, std::int64_t now)
{
    KeyContext local;
    return cert_has_valid_key(local, cert, fingerprint, now);
}

bool cert_has_valid_key(KeyContext& context, const Cert& cert, const std::string& fingerprint, std::int64_t now)
{
    auto loaded = load(context, cert, now);
    if (!loaded)
        return false;
    for (const Key& key : cert_keys(loaded->ffi, loaded->primary.get())) {
        KeyFacts facts = key_facts(key.get(), now);
        if (facts.binding_valid && facts.fingerprint == fingerprint)
            return true;
    }
    return false;
}

core::Result<SecureBytes> public_packets(const Cert& cert)
{
    KeyContext local;
    return public_packets(local, cert);
}

core::Result<SecureBytes> public_packets(KeyContext& context, const Cert& cert)
{
    auto loaded = load(context, cert, unix_now());
    if (!loaded)
        return std::unexpected(internal("key serialisation failed"));
    auto packets = export_key(loaded->primary.get(), RNP_KEY_EXPORT_PUBLIC);
    if (!packets)
        return std::unexpected(internal("key serialisation failed"));
    return std::move(*packets);
}

core::Result<std::string> armored_public(const Cert& cert)
{
    KeyContext local;
    auto loaded = load(local, cert, unix_now());
    if (!loaded)
        return std::unexpected(internal("key serialisation failed"));
    auto packets = export_key(loaded->primary.get(), RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_ARMORED);
    if (!packets)
        return std::unexpected(internal("key serialisation failed"));
    return std::string(packets->view());
}

core::Result<std::string> armored_secret_protected(const Cert& cert, std::string_view passphrase)
{
    SecureBytes pass(passphrase);
    const std::uint8_t nul = 0;
    pass.append({ &nul, 1 });
    KeyContext local;
    auto loaded = load(local, cert, unix_now());
    if (!loaded)
        return std::unexpected(internal("secret key export failed"));
    for (const Key& key : cert_keys(loaded->ffi, loaded->primary.get())) {
        bool secret = false;
        bool is_protected = false;
        rnp_key_have_secret(key.get(), &secret);
        rnp_key_is_protected(key.get(), &is_protected);
        if (secret && !is_protected
            && rnp_key_protect(key.get(), reinterpret_cast<const char*>(pass.data()), nullptr, nullptr, nullptr, 0)
                != RNP_SUCCESS)
            return std::unexpected(internal("secret key protection failed"));
    }
    auto packets = export_key(loaded->primary.get(), RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_ARMORED);
    if (!packets)
        return std::unexpected(internal("secret key export failed"));
    return std::string(packets->view());
}

core::Result<std::string> export_secret_for_store(const Cert& cert, std::string_view passphrase)
{
    SecureBytes pass(passphrase);
    const std::uint8_t nul = 0;
    pass.append({ &nul, 1 });
    KeyContext local;
    auto loaded = load(local, cert, unix_now());
    if (!loaded)
        return std::unexpected(internal("key re-wrap failed"));
    bool any = false;
    for (const Key& key : cert_keys(loaded->ffi, loaded->primary.get())) {
        bool secret = false;
        if (rnp_key_have_secret(key.get(), &secret) != RNP_SUCCESS || !secret)
            continue;
        any = true;
        bool is_protected = false;
        if (rnp_key_is_protected(key.get(), &is_protected) != RNP_SUCCESS || is_protected)
            return std::unexpected(openpgp::refusal(core::ErrorCode::PolicyViolation, "a secret key is locked under a different passphrase; unlock it before export"));
        if (rnp_key_protect(key.get(), reinterpret_cast<const char*>(pass.data()), nullptr, nullptr, nullptr, 0)
            != RNP_SUCCESS)
            return std::unexpected(internal("secret key encryption failed"));
    }
    if (!any)
        return std::unexpected(
            openpgp::refusal(core::ErrorCode::PolicyViolation, "nothing to export: no secret key material present"));
    // The armoured bytes stay in wiped storage until they are copied out as the stored text.
    auto armored = export_key(loaded->primary.get(), RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_ARMORED);
    if (!armored)
        return std::unexpected(internal("private key armor encoding failed"));
    if (!core::utf8_valid(armored->view()))
        return std::unexpected(internal("armor output was not UTF-8"));
    return std::string(armored->view());
}

core::Result<Cert> generate_cert(std::string_view address, std::int64_t now)
{
    Ffi ffi = make_policy_ffi(now);
    if (!ffi)
        return std::unexpected(internal("key generation failed"));
    std::string uid(address);
    rnp_op_generate_t op = nullptr;
    bool ok = rnp_op_generate_create(&op, ffi.get(), "EDDSA") == RNP_SUCCESS;
    ok = ok && rnp_op_generate_set_userid(op, uid.c_str()) == RNP_SUCCESS;
    ok = ok && rnp_op_generate_add_usage(op, "sign") == RNP_SUCCESS;
    ok = ok && rnp_op_generate_add_usage(op, "certify") == RNP_SUCCESS;
    // librnp gives new keys two years unless told otherwise; ours never expire.
    ok = ok && rnp_op_generate_set_expiration(op, 0) == RNP_SUCCESS;
    ok = ok && rnp_op_generate_execute(op) == RNP_SUCCESS;
    rnp_key_handle_t raw_primary = nullptr;
    ok = ok && rnp_op_generate_get_key(op, &raw_primary) == RNP_SUCCESS;
    if (op != nullptr)
        rnp_op_generate_destroy(op);
    Key primary(raw_primary);
    if (!ok || !primary)
        return std::unexpected(internal("key generation failed"));
    rnp_op_generate_t sub = nullptr;
    ok = rnp_op_generate_subkey_create(&sub, ffi.get(), primary.get(), "ECDH") == RNP_SUCCESS;
    ok = ok && rnp_op_generate_set_curve(sub, "Curve25519") == RNP_SUCCESS;
    ok = ok && rnp_op_generate_add_usage(sub, "encrypt") == RNP_SUCCESS;
    ok = ok && rnp_op_generate_set_expiration(sub, 0) == RNP_SUCCESS;
    ok = ok && rnp_op_generate_execute(sub) == RNP_SUCCESS;
    if (sub != nullptr)
        rnp_op_generate_destroy(sub);
    if (!ok)
        return std::unexpected(internal("key generation failed"));
    auto packets = export_key(primary.get(), RNP_KEY_EXPORT_SECRET);
    if (!packets)
        return std::unexpected(internal("key generation failed"));
    return Cert(std::move(*packets), fingerprint_of(primary.get()), true);
}

std::vector<std::string> cert_user_addresses(const Cert& cert)
{
    KeyContext local;
    return cert_user_addresses(local, cert);
}

std::vector<std::string> cert_user_addresses(KeyContext& context, const Cert& cert)
{
    std::vector<std::string> addresses;
    auto loaded = load(context, cert, unix_now());
    if (!loaded)
        return addresses;
    std::size_t count = 0;
    rnp_key_get_uid_count(loaded->primary.get(), &count);
    for (std::size_t i = 0; i < count; ++i) {
        char* raw = nullptr;
        if (rnp_key_get_uid_at(loaded->primary.get(), i, &raw) != RNP_SUCCESS)
            continue;
        std::string uid = take_string(raw);
        auto open = uid.rfind('<');
        auto close = uid.rfind('>');
        if (open != std::string::npos && close != std::string::npos && close > open + 1)
            addresses.push_back(uid.substr(open + 1, close - open - 1));
        else if (uid.find('@') != std::string::npos && open == std::string::npos)
            addresses.push_back(uid);
    }
    return addresses;
}

core::Result<Cert> merge_public_certs(const Cert& held, const Cert& offered)
{
    if (held.fingerprint() != offered.fingerprint())
        return std::unexpected(openpgp::refusal(core::ErrorCode::PolicyViolation, "only copies of one certificate are merged"));
    Ffi ffi = make_policy_ffi(unix_now());
    if (!ffi)
        return std::unexpected(internal("openpgp context creation failed"));
    for (const Cert* cert : { &held, &offered }) {
        Input input = input_from(cert->packets());
        if (!input || rnp_import_keys(ffi.get(), input.get(), RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr) != RNP_SUCCESS)
            return std::unexpected(import_rejected("certificate did not parse"));
    }
    Key primary = locate_fingerprint(ffi.get(), held.fingerprint());
    if (!primary)
        return std::unexpected(import_rejected("certificate did not parse"));
    if (auto bounds = check_cert_bounds(primary.get()); !bounds)
        return std::unexpected(bounds.error());
    auto packets = export_key(primary.get(), RNP_KEY_EXPORT_PUBLIC);
    if (!packets)
        return std::unexpected(internal("key serialisation failed"));
    return Cert(std::move(*packets), held.fingerprint(), false);
}

std::vector<std::string> cert_user_ids(KeyContext& context, const Cert& cert)
{
    std::vector<std::string> uids;
    auto loaded = load(context, cert, unix_now());
    if (!loaded)
        return uids;
    std::size_t count = 0;
    rnp_key_get_uid_count(loaded->primary.get(), &count);
    for (std::size_t i = 0; i < count; ++i) {
        char* raw = nullptr;
        if (rnp_key_get_uid_at(loaded->primary.get(), i, &raw) == RNP_SUCCESS)
            uids.push_back(take_string(raw));
    }
    return uids;
}

std::string cert_primary_user_id(const Cert& cert)
{
    KeyContext local;
    return cert_primary_user_id(local, cert);
}

std::string cert_primary_user_id(KeyContext& context, const Cert& cert)
{
    auto loaded = load(context, cert, unix_now());
    if (!loaded)
        return {};
    char* raw = nullptr;
    if (rnp_key_get_uid_at(loaded->primary.get(), 0, &raw) != RNP_SUCCESS)
        return {};
    return take_string(raw);
}

} // namespace openpgp
