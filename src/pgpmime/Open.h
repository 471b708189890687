// Opening incoming messages: learns an offered Autocrypt key first, then detects PGP/MIME
// (RFC 3156), decrypts multipart/encrypted or verifies multipart/signed, rebuilds the readable
// message from the outer header and the opened entity, and parses it with the MIME parser.
// A multipart/signed entity inside multipart/encrypted is verified (RFC 3156 §6.1); an encrypted
// entity inside a signed one is not decrypted. Protected header fields (Subject, From, To) inside
// the encrypted entity that differ from the outer ones are warned about.
#pragma once

#include "core/Error.h"
#include "mime/Parse.h"
#include "openpgp/Autocrypt.h"
#include "openpgp/Engine.h"
#include "openpgp/Protection.h"
#include "openpgp/Read.h"
#include "pgpmime/Entity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pgpmime {

using openpgp::PeerCerts;
using openpgp::ProtectionSummary;
using openpgp::SignatureVerdict;

struct OpenedEntity {
    std::string message_bytes;
    ProtectionSummary summary;
    /// Header blocks of the encrypted entity (and of the signed part inside it), for comparing
    /// their Subject, From and To with the outer ones.
    std::vector<std::string> inner_headers;
    /// A decrypted entity's readable message, rebuilt in place in the plaintext's wiped storage
    /// (message_bytes is then empty).
    openpgp::SecureBytes decrypted_message;
    /// The header blocks among inner_headers that a signature covers.
    std::vector<std::string> signed_headers;

    /// The readable message, whichever storage holds it.
    std::string_view readable() const
    {
        return decrypted_message.empty() ? std::string_view(message_bytes) : decrypted_message.view();
    }
};

struct OpenedMessage {
    mime::ParsedMessage message;
    ProtectionSummary summary;
    std::optional<std::string> learned_pgp_key;
    std::optional<openpgp::KeyChange> pgp_key_change;
    /// The key change as a sentence for the reader (openpgp::key_change_sentence), if it has one.
    std::optional<std::string> pgp_key_change_text;
    /// The address the Autocrypt intake was for, as the reader shows it.
    std::string pgp_key_change_address;
};

[[nodiscard]] core::Result<OpenedMessage> open_message(
    openpgp::PgpEngine& engine, std::string_view raw, std::uint64_t now);
[[nodiscard]] core::Result<OpenedEntity> open_pgp_encrypted(const std::vector<HeaderField>& fields,
    std::string_view body, const openpgp::Cert& identity, const PeerCerts& peers);
[[nodiscard]] core::Result<OpenedEntity> open_pgp_signed(
    const std::vector<HeaderField>& fields, std::string_view body, const PeerCerts& peers);
/// Checks a detached signature over the bytes (see openpgp::verify_detached_signature).
[[nodiscard]] core::Result<SignatureVerdict> verify_detached_signature(
    std::string_view signed_bytes, std::string_view signature, const PeerCerts& peers);
/// The same openings in an engine's kept context.
[[nodiscard]] core::Result<OpenedEntity> open_pgp_encrypted(openpgp::KeyContext& context,
    const std::vector<HeaderField>& fields, std::string_view body, const openpgp::Cert& identity,
    const PeerCerts& peers);
[[nodiscard]] core::Result<OpenedEntity> open_pgp_signed(openpgp::KeyContext& context,
    const std::vector<HeaderField>& fields, std::string_view body, const PeerCerts& peers);
[[nodiscard]] core::Result<SignatureVerdict> verify_detached_signature(openpgp::KeyContext& context,
    std::string_view signed_bytes, std::string_view signature, const PeerCerts& peers);
[[nodiscard]] core::Result<openpgp::KeyChange> learn_autocrypt_key(
    openpgp::PgpEngine& engine, openpgp::AutocryptHeader header, std::uint64_t now);

/// True when the certificate is the key on record for the address (compared in the form of
/// openpgp::peer_key_text): the peer registry's entry, or the identity for the account's own
/// addresses. The user IDs a key carries are never consulted.
[[nodiscard]] bool signer_belongs_to(
    const openpgp::PgpEngine& engine, const std::string& fingerprint, const core::MailboxAddress& from);

} // namespace pgpmime
