#include "mime/Build.h"
#include "mime/Texts.h"

#include "TestSupport.h"
#include "mime/Parse.h"

#include <functional>
#include <gtest/gtest.h>

namespace mime {
namespace {

MailboxAddress addr(std::string local, std::string domain, std::optional<std::string> name = std::nullopt)
{
    return core::mailbox_address_new(std::move(name), std::move(local), std::move(domain));
}

OutgoingMessage base_message()
{
    OutgoingMessage m;
    m.date = 1700000000;
    m.from = addr("me", "example.org", "Me");
    m.to = { addr("you", "example.net") };
    m.subject = "Hello";
    m.body_text = "Hi there";
    m.message_id = "fixed@example.org";
    return m;
}

std::vector<MailboxAddress> many(std::size_t n)
{
    std::vector<MailboxAddress> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(addr("u" + std::to_string(i), "example.net"));
    return out;
}

struct RefusalCase {
    const char* name;
    std::function<void(OutgoingMessage&)> change;
    std::optional<std::string> key; // nothing: builds
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<RefusalCase> refusal_cases()
{
    using M = OutgoingMessage;
    return {
        { "valid", [](M&) {}, std::nullopt },
        { "from_display_name_lf", [](M& m) { m.from = addr("me", "example.org", "Me\nBcc: x@y"); }, "from" },
        { "from_display_name_998", [](M& m) { m.from = addr("me", "example.org", std::string(998, 'n')); },
            std::nullopt },
        { "from_display_name_999", [](M& m) { m.from = addr("me", "example.org", std::string(999, 'n')); }, "from" },
        { "from_leading_blank_local", [](M& m) { m.from = addr(" me", "example.org"); }, "from" },
        { "from_two_at_signs", [](M& m) { m.from = addr("a@b", "example.org"); }, "from" },
        { "from_angle_bracket", [](M& m) { m.from = addr("<me", "example.org"); }, "from" },
        { "sender_cr", [](M& m) { m.sender = addr("s", "example.org\r"); }, "sender" },
        { "to_512", [](M& m) { m.to = many(512); }, std::nullopt },
        { "to_513",
            [](M& m) {
                m.to = many(513);
                m.to[0] = addr("bad local", "x");
            },
            "to" },
        { "cc_invalid",
            [](M& m) {
                m.cc = { addr("a", "b"), addr("c", ".d") };
            },
            "cc" },
        { "bcc_checked_when_not_written", [](M& m) { m.bcc = { addr("a b", "c") }; }, "bcc" },
        { "to_quoted_local_part", [](M& m) { m.to = { addr("\"System Administrator\"", "example.com") }; },
            std::nullopt },
        { "to_quoted_pair", [](M& m) { m.to = { addr("\"a\\\"b\"", "example.com") }; }, std::nullopt },
        { "to_quote_inside_quotes", [](M& m) { m.to = { addr("\"a\"b\"", "example.com") }; }, "to" },
        { "to_closing_quote_escaped", [](M& m) { m.to = { addr("\"ab\\\"", "example.com") }; }, "to" },
        { "to_tab_inside_quotes", [](M& m) { m.to = { addr("\"a\tb\"", "example.com") }; }, "to" },
        { "to_empty_quotes", [](M& m) { m.to = { addr("\"\"", "example.com") }; }, "to" },
        { "to_quoted_word_then_atom", [](M& m) { m.to = { addr("\"john\".doe", "example.com") }; }, "to" },
        { "to_quoted_bad_domain", [](M& m) { m.to = { addr("\"a b\"", ".example.com") }; }, "to" },
        { "reply_to_invalid", [](M& m) { m.reply_to = { addr("a", "b\v") }; }, "reply-to" },
        { "subject_4096", [](M& m) { m.subject = std::string(4096, 's'); }, std::nullopt },
        { "subject_4097", [](M& m) { m.subject = std::string(4097, 's'); }, "subject" },
        { "subject_tab", [](M& m) { m.subject = "a\tb"; }, std::nullopt },
        { "subject_nul", [](M& m) { m.subject = std::string("a\0b", 3); }, "subject" },
        { "message_id_998", [](M& m) { m.message_id = std::string(998, 'i'); }, std::nullopt },
        { "message_id_999", [](M& m) { m.message_id = std::string(999, 'i'); }, "message-id" },
        { "message_id_empty", [](M& m) { m.message_id = ""; }, "message-id" },
        { "message_id_brackets", [](M& m) { m.message_id = "<a@b>"; }, "message-id" },
        { "message_id_tab", [](M& m) { m.message_id = "a\t@b"; }, "message-id" },
        { "in_reply_to_blank", [](M& m) { m.in_reply_to = "a @b"; }, "in-reply-to" },
        { "in_reply_to_tab", [](M& m) { m.in_reply_to = "a\t@b"; }, "in-reply-to" },
        { "in_reply_to_empty", [](M& m) { m.in_reply_to = ""; }, std::nullopt },
        { "references_129", [](M& m) { m.references = std::vector<std::string>(129, "r@x"); }, "references" },
        { "references_bracket",
            [](M& m) {
                m.references = { "ok@x", "<no@x>" };
            },
            "references" },
        { "references_tab", [](M& m) { m.references = { "a\tb@x" }; }, "references" },
        { "custom_name_content",
            [](M& m) {
                m.custom_headers = { { "CONTENT-Type", "x" } };
            },
            "custom-header-name" },
        { "custom_name_subject_caps",
            [](M& m) {
                m.custom_headers = { { "SUBJECT", "x" } };
            },
            "custom-header-name" },
        { "custom_name_blank",
            [](M& m) {
                m.custom_headers = { { "X Tag", "x" } };
            },
            "custom-header-name" },
        { "custom_name_colon",
            [](M& m) {
                m.custom_headers = { { "X:Tag", "x" } };
            },
            "custom-header-name" },
        { "custom_name_empty",
            [](M& m) {
                m.custom_headers = { { "", "x" } };
            },
            "custom-header-name" },
        { "custom_name_78",
            [](M& m) {
                m.custom_headers = { { "X-" + std::string(76, 't'), "x" } };
            },
            std::nullopt },
        { "custom_name_79",
            [](M& m) {
                m.custom_headers = { { "X-" + std::string(77, 't'), "x" } };
            },
            "custom-header-name" },
        { "custom_value_lf",
            [](M& m) {
                m.custom_headers = { { "X-Tag", "a\nb" } };
            },
            "custom-header-value" },
        { "parts_512",
            [](M& m) {
                m.attachments.assign(300, OutgoingPart { "a.bin", "application/octet-stream", { 1 } });
                m.inline_parts.assign(212, OutgoingPart { "c@x", "image/png", { 2 } });
            },
            std::nullopt },
        { "parts_513",
            [](M& m) {
                m.attachments.assign(300, OutgoingPart { "a.bin", "application/octet-stream", { 1 } });
                m.inline_parts.assign(213, OutgoingPart { "c@x", "image/png", { 2 } });
            },
            "part-count" },
        { "attachment_type_cr",
            [](M& m) {
                m.attachments = { { "a", "text/plain\r\nX: y", {} } };
            },
            "attachment-content-type" },
        { "inline_type_lf",
            [](M& m) {
                m.inline_parts = { { "c@x", "image/png\n", {} } };
            },
            "inline-content-type" },
        { "inline_id_empty",
            [](M& m) {
                m.inline_parts = { { "", "image/png", {} } };
            },
            "inline-content-id" },
        { "inline_id_blank",
            [](M& m) {
                m.inline_parts = { { "a b", "image/png", {} } };
            },
            "inline-content-id" },
        { "inline_id_bracket",
            [](M& m) {
                m.inline_parts = { { "<a>", "image/png", {} } };
            },
            "inline-content-id" },
        { "first_failure_wins",
            [](M& m) {
                m.subject = std::string(5000, 's');
                m.cc = { addr("a b", "c") };
            },
            "cc" },
    };
}

class BuildRefusals : public testing::TestWithParam<RefusalCase> { };

TEST_P(BuildRefusals, RefusesWithTheFieldKey)
{
    OutgoingMessage m = base_message();
    GetParam().change(m);
    const auto before = m.subject;
    const auto built = build_message(m);
    EXPECT_EQ(m.subject, before);
    if (!GetParam().key) {
        EXPECT_TRUE(built.has_value()) << built.error().diagnostic.value_or("");
        return;
    }
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().code, core::ErrorCode::PolicyViolation);
    EXPECT_EQ(built.error().diagnostic, GetParam().key);
    // Each field's own text, never the code's default.
    EXPECT_EQ(built.error().message, core::keyed_text(refusal_texts(), *GetParam().key).value_or("(no text)"));
}

INSTANTIATE_TEST_SUITE_P(Cases, BuildRefusals, testing::ValuesIn(refusal_cases()), testing_support::CaseName {});

std::string header_block(const std::string& message)
{
    return message.substr(0, message.find("\r\n\r\n") + 2);
}

TEST(Build, HeaderFieldsInOrder)
{
    OutgoingMessage m = base_message();
    m.sender = addr("s", "example.org");
    m.cc = { addr("c", "example.net", "C, Jr.") };
    m.reply_to = { addr("r", "example.net") };
    m.bcc = { addr("b", "example.net") };
    m.in_reply_to = "parent@x";
    m.references = { "root@x", "", "parent@x" };
    m.custom_headers = { { "X-Tag", "plain value" }, { "Autocrypt", "addr=me@example.org; keydata=AAAA BBBB" } };
    const auto built = build_message(m);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(header_block(*built),
        "Message-ID: <fixed@example.org>\r\n"
        "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
        "From: Me <me@example.org>\r\n"
        "Sender: s@example.org\r\n"
        "To: you@example.net\r\n"
        "Cc: \"C, Jr.\" <c@example.net>\r\n"
        "Reply-To: r@example.net\r\n"
        "Subject: Hello\r\n"
        "In-Reply-To: <parent@x>\r\n"
        "References: <root@x> <parent@x>\r\n"
        "X-Tag: plain value\r\n"
        "Autocrypt: addr=me@example.org; keydata=AAAA BBBB\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=\"utf-8\"\r\n"
        "Content-Transfer-Encoding: 7bit\r\n");
    const auto draft = build_draft_message(m);
    ASSERT_TRUE(draft.has_value());
    EXPECT_NE(draft->find("\r\nBcc: b@example.net\r\n"), std::string::npos);
    EXPECT_FALSE(m.write_bcc); // the draft works on a copy
}

TEST(Build, ObsoleteLocalPartsAreWrittenQuoted)
{
    // A reply to a sender read with an obsolete local part goes out in the quoted form, never the
    // obsolete dot-atom.
    OutgoingMessage m = base_message();
    m.to = { addr("taro..yamada", "docomo.ne.jp"), addr("j.doe.", "example.org") };
    const auto built = build_message(m);
    ASSERT_TRUE(built.has_value());
    EXPECT_NE(built->find("To: \"taro..yamada\"@docomo.ne.jp, \"j.doe.\"@example.org\r\n"), std::string::npos);
    const auto back = parse_message(*built);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->to.size(), 2u);
    EXPECT_EQ(back->to[0].local_part, "taro..yamada");
}

TEST(Build, QuotedLocalPartsAreWrittenAsOneQuotedString)
{
    // A sender read as "System Administrator"@example.com is replied to in that form, bare and in
    // angle brackets after a name, and reads back as the same address.
    OutgoingMessage m = base_message();
    m.to = { addr("\"System Administrator\"", "example.com"), addr("\"a\\\"b\"", "example.com", "Quoted Pair") };
    const auto built = build_message(m);
    ASSERT_TRUE(built.has_value()) << built.error().diagnostic.value_or("");
    EXPECT_NE(built->find("To: \"System Administrator\"@example.com, Quoted Pair <\"a\\\"b\"@example.com>\r\n"),
        std::string::npos)
        << *built;
    const auto back = parse_message(*built);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->to.size(), 2u);
    EXPECT_EQ(back->to[0], m.to[0]);
    EXPECT_EQ(back->to[1], m.to[1]);
}

TEST(Build, EmptyInReplyToIsLeftOut)
{
    OutgoingMessage m = base_message();
    m.in_reply_to = "";
    const auto built = build_message(m);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->find("In-Reply-To"), std::string::npos);
}

TEST(Build, GeneratedMessageIdsDifferAndUseTheSenderDomain)
{
    OutgoingMessage m = base_message();
    m.message_id.reset();
    const auto a = parse_message(*build_message(m));
    const auto b = parse_message(*build_message(m));
    ASSERT_TRUE(a && b && a->message_id && b->message_id);
    EXPECT_NE(*a->message_id, *b->message_id);
    EXPECT_TRUE(a->message_id->ends_with("@example.org"));
}

// A text attachment names UTF-8 exactly when its bytes are UTF-8; a type with its own
// parameters, and any other type, is written as given.
TEST(Build, TextAttachmentCharset)
{
    struct Case {
        const char* type;
        std::vector<std::uint8_t> bytes;
        bool names_utf8;
    };
    const Case cases[] = {
        { "text/plain", { 'h', 'i' }, true },
        { "text/plain", { 'c', 0xC3, 0xA9 }, true },
        { "text/csv", {}, true },
        { "TEXT/Plain", { 'x' }, true },
        { "text/plain", { 'c', 0xE9 }, false },
        { "text/plain", { 0xC3 }, false },
        { "text/plain", { 0xED, 0xA0, 0x80 }, false },
        { "text/plain; charset=iso-8859-1", { 'c', 0xE9 }, false },
        { "application/octet-stream", { 'h', 'i' }, false },
        { "image/png", { 'h' }, false },
    };
    for (const Case& c : cases) {
        OutgoingMessage m = base_message();
        m.attachments = { { "f", c.type, c.bytes } };
        const BodyPart tree = build_body_parts(m);
        ASSERT_EQ(tree.children.size(), 2u);
        const auto& params = tree.children[1].params;
        if (c.names_utf8)
            EXPECT_EQ(params, (std::vector<std::pair<std::string, std::string>> { { "charset", "utf-8" } })) << c.type;
        else
            EXPECT_TRUE(params.empty()) << c.type;
        auto built = build_message(m);
        ASSERT_TRUE(built);
        // The text body names it once; the attachment once more when it is UTF-8.
        std::size_t named = 0;
        for (auto at = built->find("charset=\"utf-8\""); at != std::string::npos; at = built->find("charset=\"utf-8\"", at + 1))
            ++named;
        EXPECT_EQ(named, c.names_utf8 ? 2u : 1u) << c.type;
    }
}

TEST(Build, TreeShapes)
{
    OutgoingMessage m = base_message();
    m.body_html = "<p>hi</p>";
    m.inline_parts = { { "img1@x", "image/png", { 1, 2, 3 } } };
    m.attachments = { { "../../evil.exe", "application/octet-stream", { 4 } }, { "", "text/plain", { 5 } } };
    const BodyPart tree = build_body_parts(m);
    ASSERT_EQ(tree.content_type, "multipart/mixed");
    ASSERT_EQ(tree.children.size(), 3u);
    const BodyPart& related = tree.children[0];
    ASSERT_EQ(related.content_type, "multipart/related");
    EXPECT_EQ(related.params.back(), (std::pair<std::string, std::string> { "type", "multipart/alternative" }));
    ASSERT_EQ(related.children.size(), 2u);
    EXPECT_EQ(related.children[0].content_type, "multipart/alternative");
    EXPECT_EQ(related.children[0].children[0].content_type, "text/plain");
    EXPECT_EQ(related.children[0].children[1].content_type, "text/html");
    EXPECT_EQ(related.children[1].headers[1].second, "<img1@x>");
    EXPECT_EQ(tree.children[1].headers[0].second, "attachment; filename=\"evil.exe\"");
    EXPECT_EQ(tree.children[2].headers[0].second, "attachment; filename=\"attachment\"");

    OutgoingMessage html_only = base_message();
    html_only.body_text.reset();
    html_only.body_html = "<p>x</p>";
    html_only.inline_parts = { { "i@x", "image/gif", {} } };
    const BodyPart related_only = build_body_parts(html_only);
    EXPECT_EQ(related_only.content_type, "multipart/related");
    EXPECT_EQ(related_only.params.back().second, "text/html");

    OutgoingMessage empty = base_message();
    empty.body_text.reset();
    const BodyPart none = build_body_parts(empty);
    EXPECT_EQ(none.content_type, "text/plain");
    EXPECT_TRUE(none.content.empty());
}

TEST(Build, NonAsciiValuesAreEncodedAndLinesStayShort)
{
    OutgoingMessage m = base_message();
    m.from = addr("me", "example.org",
        "J\xC3\xB6rg \xE2\x80\x9CQuote\xE2\x80\x9D M\xC3\xBCller-L\xC3\xBC"
        "denscheidt");
    m.subject = std::string(40, 'x') + " \xC3\xA4 " + std::string(200, 'y');
    m.custom_headers = { { "X-Note", "gr\xC3\xBC\xC3\x9F" } };
    m.to = many(40);
    const auto built = build_message(m);
    ASSERT_TRUE(built.has_value());
    const std::string headers = header_block(*built);
    for (char c : headers)
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    std::size_t start = 0;
    while (start < headers.size()) {
        const auto end = headers.find("\r\n", start);
        EXPECT_LE(end - start, 998u);
        start = end + 2;
    }
    const auto parsed = parse_message(*built);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->subject, m.subject);
    EXPECT_EQ(parsed->from.at(0).display_name, m.from.display_name);
    EXPECT_EQ(parsed->to.size(), 40u);
}

TEST(Build, NoBodyLineBeginsWithFromAndASpace)
{
    // Plain ASCII, 8-bit text, and a long line whose soft break would leave "From " at a line start.
    for (const std::string& body : { std::string("From the desk of me\nFrom\nFromage\n a From b\n"),
             std::string("Gr\xC3\xBC\xC3\x9F\nFrom here on\n"), "\xC3\xA4" + std::string(69, 'x') + "From there\n" }) {
        OutgoingMessage m = base_message();
        m.body_text = body;
        const auto built = build_message(m);
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(built->find("\nFrom "), std::string::npos) << *built;
        EXPECT_NE(built->find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
        const auto parsed = parse_message(*built);
        ASSERT_TRUE(parsed.has_value());
        std::string text = parsed->text.value_or("");
        std::erase(text, '\r');
        EXPECT_EQ(text, body);
    }
    OutgoingMessage m = base_message();
    m.body_text = "Fromage\nnot From here\n";
    EXPECT_NE(build_message(m)->find("Content-Transfer-Encoding: 7bit"), std::string::npos);
}

} // namespace
} // namespace mime
