// Python's email package as an independent peer: it must read our corpus the way parse_message
// does, and read what build_message writes back to the same headers, parts and bytes.
#include "mime/Build.h"
#include "mime/Filename.h"
#include "mime/Parse.h"

#include "TestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

namespace mime {
namespace {

using nlohmann::json;
using namespace testing_support;

// Writes the message to a temporary file, runs the peer script on it and parses the JSON it
// prints. A failed command gives nullopt, while output that is not JSON makes json::parse throw,
// which gtest reports as a failure of the test.
std::optional<json> python_view(std::string_view raw)
{
    // The object has to stay in scope until run_command returns, because the script opens the file
    // by its path.
    TempFile file(raw, "message.eml");
    auto out = run_command(std::string(k_python) + " " + peer_script("email_peer.py") + " " + file.path());
    if (!out)
        return std::nullopt;
    return json::parse(*out);
}

// Turns CR LF into LF and drops line ends at the end of the text. A CR that is not followed by LF
// stays inside the text, and blanks at the end are kept, so a lost trailing space is a difference.
std::string normalised(std::string text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Keeps null apart from an empty string, so a missing header does not equal an empty one. A value
// that is neither null nor a string makes get throw.
std::optional<std::string> opt_string(const json& value)
{
    return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
}

// Compares the two lists position by position, so order counts. The assertion on the sizes must
// come first, since the loop indexes both lists; it leaves this helper alone, and the calling test
// goes on with its next check.
void expect_same_addresses(const std::vector<MailboxAddress>& ours, const json& theirs, std::string_view field)
{
    ASSERT_EQ(ours.size(), theirs.size()) << field;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        // Python writes a local part that is not a dot-atom in quotes; the address is the same.
        std::string spec = theirs[i][1].get<std::string>();
        // For "a:b"@example.org the closing quote is at index 4: characters 1 to 3 give a:b, and
        // the rest from index 5 gives @example.org.
        if (spec.starts_with('"')) {
            const auto close = spec.find("\"@");
            spec = spec.substr(1, close - 1) + spec.substr(close + 1);
        }
        EXPECT_EQ(ours[i].local_part + "@" + ours[i].domain, spec) << field;
        // Both sides are optionals, so an address without a display name differs from one with an
        // empty name.
        EXPECT_EQ(ours[i].display_name, opt_string(theirs[i][0])) << field;
    }
}

struct CorpusCase {
    const char* name;
    std::string raw;
    friend void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.name; }
};

// The message literals below hold LF line ends, and this gives them the CRLF that mail uses on the
// wire. It adds a CR before each LF without looking back, so text that already has CRLF must not
// be passed in.
std::string crlf(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\r\n";
        else
            out += c;
    }
    return out;
}

// Messages that both parsers must read alike: encoded words, groups, folded fields, nested and
// forwarded parts, a missing closing delimiter and a boundary that never occurs. The raw literals
// use the MSG delimiter, so quotes and parentheses can stand unescaped. The Latin-1 case is an
// ordinary literal instead, because its bytes above 127 have to be written as escapes.
std::vector<CorpusCase> corpus()
{
    return {
        { "alternative_qp_encoded_words", crlf(R"MSG(From: =?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <joerg@example.de>
To: Ann <ann@example.org>, "Lee, Bob" <bob@example.org>
Cc: team: carol@example.org, dave@example.org;
Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?= and more
Message-ID: <alt.1@example.de>
Date: Tue, 15 Dec 2026 10:00:00 +0100
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary="==alt=="

--==alt==
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: quoted-printable

Gr=C3=BC=C3=9Fe,
a long line that is soft=
 broken here.
--==alt==
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: quoted-printable

<p>Gr=C3=BC=C3=9Fe</p>
--==alt==--
)MSG") },
        { "related_inline_image", crlf(R"MSG(From: news@shop.example
To: you@example.net
Subject: Offer
Content-Type: multipart/related; boundary=rel; type="text/html"

--rel
Content-Type: text/html; charset=us-ascii

<html><body><img src="cid:logo@shop"><p>Hi</p></body></html>
--rel
Content-Type: image/png
Content-Transfer-Encoding: base64
Content-ID: <logo@shop>

iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGBgAAAABQABh6FO1AAAAABJRU5ErkJggg==
--rel--
)MSG") },
        { "nested_with_attachments", crlf(R"MSG(From: Ann <ann@example.org>
To: bob@example.org
Subject: Report
In-Reply-To: <q1@example.org>
References: <root@example.org>
 <q1@example.org>
Content-Type: multipart/mixed; boundary=outer

preamble
--outer
Content-Type: multipart/alternative; boundary=inner

--inner
Content-Type: text/plain; charset=utf-8

See the report.
--inner
Content-Type: text/html; charset=utf-8

<p>See the <b>report</b>.</p>
--inner--

--outer
Content-Type: application/pdf
Content-Disposition: attachment; filename*=utf-8''%C3%A9t%C3%A9%20report.pdf
Content-Transfer-Encoding: base64

JVBERi0xLjQKJcfsj6IK
--outer
Content-Type: text/csv; name="data.csv"

a,b
1,2
--outer
Content-Type: message/rfc822

From: inner@example.org
Subject: Forwarded
Content-Type: multipart/mixed; boundary=fw

--fw
Content-Type: text/plain

inner body
--fw
Content-Type: application/zip; name=z.zip
Content-Transfer-Encoding: base64

UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==
--fw--

--outer--
epilogue
)MSG") },
        { "eight_bit_latin1",
            crlf("From: a@example.org\nTo: b@example.org\nSubject: =?iso-8859-1?q?caf=E9?=\n"
                 "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n"
                 "Caf\xE9 cr\xE8me\nsecond line\n") },
        { "missing_closing_boundary", crlf(R"MSG(From: a@example.org
Subject: cut off
Content-Type: multipart/mixed; boundary=cut

--cut
Content-Type: text/plain

first
--cut
Content-Type: application/octet-stream; name=blob.bin
Content-Transfer-Encoding: base64

AAECAwQ=
)MSG") },
        { "boundary_never_used", crlf(R"MSG(From: a@example.org
Subject: no parts
Content-Type: multipart/mixed; boundary=nothere

just text without any delimiter
)MSG") },
        { "folded_headers_reply_to", crlf(R"MSG(From: "Support, Team" <help@example.com>
Reply-To: "Tickets (auto)" <tickets@example.com>,
 other@example.com
Sender: robot@example.com
To: a@example.org
Subject: a folded
 subject line
Message-ID:
 <folded.id@example.com>
Content-Type: text/plain

body
)MSG") },
        { "text_attachment_with_name", crlf(R"MSG(From: a@example.org
Subject: notes
Content-Type: multipart/mixed; boundary=m

--m
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: base64

SGVsbG8gd29ybGQ=
--m
Content-Type: text/plain; name="notes.txt"
Content-Disposition: inline

note text
--m--
)MSG") },
    };
}

class MimeInteropParse : public testing::TestWithParam<CorpusCase> { };

TEST_P(MimeInteropParse, PythonEmailAgrees)
{
    // Comes before any parsing, so the test does no work when the Python package it compares with
    // is not there.
    MIME_REQUIRE_PEER(python_has("email"), "python3 email package");
    const auto& raw = GetParam().raw;
    const auto ours = parse_message(raw);
    // The lines below dereference the result, so a failed parse has to end the test here.
    ASSERT_TRUE(ours.has_value()) << ours.error().diagnostic.value_or("");
    const auto theirs = python_view(raw);
    ASSERT_TRUE(theirs.has_value());
    const json& t = *theirs;

    EXPECT_EQ(ours->subject, opt_string(t["subject"]));
    expect_same_addresses(ours->from, t["from"], "from");
    expect_same_addresses(ours->to, t["to"], "to");
    expect_same_addresses(ours->cc, t["cc"], "cc");
    expect_same_addresses(ours->reply_to, t["reply_to"], "reply-to");
    EXPECT_EQ(ours->message_id, opt_string(t["message_id"]));
    EXPECT_EQ(ours->in_reply_to, opt_string(t["in_reply_to"]));
    EXPECT_EQ(ours->references, t["references"].get<std::vector<std::string>>());
    // Checked in one direction: a date that Python reads must be read by us to the same second.
    // When Python gives none, our value is not looked at.
    if (!t["date"].is_null()) {
        ASSERT_TRUE(ours->date.has_value());
        EXPECT_EQ(ours->date->to_unix(), static_cast<std::int64_t>(t["date"].get<double>()));
    }
    // Python has no text body for a message with HTML alone, as in related_inline_image. Our
    // parser may still give text then, provided there is HTML it can be derived from.
    if (t["text"].is_null())
        EXPECT_FALSE(ours->text && !ours->sanitized_html);
    else
        EXPECT_EQ(normalised(ours->text.value_or("")), normalised(t["text"].get<std::string>()));

    // The same attachments, as multisets of (file name, type, size). Text sizes are left out:
    // Python reports text with LF line ends, we keep the message's own.
    using Row = std::tuple<std::string, std::string, std::int64_t>;
    std::vector<Row> our_rows, their_rows;
    // The size is -1 for text and for message/rfc822, so those rows match by name and type. A
    // text/csv part named data.csv gives the row data.csv, text/csv, -1 on both sides whatever its
    // line ends.
    for (const auto& a : ours->attachments)
        our_rows.emplace_back(a.filename, a.mime_type,
            a.mime_type == "message/rfc822" || a.mime_type.starts_with("text/") ? -1 : std::int64_t(a.size_bytes));
    // Python's file names pass through our sanitising, because ours are already the sanitised
    // form. A row without a size in the peer's output gets -1, which is what the message/rfc822
    // rows on our side need to match.
    for (const auto& p : t["listed"]) {
        const auto name = opt_string(p["filename"]);
        their_rows.emplace_back(
            sanitize_attachment_filename(name ? std::optional<std::string_view>(*name) : std::nullopt),
            p["type"].get<std::string>(),
            p.contains("size") && !p["type"].get<std::string>().starts_with("text/") ? p["size"].get<std::int64_t>()
                                                                                     : -1);
    }
    // Sorting both lists removes the order from the comparison but keeps duplicates, so two equal
    // attachments must be found twice.
    std::sort(our_rows.begin(), our_rows.end());
    std::sort(their_rows.begin(), their_rows.end());
    EXPECT_EQ(our_rows, their_rows);
}

INSTANTIATE_TEST_SUITE_P(Corpus, MimeInteropParse, testing::ValuesIn(corpus()), CaseName {});

// Gives the digest as 64 lower-case hex digits, the form in which the peer's sha256 values are
// compared.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // The high four bits come first: 0xC3 gives index 12 and then 3, so c3.
    for (unsigned char b : digest)
        out += { hex[b >> 4], hex[b & 15] };
    return out;
}

// Takes the name last so that it can be left out, while mailbox_address_new wants it first; the
// reordering happens here.
MailboxAddress addr(std::string local, std::string domain, std::optional<std::string> name = std::nullopt)
{
    return core::mailbox_address_new(std::move(name), std::move(local), std::move(domain));
}

// Builds one message that uses nearly every field of OutgoingMessage, writes it as a normal
// message and as a draft, and compares Python's reading with the input. The sole difference
// allowed between the two is the Bcc field.
TEST(MimeInteropBuild, PythonReadsWhatWeBuild)
{
    MIME_REQUIRE_PEER(python_has("email"), "python3 email package");
    OutgoingMessage m;
    m.date = 1781517600;
    // The quotes inside the display name and the two non-ASCII letters must both survive the
    // writing of the From field.
    m.from = addr("joerg", "example.de", "J\xC3\xB6rg \"the\" M\xC3\xBCller");
    m.sender = addr("robot", "example.de");
    m.to = { addr("ann", "example.org", "Lee, Ann"), addr("bob", "example.org") };
    // The colon makes the local part no dot-atom, so it has to be quoted in the header;
    // expect_same_addresses takes the quotes off again.
    m.cc = { addr("a:b", "example.org", "Colon Local") };
    m.reply_to = { addr("tickets", "example.com", "Tickets (auto)") };
    // Expected in the draft, and expected to be absent from the built message, where it would show
    // hidden recipients to the others.
    m.bcc = { addr("hidden", "example.org") };
    // The literal is split after the escape because the following letter e is a hex digit and
    // would be read as part of it. The subject also holds text that looks like an encoded word but
    // is none, and a run of 120 letters with no place to fold.
    m.subject = "Gr\xC3\xBC\xC3\x9F"
                "e =?not-a-word?= and a long tail "
        + std::string(120, 'x') + " end";
    m.message_id = "built.1@example.de";
    m.in_reply_to = "parent@example.org";
    m.references = { "root@example.org", "parent@example.org" };
    m.custom_headers = { { "X-Mailer-Note", "plain" }, { "X-Unicode", "\xE2\x9C\x93 checked" } };
    // The space before the second line break and the non-ASCII letter are there to be lost if the
    // transfer encoding is wrong.
    m.body_text = "Line one\nLine two with \xC3\xA9 and a trailing space \nlast";
    m.body_html = "<p>Line one</p><img src=\"cid:img1@example.de\">";
    // The content id equals the cid in the HTML above, and the part is expected inside
    // multipart/related beside the body.
    m.inline_parts = { { "img1@example.de", "image/png", { 0x89, 'P', 'N', 'G', 0, 1, 2 } } };
    std::vector<std::uint8_t> blob(5000);
    // 7 and 256 share no factor, so the first 256 bytes hold each byte value once, CR, LF and zero
    // included, and then the pattern repeats.
    for (std::size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<std::uint8_t>(i * 7);
    // Text attachments: UTF-8 text names its charset; other bytes are left without one.
    m.attachments = { { "../../r\xC3\xA9sum\xC3\xA9 \"final\".pdf", "application/pdf", blob },
        { "notes.txt", "text/plain", { 'h', 'i', 0xC3, 0xA9 } }, { "latin1.txt", "text/plain", { 'h', 0xE9 } },
        { "data.csv", "text/csv", { 'a', ',', 'b' } } };

    for (const bool draft : { false, true }) {
        const auto built = draft ? build_draft_message(m) : build_message(m);
        ASSERT_TRUE(built.has_value());
        const auto theirs = python_view(*built);
        ASSERT_TRUE(theirs.has_value());
        const json& t = *theirs;
        EXPECT_EQ(t["subject"].get<std::string>(), m.subject);
        // A single sender is wrapped in a list so that the same helper checks it, which also
        // proves that exactly one mailbox was written.
        expect_same_addresses({ m.from }, t["from"], "from");
        expect_same_addresses({ *m.sender }, t["sender"], "sender");
        expect_same_addresses(m.to, t["to"], "to");
        expect_same_addresses(m.cc, t["cc"], "cc");
        expect_same_addresses(m.reply_to, t["reply_to"], "reply-to");
        expect_same_addresses(draft ? m.bcc : std::vector<MailboxAddress> {}, t["bcc"], "bcc");
        EXPECT_EQ(t["message_id"], *m.message_id);
        EXPECT_EQ(t["in_reply_to"], *m.in_reply_to);
        EXPECT_EQ(t["references"].get<std::vector<std::string>>(), m.references);
        EXPECT_EQ(t["date"].get<double>(), 1781517600.0);
        std::vector<std::string> names;
        // The complete list of top-level fields is compared in order, so an extra, missing or
        // moved field fails, and so does a Bcc in the message that is not a draft.
        for (const auto& h : t["headers"])
            names.push_back(h[0]);
        std::vector<std::string> expected_names = { "Message-ID", "Date", "From", "Sender", "To", "Cc", "Reply-To" };
        if (draft)
            expected_names.push_back("Bcc");
        for (auto n :
            { "Subject", "In-Reply-To", "References", "X-Mailer-Note", "X-Unicode", "MIME-Version", "Content-Type" })
            expected_names.push_back(n);
        EXPECT_EQ(names, expected_names);
        // Counting from the end works with and without Bcc: X-Unicode is third from last, index 11
        // of 14 names or 12 of 15.
        EXPECT_EQ(t["headers"][names.size() - 3][1], "\xE2\x9C\x93 checked");
        // The types are listed parent first. The mixed part holds the related part and the four
        // attachments; the related part holds the alternative pair and then the image.
        EXPECT_EQ(t["structure"],
            json({ "multipart/mixed", "multipart/related", "multipart/alternative", "text/plain", "text/html",
                "image/png", "application/pdf", "text/plain", "text/plain", "text/csv" }));
        EXPECT_EQ(normalised(t["text"].get<std::string>()), normalised(*m.body_text));
        EXPECT_EQ(normalised(t["html"].get<std::string>()), normalised(*m.body_html));
        const json& listed = t["listed"];
        // One inline part and four attachments. The indexes below depend on this count and on the
        // order in which they were added.
        ASSERT_EQ(listed.size(), 5u);
        EXPECT_EQ(listed[0]["cid"], "img1@example.de");
        EXPECT_EQ(listed[0]["sha256"], sha256_hex(m.inline_parts[0].bytes));
        // The leading path ../../ is gone from the name, while the accents and the quotes are
        // kept.
        EXPECT_EQ(listed[1]["filename"], "r\xC3\xA9sum\xC3\xA9 \"final\".pdf");
        EXPECT_EQ(listed[1]["sha256"], sha256_hex(blob));
        EXPECT_EQ(listed[2]["filename"], "notes.txt");
        EXPECT_EQ(listed[2]["disposition"], "attachment");
        EXPECT_EQ(listed[2]["charset"], "utf-8");
        EXPECT_EQ(listed[2]["sha256"], sha256_hex(m.attachments[1].bytes));
        // The byte 0xE9 at the end is not valid UTF-8, so no charset is claimed. The plain ASCII
        // of data.csv below is valid UTF-8 and is labelled as such.
        EXPECT_TRUE(listed[3]["charset"].is_null()) << listed[3];
        EXPECT_EQ(listed[4]["charset"], "utf-8");
        EXPECT_TRUE(listed[1]["charset"].is_null());
    }
}

// A round trip through our own writer and reader that needs no Python, so it also runs where the
// peer is not installed.
TEST(MimeInteropBuild, OurParserReadsWhatWeBuild)
{
    OutgoingMessage m;
    m.from = addr("me", "example.org", "\xC3\x89milie");
    m.to = { addr("you", "example.net") };
    m.subject = "R\xC3\xA9union";
    m.body_text = "Bonjour";
    m.attachments = { { "plan.pdf", "application/pdf", { 1, 2, 3, 4 } } };
    const auto built = build_message(m);
    ASSERT_TRUE(built.has_value());
    const auto parsed = parse_message(*built);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->subject, m.subject);
    EXPECT_EQ(parsed->from.at(0).canonical_display, "\xC3\x89milie <me@example.org>");
    EXPECT_EQ(parsed->text, std::optional<std::string>("Bonjour"));
    ASSERT_EQ(parsed->attachments.size(), 1u);
    EXPECT_EQ(parsed->attachments[0].filename, "plan.pdf");
    EXPECT_EQ(parsed->attachments[0].size_bytes, 4u);
    // The text body is part 1 of the multipart, so the first attachment has path 2.
    EXPECT_EQ(parsed->attachments[0].part_path, "2");
}

} // namespace
} // namespace mime
