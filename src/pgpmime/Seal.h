// Sealing outgoing messages by the send decision: the plain message, PGP/MIME multipart/signed
// or multipart/encrypted (RFC 3156), each with the sender's Autocrypt header (the message builder
// folds it at its blanks, so no line passes the 998-byte limit of RFC 5322). Also the pieces both forms share: the
// inner entity and outer header block, the collision-free boundary and the signing key. The Sent copy is the sealed
// message itself; an encrypted message is always encrypted to the sender's own key as well.
#pragma once

#include "core/Error.h"
#include "mime/Build.h"
#include "openpgp/Cert.h"
#include "openpgp/Engine.h"
#include "openpgp/Policy.h"

#include <string>
#include <string_view>
#include <vector>

namespace pgpmime {

inline constexpr std::size_t k_max_recipient_certs = 256;
inline constexpr std::size_t k_boundary_attempts = 8;

struct InnerEntity {
    std::string inner;
    std::string outer_header;
};

/// Internal with the text as diagnostic.
core::MailError internal_error(std::string text);

[[nodiscard]] core::Result<std::string> seal_message(
    const openpgp::PgpEngine& engine, const mime::OutgoingMessage& message, const openpgp::SendDecision& decision);
[[nodiscard]] core::Result<InnerEntity> build_inner_entity(const mime::OutgoingMessage& message);
[[nodiscard]] core::Result<std::string> collision_free_boundary(const std::vector<std::string_view>& parts);
/// Each planned recipient's certificate from its own entry (the account's own certificate for its
/// own addresses); EncryptionKeyMissing when that entry no longer holds the planned key.
[[nodiscard]] core::Result<std::vector<openpgp::Cert>> resolve_planned_keys(
    const openpgp::PgpEngine& engine, const std::vector<openpgp::PlannedRecipient>& planned);
[[nodiscard]] core::Result<std::string> build_encrypted_message(const mime::OutgoingMessage& message,
    const std::vector<openpgp::Cert>& recipients, const openpgp::PgpEngine* signer);
/// The same in a kept context (the engine's, when sealing).
[[nodiscard]] core::Result<std::string> build_encrypted_message(openpgp::KeyContext& context,
    const mime::OutgoingMessage& message, const std::vector<openpgp::Cert>& recipients,
    const openpgp::PgpEngine* signer);
/// micalg parameter for an RFC 4880 hash identifier ("pgp-sha256", ..., "pgp-unknown").
[[nodiscard]] std::string_view micalg_for(std::uint8_t hash_algorithm);

} // namespace pgpmime
