/*
 * Tests how raw mail becomes a ParsedMessage: the limits on size, count and nesting, the walk over
 * the parts, header values, the choice of body text and HTML, and malformed framing. Small helpers
 * build messages of an exact size or shape, and tables of cases feed them to parse_message. Inputs
 * that should parse mostly go through the helper parsed, which reports a failure and hands back an
 * empty message. Limit cases come in pairs where it matters, one at the limit and one just past
 * it, with the exact diagnostic expected for the second.
 */
#include "mime/Parse.h"
#include "mime/Sanitize.h"

#include "TestSupport.h"

#include <functional>
#include <gtest/gtest.h>

namespace mime {
namespace {

// Repeats the line with CRLF after each copy. The argument may itself hold CRLF, as in the
// content-type cases, so count is the number of copies and not of lines.
std::string lines(std::size_t count, const std::string& line)
{
    std::string out;
    out.reserve(count * (line.size() + 2));
    for (std::size_t i = 0; i < count; ++i)
        out += line + "\r\n";
    return out;
}

// A top header block whose byte total (line length + 2 per line) is exactly `total`.
std::string header_block_of(std::size_t total)
{
    std::string out = "Subject: x\r\n"; // 12
    std::size_t sum = 12;
    // Padding goes into continuation lines of 1 + 15999 + 2 = 16002 bytes, which stay under the
    // line limit and add no field to the count. Going on only while more than 16004 bytes are left
    // means at least 3 remain afterwards, enough for the blank and the CRLF of the last line. For
    // a total of 20000, one such line brings the sum to 16014, and the last line takes the other
    // 3986 bytes with 3983 letters.
    while (total - sum > 16002 + 2) {
        out += " " + std::string(15999, 'h') + "\r\n";
        sum += 16002;
    }
    out += " " + std::string(total - sum - 3, 'h') + "\r\n";
    return out;
}

// The multipart itself is a part too, so 511 children make 512 parts. The children have an empty
// header block and so no Content-Type field.
std::string multipart_with_children(std::size_t children)
{
    std::string out = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (std::size_t i = 0; i < children; ++i)
        out += "--b\r\n\r\nchild\r\n";
    return out + "--b--\r\n";
}

std::string nested_multiparts(std::size_t depth)
{
    // depth - 1 multipart levels around one leaf: the leaf is at `depth`.
    std::string head, tail;
    // The tail grows at the front, so the innermost multipart is closed first. A depth of 3 gives
    // b1 around b2 around the leaf.
    for (std::size_t i = 1; i < depth; ++i) {
        const std::string b = "b" + std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
        tail = "\r\n--" + b + "--\r\n" + tail;
    }
    return head + "Content-Type: text/plain\r\n\r\nleaf" + tail;
}

struct LimitCase {
    const char* name;
    // A function instead of a string, so an input such as the 64 MiB one is built when its test
    // runs and not for the whole table at registration.
    std::function<std::string()> make;
    std::optional<std::string> diagnostic; // nothing: parses
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<LimitCase> limit_cases()
{
    // Captured by value in the lambdas below, because they run after this function has returned
    // and its locals are gone.
    const std::string body_start = "Subject: x\r\n\r\n";
    return {
        { "message_over_64_mib", [] { return std::string(k_max_message_bytes + 1, 'a'); },
            "raw message exceeds MAX_MESSAGE_BYTES" },
        { "header_block_exactly_1_mib", [] { return header_block_of(k_max_header_bytes) + "\r\nbody"; }, std::nullopt },
        { "header_block_over_1_mib", [] { return header_block_of(k_max_header_bytes + 1) + "\r\nbody"; },
            "header block exceeds MAX_HEADER_BYTES" },
        { "header_count_1024", [] { return lines(1024, "X-F: v") + "\r\nbody"; }, std::nullopt },
        { "header_count_1025", [] { return lines(1025, "X-F: v") + "\r\nbody"; },
            "header count exceeds MAX_HEADER_COUNT" },
        { "continuations_not_fields", [] { return "X-F: v\r\n" + lines(2000, " more") + "\r\nbody"; }, std::nullopt },
        { "header_line_16384", [] { return "X-F: " + std::string(16384 - 5, 'v') + "\r\n\r\nbody"; }, std::nullopt },
        { "header_line_16385", [] { return "X-F: " + std::string(16385 - 5, 'v') + "\r\n\r\nbody"; },
            "header line exceeds MAX_HEADER_LINE_BYTES" },
        { "body_line_without_colon", [body_start] { return body_start + std::string(20000, 'a') + "\r\n"; },
            std::nullopt },
        // Body lines are bounded by the message size only, whatever they look like.
        { "body_line_starting_with_blank", [body_start] { return body_start + " " + std::string(19999, 'a') + "\r\n"; },
            std::nullopt },
        { "body_line_looking_like_field",
            [body_start] { return body_start + "https://" + std::string(17000, 'a') + "\r\n"; }, std::nullopt },
        { "html_body_line_of_22_kb",
            [] {
                // The line begins with blanks like a header continuation, yet it stands after the
                // empty line, so the header line limit does not apply to it.
                return "Content-Type: text/html\r\nContent-Transfer-Encoding: 8bit\r\n\r\n   <p>"
                    + std::string(22000, 'x') + "</p>\r\n";
            },
            std::nullopt },
        { "part_header_line_16385",
            [] {
                // The name, colon and blank take 5 bytes, so the line has 16385, one more than the
                // longest that passes. The limit holds in part header blocks as in the top one.
                return "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nX-P: " + std::string(16385 - 5, 'v')
                    + "\r\n\r\nx\r\n--b--\r\n";
            },
            "header line exceeds MAX_HEADER_LINE_BYTES" },
        { "part_header_continuation_16385",
            [] {
                // The limit is on the physical line: the blank and 16384 letters make 16385 bytes,
                // although the first line of the same field is short.
                return "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nX-P: v\r\n " + std::string(16384, 'v')
                    + "\r\n\r\nx\r\n--b--\r\n";
            },
            "header line exceeds MAX_HEADER_LINE_BYTES" },
        { "part_body_line_after_header_block",
            [] {
                // The same 16385 bytes as in the case above, but after the empty line that ends
                // the part's header block, so the line is body text.
                return "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nX-P: v\r\n\r\n "
                    + std::string(16384, 'v') + "\r\n--b--\r\n";
            },
            std::nullopt },
        // The top block's field and 511 or 512 part header blocks; fewer parts than the walk's limit.
        { "content_type_fields_512",
            [] { return "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + lines(511, "--b\r\nContent-Type: text/plain"); },
            std::nullopt },
        { "content_type_fields_513",
            [] { return "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + lines(512, "--b\r\nContent-Type: text/plain"); },
            "content-type field count exceeds MAX_MIME_PARTS" },
        { "content_type_lines_in_body_text", [body_start] { return body_start + lines(600, "Content-Type: text/plain"); },
            std::nullopt },
        // Lines that begin with "--" open a part header block only as a delimiter of an enclosing
        // multipart.
        { "pasted_part_headers_in_body_text",
            [body_start] { return body_start + lines(520, "--b\r\nContent-Type: text/plain"); }, std::nullopt },
        { "signature_separator_then_long_url",
            [body_start] { return body_start + "Hi\r\n-- \r\nhttps://x.example/" + std::string(17000, 'a') + "\r\n"; },
            std::nullopt },
        { "rule_then_long_indented_line",
            [body_start] { return body_start + "----------\r\n   " + std::string(17000, 'a') + "\r\n"; }, std::nullopt },
        { "css_custom_property_then_long_line",
            [] {
                // The line --brand starts like a delimiter, but there is no enclosing multipart.
                // If it were taken for one, the long line with a colon further down would be
                // measured as a header.
                return "Content-Type: text/html\r\n\r\n<style>\r\n--brand:#f00}\r\n</style>\r\n<p>x: "
                    + std::string(17000, 'a') + "</p>\r\n";
            },
            std::nullopt },
        { "html_comment_end_then_long_line",
            [] {
                // The end of an HTML comment looks like a delimiter too, and the indented line
                // after it looks like a continuation.
                return "Content-Type: text/html\r\n\r\n<!-- note\r\n-->\r\n\t<p>" + std::string(17000, 'a')
                    + "</p>\r\n";
            },
            std::nullopt },
        { "patch_with_long_added_line",
            [body_start] {
                // A diff header begins with three dashes, and the long added line holds a colon;
                // both are plain body text.
                return body_start + "--- a/a.json\r\n+++ b/a.json\r\n@@ -1 +1 @@\r\n+\"k\": \"" + std::string(17000, 'a')
                    + "\"\r\n";
            },
            std::nullopt },
        { "delimiter_of_another_boundary_in_a_part",
            [] {
                // Here a multipart does enclose the line, but its boundary is b and not c, so --c
                // opens no header block and the line after it is not measured.
                return "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n--c\r\nX: "
                    + std::string(17000, 'a') + "\r\n--b--\r\n";
            },
            std::nullopt },
        { "part_header_line_after_delimiter_with_blanks",
            [] {
                // Blanks after the boundary still leave the line a delimiter, and the boundary
                // itself contains one. The header line that follows is therefore measured and
                // found one byte too long.
                return "Content-Type: multipart/mixed; boundary=\"b b\"\r\n\r\n--b b \t\r\nX-P: "
                    + std::string(16385 - 5, 'v') + "\r\n\r\nx\r\n--b b--\r\n";
            },
            "header line exceeds MAX_HEADER_LINE_BYTES" },
        { "name_parameter_naming_an_encapsulated_type",
            [] {
                // The words message/rfc822 occur in a parameter and not in the type, so the rule
                // against encoded encapsulated messages must not apply.
                return std::string("Content-Type: text/plain; name=\"message/rfc822.txt\"\r\n"
                                   "Content-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n");
            },
            std::nullopt },
        { "global_with_base64",
            [] {
                // With base64, message/global is accepted where message/rfc822 at the top level is
                // refused.
                return std::string("Content-Type: message/global\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                                   "U3ViamVjdDogeA0KDQp4DQo=\r\n");
            },
            std::nullopt },
        { "mac_line_ends_in_the_top_block",
            [] {
                // Lone CRs end the lines here. If they did not, the block would be a single line
                // of 7 times 1025 = 7175 bytes, under the line limit, and the message would pass.
                std::string out;
                for (int i = 0; i < 1025; ++i)
                    out += "X-G: w\r";
                return out + "\rbody";
            },
            "header count exceeds MAX_HEADER_COUNT" },
        { "rfc822_with_base64",
            [] { return std::string("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\nx"); },
            "encapsulated message with non-identity transfer encoding refused" },
        { "base64_then_rfc822",
            [] { return std::string("Content-Transfer-Encoding: BASE64\r\nContent-Type: Message/RFC822\r\n\r\nx"); },
            "encapsulated message with non-identity transfer encoding refused" },
        { "encoding_on_continuation",
            [] {
                // The encoding stands on a folded line, so the check has to join continuations
                // before it looks at the value.
                return std::string(
                    "Content-Type: message/rfc822\r\nContent-Transfer-Encoding:\r\n quoted-printable\r\n\r\nx");
            },
            "encapsulated message with non-identity transfer encoding refused" },
        { "type_on_continuation",
            [] {
                // The same for the type, folded with a tab and standing after the encoding:
                // neither the order of the two fields nor the folding may hide the pair.
                return std::string("Content-Transfer-Encoding: base64\r\nContent-Type:\r\n\tmessage/rfc822\r\n\r\nx");
            },
            "encapsulated message with non-identity transfer encoding refused" },
        { "pair_quoted_in_body_text",
            [] {
                // Both fields stand after the empty line, so they are text that quotes a header
                // and not a header.
                return std::string("Subject: x\r\n\r\nThe part said\r\nContent-Type: message/rfc822\r\n"
                                   "Content-Transfer-Encoding: base64\r\nand failed.\r\n");
            },
            std::nullopt },
        { "pair_in_a_part_header_block",
            [] {
                // In a part the pair does not refuse the whole message.
                // EncodedEncapsulatedMessageIsListedNotOpened shows what happens to such a part.
                return std::string("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
                                   "message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\nU3ViamVjdDogeA0KDQp4\r\n"
                                   "--b--\r\n");
            },
            std::nullopt },
        { "pair_in_an_encapsulated_header_block",
            [] {
                // The header block of an encapsulated message is measured as well, although it
                // comes after the outer empty line: 8 bytes of name and 16377 letters make 16385.
                return std::string("Content-Type: message/rfc822\r\n\r\nSubject: inner\r\nX-Long: ")
                    + std::string(16385 - 8, 'v') + "\r\n\r\nbody\r\n";
            },
            "header line exceeds MAX_HEADER_LINE_BYTES" },
        { "pair_split_by_empty_line",
            [] {
                // The encoding field follows the empty line and belongs to the inner message, so
                // the two fields are not in the same block.
                return std::string(
                    "Subject: x\r\nContent-Type: message/rfc822\r\n\r\nContent-Transfer-Encoding: base64\r\n");
            },
            std::nullopt },
        { "parts_512", [] { return multipart_with_children(511); }, std::nullopt },
        { "parts_513", [] { return multipart_with_children(512); }, "part count exceeds MAX_MIME_PARTS" },
        { "children_513", [] { return multipart_with_children(513); }, "multipart child count exceeds MAX_MIME_PARTS" },
        { "pending_513",
            [] {
                // While the inner multipart is opened, its 214 children and the 299 waiting
                // siblings make 513. Neither multipart is over the child limit alone, with 214 and
                // 300 children, so only the count of waiting parts can catch it at this point.
                std::string inner = "Content-Type: multipart/mixed; boundary=in\r\n\r\n";
                for (int i = 0; i < 214; ++i)
                    inner += "--in\r\n\r\nx\r\n";
                inner += "--in--\r\n";
                // The inner multipart comes first: its 214 children join the 299 siblings still waiting.
                std::string out = "Content-Type: multipart/mixed; boundary=out\r\n\r\n--out\r\n" + inner + "\r\n";
                for (int i = 0; i < 299; ++i)
                    out += "--out\r\n\r\nx\r\n";
                return out + "--out--\r\n";
            },
            "pending part count exceeds MAX_MIME_PARTS" },
        { "depth_32", [] { return nested_multiparts(32); }, std::nullopt },
        { "depth_33", [] { return nested_multiparts(33); }, "mime nesting exceeds MAX_MIME_DEPTH" },
        { "part_headers_1024",
            [] {
                // The fields of one part are counted on their own, up to the same 1024 as in the
                // top block, but going over gives a different diagnostic.
                return "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + lines(1024, "X-P: v")
                    + "\r\nx\r\n--b--\r\n";
            },
            std::nullopt },
        { "part_headers_1025",
            [] {
                return "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + lines(1025, "X-P: v")
                    + "\r\nx\r\n--b--\r\n";
            },
            "part header count exceeds MAX_HEADER_COUNT" },
        { "html_over_8_mib",
            [] {
                // Each line is 998 letters and CRLF, so 1000 bytes. The division rounds down, and
                // the added line takes the body past the limit whatever the remainder.
                return "Content-Type: text/html\r\n\r\n" + lines(k_max_html_bytes / 1000 + 1, std::string(998, 'a'));
            },
            "html body exceeds MAX_HTML_BYTES" },
    };
}

class ParseLimits : public testing::TestWithParam<LimitCase> { };

// Runs one row of the table. A row without a diagnostic must parse; any other must fail with
// MimeLimitExceeded and exactly that diagnostic, so being refused by a different limit counts as a
// failure.
TEST_P(ParseLimits, EqualPassesOneMoreFails)
{
    const auto& c = GetParam();
    const auto result = parse_message(c.make());
    if (!c.diagnostic) {
        // The streamed part is evaluated only when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(result.has_value()) << result.error().diagnostic.value_or("");
        return;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, core::ErrorCode::MimeLimitExceeded);
    EXPECT_EQ(result.error().diagnostic, c.diagnostic);
    // The message stays the general text for the code; which limit was hit is told by the
    // diagnostic alone.
    EXPECT_EQ(result.error().message, core::default_message(core::ErrorCode::MimeLimitExceeded));
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseLimits, testing::ValuesIn(limit_cases()), testing_support::CaseName {});

TEST(ParseLimits, MessageOfExactlyMaxBytesPassesTheSizeCheck)
{
    // The scan alone: a whole 64 MiB parse is the benchmark's business, not a unit test's.
    std::string raw = "Content-Type: application/octet-stream\r\n\r\n";
    const std::string line(998, 'a');
    // Adds lines of 1000 bytes while they fit. The append below fills the gap of at most 999
    // bytes, which brings the size to exactly the limit.
    while (raw.size() + line.size() + 2 <= k_max_message_bytes)
        raw += line + "\r\n";
    raw.append(k_max_message_bytes - raw.size(), 'b');
    ASSERT_EQ(raw.size(), k_max_message_bytes);
    EXPECT_TRUE(prescan_message(raw).has_value());
    // One more byte in the same buffer takes it over the limit, so the two checks differ in the
    // size alone.
    raw.push_back('b');
    EXPECT_EQ(
        prescan_message(raw).error().diagnostic, std::optional<std::string>("raw message exceeds MAX_MESSAGE_BYTES"));
}

// An empty input is a parse failure and not a limit error, so callers can tell the two apart by
// the code.
TEST(Parse, NoHeaderBlockIsAParseFailure)
{
    const auto result = parse_message(std::string_view(""));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, core::ErrorCode::MessageParseFailed);
    EXPECT_EQ(result.error().diagnostic, std::optional<std::string>("no header block"));
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. On failure the
// caller gets an empty message, so it must assert the size of a list before indexing it.
ParsedMessage parsed(const std::string& raw)
{
    auto result = parse_message(raw);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().diagnostic.value_or(""));
    return result ? std::move(*result) : ParsedMessage {};
}

// Paths count from 1 and include the body part, so the first attachment has path 2. The part count
// of 4 is the multipart and its three children, and those children are at depth 2.
TEST(ParseWalk, AttachmentsComeInDocumentOrderWithTheirPaths)
{
    const auto m
        = parsed("Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                 "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                 "--b\r\nContent-Type: application/pdf; name=a.pdf\r\n\r\nA\r\n"
                 "--b\r\nContent-Type: image/png\r\nContent-Disposition: attachment; filename=b.png\r\n\r\nB\r\n"
                 "--b--\r\n");
    ASSERT_EQ(m.attachments.size(), 2u);
    EXPECT_EQ(m.attachments[0].filename, "a.pdf");
    EXPECT_EQ(m.attachments[0].part_path, "2");
    EXPECT_EQ(m.attachments[1].filename, "b.png");
    EXPECT_EQ(m.attachments[1].part_path, "3");
    EXPECT_EQ(m.part_count, 4u);
    EXPECT_EQ(m.max_depth, 2u);
    EXPECT_EQ(m.text, std::optional<std::string>("body"));
}

TEST(ParseWalk, EncapsulatedMessagesExtendThePath)
{
    const std::string multipart_inner = "Content-Type: multipart/mixed; boundary=i\r\n\r\n"
                                        "--i\r\nContent-Type: text/plain\r\n\r\nin\r\n"
                                        "--i\r\nContent-Type: application/zip\r\n\r\nZ\r\n--i--\r\n";
    const std::string single_inner = "Subject: inner\r\nContent-Type: application/zip\r\n\r\nZ\r\n";
    // The path of an inner part goes on from that of the encapsulated message. In an inner
    // multipart the child number is added, so the second child is 2.2; an inner message with a
    // single body gets 1, so 2.1.
    for (const auto& [inner, expected_path] :
        { std::pair { multipart_inner, std::string("2.2") }, std::pair { single_inner, std::string("2.1") } }) {
        const auto m = parsed("Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                              "--b\r\nContent-Type: text/plain\r\n\r\nouter\r\n"
                              "--b\r\nContent-Type: message/rfc822\r\n\r\n"
            + inner + "\r\n--b--\r\n");
        ASSERT_EQ(m.attachments.size(), 2u);
        EXPECT_EQ(m.attachments[0].mime_type, "message/rfc822");
        EXPECT_EQ(m.attachments[0].part_path, "2");
        EXPECT_GT(m.attachments[0].size_bytes, 0u);
        EXPECT_EQ(m.attachments[1].mime_type, "application/zip");
        EXPECT_EQ(m.attachments[1].part_path, expected_path);
        // The text inside the forwarded message must not be joined to the outer body, although its
        // attachment is listed.
        EXPECT_EQ(m.text, std::optional<std::string>("outer"));
    }
}

// An encapsulated message in base64 is kept as an attachment with its own name and path, and the
// walk goes on to the PDF after it.
TEST(ParseWalk, EncodedEncapsulatedMessageIsListedNotOpened)
{
    const auto m = parsed("Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                          "--b\r\nContent-Type: text/plain\r\n\r\nouter\r\n"
                          "--b\r\nContent-Type: message/rfc822; name=fw.eml\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                          "U3ViamVjdDogaW5uZXINCkNvbnRlbnQtVHlwZTogYXBwbGljYXRpb24vemlwDQoNClo=\r\n"
                          "--b\r\nContent-Type: application/pdf; name=after.pdf\r\n\r\nP\r\n--b--\r\n");
    ASSERT_EQ(m.attachments.size(), 2u);
    EXPECT_EQ(m.attachments[0].mime_type, "message/rfc822");
    EXPECT_EQ(m.attachments[0].filename, "fw.eml");
    EXPECT_EQ(m.attachments[0].part_path, "2");
    EXPECT_EQ(m.attachments[1].filename, "after.pdf");
    EXPECT_EQ(m.part_count, 4u); // the inner message is not walked
    EXPECT_EQ(m.text, std::optional<std::string>("outer"));
}

TEST(ParseAttachment, TypeNameAndContentId)
{
    // A type of 12 + 288 = 300 characters, which is replaced by application/octet-stream below.
    const std::string long_type = "application/" + std::string(288, 'x');
    const auto m = parsed("Content-Type: multipart/related; boundary=b\r\n\r\n"
                          "--b\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n"
                          "--b\r\nContent-Type: Application/PDF; name=x.pdf\r\n\r\nP\r\n"
                          "--b\r\nContent-Type: "
        + long_type
        + "\r\nContent-ID:  <logo@x>  \r\n\r\nL\r\n"
          "--b\r\nContent-Type: image/gif\r\nContent-ID: <"
        + std::string(999, 'c') + ">\r\n\r\nG\r\n--b--\r\n");
    ASSERT_EQ(m.attachments.size(), 3u);
    // The type is compared in lower case, although the header writes Application/PDF.
    EXPECT_EQ(m.attachments[0].mime_type, "application/pdf");
    EXPECT_EQ(m.attachments[0].filename, "x.pdf");
    EXPECT_FALSE(m.attachments[0].inline_);
    EXPECT_EQ(m.attachments[0].size_bytes, 1u);
    EXPECT_EQ(m.attachments[1].mime_type, "application/octet-stream");
    // The angle brackets and the blanks around them are not part of the content id.
    EXPECT_EQ(m.attachments[1].content_id, std::optional<std::string>("logo@x"));
    // Neither part states a disposition. The one with a content id counts as inline, the PDF
    // without one does not.
    EXPECT_TRUE(m.attachments[1].inline_);
    // The name given to a part that has neither a filename nor a name parameter.
    EXPECT_EQ(m.attachments[1].filename, "attachment");
    EXPECT_EQ(m.attachments[2].content_id, std::nullopt); // 999 bytes are too long
}

TEST(ParseHeaders, DatesAreCheckedForRange)
{
    struct DateCase {
        std::string value;
        std::optional<MessageDate> expected;
    };
    // An impossible value gives no date at all instead of being moved to a near one: 31 April, 29
    // February 2023, hour 24 and second 60 are refused. Zone hours may go up to 25, so -2559 is
    // accepted as -(25 * 3600 + 59 * 60) = -93540 seconds and +2600 is not. Missing seconds count
    // as 0, and the year 99 is read as 1999.
    const std::vector<DateCase> cases = {
        { "Thu, 29 Feb 2024 13:14:15 +0100", MessageDate { 2024, 2, 29, 13, 14, 15, 3600 } },
        { "31 Apr 2024 10:00:00 +0000", std::nullopt },
        { "1 May 2024 10:00:00 +2600", std::nullopt },
        { "1 May 2024 10:00:00 -2559", MessageDate { 2024, 5, 1, 10, 0, 0, -(25 * 3600 + 59 * 60) } },
        { "29 Feb 2023 10:00 GMT", std::nullopt },
        { "1 Jan 99 23:59 EST", MessageDate { 1999, 1, 1, 23, 59, 0, -5 * 3600 } },
        { "1 Jan 2024 24:00:00 +0000", std::nullopt },
        { "1 Jan 2024 10:00:60 +0000", std::nullopt },
        { "Mon, 1 Jan 10000 10:00:00 +0000", std::nullopt },
        { "garbage", std::nullopt },
    };
    for (const auto& c : cases) {
        const auto m = parsed("Date: " + c.value + "\r\n\r\nx");
        EXPECT_EQ(m.date, c.expected) << c.value;
    }
    // One o'clock at an offset of one hour is midnight UTC, so the offset has to be subtracted and
    // not added.
    EXPECT_EQ(parse_message_date("Thu, 1 Jan 1970 01:00:00 +0100")->to_unix(), 0);
}

TEST(ParseHeaders, DatesInFormsPythonReads)
{
    // Looser forms: no comma, the month before the day, full month names, dots in the time and AM
    // or PM, so 5:56 PM gives hour 17. A missing or unknown zone such as CEST counts as offset 0.
    // The three-digit year 106 is 1900 + 106 = 2006. A zone of just two digits and a month name in
    // another language are refused.
    const std::vector<std::pair<std::string, std::optional<MessageDate>>> cases = {
        { "Wed, 3 May 2006 00:09:22", MessageDate { 2006, 5, 3, 0, 9, 22, 0 } },
        { "Wed 3 May 2006 00:09:22 +0200", MessageDate { 2006, 5, 3, 0, 9, 22, 7200 } },
        { "Wed, 3 May 2006 00:09:22 CEST", MessageDate { 2006, 5, 3, 0, 9, 22, 0 } },
        { "Wed, 3 May 2006 00:09:22 +01:00", MessageDate { 2006, 5, 3, 0, 9, 22, 3600 } },
        { "Tue, 3 January 2006 00:09:22 +0000", MessageDate { 2006, 1, 3, 0, 9, 22, 0 } },
        { "Wed, 3 May 2006 10.00.00 +0000", MessageDate { 2006, 5, 3, 10, 0, 0, 0 } },
        { "Wednesday, April 03, 2002 5:56 AM", MessageDate { 2002, 4, 3, 5, 56, 0, 0 } },
        { "Wednesday, April 03, 2002 5:56 PM -0500", MessageDate { 2002, 4, 3, 17, 56, 0, -5 * 3600 } },
        { "May 3 2006 12:00:00 PST", MessageDate { 2006, 5, 3, 12, 0, 0, -8 * 3600 } },
        { "3 May 106 00:09 GMT", MessageDate { 2006, 5, 3, 0, 9, 0, 0 } },
        { "Wed, 3 May 2006 00:09:22 +01", std::nullopt },
        { "Wed, 3 Mai 2006 00:09:22", std::nullopt },
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(parse_message_date(value), expected) << value;
}

TEST(ParseHeaders, LastOccurrenceCountsAndReferencesAreCapped)
{
    std::string refs;
    // Each id starts with a blank, so the list can follow the colon directly. The field has 200
    // ids, more than the 128 that are kept.
    for (int i = 0; i < 200; ++i)
        refs += " <r" + std::to_string(i) + "@x>";
    const auto m = parsed("Subject: first\r\nSubject: =?utf-8?q?sec=C3=B6nd?=\r\n"
                          "From: A <a@x.org>\r\nFrom: \"B, b\" <b@x.org>, bad address\r\n"
                          "Sender: S <s@x.org>, t@x.org\r\nTo: team: c@x.org, d@x.org;, e@x.org\r\n"
                          "Cc: ops: f@x.org;\r\nMessage-ID: <m1@x>\r\nIn-Reply-To: <p1@x> <p2@x>\r\nReferences:"
        + refs + "\r\n\r\nx");
    EXPECT_EQ(m.subject, std::optional<std::string>("sec\xC3\xB6nd"));
    // The last From field wins, and its second entry has no @ and is dropped, so one mailbox is
    // left.
    ASSERT_EQ(m.from.size(), 1u);
    EXPECT_EQ(m.from[0].canonical_display, "B, b <b@x.org>");
    ASSERT_TRUE(m.sender);
    // Sender can hold one mailbox, so the first of the two given is used.
    EXPECT_EQ(m.sender->local_part, "s");
    // The members of the group and the address after it end up in one flat list; the group names
    // are kept apart, those of To before those of Cc.
    EXPECT_EQ(m.to.size(), 3u);
    EXPECT_EQ(m.group_names, (std::vector<std::string> { "team", "ops" }));
    EXPECT_EQ(m.message_id, std::optional<std::string>("m1@x"));
    EXPECT_EQ(m.in_reply_to, std::optional<std::string>("p1@x"));
    // The cap keeps the first id and the last 127. As 200 - 127 = 73, the second entry is r73, and
    // the thread's root and its nearest ancestors both survive.
    ASSERT_EQ(m.references.size(), 128u);
    EXPECT_EQ(m.references.front(), "r0@x");
    EXPECT_EQ(m.references[1], "r73@x");
    EXPECT_EQ(m.references.back(), "r199@x");
}

// The two outputs differ on purpose: the text keeps its CRLF and its characters, while the HTML
// form has br for the line end and escaped markup. The Latin-1 byte 0xE9 becomes UTF-8 in both.
TEST(ParseBodies, PlainTextIsEscapedIntoTheHtmlSource)
{
    const auto m = parsed("Content-Type: text/plain; charset=iso-8859-1\r\n\r\n"
                          "a < b & &lt; &copy\r\nline \xE9");
    EXPECT_EQ(m.text, std::optional<std::string>("a < b & &lt; &copy\r\nline \xC3\xA9"));
    // '&' is escaped too, so the literal "&lt;" and "&copy" stay text instead of becoming "<" and "©".
    EXPECT_EQ(m.sanitized_html, std::optional<std::string>("a &lt; b &amp; &amp;lt; &amp;copy<br>line \xC3\xA9"));
}

TEST(ParseBodies, PlainTextReportsNothingRemoteOrActive)
{
    // Words that look like CSS or markup in a text body are shown as text and load nothing.
    const auto m = parsed("Content-Type: text/plain\r\n\r\n"
                          "see url(https://remote.example/x) and @import, <script> and expression(1)\r\n");
    EXPECT_TRUE(m.remote_hosts.empty());
    EXPECT_EQ(m.remote_reference_count, 0u);
    EXPECT_FALSE(m.active_content);
}

TEST(ParseBodies, HtmlOnlyGivesDerivedTextAndAttachmentOnlyGivesNoBody)
{
    const auto html = parsed("Content-Type: text/html\r\n\r\n<p>One</p><script>x()</script><p>Two &amp; more</p>");
    EXPECT_EQ(html.sanitized_html, std::optional<std::string>("<p>One</p><p>Two &amp; more</p>"));
    EXPECT_EQ(html.text, std::optional<std::string>("One\n\nTwo & more"));
    // The script is gone from the HTML and from the derived text, but its presence is still
    // reported.
    EXPECT_TRUE(html.active_content);

    const auto only = parsed("Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n");
    EXPECT_EQ(only.text, std::nullopt);
    EXPECT_EQ(only.sanitized_html, std::nullopt);
    ASSERT_EQ(only.attachments.size(), 1u);
    // The size is that of the decoded content: eight base64 characters with two of padding give 4
    // bytes.
    EXPECT_EQ(only.attachments[0].size_bytes, 4u);
    EXPECT_EQ(only.attachments[0].part_path, ""); // the top-level part has the empty path
}

TEST(ParseBodies, AlternativePicksPlainTextAndHtml)
{
    const auto m = parsed("Content-Type: multipart/alternative; boundary=a\r\n\r\n"
                          "--a\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
                          "--a\r\nContent-Type: text/html\r\n\r\n<b>rich</b> <img src=\"https://t.example/p.gif\">\r\n"
                          "--a--\r\n");
    EXPECT_EQ(m.text, std::optional<std::string>("plain"));
    // The image address is moved to a data attribute, so showing the HTML does not load it, while
    // the address is still there. Its host and the number of such references are reported below.
    EXPECT_EQ(m.sanitized_html,
        std::optional<std::string>("<b>rich</b> <img data-penumbrix-blocked-src=\"https://t.example/p.gif\" "
                                   "data-penumbrix-blocked=\"true\">"));
    EXPECT_EQ(m.remote_hosts, std::vector<std::string> { "t.example" });
    EXPECT_EQ(m.remote_reference_count, 1u);
    // The HTML alternative is used as a body, so it must not be listed as an attachment as well.
    EXPECT_TRUE(m.attachments.empty());
}

struct BodyCase {
    const char* name;
    std::string raw;
    std::optional<std::string> text;
    // The expected number of attachments, which may include the part that also serves as the body.
    std::size_t attachments;
    friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<BodyCase> body_cases()
{
    // An inline text part with a file name becomes the body if there is no better one, and is
    // listed all the same: with the image that gives 2. Beside a real body it stays an attachment,
    // and with the disposition attachment it is not used even when nothing else is there. Several
    // unnamed text parts are joined by an empty line.
    const std::string mixed = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    return {
        { "inline_named_text_is_the_only_body",
            mixed + "--b\r\nContent-Type: text/plain\r\nContent-Disposition: inline; filename=note.txt\r\n\r\nnote\r\n"
                    "--b\r\nContent-Type: image/png\r\n\r\nP\r\n--b--\r\n",
            "note", 2 },
        { "named_text_beside_a_body_stays_an_attachment",
            mixed + "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                    "--b\r\nContent-Type: text/plain\r\nContent-Disposition: inline; filename=note.txt\r\n\r\nnote\r\n--b--\r\n",
            "body", 1 },
        { "attached_text_is_never_the_body",
            mixed + "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\na\r\n--b--\r\n",
            std::nullopt, 1 },
        { "text_image_text_joins_the_texts",
            mixed + "--b\r\nContent-Type: text/plain\r\n\r\nabove\r\n"
                    "--b\r\nContent-Type: image/jpeg\r\nContent-Disposition: inline\r\n\r\nJ\r\n"
                    "--b\r\nContent-Type: text/plain\r\n\r\nbelow\r\n--b--\r\n",
            "above\n\nbelow", 1 },
        { "text_without_subtype_is_plain_text", "Content-Type: text\r\n\r\nhello", "hello", 0 },
        { "unreadable_content_type_is_plain_text", "Content-Type: ;;garbage\r\n\r\nhello", "hello", 0 },
        { "untyped_text_part_in_a_multipart",
            mixed + "--b\r\nContent-Type: text\r\n\r\nfirst\r\n--b\r\nContent-Type: /\r\n\r\nsecond\r\n--b--\r\n",
            "first\n\nsecond", 0 },
    };
}

class ParseBodyChoice : public testing::TestWithParam<BodyCase> { };

TEST_P(ParseBodyChoice, TextBodyAndAttachmentCount)
{
    const auto& c = GetParam();
    const auto m = parsed(c.raw);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.attachments.size(), c.attachments);
    // Compares just the first four characters, such as abov of above, because the HTML form writes
    // the break between joined texts differently.
    if (c.text) {
        EXPECT_NE(m.sanitized_html.value_or("").find(c.text->substr(0, 4)), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseBodyChoice, testing::ValuesIn(body_cases()), testing_support::CaseName {});

// A type without a subtype is read as text/plain for attachments as it is for bodies.
TEST(ParseBodies, UntypedTextAttachmentIsListedAsPlainText)
{
    const auto m = parsed("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nbody\r\n"
                          "--b\r\nContent-Type: text\r\nContent-Disposition: attachment; filename=t.txt\r\n\r\nT\r\n--b--\r\n");
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].mime_type, "text/plain");
    EXPECT_EQ(m.attachments[0].filename, "t.txt");
}

TEST(ParseBodies, HtmlPartsJoinInDocumentOrder)
{
    // Begins with its Content-Type field, so it can follow a Subject line as a whole message or a
    // delimiter as a nested part.
    const std::string html_image_html = "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
                                        "--m\r\nContent-Type: text/html\r\n\r\n<p>first</p>\r\n"
                                        "--m\r\nContent-Type: image/png; name=a.png\r\nContent-Disposition: inline\r\n"
                                        "Content-ID: <i1@x>\r\n\r\nP\r\n"
                                        "--m\r\nContent-Type: text/html\r\n\r\n<p>second</p>\r\n--m--\r\n";
    // The inline image takes its place between the two HTML parts as an img element, with the
    // part's name as alt text and its content id as the blocked source.
    const std::string joined
        = "<p>first</p><img data-penumbrix-blocked-src=\"cid:i1@x\" alt=\"a.png\" data-penumbrix-blocked=\"true\">"
          "<p>second</p>";
    struct Case {
        std::string raw;
        std::string html;
    };
    // The same mixed part at the top and inside an alternative must give the same HTML. In the
    // third case a plain-text footer follows the alternative and is added in a div of its own,
    // escaped and with its line break turned into br.
    const std::vector<Case> cases = {
        { "Subject: s\r\n" + html_image_html, joined },
        { "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\nplain\r\n--a\r\n"
                + html_image_html + "\r\n--a--\r\n",
            joined },
        { "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
          "--a\r\nContent-Type: text/plain\r\n\r\nplain\r\n--a\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--a--\r\n"
          "--o\r\nContent-Type: text/plain\r\n\r\n-- \r\nlist <footer> & co\r\n--o--\r\n",
            "<p>html</p><div>-- <br>list &lt;footer&gt; &amp; co</div>" },
    };
    for (const auto& c : cases) {
        const auto m = parsed(c.raw);
        EXPECT_EQ(m.sanitized_html, std::optional<std::string>(c.html));
    }
}

TEST(ParseBodies, TextThatIsNotBase64IsShownAsSent)
{
    // The commas, the full stop and the exclamation mark cannot occur in base64, so the label must
    // be wrong.
    const auto m = parsed("Subject: s\r\nContent-Type: text/plain; charset=us-ascii\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\nHello, this is plain text.\r\nBye!\r\n");
    EXPECT_EQ(m.text, std::optional<std::string>("Hello, this is plain text.\r\nBye!\r\n"));
    ASSERT_TRUE(m.sanitized_html);
    // The notice goes into the HTML alone; the plain text above is exactly what was sent, with its
    // line ends.
    EXPECT_EQ(*m.sanitized_html,
        "<p>Part of this message is shown as it was sent, because its encoding is broken</p>"
        "Hello, this is plain text.<br>Bye!<br>");
    // Valid base64 is decoded.
    EXPECT_EQ(parsed("Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n").text,
        std::optional<std::string>("hi"));
}

TEST(ParseBodies, MacLineEndsFrameTheMessage)
{
    std::string raw = "From: a@example.org\rSubject: old mac\rContent-Type: text/plain\r\r";
    for (int i = 0; i < 1000; ++i)
        raw += "line " + std::to_string(i) + " of a message written on a classic Mac\r";
    // If a lone CR were not a line end, the whole message would be one line of more than 16384
    // bytes, the longest header line that the limit cases let through. The assertion keeps the
    // input long enough for that.
    ASSERT_GT(raw.size(), 25000u);
    const auto m = parsed(raw);
    EXPECT_EQ(m.subject, std::optional<std::string>("old mac"));
    ASSERT_EQ(m.from.size(), 1u);
    ASSERT_TRUE(m.text);
    // The text gets LF for each lone CR, and the HTML form further down gets br.
    EXPECT_TRUE(m.text->starts_with("line 0 of a message written on a classic Mac\nline 1 "));
    ASSERT_TRUE(m.sanitized_html);
    EXPECT_TRUE(m.sanitized_html->starts_with("line 0 of a message written on a classic Mac<br>line 1 "));
}

TEST(ParseBodies, LongPlainTextIsShownInPartAndKeptWhole)
{
    // 9 MB of cron output, and a 6 MB column of short lines: their HTML forms exceed 8 MiB.
    const std::string wide = lines(9'000'000 / 90, std::string(88, 'c'));
    // 1,500,000 lines of 4 bytes, 6,000,000 in all. In HTML the CRLF of 2 bytes becomes a br of 4,
    // so the form grows to 9,000,000 bytes, over 8 MiB although the text is under it. The wide
    // body has 100,000 lines of 90 bytes and grows to 9,200,000.
    const std::string column = lines(6'000'000 / 4, "ab");
    for (const auto& body : { wide, column }) {
        const auto m = parsed("Subject: cron\r\nContent-Type: text/plain\r\n\r\n" + body);
        ASSERT_TRUE(m.text);
        // Nothing is cut from the text; the limit on the HTML shortens that form alone.
        EXPECT_EQ(m.text->size(), body.size());
        ASSERT_TRUE(m.sanitized_html);
        // The closing notice counts towards the limit, so room for it must be left when the text
        // is cut.
        EXPECT_LE(m.sanitized_html->size(), k_max_html_bytes);
        EXPECT_TRUE(m.sanitized_html->ends_with("<br><p>The rest of this message is too long to show</p>"));
    }
}

// Malformed framing, read as Python's email package reads it.
struct FramingCase {
    const char* name;
    std::string raw;
    // Nothing when no Subject field was recognised, which is how the cases tell a header block
    // that was ended early.
    std::optional<std::string> subject;
    std::optional<std::string> text;
    std::vector<std::string> attachments;
    friend void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<FramingCase> framing_cases()
{
    // A first line that starts with a blank is skipped, and the fields after it are still read. An
    // empty first line, or one that is no field, ends the header block at once, and a later line
    // that is no field ends it there. In the last two cases the offending line belongs to the body
    // and is not lost. Part header blocks follow the same rules, so a part without an empty line
    // still shows its text.
    const std::string mixed = "Subject: m\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    return {
        { "top_block_starting_with_a_space", " From: a@b.org\r\nSubject: x\r\n\r\nbody", "x", "body", {} },
        { "top_block_starting_with_a_blank_line", "\r\nSubject: x\r\n\r\nbody", std::nullopt,
            "Subject: x\r\n\r\nbody", {} },
        { "first_line_not_a_field", "Send list submissions to\r\n\tlist@x.org\r\n\r\nmore", std::nullopt,
            "Send list submissions to\r\n\tlist@x.org\r\n\r\nmore", {} },
        { "line_in_the_top_block_that_is_not_a_field", "Subject: x\r\nnot a field\r\nTo: y@z.org\r\n\r\nbody", "x",
            "not a field\r\nTo: y@z.org\r\n\r\nbody", {} },
        { "part_without_an_empty_line",
            mixed + "--b\r\nContent-Type: text/plain\r\nbody line\r\n"
                    "--b\r\nContent-Type: application/pdf; name=a.pdf\r\n\r\nP\r\n--b--\r\n",
            "m", "body line", { "a.pdf" } },
        { "part_block_starting_with_a_space",
            mixed + "--b\r\n \r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
                    "--b\r\n\tx\r\nContent-Type: image/png; name=p.png\r\n\r\nP\r\n--b--\r\n",
            "m", "first", { "p.png" } },
        { "signature_in_the_body_is_left_alone",
            "Subject: s\r\n\r\nHi\r\n-- \r\nJohn Doe\r\nPhone: 123\r\n", "s", "Hi\r\n-- \r\nJohn Doe\r\nPhone: 123\r\n",
            {} },
    };
}

class ParseFraming : public testing::TestWithParam<FramingCase> { };

TEST_P(ParseFraming, ReadAsPythonReadsIt)
{
    const auto& c = GetParam();
    const auto m = parsed(c.raw);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.text, c.text);
    // Collects the names in document order, so the comparison below also checks the order.
    std::vector<std::string> names;
    for (const auto& a : m.attachments)
        names.push_back(a.filename);
    EXPECT_EQ(names, c.attachments);
    // The size is that of the raw message as given, so lines skipped by the header rules still
    // count.
    EXPECT_EQ(m.size_bytes, c.raw.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseFraming, testing::ValuesIn(framing_cases()), testing_support::CaseName {});

} // namespace
} // namespace mime
