// Byte-exact conversations about folders and messages that are no longer on the server: a SELECT
// of a deleted or renamed mailbox, a MOVE or COPY to one, and MOVE, COPY and STORE answers that
// show (or do not show) that the UID acted on exists.
#include "FakePeer.h"

#include "imap/Commands.h"
#include "imap/Store.h"

#include <gtest/gtest.h>

namespace imap {
namespace {

using namespace imap::testing;

// The result type comes from the value_type of the awaitable that f returns, so callers never
// spell it. The lambdas passed in capture the test's locals by reference, which holds because the
// conversation has ended by the time this returns.
template<typename F> auto gone_converse(FakePeer& peer, std::vector<Step> script, F&& f)
{
    using T = typename std::invoke_result_t<F>::value_type;
    // std::function needs a copyable callable, so a lambda that captures a move-only object by
    // value will not compile here.
    return peer.run<T>(std::move(script), std::function<asio::awaitable<T>()>(std::forward<F>(f)));
}

// Folds a result into one string that a table row can hold. The parentheses keep "(success)" apart
// from the dotted keys, and a failure without a diagnostic gives an empty string, which matches no
// row.
template<typename T> std::string gone_key_of(const core::Result<T>& r)
{
    return r ? std::string("(success)") : r.error().diagnostic.value_or("");
}

// Success gives an empty string, so comparing with an expected message also fails when the call
// unexpectedly succeeds.
template<typename T> std::string message_of(const core::Result<T>& r)
{
    return r ? std::string() : r.error().message;
}

// The capabilities are handed to the session directly, without a CAPABILITY exchange, so the
// command under test still gets the tag A0001.
ServerCapabilities gone_caps(std::vector<std::string> names)
{
    return capabilities_from_list(std::move(names));
}

// Sets the selected state without sending a SELECT, which would use up the tag A0001 that the
// scripts expect. For the SELECT cases it also provides an earlier selection whose loss can be
// checked.
void gone_select_writable(ImapSession& s)
{
    s.selected = SelectedMailbox { "INBOX", 7, false, false };
}

// ----- SELECT of a mailbox that may be gone -----

struct SelectCase {
    // Also used as the suffix of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    const char* mailbox;
    // The conversation without its closing silence, which the test body appends.
    std::vector<Step> script;
    // The expected diagnostic; its ending also decides which user message the test expects.
    const char* key;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const SelectCase& c, std::ostream* os)
{
    *os << c.name;
}

// SELECT is the first command of each script, hence the fixed tag. The name is quoted but not
// escaped, so a mailbox with a quote or backslash needs its line written by hand.
std::string select_line(std::string_view mailbox)
{
    return "A0001 SELECT \"" + std::string(mailbox) + "\"\r\n";
}

// The follow-up question, always the second command. The name is sent as the LIST pattern
// unchanged, so a % in it acts as a wildcard on the server.
std::string list_line(std::string_view mailbox)
{
    return "A0002 LIST \"\" \"" + std::string(mailbox) + "\"\r\n";
}

// How a NO is sorted: a NONEXISTENT code settles it at once. Otherwise the LIST decides: no entry
// of that name, or one marked \NonExistent, means gone, while a usable entry or a failed LIST
// leaves a plain refusal. For "Ren%" the server lists Ren2, which is not the name asked for, so
// the mailbox counts as gone. INBOX alone is matched here in another case.
const std::vector<SelectCase> k_select_cases = {
    // Dovecot: a bare NO; the LIST of the name finds nothing.
    { "like_dovecot_renamed_away", "Ren",
        { client_sends(select_line("Ren")), server_replies("A0001 NO Mailbox doesn't exist: Ren\r\n"),
            client_sends(list_line("Ren")), server_replies("A0002 OK List completed\r\n") },
        "imap.select.mailbox_nonexistent" },
    { "nonexistent_code_needs_no_list", "Ren",
        { client_sends(select_line("Ren")), server_replies("A0001 NO [NONEXISTENT] Unknown Mailbox: Ren\r\n") },
        "imap.select.mailbox_nonexistent" },
    { "listed_as_placeholder_only", "Ren",
        { client_sends(select_line("Ren")), server_replies("A0001 NO gone\r\n"), client_sends(list_line("Ren")),
            server_replies("* LIST (\\NonExistent \\HasChildren) \"/\" Ren\r\nA0002 OK\r\n") },
        "imap.select.mailbox_nonexistent" },
    // A wildcard in the name lists other mailboxes; only the exact name counts.
    { "wildcard_name_lists_others", "Ren%",
        { client_sends(select_line("Ren%")), server_replies("A0001 NO gone\r\n"), client_sends(list_line("Ren%")),
            server_replies("* LIST () \"/\" Ren2\r\nA0002 OK\r\n") },
        "imap.select.mailbox_nonexistent" },
    // Still listed (a \Noselect parent): refused for another reason.
    { "noselect_parent_is_only_refused", "Parent",
        { client_sends(select_line("Parent")), server_replies("A0001 NO Mailbox isn't selectable\r\n"),
            client_sends(list_line("Parent")),
            server_replies("* LIST (\\Noselect \\HasChildren) \"/\" Parent\r\nA0002 OK\r\n") },
        "imap.select.refused" },
    { "inbox_in_other_case_is_listed", "inbox",
        { client_sends(select_line("inbox")), server_replies("A0001 NO [INUSE] busy\r\n"),
            client_sends(list_line("inbox")), server_replies("* LIST () \"/\" INBOX\r\nA0002 OK\r\n") },
        "imap.select.refused" },
    // The LIST itself refused: nothing is known, the SELECT's refusal stands.
    { "list_refused_keeps_the_select_refusal", "Ren",
        { client_sends(select_line("Ren")), server_replies("A0001 NO gone\r\n"), client_sends(list_line("Ren")),
            server_replies("A0002 NO not now\r\n") },
        "imap.select.refused" },
};

class SelectRefusals : public ::testing::TestWithParam<SelectCase> { };

TEST_P(SelectRefusals, tell_a_gone_mailbox_from_other_refusals)
{
    const auto& c = GetParam();
    FakePeer peer;
    auto s = peer.session();
    gone_select_writable(s);
    // Copied because the parameter is const and belongs to the table.
    auto script = c.script;
    // Makes each row also claim that nothing more is sent: a LIST after the NONEXISTENT code would
    // break the conversation.
    script.push_back(expect_silence());
    auto r = gone_converse(peer, script, [&]() { return imap_select(s, c.mailbox); });
    EXPECT_EQ(gone_key_of(r), c.key);
    // "imap.select.mailbox_nonexistent" gives true, "imap.select.refused" gives false.
    const bool gone = std::string_view(c.key).ends_with("mailbox_nonexistent");
    EXPECT_EQ(message_of(r),
        gone ? "This folder no longer exists on the server."
             : "The server refused to open this folder. Refresh the folder and try again.");
    // In IMAP a failed SELECT leaves no mailbox selected, so the INBOX selection set above must
    // not survive it.
    EXPECT_FALSE(s.selected);
    // A NO is an answer and not a broken connection, so the session stays open for other commands.
    EXPECT_FALSE(s.closed);
}

// The last argument names each instance after its case instead of its index, so a single row can
// be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(
    FolderConversation, SelectRefusals, ::testing::ValuesIn(k_select_cases), [](const auto& p) { return p.param.name; });

// ----- MOVE and COPY answers -----

struct MoveCase {
    const char* name;
    // Chooses the path: with MOVE the single command is sent, without it COPY followed by a
    // \Deleted mark. UIDPLUS decides whether a COPY answered without COPYUID counts as having
    // copied nothing.
    std::vector<std::string> capabilities;
    std::vector<Step> script;
    /// "(success)" or the failure's key.
    const char* key;
    // The message's UID in the target folder, empty when the server did not report one. Compared
    // on success only.
    std::optional<std::uint32_t> uid;
};

void PrintTo(const MoveCase& c, std::ostream* os)
{
    *os << c.name;
}

// These four lines stand above k_move_cases because its initialiser reads them, and objects at
// namespace scope in one source file are initialised in order of definition.
const std::string k_move = "A0001 UID MOVE 42 \"Trash\"\r\n";
const std::string k_copy = "A0001 UID COPY 42 \"Trash\"\r\n";
// Sent without .SILENT, so the server may echo the new flags in a FETCH; that echo is the evidence
// that the UID exists.
const std::string k_mark = "A0002 UID STORE 42 +FLAGS (\\Deleted)\r\n";
// The third command, sent when the answer to the mark holds no FETCH for UID 42.
const std::string k_probe = "A0003 UID FETCH 42 (UID)\r\n";

// A tagged OK alone does not prove that a message moved. In the first row COPYUID 99 42 1001 maps
// source UID 42 to 1001 under UIDVALIDITY 99, so 1001 is returned. EXPUNGE or VANISHED also proves
// the move but gives no new UID, so those rows succeed with an empty one.
const std::vector<MoveCase> k_move_cases = {
    { "move_with_copyuid", { "MOVE", "UIDPLUS" },
        { client_sends(k_move), server_replies("* OK [COPYUID 99 42 1001] Moved\r\n* 1 EXPUNGE\r\nA0001 OK Done\r\n") },
        "(success)", 1001u },
    { "move_bare_ok_like_dovecot", { "MOVE", "UIDPLUS" },
        { client_sends(k_move), server_replies("A0001 OK No messages found\r\n") }, "imap.move.uid_not_on_server",
        std::nullopt },
    { "move_expunge_without_uidplus", { "MOVE" },
        { client_sends(k_move), server_replies("* 1 EXPUNGE\r\nA0001 OK Done\r\n") }, "(success)", std::nullopt },
    { "move_vanished_without_copyuid", { "MOVE" },
        { client_sends(k_move), server_replies("* VANISHED 42\r\nA0001 OK Done\r\n") }, "(success)", std::nullopt },
    { "move_bare_ok_without_uidplus", { "MOVE" }, { client_sends(k_move), server_replies("A0001 OK Done\r\n") },
        "imap.move.uid_not_on_server", std::nullopt },
    { "move_to_a_gone_folder", { "MOVE", "UIDPLUS" },
        { client_sends(k_move), server_replies("A0001 NO [TRYCREATE] Mailbox doesn't exist: Trash\r\n") },
        "imap.move.mailbox_nonexistent", std::nullopt },
    { "move_refused_otherwise", { "MOVE", "UIDPLUS" },
        { client_sends(k_move), server_replies("A0001 NO [OVERQUOTA] full\r\n") }, "imap.move.refused", std::nullopt },
    // Nothing copied under UIDPLUS: no \Deleted mark is sent.
    { "copy_bare_ok_with_uidplus", { "UIDPLUS" },
        { client_sends(k_copy), server_replies("A0001 OK No messages found\r\n") }, "imap.copy.uid_not_on_server",
        std::nullopt },
    { "copy_to_a_gone_folder", {},
        { client_sends(k_copy), server_replies("A0001 NO [TRYCREATE] Mailbox doesn't exist: Trash\r\n") },
        "imap.copy.mailbox_nonexistent", std::nullopt },
    { "copy_mark_echoed", {},
        { client_sends(k_copy), server_replies("A0001 OK Copied\r\n"), client_sends(k_mark),
            server_replies("* 3 FETCH (UID 42 FLAGS (\\Deleted))\r\nA0002 OK\r\n") },
        "(success)", std::nullopt },
    // Already marked: no FETCH to the mark, the UID FETCH finds the message.
    { "copy_mark_unchanged_probe_finds_it", {},
        { client_sends(k_copy), server_replies("A0001 OK Copied\r\n"), client_sends(k_mark),
            server_replies("A0002 OK\r\n"), client_sends(k_probe), server_replies("* 3 FETCH (UID 42)\r\nA0003 OK\r\n") },
        "(success)", std::nullopt },
    // Another message's FETCH is no trace of this one.
    { "copy_mark_no_trace", {},
        { client_sends(k_copy), server_replies("A0001 OK Copied\r\n"), client_sends(k_mark),
            server_replies("* 1 FETCH (UID 7 FLAGS (\\Seen))\r\nA0002 OK\r\n"), client_sends(k_probe),
            server_replies("A0003 OK\r\n") },
        "imap.move_mark_deleted.uid_not_on_server", std::nullopt },
};

class MoveAnswers : public ::testing::TestWithParam<MoveCase> { };

TEST_P(MoveAnswers, show_whether_the_message_was_there)
{
    const auto& c = GetParam();
    FakePeer peer;
    auto s = peer.session(gone_caps(c.capabilities));
    gone_select_writable(s);
    auto script = c.script;
    script.push_back(expect_silence());
    // UID 42 and "Trash" are fixed in the command lines above; changing them here means changing
    // those too.
    auto r = gone_converse(peer, script, [&]() { return imap_move_message(s, 42, "Trash"); });
    EXPECT_EQ(gone_key_of(r), c.key);
    // A failed result holds no value to compare, and its key has been checked already.
    if (r) {
        EXPECT_EQ(*r, c.uid);
    }
    // Holds for the MOVE, the COPY and the mark alike: the key names the step that failed, while
    // the user sees one sentence.
    if (std::string_view(c.key).ends_with("uid_not_on_server")) {
        EXPECT_EQ(message_of(r), "This message is no longer on the server.");
    }
    if (std::string_view(c.key).ends_with("mailbox_nonexistent")) {
        EXPECT_EQ(message_of(r), "This folder no longer exists on the server.");
    }
    EXPECT_FALSE(s.closed);
}

INSTANTIATE_TEST_SUITE_P(
    MessageConversation, MoveAnswers, ::testing::ValuesIn(k_move_cases), [](const auto& p) { return p.param.name; });

// ----- STORE answers and the UID probe -----

TEST(MessageConversation, echoed_store_tells_whether_the_uid_answered)
{
    FakePeer peer;
    auto s = peer.session();
    gone_select_writable(s);
    // The first field is \Seen, as the STORE lines below show.
    Flags seen { true, false, false, false, false, {} };
    // The first answer puts UID after FLAGS, so the match cannot depend on item order. The second
    // carries UID 9 while 7 was asked for, and so counts as silent.
    auto r = gone_converse(peer,
        { client_sends("A0001 UID STORE 7 +FLAGS (\\Seen)\r\n"),
            server_replies("* 2 FETCH (FLAGS (\\Seen) UID 7)\r\nA0001 OK\r\n"),
            client_sends("A0002 UID STORE 7 -FLAGS (\\Seen)\r\n"),
            server_replies("* 5 FETCH (UID 9 FLAGS ())\r\nA0002 OK\r\n"),
            client_sends("A0003 UID STORE 7 +FLAGS (\\Seen)\r\n"), server_replies("A0003 OK Store completed\r\n"),
            expect_silence() },
        [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            for (auto change : { FlagChange::Add, FlagChange::Remove, FlagChange::Add }) {
                auto echoed = co_await imap_store_flag_change_echoed(s, 7, change, seen);
                // Two layers: the outer result says whether the command succeeded, the inner bool
                // whether a FETCH for UID 7 came with it.
                out.push_back(echoed ? (*echoed ? "echoed" : "silent") : gone_key_of(echoed));
            }
            // Nothing named: nothing sent.
            auto none = co_await imap_store_flag_change_echoed(s, 7, FlagChange::Add, Flags {});
            // An empty flag set succeeds with false and takes no tag; the script's closing silence
            // checks that no STORE went out.
            out.push_back(none ? (*none ? "echoed" : "silent") : gone_key_of(none));
            co_return out;
        });
    EXPECT_EQ(r, (std::vector<std::string> { "echoed", "silent", "silent", "silent" }));
}

// A server answers UID FETCH of an absent UID with a plain OK and no data, so the tagged OK cannot
// tell the two cases apart; only the FETCH line can.
TEST(MessageConversation, uid_probe_fails_only_when_no_fetch_of_the_uid_comes)
{
    FakePeer peer;
    auto s = peer.session();
    gone_select_writable(s);
    auto r = gone_converse(peer,
        { client_sends("A0001 UID FETCH 999 (UID)\r\n"), server_replies("A0001 OK Fetch completed\r\n"),
            client_sends("A0002 UID FETCH 999 (UID)\r\n"), server_replies("* 4 FETCH (UID 999)\r\nA0002 OK\r\n"),
            expect_silence() },
        [&]() -> asio::awaitable<std::vector<core::Result<void>>> {
            std::vector<core::Result<void>> out;
            // The last argument becomes the middle of the key: "store_flag_change" gives
            // "imap.store_flag_change.uid_not_on_server".
            out.push_back(co_await imap_confirm_uid(s, 999, "store_flag_change"));
            out.push_back(co_await imap_confirm_uid(s, 999, "store_flag_change"));
            co_return out;
        });
    // Fatal, because the lines below index both elements.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(gone_key_of(r[0]), "imap.store_flag_change.uid_not_on_server");
    EXPECT_EQ(message_of(r[0]), "This message is no longer on the server.");
    EXPECT_EQ(r[0].error().code, core::ErrorCode::MailboxStateInvalid);
    // Callers recognise the condition through this predicate, so it must accept the error that the
    // probe builds.
    EXPECT_TRUE(is_message_gone_error(r[0].error()));
    EXPECT_TRUE(r[1]) << gone_key_of(r[1]);
}

// The confirmed flag change: an echo settles it; without one the probe decides; nothing named
// sends nothing.
TEST(MessageConversation, confirmed_store_probes_only_when_the_answer_has_no_trace)
{
    FakePeer peer;
    auto s = peer.session();
    gone_select_writable(s);
    // The fourth field is \Deleted, as the STORE lines below show.
    Flags deleted { false, false, false, true, false, {} };
    // The first call uses A0001 alone, the second A0002 and A0003, the third A0004 and A0005, and
    // the fourth sends nothing.
    auto r = gone_converse(peer,
        { client_sends("A0001 UID STORE 7 +FLAGS (\\Deleted)\r\n"),
            server_replies("* 2 FETCH (UID 7 FLAGS (\\Deleted))\r\nA0001 OK\r\n"),
            client_sends("A0002 UID STORE 7 +FLAGS (\\Deleted)\r\n"), server_replies("A0002 OK\r\n"),
            client_sends("A0003 UID FETCH 7 (UID)\r\n"), server_replies("* 2 FETCH (UID 7)\r\nA0003 OK\r\n"),
            client_sends("A0004 UID STORE 7 +FLAGS (\\Deleted)\r\n"), server_replies("A0004 OK\r\n"),
            client_sends("A0005 UID FETCH 7 (UID)\r\n"), server_replies("A0005 OK\r\n"), expect_silence() },
        [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            for (int i = 0; i < 3; ++i)
                out.push_back(gone_key_of(co_await imap_store_flag_change_confirmed(s, 7, FlagChange::Add, deleted)));
            // Success here says nothing about the UID: the call before found 7 missing, yet an
            // empty change still succeeds because the server is not asked.
            out.push_back(gone_key_of(co_await imap_store_flag_change_confirmed(s, 7, FlagChange::Add, Flags {})));
            co_return out;
        });
    const std::vector<std::string> expected { "(success)", "(success)", "imap.store_flag_change.uid_not_on_server",
        "(success)" };
    EXPECT_EQ(r, expected);
}

} // namespace
} // namespace imap
