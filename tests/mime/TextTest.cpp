// The text helpers' fast paths against plain byte-by-byte forms of the same functions.
#include "mime/Text.h"

#include <gtest/gtest.h>
#include <random>

namespace mime::text {
namespace {

std::size_t plain_ifind(std::string_view text, std::string_view needle, std::size_t from)
{
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
        if (iequals(text.substr(i, needle.size()), needle))
            return i;
    return std::string_view::npos;
}

std::string plain_to_valid_utf8(std::string_view bytes)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = decode_multibyte_at(bytes, i);
        if (static_cast<unsigned char>(bytes[i]) < 0x80)
            out += bytes[i++];
        else {
            if (c.valid)
                out.append(bytes.substr(i, c.length));
            else
                append_utf8(out, 0xFFFD);
            i += c.length;
        }
    }
    return out;
}

TEST(TextHelpers, IfindMatchesTheByteByByteSearch)
{
    std::mt19937 random(7);
    const std::string alphabet = "aAuUrRl(@i-xX\xC3\xA9 ";
    const std::vector<std::string> needles = { "url(", "@import", "a", "Aa", "x-", "\xC3\xA9", "uRl(u" };
    for (int round = 0; round < 2000; ++round) {
        std::string text(random() % 40, ' ');
        for (auto& c : text)
            c = alphabet[random() % alphabet.size()];
        for (const auto& needle : needles)
            for (std::size_t from : { std::size_t(0), std::size_t(3), text.size(), text.size() + 2 })
                ASSERT_EQ(ifind(text, needle, from), plain_ifind(text, needle, from))
                    << text << " / " << needle << " from " << from;
    }
    EXPECT_EQ(ifind("abc", "", 1), 1u);
    EXPECT_EQ(ifind("abc", "", 4), std::string_view::npos);
}

TEST(TextHelpers, ToValidUtf8MatchesTheStepwiseReplacement)
{
    std::mt19937 random(11);
    const std::string pieces[] = { "a", "bcdefghij", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xC3",
        "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82" };
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        for (int n = static_cast<int>(random() % 12); n > 0; --n)
            bytes += pieces[random() % std::size(pieces)];
        ASSERT_EQ(to_valid_utf8(bytes), plain_to_valid_utf8(bytes));
    }
}

} // namespace
} // namespace mime::text
