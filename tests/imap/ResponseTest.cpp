/*
 * Checks that server bytes become the right response values, and that the whole-input parser and
 * the incremental reader agree. One table of valid responses feeds three tests: a parse with more
 * data behind it, a parse of each shorter prefix, and a reader fed one byte at a time. A second
 * table holds input that must fail with a given kind of error. The remaining tests drive the
 * reader alone: append or prepare and commit add bytes, next takes out one response or reports
 * that more bytes are needed, and limits, memory use and leftover bytes are checked between these
 * calls.
 */
#include "imap/Response.h"

#include <gtest/gtest.h>

#include <cstring>

#include <optional>
#include <string>
#include <vector>

namespace imap {
namespace {

// One valid response and the value it must parse to. The row serves all three ParseTable tests, so
// the input must be exactly one response including its line end.
struct ParseCase {
    const char* name;
    std::string input;
    Response expected;
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

// A nullopt tag stands for the untagged form that starts with an asterisk.
StatusResponse status(std::optional<std::string> tag, Status s, std::optional<ResponseCode> code, std::string text)
{
    return StatusResponse { std::move(tag), s, std::move(code), std::move(text) };
}

// The number and the UID set have different uses by kind. APPENDUID 38505 3955 gives number 38505
// and the set 3955 to 3955; UIDVALIDITY fills the number alone.
ResponseCode code(CodeKind kind, std::string name, std::uint64_t number = 0, std::vector<UidSetMember> uids = {})
{
    ResponseCode c;
    c.kind = kind;
    c.name = std::move(name);
    c.number = number;
    c.uids = std::move(uids);
    return c;
}

ResponseCode capability_code(std::vector<CapabilityItem> items)
{
    ResponseCode c;
    c.kind = CodeKind::Capability;
    c.name = "CAPABILITY";
    c.capabilities = std::move(items);
    return c;
}

// fill sets just the fields that the response carries. The others keep their defaults, so the
// comparison also catches a field the parser filled without cause.
FetchData fetch_with(std::uint32_t seq, auto fill)
{
    FetchData f;
    f.sequence = seq;
    fill(f);
    return f;
}

// Some rows fix what is dropped. COPYUID keeps the destination set, 3956 to 3958, and not the
// source set. EXPUNGE, FLAGS and STATUS are reduced to their names, but a literal inside them must
// still be stepped over by its count. SEARCH drops its MODSEQ tail.
const std::vector<ParseCase> k_cases = {
    { "greeting_with_capability", "* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] Dovecot ready.\r\n",
        status(std::nullopt, Status::Ok,
            capability_code({ { CapabilityKind::Imap4rev1, "" }, { CapabilityKind::Atom, "STARTTLS" },
                { CapabilityKind::Auth, "PLAIN" } }),
            "Dovecot ready.") },
    { "greeting_bare", "* OK IMAP4 ready\r\n", status(std::nullopt, Status::Ok, std::nullopt, "IMAP4 ready") },
    { "preauth", "* PREAUTH welcome\r\n", status(std::nullopt, Status::Preauth, std::nullopt, "welcome") },
    { "bye", "* BYE Logging out\r\n", status(std::nullopt, Status::Bye, std::nullopt, "Logging out") },
    { "tagged_ok_simple", "A0001 OK done\r\n", status("A0001", Status::Ok, std::nullopt, "done") },
    { "tagged_ok_no_text", "A0001 OK\r\n", status("A0001", Status::Ok, std::nullopt, "") },
    { "tagged_no_lower_case", "a1 no [ALERT] go away\r\n",
        status("a1", Status::No, code(CodeKind::Alert, "ALERT"), "go away") },
    { "tagged_bad", "A0002 BAD Error in IMAP command\r\n",
        status("A0002", Status::Bad, std::nullopt, "Error in IMAP command") },
    { "text_with_brace_is_not_literal", "* OK send {5}\r\n",
        status(std::nullopt, Status::Ok, std::nullopt, "send {5}") },
    { "bare_lf_tolerated", "* OK hi\n", status(std::nullopt, Status::Ok, std::nullopt, "hi") },
    { "uidvalidity", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
        status(std::nullopt, Status::Ok, code(CodeKind::UidValidity, "UIDVALIDITY", 3857529045u), "UIDs valid") },
    { "highestmodseq_64bit", "* OK [HIGHESTMODSEQ 18446744073709551615] Highest\r\n",
        status(std::nullopt, Status::Ok, code(CodeKind::HighestModseq, "HIGHESTMODSEQ", UINT64_MAX), "Highest") },
    { "read_write_no_text", "A3 OK [READ-WRITE]\r\n",
        status("A3", Status::Ok, code(CodeKind::ReadWrite, "READ-WRITE"), "") },
    { "permanentflags_skipped", "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\*)] Flags permitted.\r\n",
        status(std::nullopt, Status::Ok, code(CodeKind::Other, "PERMANENTFLAGS"), "Flags permitted.") },
    { "appenduid", "A4 OK [APPENDUID 38505 3955] APPEND completed\r\n",
        status(
            "A4", Status::Ok, code(CodeKind::AppendUid, "APPENDUID", 38505, { { 3955, 3955 } }), "APPEND completed") },
    { "copyuid_ranges", "A5 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n",
        status("A5", Status::Ok, code(CodeKind::CopyUid, "COPYUID", 38505, { { 3956, 3958 } }), "Done") },
    { "continuation_text", "+ Ready for literal data\r\n", Continuation { "Ready for literal data" } },
    { "continuation_empty", "+\r\n", Continuation { "" } },
    { "capability_data", "* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n",
        CapabilityData { { { CapabilityKind::Imap4rev1, "" }, { CapabilityKind::Atom, "MOVE" },
            { CapabilityKind::Atom, "UIDPLUS" } } } },
    { "exists", "* 172 EXISTS\r\n", ExistsData { 172 } },
    { "expunge_is_other", "* 3 EXPUNGE\r\n", OtherData { "EXPUNGE" } },
    { "flags_is_other", "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n", OtherData { "FLAGS" } },
    { "status_with_literal_name", "* STATUS {3}\r\na b (MESSAGES 2)\r\n", OtherData { "STATUS" } },
    { "list_simple", "* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n",
        ListData { { "\\HasNoChildren", "\\Sent" }, "/", "Sent" } },
    { "list_nil_delimiter_quoted_name", "* LIST (\\Noselect) NIL \"My \\\"box\\\"\"\r\n",
        ListData { { "\\Noselect" }, std::nullopt, "My \"box\"" } },
    { "list_literal_name", "* LIST () \".\" {5}\r\nA)B{C\r\n", ListData { {}, ".", "A)B{C" } },
    { "list_utf8_quoted", "* LIST () \"/\" \"Entw\xC3\xBCrfe\"\r\n", ListData { {}, "/", "Entw\xC3\xBCrfe" } },
    { "search", "* SEARCH 2 0 84 882\r\n", SearchData { { 2, 0, 84, 882 } } },
    { "search_empty", "* SEARCH\r\n", SearchData {} },
    { "search_modseq", "* SEARCH 2 5 (MODSEQ 917162500)\r\n", SearchData { { 2, 5 } } },
    { "enabled", "* ENABLED UTF8=ACCEPT\r\n", EnabledData { { "UTF8=ACCEPT" } } },
    { "fetch_metadata",
        "* 12 FETCH (UID 5 FLAGS (\\Seen $Forwarded) RFC822.SIZE 44827 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
        "MODSEQ (12121230956) BODY[HEADER] {11}\r\nSubject: x\n)\r\n",
        fetch_with(12,
            [](FetchData& f) {
                f.uid = 5;
                f.flags = std::vector<std::string> { "\\Seen", "$Forwarded" };
                f.size = 44827;
                // The date stays as the server's text; parsing it is not the job of this layer.
                f.internal_date = "17-Jul-1996 02:44:25 -0700";
                // Larger than 32 bits can hold, so the field must be wider than a UID.
                f.modseq = 12121230956u;
                // The 11 announced bytes include the final line feed. The closing parenthesis
                // follows them directly and must not become part of the data.
                f.bodies.push_back(BodyItem { { {}, SectionText::Header }, std::nullopt, "Subject: x\n" });
            }) },
    { "fetch_partial_body", "* 1 FETCH (UID 9 BODY[]<1024> {3}\r\nabc)\r\n",
        fetch_with(1,
            [](FetchData& f) {
                f.uid = 9;
                // The number in angle brackets is the offset at which the partial data starts, not
                // its length; the length is the literal's 3.
                f.bodies.push_back(BodyItem { {}, 1024u, "abc" });
            }) },
    { "fetch_nil_body_and_part_path", "* 1 FETCH (BODY[1.2.MIME] NIL BODY[2] \"x\")\r\n",
        fetch_with(1,
            [](FetchData& f) {
                // NIL gives no data at all, which is kept apart from an empty string. The path 1.2
                // and the word MIME are split into numbers and a section kind.
                f.bodies.push_back(BodyItem { { { 1, 2 }, SectionText::Mime }, std::nullopt, std::nullopt });
                f.bodies.push_back(BodyItem { { { 2 }, SectionText::None }, std::nullopt, "x" });
            }) },
    { "fetch_rfc822_forms", "* 2 FETCH (RFC822.HEADER {2}\r\nh\n RFC822 \"m\")\r\n",
        fetch_with(2,
            [](FetchData& f) {
                // The older RFC822.HEADER and RFC822 items are turned into the same sections as
                // BODY[HEADER] and BODY[], so users of the result handle one form.
                f.bodies.push_back(BodyItem { { {}, SectionText::Header }, std::nullopt, "h\n" });
                f.bodies.push_back(BodyItem { { {}, SectionText::None }, std::nullopt, "m" });
            }) },
    { "fetch_skips_envelope_and_reads_bodystructure",
        "* 3 FETCH (ENVELOPE (\"date\" \"subj\" ((NIL NIL \"a\" \"b.c\")) NIL NIL NIL NIL NIL NIL \"<id>\") "
        "BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3028 92) UID 7 "
        "BODY[HEADER.FIELDS (FROM TO)] {5}\r\nx\r\n\r\n X-GM-LABELS (\\Inbox) BINARY[1] ~{2}\r\nzz)\r\n",
        fetch_with(3,
            [](FetchData& f) {
                f.uid = 7;
                // Types and parameter names are folded to lower case, while the value US-ASCII
                // keeps the server's spelling.
                f.structure = BodyPart { "text", "plain", { { "charset", "US-ASCII" } }, std::nullopt, "", {}, {} };
                // The field list of HEADER.FIELDS is not kept; the section is just Other.
                // ENVELOPE, X-GM-LABELS and BINARY[1] leave nothing behind, yet the bytes of the
                // ~{2} literal must be skipped by count to reach the closing parenthesis.
                f.bodies.push_back(BodyItem { { {}, SectionText::Other }, std::nullopt, "x\r\n\r\n" });
            }) },
    // Dovecot's form: parts without blanks between them, extension data with dispositions.
    { "fetch_bodystructure_multipart_with_dispositions",
        "* 4 FETCH (UID 8 BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 9 1 NIL NIL "
        "NIL NIL)(\"image\" \"png\" (\"name\" \"a.png\") \"<logo>\" NIL \"base64\" 8 NIL (\"inline\" (\"filename\" "
        "\"a.png\")) NIL NIL)(\"application\" \"pdf\" NIL NIL NIL \"base64\" 8 NIL (\"ATTACHMENT\" (\"FILENAME*\" "
        "{8}\r\nr%C3.pdf)) NIL NIL) \"mixed\" (\"boundary\" \"b\") NIL NIL NIL))\r\n",
        fetch_with(4,
            [](FetchData& f) {
                f.uid = 8;
                BodyPart text { "text", "plain", { { "charset", "us-ascii" } }, std::nullopt, "", {}, {} };
                BodyPart png { "image", "png", { { "name", "a.png" } }, "<logo>", "inline", { { "filename", "a.png" } },
                    {} };
                // ATTACHMENT and FILENAME* arrive in upper case and are folded. The value comes as
                // an 8-byte literal in the middle of the structure and stays percent-encoded.
                BodyPart pdf { "application", "pdf", {}, std::nullopt, "attachment", { { "filename*", "r%C3.pdf" } }, {} };
                // A multipart carries no type string on the wire: "multipart" is supplied by the
                // parser, and the subtype follows the children, whose order is kept.
                f.structure = BodyPart { "multipart", "mixed", { { "boundary", "b" } }, std::nullopt, "", {},
                    { text, png, pdf } };
            }) },
    // An encapsulated message carries its envelope, its own structure and its line count; a
    // server may stop before the extension data.
    { "fetch_bodystructure_encapsulated_message",
        "* 5 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 3 1) (\"MESSAGE\" \"RFC822\" NIL NIL NIL "
        "\"7BIT\" 90 (NIL \"inner\" NIL NIL NIL NIL NIL NIL NIL NIL) (\"APPLICATION\" \"ZIP\" NIL NIL NIL \"BASE64\" 4) 5) "
        "\"MIXED\"))\r\n",
        fetch_with(5,
            [](FetchData& f) {
                BodyPart text { "text", "plain", {}, std::nullopt, "", {}, {} };
                BodyPart zip { "application", "zip", {}, std::nullopt, "", {}, {} };
                // The structure of the encapsulated message becomes the single child of the
                // message part, so a walk over the tree reaches the inner parts in the same way as
                // for a multipart.
                BodyPart message { "message", "rfc822", {}, std::nullopt, "", {}, { zip } };
                // Here the parts have a blank between them, unlike in the case before; both forms
                // are accepted.
                f.structure = BodyPart { "multipart", "mixed", {}, std::nullopt, "", {}, { text, message } };
            }) },
};

class ParseTable : public ::testing::TestWithParam<ParseCase> { };

TEST_P(ParseTable, parses_exactly_one_response)
{
    const auto& c = GetParam();
    // A second response follows, so a parser that reads on past the first one is noticed.
    std::string input = c.input + "A9 OK next\r\n";
    auto out = parse_response(input);
    ASSERT_EQ(out.kind, ParseOutcome::Kind::Complete) << "error at " << out.error.offset;
    // The caller drops this many bytes, so the count must end exactly where the next response
    // starts.
    EXPECT_EQ(out.consumed, c.input.size());
    EXPECT_TRUE(out.response == c.expected);
}

TEST_P(ParseTable, every_prefix_asks_for_more)
{
    const auto& c = GetParam();
    // Starts at zero: empty input also asks for more and is not an error.
    for (std::size_t n = 0; n < c.input.size(); ++n) {
        auto out = parse_response(std::string_view(c.input).substr(0, n));
        // A bare LF line end is complete one byte early only in the bare-LF case.
        if (n + 1 == c.input.size() && c.input.ends_with("\r\n") && out.kind == ParseOutcome::Kind::Complete)
            continue;
        // Network reads can end at any byte, so an incomplete response must never be reported as
        // malformed.
        ASSERT_EQ(out.kind, ParseOutcome::Kind::NeedMore) << "prefix of " << n << " bytes";
    }
}

TEST_P(ParseTable, reader_fed_byte_by_byte_gives_the_same_response)
{
    const auto& c = GetParam();
    ResponseReader reader;
    std::optional<ParseOutcome> out;
    for (char ch : c.input + "A9 OK next\r\n") {
        // The view points at a loop variable that changes in the next round, so this works because
        // the reader keeps its own copy of the bytes.
        reader.append(std::string_view(&ch, 1));
        // next() is no longer called once the first response is out, so the bytes of the second
        // one gather in the buffer for the check below.
        if (!out)
            out = reader.next();
    }
    ASSERT_TRUE(out);
    ASSERT_EQ(out->kind, ParseOutcome::Kind::Complete);
    EXPECT_TRUE(out->response == c.expected);
    // Taking out the first response must leave the following bytes whole.
    auto second = reader.next();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->response == Response(status("A9", Status::Ok, std::nullopt, "next")));
}

INSTANTIATE_TEST_SUITE_P(Responses, ParseTable, ::testing::ValuesIn(k_cases),
    [](const ::testing::TestParamInfo<ParseCase>& p) { return std::string(p.param.name); });

// A complete input that has to fail, with the kind of error expected; rows that name no kind
// expect Malformed.
struct GarbageCase {
    const char* name;
    std::string input;
    ParseErrorKind kind = ParseErrorKind::Malformed;
};

void PrintTo(const GarbageCase& c, std::ostream* os)
{
    *os << c.name;
}

// Several rows sit just past a limit: 4294967296 is one more than 32 bits hold, and 67108865 is
// one byte over 64 MiB. A size too long to be read as a number is Malformed and not
// LiteralTooLarge. The unclosed rows have their line end, so they must fail instead of asking for
// more. The NUL row passes its length, 7, because a plain C string would stop at the NUL.
const std::vector<GarbageCase> k_garbage = {
    { "empty_tag", " OK x\r\n" },
    { "unknown_status", "A1 MAYBE x\r\n" },
    { "tagged_preauth", "A1 PREAUTH x\r\n" },
    { "exists_without_number_range", "* 99999999999 EXISTS\r\n" },
    { "uidvalidity_not_a_number", "* OK [UIDVALIDITY abc] x\r\n" },
    { "uidvalidity_over_32_bits", "* OK [UIDVALIDITY 4294967296] x\r\n" },
    { "unterminated_code", "* OK [ALERT\r\n" },
    { "fetch_unclosed", "* 1 FETCH (UID 1\r\n" },
    { "fetch_uid_not_number", "* 1 FETCH (UID x)\r\n" },
    { "fetch_bad_section", "* 1 FETCH (BODY[NOPE] NIL)\r\n" },
    { "quoted_with_line_end", "* LIST () \"/\" \"ab\r\ncd\"\r\n" },
    { "list_missing_parts", "* LIST ()\r\n" },
    { "search_letters", "* SEARCH 1 x\r\n" },
    { "nesting_too_deep", "* 1 FETCH (X " + std::string(100, '(') + std::string(100, ')') + ")\r\n" },
    { "literal_too_large", "* 1 FETCH (BODY[] {67108865}\r\n", ParseErrorKind::LiteralTooLarge },
    { "literal_size_overflow", "* 1 FETCH (BODY[] {99999999999999999999999}\r\n" },
    { "flag_lone_backslash", "* 1 FETCH (FLAGS (\\))\r\n" },
    { "nul_in_tag", std::string("A\0 OK\r\n", 7) },
    { "bodystructure_nested_too_deep", "* 1 FETCH (BODYSTRUCTURE " + std::string(40, '(') + "\"text\" \"plain\" NIL NIL NIL "
        "\"7bit\" 1 1" + std::string(40, ')') + " \"mixed\")\r\n" },
    { "bodystructure_unclosed", "* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1)\r\n" },
};

class GarbageTable : public ::testing::TestWithParam<GarbageCase> { };

TEST_P(GarbageTable, is_refused_without_crashing)
{
    auto out = parse_response(GetParam().input);
    // Failed and not NeedMore: with NeedMore a caller would wait for bytes that cannot repair the
    // input.
    ASSERT_EQ(out.kind, ParseOutcome::Kind::Failed);
    EXPECT_EQ(out.error.kind, GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Responses, GarbageTable, ::testing::ValuesIn(k_garbage),
    [](const ::testing::TestParamInfo<GarbageCase>& p) { return std::string(p.param.name); });

TEST(ResponseReader, refuses_a_line_that_grows_past_its_cap_without_a_line_end)
{
    ResponseReader reader(ResponseLimits { .max_line = 1000, .max_literal = 100 });
    reader.append("* OK ");
    // The reader has no line end to work with and returns an empty optional, which is how it asks
    // for more.
    EXPECT_FALSE(reader.next());
    std::optional<ParseOutcome> out;
    // 5 bytes are buffered already, so the tenth piece brings the line to 1005, the first length
    // over the cap of 1000. Twenty pieces bound the loop in case no error ever comes.
    for (int i = 0; i < 20 && !out; ++i) {
        reader.append(std::string(100, 'x'));
        out = reader.next();
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, ParseOutcome::Kind::Failed);
    EXPECT_EQ(out->error.kind, ParseErrorKind::LineTooLong);
}

TEST(ResponseReader, literal_bytes_do_not_count_against_the_line_cap)
{
    ResponseReader reader(ResponseLimits { .max_line = 64, .max_literal = 4096 });
    // The text outside the literal is 29 bytes with its line ends, well under 64, while the
    // literal alone is many times that cap.
    reader.append("* 1 FETCH (BODY[] {3000}\r\n" + std::string(3000, 'a') + ")\r\n");
    auto out = reader.next();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->kind, ParseOutcome::Kind::Complete);
    EXPECT_EQ(std::get<FetchData>(out->response).bodies.at(0).data->size(), 3000u);
}

TEST(ResponseReader, refuses_an_announced_literal_over_its_cap_before_its_bytes_arrive)
{
    ResponseReader reader(ResponseLimits { .max_line = 1024, .max_literal = 10 });
    // Only the announcement is appended, one byte over the cap of 10. The refusal has to come from
    // the number, without waiting for the data.
    reader.append("* 1 FETCH (BODY[] {11}\r\n");
    auto out = reader.next();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->error.kind, ParseErrorKind::LiteralTooLarge);
}

TEST(ResponseReader, a_large_announced_literal_is_not_allocated_before_its_bytes)
{
    ResponseReader reader;
    // Exactly 64 MiB, which the default limits still accept, so the reader goes on waiting instead
    // of failing.
    reader.append("* 1 FETCH (BODY[] {67108864}\r\n");
    EXPECT_FALSE(reader.next());
    // What the transport does for each read: room for one read, filled, committed.
    for (int i = 0; i < 4; ++i) {
        // prepare gives room to write into, and commit tells how much of it was filled. The
        // pointer is used before any other call on the reader, since a later call may move the
        // buffer.
        char* at = reader.prepare(64u << 10);
        std::memset(at, 'x', 64u << 10);
        reader.commit(64u << 10);
        EXPECT_FALSE(reader.next());
    }
    // 256 KiB have arrived. A capacity under 2 MiB shows that the buffer grows with the data
    // received and not with the 64 MiB announced.
    EXPECT_LT(reader.capacity(), 2u << 20);
}

// A server that sends many small literals, one read each: the response is parsed once, not once
// per literal from its start.
TEST(ResponseReader, a_trickle_of_literals_is_parsed_once)
{
    ResponseReader reader;
    constexpr int k_literals = 2000;
    reader.append("* 1 FETCH (UID 5 BODY[] {1}\r\n");
    for (int i = 0; i < k_literals; ++i) {
        // Each piece brings the one byte of the open literal and announces the next; the last
        // piece closes the response instead.
        reader.append(i + 1 < k_literals ? "x BODY[TEXT] {1}\r\n" : "x)\r\n");
        auto out = reader.next();
        if (i + 1 < k_literals)
            ASSERT_FALSE(out) << i;
        else
            ASSERT_TRUE(out && out->kind == ParseOutcome::Kind::Complete);
    }
    // The 2,000 waits must be answered by the framing alone. One parse per piece would start again
    // from the beginning each time and cost quadratic time.
    EXPECT_LE(reader.parse_count(), 2u);
}

TEST(ResponseReader, status_text_ending_like_a_literal_completes_at_its_line_end)
{
    ResponseReader reader;
    // Status text is free text, so {5} at its end announces nothing. Framing it as a literal would
    // swallow the first 5 bytes of the next response, "* OK ".
    reader.append("A1 OK done {5}\r\n* OK [ALERT] see {3}\r\n");
    auto first = reader.next();
    ASSERT_TRUE(first && first->kind == ParseOutcome::Kind::Complete);
    EXPECT_EQ(std::get<StatusResponse>(first->response).text, "done {5}");
    auto second = reader.next();
    ASSERT_TRUE(second && second->kind == ParseOutcome::Kind::Complete);
    EXPECT_EQ(std::get<StatusResponse>(second->response).text, "see {3}");
}

TEST(ResponseReader, stays_failed_after_an_error)
{
    ResponseReader reader;
    // "garbage" can pass for a tag, but "here" is no status word, so the first line fails.
    reader.append("garbage here\r\n* OK fine\r\n");
    auto first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, ParseOutcome::Kind::Failed);
    // The second line is well formed, yet it is not returned: after an error the reader can no
    // longer tell where a response starts.
    EXPECT_FALSE(reader.next());
}

TEST(ResponseReader, discard_drops_buffered_bytes)
{
    ResponseReader reader;
    // Both responses arrive in one read, as when data follows the answer to STARTTLS before TLS
    // has begun.
    reader.append("A1 OK Begin TLS\r\n* OK injected\r\n");
    ASSERT_TRUE(reader.next());
    // Bytes received in plaintext must not be taken for answers sent under TLS, so whatever is
    // buffered is dropped before the upgrade.
    reader.discard();
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_FALSE(reader.next());
}

// Found by the response fuzzer: a literal size written with 20 digits ("{00000000000000000250}"),
// CR-only line ends, NUL and 8-bit bytes. The framing once refused the size that the parser
// reads, so bytes inside the literal were framed as lines; fed in the fuzzer's uneven pieces,
// the reader's first response must be the one parse_response finds in the whole input.
TEST(ResponseReader, agrees_with_the_whole_input_parse_on_a_twenty_digit_literal)
{
    static const char k_base64[] = "KiAxICtHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR1FHR0dHR0dHR0ZFVENI"
                                   "MDBgKFxTZWUqIGQAezAwMDAwMDAwMDAwMDAwMDAwMjUwfQozS0EyNw1PDUxFNKBO4ChcUwoqIENBSGlpaWkgNSkKKiBFQUND"
                                   "RVBUDQoqIFMsQVRVICogMSBGRVRPIHsxMDIwNH0NClNEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABTVFMN"
                                   "CiogT0sg/1tVwv////wAAAAAAAAAAAAAAAAAAAAgNiBGTENHFAAAAAAAAAAAAAAAAAAAAAAAAAAAAABTIChcU2VlZiAkRndk"
                                   "IFxJbXBvcnRhbnQpIFJGQzgyMm5TSVpFIDQ0IElOMSBURVJOQUxERkEgIjE3LUp1bC0xOTk2IDAyOqSkNDQ6MjUgIGNvbXBs"
                                   "ZXRlZC01KQoqIEVBQ0NFUFQNCiogUyxBVFVUVVMgAABRAAAgDZwoRVENIDUpCiogRU5BQlZMRURD9UVQVA0vACAACiowNzAw"
                                   "KiBTLEFUIg==";
    std::string input;
    {
        std::string_view text(k_base64);
        // Maps one base64 character to its 6 bits. Whatever is not a letter, digit or plus counts
        // as the slash, 63, so the text must hold no blanks or line ends.
        auto value = [](char c) -> unsigned {
            if (c >= 'A' && c <= 'Z')
                return static_cast<unsigned>(c - 'A');
            if (c >= 'a' && c <= 'z')
                return static_cast<unsigned>(c - 'a' + 26);
            if (c >= '0' && c <= '9')
                return static_cast<unsigned>(c - '0' + 52);
            return c == '+' ? 62u : 63u;
        };
        // Old bits are shifted out at the top, which is well defined for an unsigned type; only
        // the low bits not yet written matter.
        unsigned bits = 0;
        int count = 0;
        for (char c : text) {
            if (c == '=')
                break;
            bits = (bits << 6) | value(c);
            count += 6;
            // Four characters give three bytes: count runs 6, 12 (write, 4 left), 10 (write, 2
            // left), 8 (write, 0 left).
            if (count >= 8) {
                count -= 8;
                input.push_back(static_cast<char>((bits >> count) & 0xff));
            }
        }
    }
    // Guards the decoder and the long constant: an altered character count would otherwise test
    // some other input without notice.
    ASSERT_EQ(input.size(), 439u);
    // Both parses get the same limits, so a difference between them cannot come from a cap.
    const ResponseLimits limits { .max_line = 1u << 16, .max_literal = 1u << 16 };
    auto whole = parse_response(input, limits);
    ResponseReader reader(limits);
    std::optional<ParseOutcome> first;
    std::size_t step = 1;
    for (std::size_t at = 0; at < input.size() && !first;) {
        std::size_t n = std::min(step, input.size() - at);
        reader.append(std::string_view(input).substr(at, n));
        at += n;
        // The piece sizes run 1, 4, 13, 40, 60, 59 and so on. The added 1 keeps them between 1 and
        // 61, so every round moves forward.
        step = step * 3 % 61 + 1;
        // The loop stops at the first outcome, whether response or error; the assertions below
        // tell them apart.
        first = reader.next();
    }
    ASSERT_EQ(whole.kind, ParseOutcome::Kind::Complete);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind, ParseOutcome::Kind::Complete);
    // Equal counts show that the framing cut the response where the parser did; equal values alone
    // could hide bytes left over or taken too many.
    EXPECT_EQ(first->consumed, whole.consumed);
    EXPECT_TRUE(first->response == whole.response);
}

} // namespace
} // namespace imap
