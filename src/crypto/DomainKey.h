// The key hierarchy below a 32-byte root key (one HKDF-SHA256 key per data domain, and a separate
// fingerprint key per domain), sealing and opening of one database column bound to its record kind,
// record id and field, and the keyed fingerprints (BLAKE3 keyed) that equal values share.
#pragma once

#include "core/Uuid.h"
#include "crypto/Aead.h"
#include "crypto/Key.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

/// A 32-byte key of one data domain; wiped when released.
using DomainKey = Key32;

enum class KeyDomain : std::uint8_t {
    MessageContent = 1,
    Attachments = 2,
    Drafts = 3,
    Contacts = 4,
    KeyMaterial = 5,
    SearchIndex = 6,
    Audit = 7,
    Configuration = 8,
};

/// "message-content", "attachments", "drafts", "contacts", "key-material", "search-index", "audit",
/// "configuration".
std::string_view key_domain_name(KeyDomain domain);
std::optional<KeyDomain> key_domain_from_name(std::string_view name);

/// The fixed 17-byte prefix of every derivation label.
inline constexpr std::string_view k_domain_label_prefix = "lumenpost-key-v1:";
/// The fixed 12-byte suffix that turns a domain's label into its fingerprint label.
inline constexpr std::string_view k_fingerprint_label_suffix = "/fingerprint";
/// The fixed 8-byte product value bound into every column's associated data and every fingerprint.
inline constexpr std::string_view k_product_value = "lumenpst";

/// The prefix followed by the domain's name (22 to 32 bytes).
std::string domain_label(KeyDomain domain);
/// The domain's label followed by the fingerprint suffix.
std::string fingerprint_label(KeyDomain domain);
/// The prefix followed by "database": the label of the key handed to the database cipher.
std::string database_key_label();

/// HKDF-SHA256 with no salt, the root as input keying material, the label as info, 32 bytes.
DomainKey derive_domain_key(const Key32& root, ByteView label);
DomainKey derive_domain_key(const Key32& root, std::string_view label);
/// Shorthand for derive_domain_key(root, domain_label(domain)): the domain's column key.
DomainKey derive_domain_key(const Key32& root, KeyDomain domain);
/// The domain's fingerprint key, derived from its column key under the fingerprint label.
DomainKey domain_subkey(const Key32& root, KeyDomain domain);

/// What one sealed value or fingerprint is bound to. Views only: build it for the duration of a call.
struct FieldContext {
    /// The record kind: "account", "mailbox", "message", "contact", "outbox", "settings", "change".
    std::string_view kind;
    /// The column's field name without "_sealed", e.g. "subject".
    std::string_view field;
    /// The owning record's id, or for a fingerprint the scope it is unique in.
    core::UuidBytes id {};
};

/// The all-zero UUID, the scope of fingerprints that are unique across the whole store.
inline constexpr core::UuidBytes k_nil_uuid {};

/// Associated data of one column: ("product", ...), ("kind", ...), ("id", lower-case UUID), ("field", ...).
Bytes field_aad(const FieldContext& context);
/// field_aad of one kind and field for one id after another, in one buffer: only the id's text is
/// rewritten, so opening many values of a column makes no AAD anew. The view lasts until the next call.
class FieldAad {
public:
    FieldAad(std::string_view kind, std::string_view field);
    ByteView of(const core::UuidBytes& id);

private:
    Bytes m_bytes;
    std::size_t m_id_at = 0;
};
/// Seals one column value with a fresh nonce; returns the sealed value's JSON text.
[[nodiscard]] CryptoResult<std::string> seal_field(
    const DomainKey& key, const FieldContext& context, ByteView plaintext);
[[nodiscard]] CryptoResult<std::string> seal_field(
    const DomainKey& key, const FieldContext& context, std::string_view plaintext);
/// Opens a stored column value (the bytes of its JSON text); the plaintext must be UTF-8.
[[nodiscard]] CryptoResult<std::string> open_field(const DomainKey& key, const FieldContext& context, ByteView stored);
[[nodiscard]] CryptoResult<std::string> open_field(
    const DomainKey& key, const FieldContext& context, std::string_view stored);
/// Keyed fingerprint of the value within (kind, field, scope): 64 lower-case hexadecimal characters.
std::string blind_index(const DomainKey& fingerprint_key, const FieldContext& context, ByteView value);
std::string blind_index(const DomainKey& fingerprint_key, const FieldContext& context, std::string_view value);

} // namespace crypto
