// HKDF-SHA256 against RFC 5869 (appendix A, the SHA-256 cases), HMAC-SHA256 against RFC 4231, and
// hex output.

#include "crypto/Hashes.h"

#include <gtest/gtest.h>

namespace crypto {
namespace {

Bytes hashes_from_hex(std::string_view hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes range_bytes(int first, int last)
{
    Bytes out;
    for (int b = first; b <= last; ++b)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

struct HkdfCase {
    const char* name;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::string okm;
};

const HkdfCase k_rfc5869[] = {
    { "case_1_basic", Bytes(22, 0x0b), range_bytes(0x00, 0x0c), range_bytes(0xf0, 0xf9),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865" },
    { "case_2_long_inputs", range_bytes(0x00, 0x4f), range_bytes(0x60, 0xaf), range_bytes(0xb0, 0xff),
        "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09"
        "b8"
        "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87" },
    { "case_3_empty_salt_and_info", Bytes(22, 0x0b), {}, {},
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8" },
};

class HkdfRfc5869 : public testing::TestWithParam<HkdfCase> { };

TEST_P(HkdfRfc5869, OutputKeyingMaterialMatches)
{
    const HkdfCase& c = GetParam();
    Bytes okm(c.okm.size() / 2);
    ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, okm));
    EXPECT_EQ(to_hex(okm), c.okm);
}

INSTANTIATE_TEST_SUITE_P(Published, HkdfRfc5869, testing::ValuesIn(k_rfc5869),
    [](const testing::TestParamInfo<HkdfCase>& param_info) { return std::string(param_info.param.name); });

TEST(Hkdf, EmptySaltEqualsHashLenZeroBytes)
{
    const Bytes ikm(32, 0x42);
    const Bytes info = hashes_from_hex("00ff");
    Bytes a(32), b(32);
    ASSERT_TRUE(hkdf_sha256({}, ikm, info, a));
    ASSERT_TRUE(hkdf_sha256(Bytes(32, 0), ikm, info, b));
    EXPECT_EQ(a, b);
}

TEST(Hkdf, OutputLengthBounds)
{
    Bytes max(255 * 32), too_long(255 * 32 + 1), none;
    EXPECT_TRUE(hkdf_sha256({}, Bytes(32, 1), {}, max));
    EXPECT_EQ(hkdf_sha256({}, Bytes(32, 1), {}, too_long).error().kind, CryptoErrorKind::InvalidParameter);
    EXPECT_EQ(hkdf_sha256({}, Bytes(32, 1), {}, none).error().kind, CryptoErrorKind::InvalidParameter);
}

struct HmacCase {
    const char* name;
    Bytes key;
    Bytes data;
    std::string mac;
};

// RFC 4231 §4.2, §4.3 and §4.7 (HMAC-SHA-256 column), and the empty key and message.
const HmacCase k_rfc4231[] = {
    { "case_1", Bytes(20, 0x0b), { 'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e' },
        "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
    { "case_2_short_key", { 'J', 'e', 'f', 'e' }, hashes_from_hex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
    { "case_6_key_longer_than_block", Bytes(131, 0xaa),
        hashes_from_hex("54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579"
                 "204669727374"),
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
    { "empty_key_and_message", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad" },
};

class HmacRfc4231 : public testing::TestWithParam<HmacCase> { };

TEST_P(HmacRfc4231, MacMatches)
{
    EXPECT_EQ(to_hex(hmac_sha256(GetParam().key, GetParam().data)), GetParam().mac);
}

INSTANTIATE_TEST_SUITE_P(Published, HmacRfc4231, testing::ValuesIn(k_rfc4231),
    [](const testing::TestParamInfo<HmacCase>& param_info) { return std::string(param_info.param.name); });

TEST(Hex, LowerCaseMostSignificantNibbleFirst)
{
    EXPECT_EQ(to_hex(Bytes { 0x00, 0x0f, 0xa5, 0xff }), "000fa5ff");
    EXPECT_EQ(to_hex(Bytes {}), "");
}

} // namespace
} // namespace crypto
