// Domain keys (HKDF-SHA256 below the root key), column sealing bound to (kind, id, field) and keyed
// BLAKE3 fingerprints.

#include "crypto/DomainKey.h"

#include "crypto/Hashes.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace crypto {
namespace {

constexpr std::array<std::string_view, 8> k_domain_names = {
    "message-content",
    "attachments",
    "drafts",
    "contacts",
    "key-material",
    "search-index",
    "audit",
    "configuration",
};

} // namespace

std::string_view key_domain_name(KeyDomain domain)
{
    auto index = static_cast<std::size_t>(domain);
    if (index < 1 || index > k_domain_names.size())
        return {};
    return k_domain_names[index - 1];
}

std::optional<KeyDomain> key_domain_from_name(std::string_view name)
{
    for (std::size_t i = 0; i < k_domain_names.size(); ++i)
        if (k_domain_names[i] == name)
            return static_cast<KeyDomain>(i + 1);
    return std::nullopt;
}

std::string domain_label(KeyDomain domain)
{
    std::string label(k_domain_label_prefix);
    label += key_domain_name(domain);
    return label;
}

std::string fingerprint_label(KeyDomain domain)
{
    std::string label = domain_label(domain);
    label += k_fingerprint_label_suffix;
    return label;
}

std::string database_key_label()
{
    std::string label(k_domain_label_prefix);
    label += "database";
    return label;
}

DomainKey derive_domain_key(const Key32& root, ByteView label)
{
    DomainKey key;
    // A 32-byte output is one expand block; OpenSSL failing here means the library itself is broken.
    if (!hkdf_sha256({}, root.bytes(), label, key.mutable_bytes())) {
        std::fputs("fatal: HKDF-SHA256 failed\n", stderr);
        std::abort();
    }
    return key;
}

DomainKey derive_domain_key(const Key32& root, std::string_view label)
{
    return derive_domain_key(root, as_bytes(label));
}

DomainKey derive_domain_key(const Key32& root, KeyDomain domain)
{
    return derive_domain_key(root, domain_label(domain));
}

DomainKey domain_subkey(const Key32& root, KeyDomain domain)
{
    const DomainKey column_key = derive_domain_key(root, domain);
    return derive_domain_key(column_key, fingerprint_label(domain));
}

// The id's text on the stack: an AAD is made for every sealed value opened.
Bytes field_aad(const FieldContext& context)
{
    std::array<char, 36> id {};
    core::uuid_format_to(context.id, id);
    return canonical_aad({
        { "product", k_product_value },
        { "kind", context.kind },
        { "id", std::string_view(id.data(), id.size()) },
        { "field", context.field },
    });
}

// The id's text starts where the AADs of the nil id and of an id of all ones first differ.
FieldAad::FieldAad(std::string_view kind, std::string_view field)
    : m_bytes(field_aad(FieldContext { kind, field, k_nil_uuid }))
{
    core::UuidBytes ones {};
    ones.fill(0xff);
    const Bytes other = field_aad(FieldContext { kind, field, ones });
    const auto differs = std::mismatch(m_bytes.begin(), m_bytes.end(), other.begin()).first;
    m_id_at = static_cast<std::size_t>(differs - m_bytes.begin());
}

ByteView FieldAad::of(const core::UuidBytes& id)
{
    core::uuid_format_to(id, std::span<char, 36>(reinterpret_cast<char*>(m_bytes.data() + m_id_at), 36));
    return m_bytes;
}

CryptoResult<std::string> seal_field(const DomainKey& key, const FieldContext& context, ByteView plaintext)
{
    return seal_string(key, field_aad(context), plaintext);
}

CryptoResult<std::string> seal_field(const DomainKey& key, const FieldContext& context, std::string_view plaintext)
{
    return seal_field(key, context, as_bytes(plaintext));
}

CryptoResult<std::string> open_field(const DomainKey& key, const FieldContext& context, ByteView stored)
{
    return open_string(key, field_aad(context), stored);
}

CryptoResult<std::string> open_field(const DomainKey& key, const FieldContext& context, std::string_view stored)
{
    return open_field(key, context, as_bytes(stored));
}

std::string blind_index(const DomainKey& fingerprint_key, const FieldContext& context, ByteView value)
{
    const std::string scope = core::uuid_format(context.id);
    const Bytes input = canonical_aad({
        { "product", k_product_value },
        { "kind", context.kind },
        { "scope", scope },
        { "field", context.field },
        { "value", value },
    });
    return to_hex(blake3_keyed(fingerprint_key, input));
}

std::string blind_index(const DomainKey& fingerprint_key, const FieldContext& context, std::string_view value)
{
    return blind_index(fingerprint_key, context, as_bytes(value));
}

} // namespace crypto
