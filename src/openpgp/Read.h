// Reading OpenPGP messages: decryption of an encrypted payload with the account's identity, and
// verification of detached signatures, each turning librnp's outcome into the system's verdicts.
// The plaintext is bounded while it is produced and wiped on every failure. librnp 0.16 reads
// version 4 keys and SEIPD version 1 (plus its own AEAD drafts); version 6 keys and SEIPD version 2
// are not supported.
#pragma once

#include "core/Error.h"
#include "core/Values.h"
#include "openpgp/Cert.h"
#include "openpgp/Protection.h"
#include "openpgp/SecureBytes.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace openpgp {

inline constexpr std::size_t k_max_message_bytes = 67'108'864;

using PeerCerts = std::vector<std::pair<Cert, core::TrustState>>;

struct DecryptedMessage {
    SecureBytes plaintext;
    ProtectionSummary summary;
};

struct SignatureVerdict {
    std::vector<std::string> warnings;
    std::optional<std::string> signing_key_fingerprint;
    std::optional<std::string> algorithm_detail;
    SignatureState signature = SignatureState::Absent;
    /// Creation time of the signature that decided the verdict (Unix seconds).
    std::optional<std::int64_t> signature_created;

    bool operator==(const SignatureVerdict&) const = default;
};

/// Decrypts and verifies an armoured or binary OpenPGP message with the unlocked identity.
[[nodiscard]] core::Result<DecryptedMessage> decrypt_pgp_message(
    std::span<const std::uint8_t> ciphertext, const Cert& identity, const PeerCerts& peers, std::int64_t now);

/// Checks a detached signature (armoured or binary) over the bytes against the peer certificates.
[[nodiscard]] core::Result<SignatureVerdict> verify_detached_signature(
    std::span<const std::uint8_t> signed_bytes, std::span<const std::uint8_t> signature, const PeerCerts& peers);

class KeyContext;

/// The same readers in an engine's kept context (see openpgp/Context.h).
[[nodiscard]] core::Result<DecryptedMessage> decrypt_pgp_message(KeyContext& context,
    std::span<const std::uint8_t> ciphertext, const Cert& identity, const PeerCerts& peers, std::int64_t now);
[[nodiscard]] core::Result<SignatureVerdict> verify_detached_signature(KeyContext& context,
    std::span<const std::uint8_t> signed_bytes, std::span<const std::uint8_t> signature, const PeerCerts& peers);

/// Outcome of one signature as librnp reports it, each failure by its own cause.
enum class SignatureOutcome : std::uint8_t {
    Good,
    NoKey,
    BadBinding,
    KeyUnusable,
    BadSignature,
    Malformed,
    Unparseable,
    KeyRevoked,
    KeyExpired,
    NotSigningKey,
    SignatureExpired,
    SignatureFuture,
};

struct SignatureResult {
    SignatureOutcome outcome = SignatureOutcome::Unparseable;
    std::string signer_fingerprint; ///< primary fingerprint of the signing certificate (Good only)
    /// When the signing key or its certificate has expired since it made the signature: the end of
    /// its life (Unix seconds).
    std::optional<std::int64_t> key_expired_at;
    /// The signature's creation time as it states it (Unix seconds), when readable.
    std::optional<std::int64_t> created;
    /// When the signature itself stops being valid (creation plus its stated lifetime), if it says.
    std::optional<std::int64_t> expires_at;
};

/// The warning that a trust state adds to a good signature ("... marked distrusted."), if any.
std::optional<std::string> trust_warning(core::TrustState trust);
/// The verdict of a good signature by a key held with this trust, before any sender check.
SignatureState good_signature_state(core::TrustState trust);

/// "YYYY-MM-DD" (UTC) of Unix seconds.
std::string utc_date_text(std::int64_t seconds);

/// Folds one signature group into the summary (verdict, fingerprint and warnings).
void summarise_signature_group(
    const std::vector<SignatureResult>& group, const PeerCerts& peers, PgpReadSummary& summary);

} // namespace openpgp
