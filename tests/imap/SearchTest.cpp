// Byte-exact conversations of UID SEARCH (quoted text, and the CHARSET UTF-8 literal form for
// non-ASCII text on a session without UTF8=ACCEPT) and of the metadata fetch of a UID set.
#include "FakePeer.h"

#include "imap/Commands.h"
#include "imap/Fetch.h"
#include "imap/Store.h"
#include "imap/Transport.h"

#include <gtest/gtest.h>

namespace imap {
namespace {

using namespace imap::testing;
using namespace std::chrono_literals;

// Derives T from the awaitable that the callable returns, so a test names no result type and the
// same helper serves searches, fetches and the hand-written coroutine below. The callable moves
// into the std::function handed to run, which keeps a lambda's captures reachable while its
// coroutine is suspended.
template<typename F> auto search_converse(FakePeer& peer, std::vector<Step> script, F&& f)
{
    using T = typename std::invoke_result_t<F>::value_type;
    return peer.run<T>(std::move(script), std::function<asio::awaitable<T>()>(std::forward<F>(f)));
}

// A success reads "(success)" because an error without a diagnostic already gives the empty
// string, and the two must stay distinguishable in a comparison.
template<typename T> std::string search_key_of(const core::Result<T>& r)
{
    return r ? std::string("(success)") : r.error().diagnostic.value_or("");
}

// Writes the selection straight into the session. No SELECT is exchanged, so the first command a
// test sends still carries tag A0001. The two false values mean neither a reset UID space nor a
// read-only selection.
void select_inbox(ImapSession& s)
{
    s.selected = SelectedMailbox { "INBOX", 7, false, false };
}

TEST(SearchConversation, ascii_text_goes_quoted_and_hits_keep_the_server_order)
{
    FakePeer peer;
    auto s = peer.session();
    select_inbox(s);
    // a"b\c, blanks around it trimmed, the blank inside kept.
    auto r = search_converse(peer,
        { client_sends("A0001 UID SEARCH TEXT \"a\\\"b\\\\c d\"\r\n"),
            server_replies("* SEARCH 7 42 0 19\r\n* 3 EXISTS\r\nA0001 OK done\r\n"), expect_silence() },
        [&]() { return imap_uid_search(s, "  a\"b\\c d \t"); });
    ASSERT_TRUE(r) << search_key_of(r);
    // The server listed 7 42 0 19. The 0 is dropped, since no message has UID 0, and 19 stays
    // behind 42 because hits are not sorted. The EXISTS line in between does not disturb the
    // result.
    EXPECT_EQ(*r, (std::vector<std::uint32_t> { 7, 42, 19 }));
}

TEST(SearchConversation, non_ascii_without_utf8_accept_goes_as_a_charset_literal)
{
    FakePeer peer;
    auto s = peer.session();
    select_inbox(s);
    // The count is 2 for "Gr", 2 each for the two non-ASCII letters, 1 for "e", 1 for the blank
    // and 3 for the quoted x, so 11. The string is split after \x9F because a hex escape would
    // otherwise swallow the following "e".
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \"x\""; // 11 bytes, quotes sent raw in a literal
    // The order of the steps matters: the command line stops at {11}, and the text may follow only
    // after the server's "+" line. The CRLF after the text ends the command and is not part of the
    // 11 bytes.
    auto r = search_converse(peer,
        { client_sends("A0001 UID SEARCH CHARSET UTF-8 TEXT {11}\r\n"), server_replies("+ go ahead\r\n"),
            client_sends(text + "\r\n"), server_replies("* SEARCH 5\r\nA0001 OK\r\n"), expect_silence() },
        [&]() { return imap_uid_search(s, text); });
    ASSERT_TRUE(r) << search_key_of(r);
    EXPECT_EQ(*r, (std::vector<std::uint32_t> { 5 }));
    EXPECT_FALSE(s.closed);
}

TEST(SearchConversation, non_ascii_with_utf8_accept_goes_quoted)
{
    FakePeer peer;
    auto s = peer.session(capabilities_from_list({ "UTF8=ACCEPT" }));
    // Set by hand, as the script contains no ENABLE exchange. With the flag on, the same kind of
    // text that needs a literal above goes out between quotes.
    s.capabilities.utf8_accept = true;
    select_inbox(s);
    auto r = search_converse(peer,
        { client_sends("A0001 UID SEARCH TEXT \"\xC3\xBC\"\r\n"), server_replies("* SEARCH\r\nA0001 OK\r\n"),
            expect_silence() },
        [&]() { return imap_uid_search(s, "\xC3\xBC"); });
    ASSERT_TRUE(r) << search_key_of(r);
    // A bare "* SEARCH" line means no hits, which is a success with an empty list and not an
    // error.
    EXPECT_TRUE(r->empty());
}

TEST(SearchConversation, refusal_before_the_literal_keeps_the_session)
{
    FakePeer peer;
    auto s = peer.session();
    select_inbox(s);
    // The tagged NO arrives where "+" was expected, so the two announced bytes must not be sent.
    // Were they sent anyway, they would stand in front of A0002 and the script would no longer
    // match.
    auto r = search_converse(peer,
        { client_sends("A0001 UID SEARCH CHARSET UTF-8 TEXT {2}\r\n"),
            server_replies("A0001 NO [BADCHARSET (US-ASCII)] no\r\n"), client_sends("A0002 NOOP\r\n"),
            server_replies("A0002 OK\r\n"), expect_silence() },
        [&]() -> asio::awaitable<core::Result<std::string>> {
            // Both commands run inside one coroutine so that they share one scripted conversation,
            // and the NOOP proves that the connection is still in step after the refusal.
            auto found = co_await imap_uid_search(s, "\xC3\xBC");
            auto next = co_await imap_run_command(s, "NOOP", 1s, "noop", core::ErrorCode::MailboxStateInvalid);
            co_return search_key_of(found) + " " + search_key_of(next);
        });
    // The first half is the key of the search, the second that of the NOOP.
    EXPECT_EQ(*r, "imap.search.refused (success)");
    EXPECT_FALSE(s.closed);
}

// A NO is an answer, so it becomes a refusal error. A server that says nothing gives a timeout,
// and that one closes the session.
TEST(SearchConversation, refused_answer_and_silence_are_mapped)
{
    {
        FakePeer peer;
        auto s = peer.session();
        select_inbox(s);
        auto r = search_converse(peer,
            { client_sends("A0001 UID SEARCH TEXT \"x\"\r\n"), server_replies("A0001 NO busy\r\n"), expect_silence() },
            [&]() { return imap_uid_search(s, "x"); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, core::ErrorCode::MailboxStateInvalid);
        EXPECT_EQ(search_key_of(r), "imap.search.refused");
    }
    {
        FakePeer peer;
        auto s = peer.session();
        // Shortens the wait. The script ends after the literal has been announced, so no "+" ever
        // comes and the search can end only through this limit.
        s.command_timeout = 200ms;
        select_inbox(s);
        auto r = search_converse(peer, { client_sends("A0001 UID SEARCH CHARSET UTF-8 TEXT {2}\r\n") },
            [&]() { return imap_uid_search(s, "\xC3\xBC"); });
        EXPECT_EQ(search_key_of(r), "imap.search.timeout");
        EXPECT_TRUE(s.closed);
    }
}

// The header search sends the field as given and its value as the text search sends a query; a
// field that is not an atom of letters, digits and hyphens sends nothing.
TEST(SearchConversation, header_search_names_the_field_and_quotes_the_value)
{
    FakePeer peer;
    auto s = peer.session();
    select_inbox(s);
    auto r = search_converse(peer,
        { client_sends("A0001 UID SEARCH HEADER Message-ID \"<k1-0@lp>\"\r\n"),
            server_replies("* SEARCH 12\r\nA0001 OK\r\n"), expect_silence() },
        [&]() { return imap_uid_search_header(s, "Message-ID", "<k1-0@lp>"); });
    ASSERT_TRUE(r) << search_key_of(r);
    EXPECT_EQ(*r, (std::vector<std::uint32_t> { 12 }));
    // Covers an empty name, a blank, a colon and a line break. If the last were passed on, its
    // CRLF would end the line and a second command would follow. A fresh peer per field keeps one
    // case from affecting the next.
    for (const char* field : { "", "Message ID", "Subject:", "X\r\nA0002 LOGOUT" }) {
        FakePeer quiet;
        auto q = quiet.session();
        select_inbox(q);
        auto refused = search_converse(quiet, { expect_silence() }, [&]() { return imap_uid_search_header(q, field, "x"); });
        EXPECT_EQ(search_key_of(refused), "imap.search_header.field") << field;
        EXPECT_FALSE(q.closed);
    }
}

// The name doubles as the test's suffix, which GoogleTest limits to letters, digits and
// underscores.
struct QueryRefusal {
    const char* name;
    std::string query;
    const char* key;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// query bytes.
void PrintTo(const QueryRefusal& c, std::ostream* os)
{
    *os << c.name;
}

// Line breaks turn into blanks before the trim, so a query of nothing else ends up empty. A tab is
// refused inside the text, though one at the end is trimmed away. The NUL case passes its length
// 3, because a plain C string would stop after "a". C2 80 and C2 9F are the two ends of the C1
// range; U+0085 within it counts as a line break instead, as the "nel" case below shows.
const std::vector<QueryRefusal> k_query_refusals = {
    { "blank", " \t ", "imap.search_text.empty" },
    { "tab_inside", "a\tb", "imap.search_text.control_character" },
    { "only_line_breaks", "\r\n\r\n", "imap.search_text.empty" },
    { "tab_after_line_break", "a\r\n\tb", "imap.search_text.control_character" },
    { "vertical_tab", "a\vb", "imap.search_text.control_character" },
    { "form_feed", "a\fb", "imap.search_text.control_character" },
    { "nul", std::string("a\0b", 3), "imap.search_text.control_character" },
    { "delete", "a\x7f" "b", "imap.search_text.control_character" },
    { "c1_control", "a\xC2\x80" "b", "imap.search_text.control_character" },
    { "c1_last", "a\xC2\x9F" "b", "imap.search_text.control_character" },
    { "over_1024_bytes", std::string(1025, 'q'), "imap.search_text.too_long" },
};

class SearchRefusals : public ::testing::TestWithParam<QueryRefusal> { };

// The script holds nothing but silence, so a query that was sent and then rejected would fail here
// too.
TEST_P(SearchRefusals, send_nothing)
{
    FakePeer peer;
    auto s = peer.session();
    select_inbox(s);
    auto r = search_converse(peer, { expect_silence() }, [&]() { return imap_uid_search(s, GetParam().query); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, core::ErrorCode::PolicyViolation);
    EXPECT_EQ(search_key_of(r), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(SearchConversation, SearchRefusals, ::testing::ValuesIn(k_query_refusals),
    [](const auto& p) { return std::string(p.param.name); });

// The last member is the argument as it appears on the wire, with its surrounding quotes and
// escapes.
struct QuerySent {
    const char* name;
    std::string query;
    std::string sent;
};

void PrintTo(const QuerySent& c, std::ostream* os)
{
    *os << c.name;
}

// A pasted text's line breaks: each run of them is one blank.
const std::vector<QuerySent> k_line_breaks = {
    { "lf", "a\nb", "\"a b\"" },
    { "cr", "a\rb", "\"a b\"" },
    { "crlf", "a\r\nb", "\"a b\"" },
    { "empty_line", "a\r\n\r\nb", "\"a b\"" },
    { "lf_cr", "a\n\rb", "\"a b\"" },
    { "blanks_kept", "a \n b", "\"a   b\"" },
    { "at_both_ends", "\r\na\nb\r\n", "\"a b\"" },
    { "nel", "a\xC2\x85" "b", "\"a b\"" },
    { "line_separator", "a\xE2\x80\xA8" "b", "\"a b\"" },
    { "paragraph_separator", "a\xE2\x80\xA9" "b", "\"a b\"" },
    { "quote_after_break", "a\n\"b\"", "\"a \\\"b\\\"\"" },
    { "1024_bytes_after_crlf_joined", std::string(511, 'q') + "\r\n" + std::string(512, 'q'),
        "\"" + std::string(511, 'q') + " " + std::string(512, 'q') + "\"" },
};

class SearchLineBreaks : public ::testing::TestWithParam<QuerySent> { };

// A run counts as one break whatever its order, so LF CR gives one blank, but blanks beside a
// break are not merged: "a", blank, LF, blank, "b" keeps three. The size limit applies after
// joining: 511 + 2 + 512 is 1025 bytes as pasted, and 1024 once CRLF has become one blank.
TEST_P(SearchLineBreaks, are_sent_as_blanks)
{
    FakePeer peer;
    auto s = peer.session();
    select_inbox(s);
    auto r = search_converse(peer,
        { client_sends("A0001 UID SEARCH TEXT " + GetParam().sent + "\r\n"), server_replies("* SEARCH 4\r\nA0001 OK\r\n") },
        [&]() { return imap_uid_search(s, GetParam().query); });
    ASSERT_TRUE(r) << search_key_of(r);
    EXPECT_EQ(*r, std::vector<std::uint32_t> { 4 });
}

INSTANTIATE_TEST_SUITE_P(SearchConversation, SearchLineBreaks, ::testing::ValuesIn(k_line_breaks),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SearchConversation, exactly_1024_bytes_is_sent_and_no_selection_is_refused)
{
    FakePeer peer;
    auto s = peer.session();
    const std::string text(1024, 'q');
    // The text itself is acceptable, as the second half shows, so the refusal can come only from
    // the missing selection.
    auto refused = search_converse(peer, { expect_silence() }, [&]() { return imap_uid_search(s, text); });
    EXPECT_EQ(search_key_of(refused), "imap.no_mailbox_selected");
    FakePeer peer2;
    auto s2 = peer2.session();
    select_inbox(s2);
    auto r = search_converse(peer2,
        { client_sends("A0001 UID SEARCH TEXT \"" + text + "\"\r\n"), server_replies("A0001 OK\r\n") },
        [&]() { return imap_uid_search(s2, text); });
    // A tagged OK without any SEARCH line also counts as success.
    EXPECT_TRUE(r) << search_key_of(r);
}

TEST(FetchSetConversation, names_exactly_the_uids_as_a_set)
{
    FakePeer peer;
    auto s = peer.session(capabilities_from_list({ "CONDSTORE" }));
    select_inbox(s);
    // The UIDs 42, 19, 42 go out as 19,42, sorted and without the duplicate. MODSEQ is requested
    // because the session has CONDSTORE; the next test lacks it and its item list ends at the
    // header. The literal {4} covers "A: b", and the parenthesis after it closes the record.
    auto r = search_converse(peer,
        { client_sends("A0001 UID FETCH 19,42 (UID FLAGS RFC822.SIZE INTERNALDATE BODYSTRUCTURE BODY.PEEK[HEADER] MODSEQ)\r\n"),
            server_replies("* 1 FETCH (UID 19 RFC822.SIZE 3 FLAGS (\\Seen) MODSEQ (4) BODY[HEADER] {4}\r\nA: b)\r\n"
                           "A0001 OK\r\n"),
            expect_silence() },
        [&]() { return imap_fetch_metadata_uids(s, { 42, 19, 42 }); });
    ASSERT_TRUE(r) << search_key_of(r);
    // The server answers for 19 alone. The absent 42 is no error and leaves no placeholder.
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].uid, 19u);
    EXPECT_TRUE((*r)[0].flags.seen);
    EXPECT_EQ((*r)[0].modseq, 4u);
}

TEST(FetchSetConversation, single_uid_empty_set_and_zero)
{
    FakePeer peer;
    auto s = peer.session();
    select_inbox(s);
    auto one = search_converse(peer,
        { client_sends("A0001 UID FETCH 5 (UID FLAGS RFC822.SIZE INTERNALDATE BODYSTRUCTURE BODY.PEEK[HEADER])\r\n"),
            server_replies("A0001 OK\r\n"), expect_silence() },
        [&]() { return imap_fetch_metadata_uids(s, { 5 }); });
    ASSERT_TRUE(one) << search_key_of(one);
    EXPECT_TRUE(one->empty());
    FakePeer peer2;
    auto s2 = peer2.session();
    select_inbox(s2);
    // An empty set is refused before anything is sent, as "UID FETCH" needs at least one number.
    auto empty = search_converse(peer2, { expect_silence() }, [&]() { return imap_fetch_metadata_uids(s2, {}); });
    EXPECT_EQ(search_key_of(empty), "imap.uid_set.empty");
    FakePeer peer3;
    auto s3 = peer3.session();
    select_inbox(s3);
    // One zero refuses the whole set; the valid 3 is not fetched on its own.
    auto zero = search_converse(peer3, { expect_silence() }, [&]() { return imap_fetch_metadata_uids(s3, { 3, 0 }); });
    EXPECT_EQ(search_key_of(zero), "imap.uid_range.zero");
}

} // namespace
} // namespace imap
