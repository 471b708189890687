/*
 * Exercises the MIME layer from raw text upwards: splitting header from body, parsing header
 * fields, recognising PGP/MIME by its Content-Type, splitting multipart bodies and rebuilding a
 * message from its outer and inner headers. Header text goes through fields_of or
 * parse_header_block first, and the parsed fields then feed the detection, boundary and rebuild
 * checks. Table rows name either an expected result or an expected diagnostic, where a null
 * diagnostic means success. Size and count limits are tested at the limit and just past it.
 */
#include "Support.h"
#include "pgpmime/Entity.h"

#include <gtest/gtest.h>

using namespace pgpmime;
using core::ErrorCode;
using pgpmime::test::diagnostic_of;

namespace {

// Uses EXPECT because GoogleTest's fatal assertions only work in functions returning void. If
// parsing fails, the test is marked as failed and continues with an empty list.
std::vector<HeaderField> fields_of(std::string_view block)
{
    auto fields = parse_header_block(block);
    EXPECT_TRUE(fields.has_value());
    return fields.value_or(std::vector<HeaderField> {});
}

} // namespace

TEST(EntitySplit, EarlierSeparatorWinsAndViewsPointIntoTheInput)
{
    // Both separator styles occur here. The CRLF pair comes first and wins, so the later "\n\n"
    // stays in the body; the second input below has them the other way round.
    std::string crlf = "Subject: a\r\n\r\nbody\n\nmore";
    auto split = split_header_body(crlf);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->first, "Subject: a");
    EXPECT_EQ(split->second, "body\n\nmore");
    // Equal data pointers prove that the header is a view into the input and not a copy, so
    // callers must keep the input alive.
    EXPECT_EQ(split->first.data(), crlf.data());
    auto lf = split_header_body("Subject: a\n\nbody\r\n\r\nx");
    ASSERT_TRUE(lf.has_value());
    EXPECT_EQ(lf->second, "body\r\n\r\nx");
    // A separator at offset 0 is valid and gives an empty header, while a single leading line
    // break, as in the next input, does not count as one.
    auto empty_header = split_header_body("\r\n\r\nbody");
    ASSERT_TRUE(empty_header.has_value());
    EXPECT_TRUE(empty_header->first.empty());
    auto none = split_header_body("\r\nSubject: a\r\n");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(diagnostic_of(none.error()), "message has no header/body separator");
}

TEST(EntitySplit, SizeBoundsAreInclusive)
{
    std::string at_limit(k_max_entity_bytes, 'x');
    // Four characters replace four, so the size stays exactly at the limit. With index 4 also set
    // to a newline the text starts "a:b\n\n", which gives it a short header and a valid separator.
    at_limit.replace(0, 4, "a:b\n");
    at_limit[4] = '\n';
    EXPECT_TRUE(split_header_body(at_limit).has_value());
    at_limit.push_back('x');
    auto over = split_header_body(at_limit);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().code, ErrorCode::MimeLimitExceeded);
    EXPECT_EQ(diagnostic_of(over.error()), "message exceeds the maximum size");
    // The header alone fills its limit and the separator is not counted against it. One more "a"
    // in the second call tips it over.
    std::string header(k_max_header_block_bytes, 'a');
    header[0] = 'x';
    header[1] = ':';
    EXPECT_TRUE(split_header_body(header + "\n\nbody").has_value());
    auto big = split_header_body(header + "a\n\nbody");
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(diagnostic_of(big.error()), "header block exceeds the maximum size");
}

// An expected field lists the lower-cased name, the raw text and the decoded value, in that order.
struct HeaderCase {
    const char* name;
    std::string block;
    std::vector<HeaderField> fields; // expected when no error
    const char* error; // expected diagnostic, or null
};

class HeaderBlock : public testing::TestWithParam<HeaderCase> { };

TEST_P(HeaderBlock, Parses)
{
    const HeaderCase& c = GetParam();
    auto fields = parse_header_block(c.block);
    if (c.error != nullptr) {
        ASSERT_FALSE(fields.has_value());
        EXPECT_EQ(diagnostic_of(fields.error()), c.error);
        return;
    }
    ASSERT_TRUE(fields.has_value()) << diagnostic_of(fields.error());
    EXPECT_EQ(*fields, c.fields);
}

// Raw text and value follow different rules. In folded, the bare newline becomes CRLF in the raw
// text, while each fold and its leading blanks shrink to one space in the value, giving "a b c".
// In invalid_utf8 the raw text keeps the bad byte and the value gets the replacement character
// U+FFFD. The line limit excludes the line ending: "X:" plus the limit minus 2 letters just fits.
// It also applies to a continuation line on its own, which in the last row is one byte too long.
INSTANTIATE_TEST_SUITE_P(Table, HeaderBlock,
    testing::ValuesIn(std::vector<HeaderCase> {
        { "simple", "Subject : Hello", { { "subject", "Subject : Hello", "Hello" } }, nullptr },
        { "upper_case_name", "CONTENT-TYPE: text/plain",
            { { "content-type", "CONTENT-TYPE: text/plain", "text/plain" } }, nullptr },
        { "folded", "X: a\r\n  b\n\tc", { { "x", "X: a\r\n  b\r\n\tc", "a b c" } }, nullptr },
        { "blank_continuation", "X: a\n \nY: b", { { "x", "X: a\r\n ", "a " }, { "y", "Y: b", "b" } }, nullptr },
        { "invalid_utf8", "X: a\xff", { { "x", "X: a\xff", "a\xEF\xBF\xBD" } }, nullptr },
        { "duplicates_kept", "A: 1\nA: 2", { { "a", "A: 1", "1" }, { "a", "A: 2", "2" } }, nullptr },
        { "empty_block", "", {}, nullptr },
        { "empty_name", ": x", {}, "header line has an empty field name" },
        { "starts_with_continuation", " X: a", {}, "header block starts with a continuation line" },
        { "no_colon", "Subject", {}, "header line has no colon" },
        { "line_at_limit", "X:" + std::string(k_max_header_line_bytes - 2, 'a') + "\r\n",
            { { "x", "X:" + std::string(k_max_header_line_bytes - 2, 'a'),
                std::string(k_max_header_line_bytes - 2, 'a') } },
            nullptr },
        { "line_over_limit", "X:" + std::string(k_max_header_line_bytes - 1, 'a'), {},
            "header line exceeds the maximum length" },
        { "continuation_over_limit", "X: a\n " + std::string(k_max_header_line_bytes, 'a'), {},
            "header line exceeds the maximum length" },
    }),
    [](const testing::TestParamInfo<HeaderCase>& param) { return std::string(param.param.name); });

TEST(HeaderBlock, FieldCountIsBounded)
{
    std::string block;
    // Every field is followed by a blank continuation line, so the block has twice as many lines
    // as fields. It must still be accepted, because continuations do not count towards the limit.
    for (std::size_t i = 0; i < k_max_header_fields; ++i)
        block += "X: " + std::to_string(i) + "\n \n";
    EXPECT_EQ(fields_of(block).size(), k_max_header_fields);
    auto over = parse_header_block(block + "Y: z");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().code, ErrorCode::MimeLimitExceeded);
    EXPECT_EQ(diagnostic_of(over.error()), "header count exceeds the maximum");
}

struct DetectCase {
    const char* name;
    std::string block;
    PgpMimeKind kind;
};

class Detect : public testing::TestWithParam<DetectCase> { };

TEST_P(Detect, Classifies)
{
    EXPECT_EQ(detect_pgp_mime(fields_of(GetParam().block)), GetParam().kind);
}

// The multipart type alone is not enough: smime and no_protocol are both multipart/signed, yet
// classify as None. The first row folds the header before protocol, so detection has to work on
// the unfolded value. When Content-Type is repeated the first one decides, even if a later one
// would match.
INSTANTIATE_TEST_SUITE_P(Table, Detect,
    testing::ValuesIn(std::vector<DetectCase> {
        { "signed",
            "Content-Type: multipart/signed; micalg=pgp-sha256;\n protocol=\"application/pgp-signature\"; boundary=b",
            PgpMimeKind::Signed },
        { "signed_mixed_case_unquoted", "Content-Type: Multipart/Signed; protocol=Application/PGP-Signature",
            PgpMimeKind::Signed },
        { "smime", "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"", PgpMimeKind::None },
        { "no_protocol", "Content-Type: multipart/signed; boundary=b", PgpMimeKind::None },
        { "encrypted", "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=x",
            PgpMimeKind::Encrypted },
        { "first_content_type_counts",
            "Content-Type: text/plain\nContent-Type: multipart/encrypted; protocol=application/pgp-encrypted",
            PgpMimeKind::None },
        { "no_content_type", "Subject: x", PgpMimeKind::None },
    }),
    [](const testing::TestParamInfo<DetectCase>& param) { return std::string(param.param.name); });

TEST(ContentType, ParametersQuotesAndBoundaries)
{
    EXPECT_EQ(media_type_of(" Text/Plain ; charset=utf-8"), "text/plain");
    EXPECT_EQ(media_type_of(";x"), "");
    // A semicolon inside quotes does not end the parameter. The next check removes backslash
    // escapes and matches the parameter name regardless of case.
    EXPECT_EQ(content_type_param("multipart/mixed; boundary=\"a;b\"", "boundary"), "a;b");
    EXPECT_EQ(content_type_param("multipart/mixed; boundary=\"a\\\"b\\\\\"", "BOUNDARY"), "a\"b\\");
    // Without a closing quote the value is taken literally, with its opening quote kept.
    EXPECT_EQ(content_type_param("multipart/mixed; boundary=\"a", "boundary"), "\"a");
    // The bare x has no equals sign and is skipped, and the first of two boundary parameters wins.
    EXPECT_EQ(content_type_param("multipart/mixed; x; boundary=1; boundary=2", "boundary"), "1");
    EXPECT_EQ(content_type_param("multipart/mixed", "boundary"), std::nullopt);
    EXPECT_EQ(content_type_param("multipart/mixed; boundary*0=a", "boundary"), std::nullopt);
    auto none = multipart_boundary(fields_of("Subject: x"));
    EXPECT_EQ(diagnostic_of(none.error()), "multipart message has no Content-Type");
    auto missing = multipart_boundary(fields_of("Content-Type: multipart/mixed"));
    EXPECT_EQ(diagnostic_of(missing.error()), "multipart Content-Type has no boundary parameter");
    // An empty boundary is returned as found; split_multipart_body is the one that rejects it, as
    // the empty_boundary row shows.
    EXPECT_EQ(multipart_boundary(fields_of("Content-Type: multipart/mixed; boundary=\"\"")), "");
}

struct MultipartCase {
    const char* name;
    std::string body;
    std::string boundary;
    std::vector<std::string> parts;
    const char* error;
};

class Multipart : public testing::TestWithParam<MultipartCase> { };

TEST_P(Multipart, Splits)
{
    const MultipartCase& c = GetParam();
    auto parts = split_multipart_body(c.body, c.boundary);
    if (c.error != nullptr) {
        ASSERT_FALSE(parts.has_value());
        EXPECT_EQ(diagnostic_of(parts.error()), c.error);
        return;
    }
    ASSERT_TRUE(parts.has_value()) << diagnostic_of(parts.error());
    EXPECT_EQ(std::vector<std::string>(parts->begin(), parts->end()), c.parts);
}

// Builds count parts plus a closing delimiter, which lets the table test both sides of the limit:
// 16 parts are accepted and 17 refused.
std::string many_parts(int count)
{
    std::string body;
    for (int i = 0; i < count; ++i)
        body += "--b\r\npart\r\n";
    return body + "--b--\r\n";
}

// The line break before a delimiter belongs to the delimiter, so one_part gives "X". Without a
// closing delimiter the part runs to the end of the input and keeps its break, giving "X\r\n".
// Delimiters may have trailing blanks, but "--bc" and "--b--x" are content because other text
// follows the boundary. A closing delimiter on its own succeeds with zero parts, unlike a body
// with no delimiter. Boundary lengths 0 and 71 are refused and 70 is accepted.
INSTANTIATE_TEST_SUITE_P(Table, Multipart,
    testing::ValuesIn(std::vector<MultipartCase> {
        { "one_part", "--b\r\nX\r\n--b--\r\n", "b", { "X" }, nullptr },
        { "preamble_and_epilogue", "pre\r\n--b\r\nX\r\n--b\nY\n--b--\r\nepilogue", "b", { "X", "Y" }, nullptr },
        { "delimiter_with_blanks", "--b \t\r\nX\r\n--b-- \r\n", "b", { "X" }, nullptr },
        { "longer_boundary_is_content", "--b\r\n--bc\r\n--b--x\r\n--b--", "b", { "--bc\r\n--b--x" }, nullptr },
        { "empty_part", "--b\r\n\r\n--b--", "b", { "" }, nullptr },
        { "no_closing_delimiter", "--b\r\nX\r\n", "b", { "X\r\n" }, nullptr },
        { "closing_first", "--b--\r\n", "b", {}, nullptr },
        { "sixteen_parts", many_parts(16), "b", std::vector<std::string>(16, "part"), nullptr },
        { "seventeen_parts", many_parts(17), "b", {}, "multipart envelope has too many parts" },
        { "adjacent_delimiters", "--b\r\n--b\r\nX\r\n--b--", "b", {}, "multipart part boundary is invalid" },
        { "no_delimiter", "just text\r\n", "b", {}, "multipart body contains no parts" },
        { "empty_body", "", "b", {}, "multipart body contains no parts" },
        { "empty_boundary", "--\r\n", "", {}, "multipart boundary has an illegal length" },
        { "boundary_71", "x", std::string(71, 'b'), {}, "multipart boundary has an illegal length" },
        { "boundary_70", "--" + std::string(70, 'b') + "\r\nX\r\n", std::string(70, 'b'), { "X\r\n" }, nullptr },
    }),
    [](const testing::TestParamInfo<MultipartCase>& param) { return std::string(param.param.name); });

TEST(EntityHelpers, LineEndingsVersionAndRebuild)
{
    // Lone LF and lone CR both become CRLF, and an existing CRLF is not doubled.
    EXPECT_EQ(canonicalize_line_endings("a\nb\rc\r\nd"), "a\r\nb\r\nc\r\nd");
    EXPECT_TRUE(declares_version_one("  version: 1  \r\n"));
    EXPECT_TRUE(declares_version_one("x\nVERSION: 1"));
    // The space after the colon is required and the number must match in full, so "Version: 10"
    // fails too. Case, surrounding blanks and the position of the line do not matter.
    EXPECT_FALSE(declares_version_one("Version:1"));
    EXPECT_FALSE(declares_version_one("Version: 10"));
    auto outer = fields_of("Subject: outer\r\nMIME-Version: 1.0\r\nContent-Type: multipart/encrypted");
    auto rebuilt = rebuild_inner_message(outer, "Subject: inner\r\nContent-Type: text/plain\r\n\r\nbody");
    ASSERT_TRUE(rebuilt.has_value());
    // The outer Subject wins over the inner one, while the content fields come from the inner
    // part. The outer MIME-Version and Content-Type described the encrypted wrapper and would
    // misdescribe the inner body.
    EXPECT_EQ(*rebuilt, "Subject: outer\r\nContent-Type: text/plain\r\n\r\nbody");
    // "Contents" is left out because it lacks the hyphen of the content- names. Fields that are
    // kept retain their original spelling and end in CRLF.
    EXPECT_EQ(inner_mime_header_bytes(fields_of("Contents: x\nContent-ID: <1>\nmime-version: 1.0")),
        "Content-ID: <1>\r\nmime-version: 1.0\r\n");
}
