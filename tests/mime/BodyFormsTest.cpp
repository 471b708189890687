// What a person reads of a message: attachment sizes as the sender's files have them, the text
// form holding every body part the HTML view shows, and senders kept when the MIME parser refuses
// their phrase or a byte of their address (read as Python's email package reads them).
#include "mime/Parse.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

struct SizeCase {
    const char* name;
    // A part needs either a name parameter or an attachment disposition to be listed as an
    // attachment here; the 8-bit case has only the disposition, the others only the name.
    std::string part; // the part's header fields and body
    std::uint64_t size;
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

// The bytes a saved attachment has: the transfer encoding undone, never converted to UTF-8.
std::vector<SizeCase> size_cases()
{
    // The sizes follow from the encoded text. In the first case each =E9 is one byte, so "caf=E9
    // =E9t=E9" counts 8, where UTF-8 would need 11 because each of the three accented letters
    // takes two bytes. For base64, every four characters give three bytes, less one for each '=':
    // eight characters ending in "==" make 4 bytes, and eight without padding make 6.
    return {
        { "latin1_text_quoted_printable",
            "Content-Type: text/plain; charset=iso-8859-1; name=a.txt\r\nContent-Transfer-Encoding: quoted-printable"
            "\r\n\r\ncaf=E9 =E9t=E9",
            8 },
        { "latin1_text_8bit", "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Disposition: attachment\r\n\r\n\xE9\xE9",
            2 },
        { "gbk_text_base64", "Content-Type: text/plain; charset=gbk; name=b.txt\r\nContent-Transfer-Encoding: base64\r\n\r\nxOO6ww==",
            4 },
        { "utf16_html", "Content-Type: text/html; charset=utf-16le; name=c.html\r\nContent-Transfer-Encoding: base64\r\n\r\nPABwAD4A",
            6 },
        { "binary_base64", "Content-Type: application/octet-stream; name=d.bin\r\nContent-Transfer-Encoding: base64\r\n\r\nAAECAw==",
            4 },
    };
}

class AttachmentSizes : public testing::TestWithParam<SizeCase> { };

TEST_P(AttachmentSizes, CountThePartsBytes)
{
    // The leading plain text part serves as the message body, which leaves the part under test as
    // the only attachment. The line break before the closing "--b--" belongs to the boundary, not
    // to the part, so it must not be counted in the size.
    const auto m = parse_message("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                                 "body\r\n--b\r\n"
        + GetParam().part + "\r\n--b--\r\n");
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->attachments.size(), 1u);
    EXPECT_EQ(m->attachments[0].size_bytes, GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Cases, AttachmentSizes, testing::ValuesIn(size_cases()), testing_support::CaseName {});

struct TextFormCase {
    const char* name;
    std::string parts; // multipart/mixed parts, boundary "b"
    std::vector<std::string> texts; // every one must be in the text form, in this order
    friend void PrintTo(const TextFormCase& c, std::ostream* os) { *os << c.name; }
};

// Returns a whole part, from its "--b" line to the final line break, so parts can be joined with +
// in any order and the test only has to add the closing boundary. The text goes into the paragraph
// unescaped, so it must not contain markup characters.
std::string html_part(std::string_view text)
{
    return "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" + std::string(text) + "</p>\r\n";
}
std::string plain_part(std::string_view text)
{
    return "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(text) + "\r\n";
}
// Carries neither a file name nor a disposition; it stands between two text parts to show that
// reading goes on after a part that is not text.
const std::string k_image = "--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n";

std::vector<TextFormCase> text_form_cases()
{
    // The last case has no HTML part at all, yet the test still expects an HTML view holding both
    // plain texts.
    return {
        { "html_image_html", html_part("first words") + k_image + html_part("second words"),
            { "first words", "second words" } },
        { "html_plain_html", html_part("one") + plain_part("two") + html_part("three"), { "one", "two", "three" } },
        { "plain_image_html", plain_part("start") + k_image + html_part("end"), { "start", "end" } },
        { "plain_image_plain", plain_part("start") + k_image + plain_part("end"), { "start", "end" } },
    };
}

class TextForm : public testing::TestWithParam<TextFormCase> { };

TEST_P(TextForm, HoldsEveryBodyPartTheHtmlViewShows)
{
    const auto m = parse_message("Content-Type: multipart/mixed; boundary=b\r\n\r\n" + GetParam().parts + "--b--\r\n");
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(m->text.has_value());
    ASSERT_TRUE(m->sanitized_html.has_value());
    // Each search starts where the previous match ended, which enforces the order and keeps one
    // stretch of text from matching twice. If "first words" is found at 0, "second words" is
    // looked for from 11 on. The HTML view is searched from its start each time, so only presence
    // is checked there.
    std::size_t text_at = 0;
    for (const auto& piece : GetParam().texts) {
        const auto found = m->text->find(piece, text_at);
        // Must stop the test on a miss: npos plus the length of the piece would wrap round to a
        // small offset, and the following searches would go on from a meaningless place.
        ASSERT_NE(found, std::string::npos) << "\"" << piece << "\" in the text form: " << *m->text;
        text_at = found + piece.size();
        EXPECT_NE(m->sanitized_html->find(piece), std::string::npos) << piece << " in the HTML view";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TextForm, testing::ValuesIn(text_form_cases()), testing_support::CaseName {});

struct SenderCase {
    const char* name;
    // The raw field value, placed unchanged after "From: ", so it may hold bytes that are not
    // valid UTF-8.
    std::string from;
    std::string address;
    std::optional<std::string> display_name;
    friend void PrintTo(const SenderCase& c, std::ostream* os) { *os << c.name; }
};

// Python's email.utils.getaddresses gives the same pairs for these.
std::vector<SenderCase> sender_cases()
{
    // The byte E9 followed by 'r' is not valid UTF-8, so it is expected as the replacement
    // character U+FFFD, the bytes EF BF BD, while the letters around it stay. A lone dot is a name
    // whether quoted or not, and a missing phrase gives no name instead of an empty one.
    return {
        { "dot_phrase", ". <user@example.com>", "user@example.com", "." },
        { "raw_byte_in_local_part", "Name <us\xE9r@example.com>", "us\xEF\xBF\xBDr@example.com", "Name" },
        { "raw_byte_alone", "<us\xE9r@example.com>", "us\xEF\xBF\xBDr@example.com", std::nullopt },
        { "quoted_dot_phrase", "\".\" <user@example.com>", "user@example.com", "." },
        { "plain_name_unchanged", "Ann Lee <ann@example.com>", "ann@example.com", "Ann Lee" },
    };
}

class BrokenSender : public testing::TestWithParam<SenderCase> { };

TEST_P(BrokenSender, KeepsTheAngleBracketAddress)
{
    const auto& c = GetParam();
    // The To field puts a mailbox with the same lone-dot phrase after an ordinary one, so every
    // case also checks a list where just one member is malformed.
    const auto m = parse_message("From: " + c.from + "\r\nTo: x@example.org, . <y@example.org>\r\nSubject: s\r\n\r\nbody");
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->from.size(), 1u);
    EXPECT_EQ(m->from[0].local_part + "@" + m->from[0].domain, c.address);
    EXPECT_EQ(m->from[0].display_name, c.display_name);
    ASSERT_EQ(m->to.size(), 2u) << "a broken mailbox in a list leaves the others";
    // Joining the two domains checks both mailboxes in one comparison; the size assertion above
    // makes the indexing valid.
    EXPECT_EQ(m->to[0].domain + m->to[1].domain, "example.orgexample.org");
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenSender, testing::ValuesIn(sender_cases()), testing_support::CaseName {});

} // namespace
} // namespace mime
