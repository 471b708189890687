#include "openpgp/Read.h"
#include "openpgp/Texts.h"

#include "core/Ascii.h"
#include "openpgp/Context.h"
#include "openpgp/Engine.h"
#include "openpgp/Rnp.h"

#include <ctime>
#include <limits>
#include <new>

namespace openpgp {

using namespace detail;

namespace {

constexpr std::uint8_t k_rank[] = { 0, 3, 2, 4, 1 }; // by SignatureState value

std::uint8_t state_rank(SignatureState state)
{
    return k_rank[static_cast<std::size_t>(state)];
}

core::MailError error_of(core::ErrorCode code, std::string diagnostic)
{
    return openpgp::refusal(code, diagnostic);
}

// Collects the plaintext librnp produces into wiped storage, refusing to grow past the bound.
struct PlaintextSink {
    SecureBytes bytes;
    bool overflow = false;
};

bool sink_write(void* ctx, const void* buf, size_t len)
{
    auto* sink = static_cast<PlaintextSink*>(ctx);
    try {
        if (sink->bytes.size() + len > k_max_message_bytes) {
            sink->overflow = true;
            return false;
        }
        sink->bytes.append({ static_cast<const std::uint8_t*>(buf), len });
        return true;
    } catch (...) {
        sink->overflow = true;
        return false;
    }
}

void sink_close(void*, bool) { }

struct PassProbe {
    bool asked = false;
};

bool probe_password(rnp_ffi_t, void* ctx, rnp_key_handle_t, const char*, char buf[], size_t buf_len)
{
    static_cast<PassProbe*>(ctx)->asked = true;
    if (buf_len > 0)
        buf[0] = '\0';
    return false;
}

std::optional<std::uint8_t> cipher_id(const std::string& name)
{
    static const std::pair<const char*, std::uint8_t> k_ids[]
        = { { "IDEA", 1 }, { "TRIPLEDES", 2 }, { "CAST5", 3 }, { "BLOWFISH", 4 }, { "AES128", 7 }, { "AES192", 8 },
              { "AES256", 9 }, { "TWOFISH", 10 }, { "CAMELLIA128", 11 }, { "CAMELLIA192", 12 }, { "CAMELLIA256", 13 } };
    for (const auto& [text, id] : k_ids) {
        if (name == text)
            return id;
    }
    return std::nullopt;
}

std::string primary_fingerprint(rnp_key_handle_t key)
{
    bool primary = false;
    rnp_key_is_primary(key, &primary);
    char* fpr = nullptr;
    if ((primary ? rnp_key_get_fprint(key, &fpr) : rnp_key_get_primary_fprint(key, &fpr)) != RNP_SUCCESS)
        return {};
    return core::ascii_uppered(take_string(fpr));
}

bool policy_rejected_hash(rnp_op_verify_signature_t sig)
{
    char* hash = nullptr;
    if (rnp_op_verify_signature_get_hash(sig, &hash) != RNP_SUCCESS)
        return false;
    std::string name = take_string(hash);
    return name == "MD5" || name == "SHA1" || name == "RIPEMD160";
}

// The end of life of a signing key that librnp accepted for a signature made inside it; none
// while the key (and its certificate) are still alive at `now`.
std::optional<std::int64_t> expired_since(rnp_key_handle_t key, std::int64_t now)
{
    std::uint64_t till = 0;
    if (rnp_key_valid_till64(key, &till) != RNP_SUCCESS || till == 0
        || till == std::numeric_limits<std::uint64_t>::max())
        return std::nullopt;
    if (till > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
        || static_cast<std::int64_t>(till) > now)
        return std::nullopt;
    return static_cast<std::int64_t>(till);
}

std::optional<std::int64_t> signature_created(rnp_op_verify_signature_t sig)
{
    std::uint32_t created = 0;
    std::uint32_t expires = 0;
    if (rnp_op_verify_signature_get_times(sig, &created, &expires) != RNP_SUCCESS || created == 0)
        return std::nullopt;
    return static_cast<std::int64_t>(created);
}

// The end of the signature's own life (its creation time plus its stated lifetime), if it has one.
std::optional<std::int64_t> signature_expires_at(rnp_op_verify_signature_t sig)
{
    std::uint32_t created = 0;
    std::uint32_t expires = 0;
    if (rnp_op_verify_signature_get_times(sig, &created, &expires) != RNP_SUCCESS || created == 0 || expires == 0)
        return std::nullopt;
    return static_cast<std::int64_t>(created) + static_cast<std::int64_t>(expires);
}

bool key_or_certificate_revoked(rnp_ffi_t ffi, rnp_key_handle_t key, std::int64_t now)
{
    KeyFacts facts = key_facts(key, now);
    if (facts.revoked)
        return true;
    if (facts.primary)
        return false;
    char* primary_fpr = nullptr;
    if (rnp_key_get_primary_fprint(key, &primary_fpr) != RNP_SUCCESS)
        return false;
    Key primary = locate_fingerprint(ffi, core::ascii_uppered(take_string(primary_fpr)));
    return primary && key_facts(primary.get(), now).revoked;
}

// Why librnp refused a signature whose key it holds: the key's own state first (revoked, expired,
// not a signing key, not bound), and only then the signature itself.
SignatureOutcome invalid_cause(rnp_ffi_t ffi, rnp_key_handle_t key, std::int64_t now)
{
    KeyFacts facts = key_facts(key, now);
    bool revoked = facts.revoked;
    bool expired = facts.binding_valid && !facts.alive;
    if (!facts.primary) {
        // A subkey shares the fate of its certificate: a revoked or expired primary key.
        char* primary_fpr = nullptr;
        if (rnp_key_get_primary_fprint(key, &primary_fpr) == RNP_SUCCESS) {
            Key primary = locate_fingerprint(ffi, core::ascii_uppered(take_string(primary_fpr)));
            if (primary) {
                KeyFacts cert = key_facts(primary.get(), now);
                revoked = revoked || cert.revoked;
                expired = expired || (cert.binding_valid && !cert.alive);
            }
        }
    }
    if (revoked)
        return SignatureOutcome::KeyRevoked;
    if (expired)
        return SignatureOutcome::KeyExpired;
    if (facts.binding_valid && (facts.flags & 0x02) == 0)
        return SignatureOutcome::NotSigningKey;
    if (!facts.binding_valid)
        return SignatureOutcome::BadBinding;
    return SignatureOutcome::BadSignature;
}

SignatureResult classify_signature(rnp_ffi_t ffi, rnp_op_verify_signature_t sig, std::int64_t now)
{
    rnp_result_t status = rnp_op_verify_signature_get_status(sig);
    rnp_key_handle_t raw_key = nullptr;
    rnp_op_verify_signature_get_key(sig, &raw_key);
    Key key(raw_key);
    std::optional<std::int64_t> created = signature_created(sig);
    std::optional<std::int64_t> expires_at = signature_expires_at(sig);
    // A refused signature is named by its own times first: librnp reports one dated in the future
    // as expired, and some expired ones as not verifying.
    if (status != RNP_SUCCESS && status != RNP_ERROR_KEY_NOT_FOUND && status != RNP_ERROR_SIGNATURE_UNKNOWN) {
        if (created && *created > now)
            return { SignatureOutcome::SignatureFuture, {}, std::nullopt, created, expires_at };
        if (expires_at && *expires_at <= now)
            return { SignatureOutcome::SignatureExpired, {}, std::nullopt, created, expires_at };
    }
    switch (status) {
    case RNP_SUCCESS:
        if (!key)
            return { SignatureOutcome::Good, {}, std::nullopt, created, expires_at };
        // librnp accepts a signature made before the key's revocation; a revoked key (or one of a
        // revoked certificate) vouches for nothing any more.
        if (key_or_certificate_revoked(ffi, key.get(), now))
            return { SignatureOutcome::KeyRevoked, {}, std::nullopt, created, expires_at };
        return { SignatureOutcome::Good, primary_fingerprint(key.get()), expired_since(key.get(), now), created, expires_at };
    case RNP_ERROR_KEY_NOT_FOUND:
        return { SignatureOutcome::NoKey, {}, std::nullopt, created, expires_at };
    case RNP_ERROR_SIGNATURE_EXPIRED:
        return { SignatureOutcome::SignatureExpired, {}, std::nullopt, created, expires_at };
    case RNP_ERROR_SIGNATURE_UNKNOWN:
        return { SignatureOutcome::Unparseable, {}, std::nullopt, created, expires_at };
    case RNP_ERROR_SIGNATURE_INVALID:
        if (!key)
            return { SignatureOutcome::BadSignature, {}, std::nullopt, created, expires_at };
        return { invalid_cause(ffi, key.get(), now), {}, std::nullopt, created, expires_at };
    default:
        return { SignatureOutcome::Malformed, {}, std::nullopt, created, expires_at };
    }
}

std::vector<SignatureResult> collect_signatures(
    rnp_ffi_t ffi, rnp_op_verify_t op, std::int64_t now, bool* policy_rejected)
{
    std::vector<SignatureResult> results;
    std::size_t count = 0;
    if (rnp_op_verify_get_signature_count(op, &count) != RNP_SUCCESS)
        return results;
    for (std::size_t i = 0; i < count; ++i) {
        rnp_op_verify_signature_t sig = nullptr;
        if (rnp_op_verify_get_signature_at(op, i, &sig) != RNP_SUCCESS)
            continue;
        SignatureResult result = classify_signature(ffi, sig, now);
        if (policy_rejected != nullptr && result.outcome != SignatureOutcome::Good && policy_rejected_hash(sig))
            *policy_rejected = true;
        results.push_back(std::move(result));
    }
    return results;
}

// The trust a key is held with; for a key held under several addresses the best of them. Which
// address the key is recorded for, and its trust there, the sender check decides afterwards.
std::optional<core::TrustState> peer_trust(const PeerCerts& peers, const std::string& fingerprint)
{
    std::optional<core::TrustState> best;
    for (const auto& [cert, trust] : peers) {
        if (cert.fingerprint() == fingerprint && (!best || trust_rank(trust) < trust_rank(*best)))
            best = trust;
    }
    return best;
}

std::vector<const Cert*> certs_of(const PeerCerts& peers, const Cert* identity)
{
    std::vector<const Cert*> certs;
    certs.reserve(peers.size() + 1);
    if (identity != nullptr)
        certs.push_back(identity);
    for (const auto& [cert, trust] : peers)
        certs.push_back(&cert);
    return certs;
}

// The kept context may hold certificates beyond this peer list (the identity, keys used before):
// a signature by one of them counts as by an unknown key, as if only the peers were loaded.
void only_peer_signers(std::vector<SignatureResult>& group, const PeerCerts& peers)
{
    for (SignatureResult& sig : group) {
        if (sig.outcome == SignatureOutcome::Good && !peer_trust(peers, sig.signer_fingerprint))
            sig = { SignatureOutcome::NoKey, {}, std::nullopt, sig.created, sig.expires_at };
    }
}

// Restores the declining password provider when an operation that probed for one ends.
struct ProviderReset {
    rnp_ffi_t ffi;
    ~ProviderReset() { decline_passwords(ffi); }
};

// Which identity keys could open a message: a valid binding, a supported algorithm, the flag for
// encrypting communications and secret material; locked ones are noted, not used.
std::optional<core::MailError> check_decryption_keys(rnp_ffi_t ffi, const Cert& identity, std::int64_t now)
{
    Key primary = locate_fingerprint(ffi, identity.fingerprint());
    if (!primary)
        return error_of(core::ErrorCode::EncryptionKeyMissing, "certificate has no usable decryption key");
    bool usable = false;
    bool locked = false;
    for (const Key& key : cert_keys(ffi, primary.get())) {
        KeyFacts facts = key_facts(key.get(), now);
        if (!facts.binding_valid || !facts.supported || (facts.flags & 0x04) == 0 || !facts.has_secret)
            continue;
        if (facts.locked)
            locked = true;
        else
            usable = true;
    }
    if (usable)
        return std::nullopt;
    if (locked)
        return error_of(core::ErrorCode::VaultLocked, "decryption key is locked; unlock the certificate first");
    return error_of(core::ErrorCode::EncryptionKeyMissing, "certificate has no usable decryption key");
}

core::MailError classify_decrypt_failure(rnp_result_t result, bool locked_seen)
{
    switch (result) {
    case RNP_ERROR_NO_SUITABLE_KEY:
    case RNP_ERROR_KEY_NOT_FOUND:
    case RNP_ERROR_BAD_PASSWORD:
        if (locked_seen)
            return error_of(core::ErrorCode::VaultLocked, "decryption key is locked; unlock the certificate first");
        return error_of(core::ErrorCode::EncryptionKeyMissing, "no held key can open this message");
    case RNP_ERROR_DECRYPT_FAILED:
    case RNP_ERROR_MAC_INVALID:
        return error_of(core::ErrorCode::AttachmentIntegrityFailed,
            "integrity protection failed; the ciphertext was altered in transit");
    case RNP_ERROR_NOT_SUPPORTED:
        return error_of(
            core::ErrorCode::PolicyViolation, "the message uses an algorithm or packet the security policy rejects");
    default:
        return error_of(core::ErrorCode::MessageParseFailed, "the message could not be parsed as OpenPGP");
    }
}

struct Protection {
    std::string mode;
    std::string cipher;
    bool valid = false;
};

Protection protection_of(rnp_op_verify_t op)
{
    char* mode = nullptr;
    char* cipher = nullptr;
    bool valid = false;
    if (rnp_op_verify_get_protection_info(op, &mode, &cipher, &valid) != RNP_SUCCESS)
        return { "none", "", false };
    return { take_string(mode), take_string(cipher), valid };
}

std::optional<std::string> algorithm_detail(const PgpReadSummary& summary)
{
    if (!summary.symmetric_algorithm)
        return std::nullopt;
    std::string name = symmetric_algorithm_name(*summary.symmetric_algorithm);
    if (!summary.aead_algorithm)
        return name + " + MDC";
    return name + " + " + aead_algorithm_name(*summary.aead_algorithm) + " (AEAD)";
}

} // namespace

std::string utc_date_text(std::int64_t seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts {};
    if (gmtime_r(&t, &parts) == nullptr)
        return std::to_string(seconds);
    char text[32] = {};
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return std::string(text, length);
}

std::optional<std::string> trust_warning(core::TrustState trust)
{
    using core::TrustState;
    if (trust == TrustState::Distrusted || trust == TrustState::Blocked)
        return "The signature checks out, but this key is marked distrusted.";
    if (trust == TrustState::KeyChanged)
        return "The signature checks out, but this key changed and has not been reviewed.";
    return std::nullopt;
}

SignatureState good_signature_state(core::TrustState trust)
{
    using core::TrustState;
    return trust == TrustState::VerifiedKey || trust == TrustState::Trusted ? SignatureState::Valid
                                                                            : SignatureState::ValidUnverifiedKey;
}

void summarise_signature_group(
    const std::vector<SignatureResult>& group, const PeerCerts& peers, PgpReadSummary& summary)
{
    if (group.empty())
        return;
    SignatureState verdict = SignatureState::Absent;
    bool bad = false;
    std::optional<std::string> held;
    std::optional<std::int64_t> created;
    for (const SignatureResult& result : group) {
        SignatureState candidate = SignatureState::Invalid;
        std::optional<std::string> warning;
        switch (result.outcome) {
        case SignatureOutcome::Good: {
            core::TrustState trust = peer_trust(peers, result.signer_fingerprint).value_or(core::TrustState::Unknown);
            candidate = good_signature_state(trust);
            warning = trust_warning(trust);
            if (result.key_expired_at) {
                // Made while the key was alive, but the key has expired since: never plain Valid.
                candidate = SignatureState::ValidUnverifiedKey;
                summary.warnings.push_back("The signing key expired on " + utc_date_text(*result.key_expired_at)
                    + "; the signature was made before that, but the key is no longer valid.");
            }
            break;
        }
        case SignatureOutcome::NoKey:
            candidate = SignatureState::UnknownKey;
            warning = "This message is signed, but no key is held for its signer.";
            break;
        case SignatureOutcome::BadBinding:
            warning = "The signing key is not validly bound to the certificate it claims.";
            break;
        case SignatureOutcome::KeyRevoked:
            warning = "The signing key has been revoked, so the signature cannot be accepted.";
            break;
        case SignatureOutcome::KeyExpired:
            warning = "The signing key was expired or not yet valid when the signature was made, so the signature "
                      "cannot be accepted.";
            break;
        case SignatureOutcome::NotSigningKey:
            warning = "The key that made the signature is not allowed to sign, so the signature cannot be accepted.";
            break;
        case SignatureOutcome::SignatureExpired:
            warning = result.expires_at
                ? "The signature expired on " + utc_date_text(*result.expires_at) + ", so it cannot be accepted."
                : std::string("The signature has expired, so it cannot be accepted.");
            break;
        case SignatureOutcome::SignatureFuture:
            warning = result.created ? "The signature is dated in the future (" + utc_date_text(*result.created)
                    + "), so it cannot be accepted."
                                     : std::string("The signature is dated in the future, so it cannot be accepted.");
            break;
        case SignatureOutcome::KeyUnusable:
            warning = "The signing key is unusable, so the signature cannot be accepted.";
            break;
        case SignatureOutcome::BadSignature:
            warning = "The signature did not verify against the message.";
            break;
        case SignatureOutcome::Malformed:
            warning = "The signature packet is malformed.";
            break;
        case SignatureOutcome::Unparseable:
            warning = "The signature could not be accepted.";
            break;
        }
        if (warning)
            summary.warnings.push_back(std::move(*warning));
        if (result.outcome != SignatureOutcome::Good && result.outcome != SignatureOutcome::NoKey)
            bad = true;
        bool replaced = state_rank(candidate) > state_rank(verdict);
        if (replaced)
            verdict = candidate;
        if (result.outcome == SignatureOutcome::Good && (replaced || !held)) {
            held = result.signer_fingerprint;
            created = result.created;
        }
    }
    if (bad)
        verdict = SignatureState::Invalid;
    summary.signature = verdict;
    summary.signing_key_fingerprint = verdict == SignatureState::Invalid ? std::nullopt : held;
    summary.signature_created = verdict == SignatureState::Invalid ? std::nullopt : created;
}

core::Result<DecryptedMessage> decrypt_pgp_message(
    std::span<const std::uint8_t> ciphertext, const Cert& identity, const PeerCerts& peers, std::int64_t now)
{
    KeyContext local;
    return decrypt_pgp_message(local, ciphertext, identity, peers, now);
}

core::Result<DecryptedMessage> decrypt_pgp_message(KeyContext& context, std::span<const std::uint8_t> ciphertext,
    const Cert& identity, const PeerCerts& peers, std::int64_t now)
{
    if (ciphertext.empty() || ciphertext.size() > k_max_message_bytes)
        return std::unexpected(
            error_of(core::ErrorCode::MimeLimitExceeded, "ciphertext is empty or exceeds the message size bound"));
    KeyContext::Lease lease = context.prepare(certs_of(peers, &identity), now);
    rnp_ffi_t ffi = lease.get();
    if (ffi == nullptr)
        return std::unexpected(error_of(core::ErrorCode::Internal, "openpgp context creation failed"));
    if (auto keys = check_decryption_keys(ffi, identity, now))
        return std::unexpected(*keys);
    PassProbe probe;
    ProviderReset reset { ffi };
    rnp_ffi_set_pass_provider(ffi, probe_password, &probe);

    PlaintextSink sink;
    Input input = input_from(ciphertext);
    rnp_output_t raw_output = nullptr;
    if (!input || rnp_output_to_callback(&raw_output, sink_write, sink_close, &sink) != RNP_SUCCESS)
        return std::unexpected(error_of(core::ErrorCode::Internal, "openpgp context creation failed"));
    Output output(raw_output);
    rnp_op_verify_t raw_op = nullptr;
    if (rnp_op_verify_create(&raw_op, ffi, input.get(), output.get()) != RNP_SUCCESS)
        return std::unexpected(
            error_of(core::ErrorCode::MessageParseFailed, "the message could not be parsed as OpenPGP"));
    VerifyOp op(raw_op);
    // Signature outcomes are verdicts, not failures of the decryption.
    rnp_op_verify_set_flags(op.get(), RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT);
    rnp_result_t result = rnp_op_verify_execute(op.get());
    if (sink.overflow) {
        sink.bytes.clear();
        return std::unexpected(
            error_of(core::ErrorCode::MimeLimitExceeded, "decrypted plaintext exceeds the message size bound"));
    }
    Protection protection = protection_of(op.get());
    if (result != RNP_SUCCESS) {
        sink.bytes.clear();
        // The container was opened but its integrity was not confirmed: altered, or cut short.
        bool no_key = result == RNP_ERROR_NO_SUITABLE_KEY || result == RNP_ERROR_KEY_NOT_FOUND
            || result == RNP_ERROR_BAD_PASSWORD;
        if (!no_key && protection.mode != "none" && protection.mode != "cfb" && !protection.valid)
            return std::unexpected(error_of(core::ErrorCode::AttachmentIntegrityFailed,
                "integrity protection failed; the ciphertext was altered in transit"));
        if (protection.mode == "none"
            && (result == RNP_ERROR_SIGNATURE_INVALID || result == RNP_ERROR_NO_SIGNATURES_FOUND
                || result == RNP_ERROR_KEY_NOT_FOUND || result == RNP_ERROR_SIGNATURE_EXPIRED))
            return std::unexpected(error_of(core::ErrorCode::EncryptionRequired,
                "input contained no encryption container; it was not an encrypted message"));
        return std::unexpected(classify_decrypt_failure(result, probe.asked));
    }
    if (protection.mode == "none") {
        sink.bytes.clear();
        return std::unexpected(error_of(core::ErrorCode::EncryptionRequired,
            "input contained no encryption container; it was not an encrypted message"));
    }
    if (protection.mode == "cfb") {
        // Symmetrically Encrypted Data (tag 9) carries no integrity protection: refused.
        sink.bytes.clear();
        return std::unexpected(error_of(
            core::ErrorCode::PolicyViolation, "the message uses an algorithm or packet the security policy rejects"));
    }

    PgpReadSummary summary;
    summary.encryption_containers = 1;
    summary.decrypted = true;
    summary.symmetric_algorithm = cipher_id(protection.cipher);
    if (protection.mode == "aead-eax")
        summary.aead_algorithm = 1;
    else if (protection.mode == "aead-ocb")
        summary.aead_algorithm = 2;
    std::vector<SignatureResult> group = collect_signatures(ffi, op.get(), now, nullptr);
    // The identity is in the key ring only to decrypt; its own signatures count as by an unknown key.
    only_peer_signers(group, peers);
    if (!group.empty())
        summary.signature_groups = 1;
    summarise_signature_group(group, peers, summary);

    DecryptedMessage message;
    message.plaintext = std::move(sink.bytes);
    ProtectionSummary& out = message.summary;
    out.scheme = ProtectionScheme::OpenPgp;
    out.body_encrypted = true;
    out.subject_encrypted = false;
    out.attachments_encrypted = true;
    out.signature = summary.signature;
    out.signing_key_fingerprint = summary.signing_key_fingerprint;
    out.signature_created = summary.signature_created;
    out.algorithm_detail = algorithm_detail(summary);
    out.warnings = std::move(summary.warnings);
    out.warnings.emplace_back("OpenPGP encrypts the message body. The Subject line, and who wrote to whom, stayed "
                              "visible to the mail providers.");
    if (out.signature == SignatureState::Absent)
        out.warnings.emplace_back("This message carried no signature, so its sender is unverified.");
    return message;
}

core::Result<SignatureVerdict> verify_detached_signature(
    std::span<const std::uint8_t> signed_bytes, std::span<const std::uint8_t> signature, const PeerCerts& peers)
{
    KeyContext local;
    return verify_detached_signature(local, signed_bytes, signature, peers);
}

core::Result<SignatureVerdict> verify_detached_signature(KeyContext& context,
    std::span<const std::uint8_t> signed_bytes, std::span<const std::uint8_t> signature, const PeerCerts& peers)
{
    bool blank = std::all_of(signature.begin(), signature.end(),
        [](std::uint8_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; });
    if (blank) {
        SignatureVerdict verdict;
        verdict.warnings.emplace_back("No signature was present, so the sender of this message is unverified.");
        return verdict;
    }
    if (signature.size() > k_max_message_bytes || signed_bytes.size() > k_max_message_bytes)
        return std::unexpected(
            error_of(core::ErrorCode::MimeLimitExceeded, "signature or payload exceeds the message size bound"));
    std::int64_t now = unix_now();
    KeyContext::Lease lease = context.prepare(certs_of(peers, nullptr), now);
    rnp_ffi_t ffi = lease.get();
    if (ffi == nullptr)
        return std::unexpected(error_of(core::ErrorCode::Internal, "openpgp context creation failed"));
    Input content = input_from(signed_bytes);
    Input sig_input = input_from(signature);
    rnp_op_verify_t raw_op = nullptr;
    if (!content || !sig_input
        || rnp_op_verify_detached_create(&raw_op, ffi, content.get(), sig_input.get()) != RNP_SUCCESS)
        return std::unexpected(
            error_of(core::ErrorCode::SignatureInvalid, "signature block did not parse as an OpenPGP signature"));
    VerifyOp op(raw_op);
    rnp_result_t result = rnp_op_verify_execute(op.get());
    bool policy_rejected = false;
    std::vector<SignatureResult> group = collect_signatures(ffi, op.get(), now, &policy_rejected);
    only_peer_signers(group, peers);
    if (group.empty() && result != RNP_SUCCESS)
        return std::unexpected(
            error_of(core::ErrorCode::SignatureInvalid, "signature block did not parse as an OpenPGP signature"));
    if (policy_rejected)
        return std::unexpected(
            error_of(core::ErrorCode::SignatureInvalid, "detached verification failed: policy rejected the message"));
    PgpReadSummary summary;
    if (!group.empty())
        summary.signature_groups = 1;
    summarise_signature_group(group, peers, summary);
    SignatureVerdict verdict;
    verdict.warnings = std::move(summary.warnings);
    verdict.signing_key_fingerprint = summary.signing_key_fingerprint;
    verdict.signature = summary.signature;
    verdict.signature_created = summary.signature_created;
    if (verdict.signature == SignatureState::Absent)
        verdict.warnings.emplace_back("No signature was present, so the sender is unverified.");
    return verdict;
}

} // namespace openpgp
