// Domain keys, column sealing bound to (kind, id, field) and keyed fingerprints.

#include "crypto/DomainKey.h"
#include "crypto/Hashes.h"

#include <gtest/gtest.h>
#include <set>

namespace crypto {
namespace {

Key32 root_key()
{
    std::array<std::uint8_t, 32> bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(0xC0 ^ i);
    return Key32(bytes);
}

core::UuidBytes uuid(std::string_view text)
{
    return *core::try_parse_uuid(text);
}

const core::UuidBytes k_id_a = uuid("6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b");
const core::UuidBytes k_id_b = uuid("0a1b2c3d-4e5f-4a6b-9c8d-7e6f5a4b3c2d");

TEST(DomainKeys, LabelsHaveTheFixedPrefixAndLengths)
{
    EXPECT_EQ(k_domain_label_prefix.size(), 17u);
    EXPECT_EQ(k_fingerprint_label_suffix.size(), 12u);
    EXPECT_EQ(k_product_value.size(), 8u);
    std::set<std::string> labels;
    for (int d = 1; d <= 8; ++d) {
        const auto domain = static_cast<KeyDomain>(d);
        const std::string label = domain_label(domain);
        EXPECT_GE(label.size(), 22u);
        EXPECT_LE(label.size(), 32u);
        EXPECT_EQ(fingerprint_label(domain), label + std::string(k_fingerprint_label_suffix));
        EXPECT_EQ(key_domain_from_name(key_domain_name(domain)), domain);
        labels.insert(label);
    }
    EXPECT_EQ(labels.size(), 8u);
    EXPECT_EQ(domain_label(KeyDomain::KeyMaterial).size(), 29u);
    EXPECT_EQ(database_key_label().size(), 25u);
    EXPECT_EQ(key_domain_name(KeyDomain::MessageContent), "message-content");
    EXPECT_EQ(key_domain_name(KeyDomain::Configuration), "configuration");
}

// HKDF by hand from HMAC (RFC 5869 §2.2 and §2.3 with one block) must agree with the derivation.
TEST(DomainKeys, DeriveIsHkdfWithoutSaltOneBlock)
{
    const Key32 root = root_key();
    const std::string label = domain_label(KeyDomain::Drafts);
    const Digest32 prk = hmac_sha256(Bytes(32, 0), root.bytes());
    Bytes message(label.begin(), label.end());
    message.push_back(0x01);
    const Digest32 expected = hmac_sha256(prk, message);
    EXPECT_EQ(to_hex(derive_domain_key(root, label).bytes()), to_hex(expected));
    EXPECT_EQ(derive_domain_key(root, KeyDomain::Drafts), derive_domain_key(root, label));
}

TEST(DomainKeys, FingerprintKeyIsDerivedFromTheColumnKey)
{
    const Key32 root = root_key();
    for (KeyDomain domain : { KeyDomain::MessageContent, KeyDomain::Contacts, KeyDomain::Configuration }) {
        const DomainKey column = derive_domain_key(root, domain);
        const DomainKey fingerprint = domain_subkey(root, domain);
        EXPECT_FALSE(fingerprint == column);
        EXPECT_FALSE(fingerprint == derive_domain_key(root, fingerprint_label(domain)));
        EXPECT_TRUE(fingerprint == derive_domain_key(column, fingerprint_label(domain)));
    }
    EXPECT_FALSE(derive_domain_key(root, KeyDomain::Contacts) == derive_domain_key(root, KeyDomain::Drafts));
}

TEST(FieldAad, PairsInOrderWithLowerCaseId)
{
    const FieldContext upper { "message", "subject", uuid("6F1C2A9E-3B4D-4E5F-8A6B-7C8D9E0F1A2B") };
    const FieldContext lower { "message", "subject", k_id_a };
    const Bytes expected = canonical_aad({
        { "product", k_product_value },
        { "kind", "message" },
        { "id", "6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b" },
        { "field", "subject" },
    });
    EXPECT_EQ(field_aad(upper), expected);
    EXPECT_EQ(field_aad(lower), expected);
}

TEST(FieldAad, OneBufferGivesWhatEachContextGives)
{
    for (std::string_view field : { "", "summary", "message_id_header" }) {
        FieldAad aad("message", field);
        for (const core::UuidBytes& id : { k_id_a, k_nil_uuid, uuid("ffffffff-ffff-4fff-bfff-ffffffffffff"), k_id_a }) {
            const Bytes expected = field_aad(FieldContext { "message", field, id });
            const ByteView got = aad.of(id);
            EXPECT_EQ(Bytes(got.begin(), got.end()), expected) << field;
        }
    }
}

TEST(SealedColumn, SealsFreshlyAndOpensForTheSameContext)
{
    const DomainKey key = derive_domain_key(root_key(), KeyDomain::MessageContent);
    const FieldContext context { "message", "subject", k_id_a };
    auto a = seal_field(key, context, std::string_view("Quarterly report"));
    auto b = seal_field(key, context, std::string_view("Quarterly report"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(a->starts_with(R"({"v":1,"n":")"));
    EXPECT_EQ(open_field(key, context, *a), "Quarterly report");
    EXPECT_EQ(open_field(key, context, as_bytes(*b)), "Quarterly report");
}

struct MovedCase {
    const char* name;
    FieldContext reader;
    KeyDomain domain;
};

// Sealed as ("settings", "value", id A) under the configuration key; read back elsewhere.
const MovedCase k_moved_cases[] = {
    { "other_record_id", { "settings", "value", k_id_b }, KeyDomain::Configuration },
    { "other_field", { "settings", "last_error", k_id_a }, KeyDomain::Configuration },
    { "other_kind_same_domain_key", { "account", "value", k_id_a }, KeyDomain::Configuration },
    { "other_domain_key", { "settings", "value", k_id_a }, KeyDomain::Drafts },
};

class SealedColumnMoved : public testing::TestWithParam<MovedCase> { };

TEST_P(SealedColumnMoved, FailsWithDecryption)
{
    const Key32 root = root_key();
    auto sealed = seal_field(
        derive_domain_key(root, KeyDomain::Configuration), { "settings", "value", k_id_a }, std::string_view("dark"));
    ASSERT_TRUE(sealed);
    auto opened = open_field(derive_domain_key(root, GetParam().domain), GetParam().reader, *sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), CryptoError::decryption());
}

INSTANTIATE_TEST_SUITE_P(Cases, SealedColumnMoved, testing::ValuesIn(k_moved_cases),
    [](const testing::TestParamInfo<MovedCase>& param_info) { return std::string(param_info.param.name); });

TEST(SealedColumn, StoredTextErrors)
{
    const DomainKey key = derive_domain_key(root_key(), KeyDomain::Contacts);
    const FieldContext context { "contact", "display_name", k_id_a };
    auto not_json = open_field(key, context, std::string_view("plain text"));
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().kind, CryptoErrorKind::InvalidFormat);
    EXPECT_TRUE(not_json.error().detail.starts_with("sealed blob parse: "));

    auto short_nonce = open_field(key, context, std::string_view(R"({"v":1,"n":"AAAAAAAAAAAAAAAA","ct":"AAAA"})"));
    EXPECT_EQ(short_nonce.error(), CryptoError::invalid_format("bad nonce length"));

    const Bytes latin1 { 'c', 0xE9 };
    auto sealed = seal_field(key, context, ByteView(latin1));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(open_field(key, context, *sealed).error(), CryptoError::invalid_format("not utf-8"));
}

TEST(BlindIndex, DeterministicLowerHexPerKindFieldScopeAndKey)
{
    const Key32 root = root_key();
    const DomainKey key = domain_subkey(root, KeyDomain::Contacts);
    const FieldContext context { "contact", "address", k_nil_uuid };
    const std::string fp = blind_index(key, context, std::string_view("ada@example.org"));
    ASSERT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(blind_index(key, context, std::string_view("ada@example.org")), fp);

    std::set<std::string> others {
        blind_index(key, { "contact", "address", k_id_a }, std::string_view("ada@example.org")),
        blind_index(key, { "contact", "name", k_nil_uuid }, std::string_view("ada@example.org")),
        blind_index(key, { "mailbox", "address", k_nil_uuid }, std::string_view("ada@example.org")),
        blind_index(domain_subkey(root, KeyDomain::MessageContent), context, std::string_view("ada@example.org")),
        // The value is hashed as passed in: normalising is the caller's.
        blind_index(key, context, std::string_view(" Ada@Example.org ")),
        fp,
    };
    EXPECT_EQ(others.size(), 6u);
}

} // namespace
} // namespace crypto
