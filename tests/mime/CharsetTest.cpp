// Charsets as mail readers and browsers read them: the WHATWG label table and its decoders, for
// bodies, encoded words and RFC 2231 parameters alike.
#include "mime/Parse.h"

#include "TestSupport.h"
#include "core/Base64.h"
#include "mime/Filename.h"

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
        // UTF-8 under a 7-bit label is what such mail holds; other 8-bit bytes stay windows-1252.
        { "us_ascii_label_on_utf8", "us-ascii", "Gr\xC3\xBC\xC3\x9F" "e, Don\xE2\x80\x99t",
            "Gr\xC3\xBC\xC3\x9F" "e, Don\xE2\x80\x99t" },
        { "ascii_label_on_utf8", "ascii", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9" },
        { "us_ascii_label_on_windows_1252", "us-ascii", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC" },
        { "us_ascii_label_on_bytes_that_only_start_utf8", "us-ascii", "\xC3(", "\xC3\x83(" },
        // A lone byte Microsoft's tables map to a private-use character is no character there.
        { "gb2312_lone_ff_is_replacement", "gb2312", "\xC4\xE3\xFF", "\xE4\xBD\xA0\xEF\xBF\xBD" },
        { "gbk_lone_ff_between_characters", "gbk", "\xC4\xE3\xFF\xBA\xC3", "\xE4\xBD\xA0\xEF\xBF\xBD\xE5\xA5\xBD" },
        { "shift_jis_lone_a0_is_replacement", "shift_jis", "a\xA0" "b", "a\xEF\xBF\xBD" "b" },
        { "shift_jis_lone_fd_is_replacement", "shift_jis", "a\xFD" "b", "a\xEF\xBF\xBD" "b" },
        { "euc_kr_lone_ff_is_replacement", "euc-kr", "\xC7\xD1\xFF", "\xED\x95\x9C\xEF\xBF\xBD" },
        // Labels the WHATWG table does not list go through the same decoder and replacement rule.
        { "utf7", "utf-7", "Hi Mom -+Jjo--!", "Hi Mom -\xE2\x98\xBA-!" },
        { "utf7_bad_shift_keeps_the_rest", "utf-7", "a+\x80 then the rest",
            "a\xEF\xBF\xBD\xEF\xBF\xBD then the rest" }, // the broken shift and the stray byte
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

// Every byte as "%XX" (RFC 2231) or "=XX" (RFC 2047 Q).
std::string hex_escaped(std::string_view bytes, char escape)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += escape;
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string b_word(std::string_view label, std::string_view bytes)
{
    return "=?" + std::string(label) + "?B?" + core::base64_encode(bytes) + "?=";
}

TEST_P(CharsetTable, HeadersAndParametersAreDecodedAsBodiesAre)
{
    const auto& c = GetParam();
    if (c.label.find(' ') != std::string::npos)
        GTEST_SKIP() << "a label with blanks cannot stand in an encoded word";
    const std::string_view bytes = c.bytes;
    const std::size_t half = bytes.size() / 2; // splits multi-byte characters and escapes
    const std::string raw = "From: =?" + c.label + "?Q?" + hex_escaped(bytes, '=') + "?= <a@example.org>\r\n"
        + "Subject: " + b_word(c.label, bytes.substr(0, half)) + " \r\n " + b_word(c.label, bytes.substr(half))
        + "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        + "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
        + "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n filename*="
        + c.label + "''" + hex_escaped(bytes, '%') + "\r\n\r\nx\r\n"
        + "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n filename*0*="
        + c.label + "'en'" + hex_escaped(bytes.substr(0, half), '%') + ";\r\n filename*1*="
        + hex_escaped(bytes.substr(half), '%') + "\r\n\r\nx\r\n"
        + "--b\r\nContent-Type: application/octet-stream; name=\"" + b_word(c.label, c.bytes)
        + "\"\r\n\r\nx\r\n--b--\r\n";
    const auto m = parse_message(raw);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->subject, std::optional<std::string>(c.text)) << "subject";
    ASSERT_EQ(m->from.size(), 1u);
    EXPECT_EQ(m->from[0].display_name, std::optional<std::string>(c.text)) << "display name";
    ASSERT_EQ(m->attachments.size(), 3u);
    const std::string name = sanitize_attachment_filename(c.text);
    EXPECT_EQ(m->attachments[0].filename, name) << "rfc 2231";
    EXPECT_EQ(m->attachments[1].filename, name) << "rfc 2231 continued";
    EXPECT_EQ(m->attachments[2].filename, name) << "encoded word in a quoted value";
}

TEST(CharsetHeaders, UnknownLabelsAndPlainParametersAreLeftToTheDecoder)
{
    const auto m = parse_message("From: =?x-unknown?Q?abc?= <a@example.org>\r\nSubject: =?utf-8?q?caf=C3=A9?= plain\r\n"
                                 "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                 "Content-Type: application/octet-stream; name=\"a;b.txt\"; x*=1\r\n\r\nx\r\n--b--\r\n");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->subject, std::optional<std::string>("caf\xC3\xA9 plain"));
    ASSERT_EQ(m->from.size(), 1u);
    ASSERT_EQ(m->attachments.size(), 1u);
    EXPECT_EQ(m->attachments[0].filename, "a;b.txt");
}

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
