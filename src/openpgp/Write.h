// Producing OpenPGP data for outgoing mail: the choice of the signing key, detached signatures and
// encryption to chosen recipient subkeys with an optional inline signature, all ASCII-armoured.
// Data is encrypted as SEIPD version 1 (librnp 0.16 writes no version 2 packets), uncompressed,
// as one binary literal packet.
#pragma once

#include "core/Error.h"
#include "openpgp/Cert.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace openpgp {

/// The newest signing-capable key with unlocked secret material of a usable certificate.
[[nodiscard]] core::Result<SelectedKey> select_signing_key(const Cert& cert, std::int64_t now);

struct DetachedSignature {
    std::string armored;
    std::uint8_t hash_algorithm = 0; ///< RFC 4880 hash identifier of the signature produced
};

/// A binary-mode detached signature over the bytes, written through signature armour.
[[nodiscard]] core::Result<DetachedSignature> sign_detached(
    std::span<const std::uint8_t> content, const Cert& signer, const SelectedKey& key, std::int64_t now);

struct EncryptionRecipient {
    const Cert* certificate;
    SelectedKey subkey;
};

struct EncryptionSigner {
    const Cert* certificate;
    SelectedKey key;
};

/// One pass: armour, encryption to each recipient subkey, optional one-pass signature, binary
/// literal data, no compression.
[[nodiscard]] core::Result<std::string> encrypt_message(std::span<const std::uint8_t> plaintext,
    const std::vector<EncryptionRecipient>& recipients, const std::optional<EncryptionSigner>& signer,
    std::int64_t now);

class KeyContext;

/// The same operations in an engine's kept context (see openpgp/Context.h).
[[nodiscard]] core::Result<SelectedKey> select_signing_key(KeyContext& context, const Cert& cert, std::int64_t now);
[[nodiscard]] core::Result<DetachedSignature> sign_detached(KeyContext& context,
    std::span<const std::uint8_t> content, const Cert& signer, const SelectedKey& key, std::int64_t now);
[[nodiscard]] core::Result<std::string> encrypt_message(KeyContext& context, std::span<const std::uint8_t> plaintext,
    const std::vector<EncryptionRecipient>& recipients, const std::optional<EncryptionSigner>& signer,
    std::int64_t now);

/// The hash algorithm of the first signature packet in armoured or binary OpenPGP data.
[[nodiscard]] std::optional<std::uint8_t> first_signature_hash(std::string_view data);

} // namespace openpgp
