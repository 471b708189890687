// The protection summary shown with each message and the per-message verdict record that reading
// an OpenPGP message fills in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace openpgp {

enum class ProtectionScheme : std::uint8_t { None = 0, OpenPgp = 1, PenumbrixSecureEnvelope = 2 };
enum class SignatureState : std::uint8_t { Absent = 0, Valid = 1, ValidUnverifiedKey = 2, Invalid = 3, UnknownKey = 4 };

std::string_view protection_scheme_name(ProtectionScheme scheme);
std::string_view signature_state_name(SignatureState state);

struct ProtectionSummary {
    ProtectionScheme scheme = ProtectionScheme::None;
    bool body_encrypted = false;
    bool subject_encrypted = false;
    bool attachments_encrypted = false;
    SignatureState signature = SignatureState::Absent;
    std::optional<std::string> signing_key_fingerprint;
    /// The signing certificate's first user ID, when the certificate is held; its domain as
    /// core::display_domain shows it.
    std::optional<std::string> signer_user_id;
    std::optional<std::string> algorithm_detail;
    std::vector<std::string> warnings;
    /// When the deciding signature says it was made (Unix seconds), shown beside the verdict.
    std::optional<std::int64_t> signature_created;

    bool operator==(const ProtectionSummary&) const = default;
};

struct PgpReadSummary {
    std::vector<std::string> warnings;
    std::optional<std::string> signing_key_fingerprint;
    std::optional<std::int64_t> signature_created;
    std::uint64_t encryption_containers = 0;
    std::uint64_t signature_groups = 0;
    std::optional<std::uint8_t> aead_algorithm;
    std::optional<std::uint8_t> symmetric_algorithm;
    bool decrypted = false;
    SignatureState signature = SignatureState::Absent;
};

/// Short display name of a symmetric algorithm identifier ("AES-256", ...).
std::string symmetric_algorithm_name(std::uint8_t id);
/// Short display name of an AEAD algorithm identifier ("OCB", ...).
std::string aead_algorithm_name(std::uint8_t id);

} // namespace openpgp
