// Body charsets as mail readers and browsers read them: the WHATWG label table and its decoders.
#include "mime/Parse.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

struct CharsetCase {
    const char* name;
    std::string label;
    std::string bytes;
    std::string text;
    friend void PrintTo(const CharsetCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<CharsetCase> charset_cases()
{
    return {
        { "latin1_is_windows_1252", "iso-8859-1", "\x93q\x94 \x80 \x92s \xE9",
            "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC \xE2\x80\x99s \xC3\xA9" },
        { "us_ascii_is_windows_1252", "US-ASCII", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D" },
        { "quoted_label_with_blanks", " Latin1 ", "\xE9", "\xC3\xA9" },
        { "shift_jis_nec_extension", "shift_jis", "\x87\x40\x82\xA0", "\xE2\x91\xA0\xE3\x81\x82" },
        { "iso_2022_jp_half_width_katakana", "iso-2022-jp", "\x1B(I12\x1B(B ok", "\xEF\xBD\xB1\xEF\xBD\xB2 ok" },
        { "gb2312_is_gbk", "gb2312", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD" },
        { "ks_c_5601_is_euc_kr", "ks_c_5601-1987", "\xC7\xD1", "\xED\x95\x9C" },
        { "big5", "big5", "\xA4\xA4", "\xE4\xB8\xAD" },
        { "tis_620_is_windows_874", "tis-620", "\xA1", "\xE0\xB8\x81" },
        { "koi8_r", "koi8-r", "\xE1", "\xD0\x90" },
        { "iconv_spelling", "latin-1", "\xE9", "\xC3\xA9" },
        { "broken_shift_jis_gives_replacement", "shift_jis", "a\x82", "a\xEF\xBF\xBD" },
        { "bad_utf8_gives_replacement", "utf-8",
            "a\xFF"
            "b",
            "a\xEF\xBF\xBD"
            "b" },
        { "replacement_encoding", "iso-2022-kr", "\x1B$)Cabc", "\xEF\xBF\xBD" },
    };
}

class CharsetTable : public testing::TestWithParam<CharsetCase> { };

TEST_P(CharsetTable, BodyIsDecodedAsBrowsersDecodeIt)
{
    const auto& c = GetParam();
    const auto m = parse_message(
        "Content-Type: text/plain; charset=\"" + c.label + "\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + c.bytes);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text, std::optional<std::string>(c.text));
}

INSTANTIATE_TEST_SUITE_P(Cases, CharsetTable, testing::ValuesIn(charset_cases()), testing_support::CaseName {});

TEST(CharsetHeaders, RawEightBitSubjectIsReadInThePartsCharset)
{
    const auto m = parse_message(
        "Subject: \xC4\xE3\xBA\xC3 =?utf-8?q?=C3=A9?=\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain; charset=gb2312\r\n\r\n\xC4\xE3\r\n--b--\r\n");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->subject, std::optional<std::string>("\xE4\xBD\xA0\xE5\xA5\xBD \xC3\xA9"));
    // Valid UTF-8 is never reread.
    const auto utf8 = parse_message("Subject: \xC3\xA9t\xC3\xA9\r\nContent-Type: text/plain; charset=gb2312\r\n\r\nx");
    ASSERT_TRUE(utf8.has_value());
    EXPECT_EQ(utf8->subject, std::optional<std::string>("\xC3\xA9t\xC3\xA9"));
}

} // namespace
} // namespace mime
