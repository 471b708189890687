#include "core/Base64.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace {

struct VectorCase {
    const char* name;
    const char* plain;
    const char* encoded;
};

// RFC 4648 section 10 test vectors.
const VectorCase k_vectors[] = {
    { "empty", "", "" },
    { "f", "f", "Zg==" },
    { "fo", "fo", "Zm8=" },
    { "foo", "foo", "Zm9v" },
    { "foob", "foob", "Zm9vYg==" },
    { "fooba", "fooba", "Zm9vYmE=" },
    { "foobar", "foobar", "Zm9vYmFy" },
};

class Base64VectorTest : public testing::TestWithParam<VectorCase> { };

TEST_P(Base64VectorTest, EncodesAndDecodes)
{
    const auto& c = GetParam();
    EXPECT_EQ(core::base64_encode(std::string_view(c.plain)), c.encoded);
    EXPECT_EQ(core::base64_encoded_size(std::string_view(c.plain).size()), std::string_view(c.encoded).size());
    auto decoded = core::base64_decode(c.encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64VectorTest, testing::ValuesIn(k_vectors),
    [](const testing::TestParamInfo<VectorCase>& p) { return std::string(p.param.name); });

struct RejectCase {
    const char* name;
    const char* text;
};

const RejectCase k_rejects[] = {
    { "non_zero_bits_one_pad", "Zh==" }, // "Zg==" is the only encoding of "f"
    { "non_zero_bits_two_pads", "Zm9=" }, // "Zm8=" is the only encoding of "fo"
    { "missing_padding", "Zg" },
    { "short_padding", "Zg=" },
    { "extra_padding", "Zm9v====" },
    { "url_safe_alphabet", "-_-_" },
    { "space_inside", "Zm9v Zm9v" },
    { "line_break", "Zm9v\nZm9v" },
    { "trailing_space", "Zm9v " },
    { "data_after_padding", "Zg==Zg==" },
    { "lone_character", "Z" },
    { "not_base64", "!!!!" },
    { "high_byte", "\x80w==" }, // libsodium 1.0.18 took it for "/w=="
};

class Base64RejectTest : public testing::TestWithParam<RejectCase> { };

TEST_P(Base64RejectTest, Refuses)
{
    EXPECT_FALSE(core::base64_decode(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64RejectTest, testing::ValuesIn(k_rejects),
    [](const testing::TestParamInfo<RejectCase>& p) { return std::string(p.param.name); });

TEST(Base64Test, AllByteValuesRoundTrip)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i));
    auto text = core::base64_encode(bytes);
    EXPECT_EQ(core::base64_decode(text), bytes);
}

TEST(Base64Test, AppendWritesOnlyIntoReservedSpace)
{
    // Secrets are encoded into a buffer the caller wipes: appending must not move the text.
    std::string out = "AUTH PLAIN ";
    out.reserve(out.size() + core::base64_encoded_size(8));
    const char* before = out.data();
    const std::size_t capacity = out.capacity();
    core::base64_append(std::string_view("\0user\0pw", 8), out);
    EXPECT_EQ(out, "AUTH PLAIN AHVzZXIAcHc=");
    EXPECT_EQ(out.data(), before);
    EXPECT_EQ(out.capacity(), capacity);
    core::base64_append(std::string_view(), out);
    EXPECT_EQ(out, "AUTH PLAIN AHVzZXIAcHc=");
}

// libsodium's strict decoder (ORIGINAL variant, nothing ignored, all text used) as the reference.
std::optional<std::vector<std::uint8_t>> sodium_decode(std::string_view text)
{
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
            sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

TEST(Base64Test, AgreesWithLibsodiumOnEveryCharacterInEveryPlace)
{
    ASSERT_GE(sodium_init(), 0);
    // Encodings of 0..200 bytes cross the decoder's block edges and end in every padding form;
    // each character is then swapped for every byte value in turn, in the first, middle and last
    // quads.
    std::vector<std::uint8_t> bytes;
    for (std::size_t n = 0; n <= 200; ++n) {
        std::string text = core::base64_encode(bytes);
        ASSERT_EQ(core::base64_decode(text), bytes) << n;
        std::vector<std::size_t> places;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (i < 4 || i + 4 >= text.size() || i == text.size() / 2)
                places.push_back(i);
        for (std::size_t at : places) {
            for (int c = 0; c < 256; ++c) {
                std::string changed = text;
                changed[at] = static_cast<char>(c);
                // libsodium 1.0.18 reads every byte from 0x80 up as '/' (it compares the characters
                // as signed); such text is not base64 and is refused here.
                if (c >= 0x80)
                    ASSERT_FALSE(core::base64_decode(changed)) << n << " " << at << " " << c;
                else
                    ASSERT_EQ(core::base64_decode(changed), sodium_decode(changed)) << n << " " << at << " " << c;
            }
        }
        ASSERT_EQ(core::base64_decode(text.substr(0, text.size() / 2)), sodium_decode(text.substr(0, text.size() / 2)));
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

TEST(Base64Test, AgreesWithLibsodiumOnRandomText)
{
    ASSERT_GE(sodium_init(), 0);
    // Short texts over the alphabet and padding, most of them not canonical.
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/==";
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::size_t accepted = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string text(next() % 13, 'A');
        for (char& c : text)
            c = alphabet[next() % alphabet.size()];
        auto ours = core::base64_decode(text);
        ASSERT_EQ(ours, sodium_decode(text)) << text;
        accepted += ours ? 1 : 0;
    }
    EXPECT_GT(accepted, 1000u);
}

TEST(Base64Test, EncodesAsLibsodiumDoes)
{
    ASSERT_GE(sodium_init(), 0);
    std::vector<std::uint8_t> bytes;
    std::uint32_t seed = 99;
    for (std::size_t n = 0; n <= 300; ++n) {
        std::string expected(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(expected.data(), expected.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
        expected.pop_back(); // its terminating NUL
        ASSERT_EQ(core::base64_encode(bytes), expected) << n;
        seed = seed * 1664525u + 1013904223u;
        bytes.push_back(static_cast<std::uint8_t>(seed >> 24));
    }
}

} // namespace
