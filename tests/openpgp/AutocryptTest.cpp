#include "Fixtures.h"

#include "core/Base64.h"
#include "openpgp/Autocrypt.h"

using namespace openpgp;
using namespace openpgp::test;

namespace {

const MailboxAddress k_from = address("bob", "example.net");

std::string keydata(const std::string& who)
{
    Cert cert = public_cert(who);
    return core::base64_encode(public_packets(cert).value().span());
}

std::string header(const std::string& who = "bob", const std::string& addr = "bob@example.net")
{
    return "addr=" + addr + "; prefer-encrypt=mutual; keydata=" + keydata(who);
}

} // namespace

TEST(AutocryptParse, ValidHeaderGivesCertificateAndPreference)
{
    auto parsed = parse_autocrypt_headers({ header() }, k_from);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(parsed->has_value());
    EXPECT_EQ((*parsed)->fingerprint, k_bob_fpr);
    EXPECT_EQ((*parsed)->prefer_encrypt, PreferEncrypt::Mutual);
    EXPECT_EQ((*parsed)->addr.local_part, "bob");
    EXPECT_FALSE((*parsed)->gossip);
}

struct RejectCase {
    const char* name;
    std::string value;
    const char* diagnostic;
};

class AutocryptReject : public testing::TestWithParam<RejectCase> { };

TEST_P(AutocryptReject, GivesItsSentence)
{
    auto parsed = parse_autocrypt_header(GetParam().value, k_from);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().code, core::ErrorCode::ImportRejected);
    EXPECT_EQ(diagnostic_of(parsed.error()), GetParam().diagnostic);
}

std::string many_attributes(int count)
{
    std::string value = "addr=bob@example.net; keydata=" + keydata("bob");
    for (int i = 2; i < count; ++i)
        value += "; _x" + std::to_string(i) + "=1";
    return value;
}

INSTANTIATE_TEST_SUITE_P(Table, AutocryptReject,
    testing::ValuesIn(std::vector<RejectCase> {
        { "oversized", std::string(16385, 'a'), "Autocrypt header exceeds the size bound; rejected before parsing" },
        { "blank", "   ", "Autocrypt header is empty" },
        { "line_feed", "addr=bob@example.net;\n keydata=AAAA",
            "Autocrypt header contains a line break or NUL; header injection refused" },
        { "too_many", many_attributes(17), "Autocrypt header has too many attributes" },
        { "no_equals", "addr", "Autocrypt attribute is not name=value" },
        { "empty_name", "=x", "Autocrypt attribute has an empty name" },
        { "unknown_critical", "addr=bob@example.net; type=1; keydata=AAAA",
            "Autocrypt header carries an unknown critical attribute; header ignored" },
        { "repeated", "addr=bob@example.net; ADDR=bob@example.net", "Autocrypt header repeats an attribute" },
        { "no_attributes", ";;", "Autocrypt header has no attributes" },
        { "no_addr", "keydata=AAAA", "Autocrypt header has no addr attribute" },
        { "addr_too_long", "addr=" + std::string(310, 'a') + "@example.net",
            "Autocrypt addr is empty or implausibly long" },
        { "addr_no_at", "addr=bob", "Autocrypt addr is not an address" },
        { "addr_two_at", "addr=bob@a@b", "Autocrypt addr is malformed" },
        { "addr_display_form", "addr=<bob@example.net>",
            "Autocrypt addr must be a bare address, not a display-name form" },
        { "addr_other_sender", header("carol", "carol@example.com"),
            "Autocrypt addr does not match the From address; the header was discarded" },
        { "plus_tag_is_another_address", header("bob", "bob+news@example.net"),
            "Autocrypt addr does not match the From address; the header was discarded" },
        { "no_keydata", "addr=bob@example.net", "Autocrypt header has no keydata attribute" },
        { "empty_keydata", "addr=bob@example.net; keydata=", "Autocrypt keydata is empty" },
        { "bad_base64", "addr=bob@example.net; keydata=" + keydata("bob").substr(0, 10) + "=",
            "Autocrypt keydata is not valid base64" },
        { "not_a_certificate", "addr=bob@example.net; keydata=AAAA",
            "Autocrypt keydata is not a usable OpenPGP certificate" },
        { "signing_only", "addr=sigonly@example.org; keydata=" + keydata("sigonly"),
            "Autocrypt addr does not match the From address; the header was discarded" },
    }),
    [](const testing::TestParamInfo<RejectCase>& param) { return std::string(param.param.name); });

TEST(AutocryptParse, SigningOnlyCertificateIsNotStored)
{
    auto parsed = parse_autocrypt_header(
        "addr=sigonly@example.org; keydata=" + keydata("sigonly"), address("sigonly", "example.org"));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(diagnostic_of(parsed.error()), "Autocrypt certificate has no usable encryption subkey; not stored");
}

TEST(AutocryptParse, FoldedKeydataAndDomainCaseAreAccepted)
{
    std::string data = keydata("bob");
    std::string spaced;
    for (std::size_t i = 0; i < data.size(); i += 64)
        spaced += data.substr(i, 64) + (i % 128 == 0 ? " " : "\t");
    auto parsed = parse_autocrypt_header("addr=bob@EXAMPLE.net; keydata=" + spaced, k_from);
    ASSERT_TRUE(parsed.has_value()) << diagnostic_of(parsed.error());
    EXPECT_EQ(parsed->addr.domain, "EXAMPLE.net");
    EXPECT_EQ(parsed->prefer_encrypt, PreferEncrypt::NoPreference);
    // The local part compares in the one form too (letter case).
    EXPECT_TRUE(parse_autocrypt_header(header("bob", "Bob@example.net"), k_from).has_value());
}

TEST(AutocryptParse, MoreThanOneValidHeaderDiscardsAll)
{
    auto two = parse_autocrypt_headers({ header(), header() }, k_from);
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(diagnostic_of(two.error()), "message carries more than one valid Autocrypt header; all were discarded");
    auto one_valid = parse_autocrypt_headers({ "garbage", header() }, k_from);
    ASSERT_TRUE(one_valid.has_value());
    EXPECT_TRUE(one_valid->has_value());
    auto none = parse_autocrypt_headers({}, k_from);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST(AutocryptValue, ChunksOf64AndPreference)
{
    PgpEngine engine;
    install_identity(engine, secret_cert("alice"), address("alice", "example.org"));
    auto value = autocrypt_header_value(engine);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(value->starts_with("addr=alice@example.org; keydata="));
    std::string keydata_text = value->substr(value->find("keydata=") + 8);
    for (std::size_t i = 64; i < keydata_text.size(); i += 65)
        EXPECT_EQ(keydata_text[i], ' ');
    EXPECT_NE(keydata_text.back(), ' ');
    // The secret material is not offered.
    auto reparsed = parse_autocrypt_header(*value, address("alice", "example.org"));
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_FALSE(reparsed->certificate.has_secret());
    engine.own_prefer_encrypt = PreferEncrypt::Mutual;
    EXPECT_TRUE(autocrypt_header_value(engine)->starts_with("addr=alice@example.org; prefer-encrypt=mutual; keydata="));
    engine.identity_address = address("ali;ce", "example.org");
    EXPECT_EQ(diagnostic_of(autocrypt_header_value(engine).error()), "autocrypt-addr");
}
