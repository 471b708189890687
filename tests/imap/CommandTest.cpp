// Byte-exact conversations of the command runner and the folder, message and fetch commands on a
// logged-in session, against the scripted peer.
#include "FakePeer.h"

#include "imap/Commands.h"
#include "imap/Fetch.h"
#include "imap/Store.h"
#include "imap/Transport.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace imap {
namespace {

using namespace imap::testing;
using namespace std::chrono_literals;

template<typename F> auto command_converse(FakePeer& peer, std::vector<Step> script, F&& f)
{
    using T = typename std::invoke_result_t<F>::value_type;
    return peer.run<T>(std::move(script), std::function<asio::awaitable<T>()>(std::forward<F>(f)));
}

std::string command_key_of(const core::MailError& e)
{
    return e.diagnostic.value_or("");
}

template<typename T> std::string command_key_of(const core::Result<T>& r)
{
    return r ? std::string("(success)") : command_key_of(r.error());
}

ServerCapabilities caps(std::vector<std::string> names)
{
    return capabilities_from_list(std::move(names));
}

void select_writable(ImapSession& s, std::string name = "INBOX", bool read_only = false)
{
    s.selected = SelectedMailbox { std::move(name), 7, false, read_only };
}

// ----- runner -----

TEST(RunnerConversation, tags_count_up_and_other_tags_are_ignored)
{
    FakePeer peer;
    auto s = peer.session();
    auto r = command_converse(peer,
        { client_sends("A0001 NOOP\r\n"), server_replies("A0000 OK stale\r\n* 3 EXISTS\r\nA0001 OK done\r\n"),
            client_sends("A0002 NOOP\r\n"), server_replies("* 4 EXISTS\r\n* 5 EXISTS\r\nA0002 OK\r\n"),
            expect_silence() },
        [&]() -> asio::awaitable<core::Result<std::pair<CommandResponses, CommandResponses>>> {
            auto a = co_await imap_run_command(s, "NOOP", 1s, "noop", core::ErrorCode::MailboxStateInvalid);
            auto b = co_await imap_run_command(s, "NOOP", 1s, "noop", core::ErrorCode::MailboxStateInvalid);
            if (!a || !b)
                co_return std::unexpected(core::mail_error(core::ErrorCode::Internal, "failed"));
            co_return std::pair { *a, *b };
        });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_EQ(r->first.exists, 3u);
    EXPECT_EQ(r->second.exists, 5u);
}

TEST(RunnerConversation, tags_never_repeat_after_a9999)
{
    FakePeer peer;
    auto s = peer.session();
    s.connection.tag_counter = 9998;
    auto r = command_converse(peer,
        { client_sends("A9999 NOOP\r\n"), server_replies("A9999 OK\r\n"), client_sends("A10000 NOOP\r\n"),
            server_replies("A10000 OK\r\n") },
        [&]() -> asio::awaitable<core::Result<CommandResponses>> {
            (void)co_await imap_run_command(s, "NOOP", 1s, "noop", core::ErrorCode::MailboxStateInvalid);
            co_return co_await imap_run_command(s, "NOOP", 1s, "noop", core::ErrorCode::MailboxStateInvalid);
        });
    EXPECT_TRUE(r) << command_key_of(r);
}

struct FailureCase {
    const char* name;
    std::vector<Step> script;
    core::ErrorCode code;
    const char* key;
    bool session_usable;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<FailureCase> k_failures = {
    { "tagged_no", { client_sends("A0001 NOOP\r\n"), server_replies("A0001 NO [TRYCREATE] no\r\n") },
        core::ErrorCode::AttachmentTooLarge, "imap.noop.refused", true },
    { "tagged_bad_is_refused", { client_sends("A0001 NOOP\r\n"), server_replies("A0001 BAD syntax\r\n") },
        core::ErrorCode::MailboxStateInvalid, "imap.noop.refused", true },
    { "connection_lost", { client_sends("A0001 NOOP\r\n"), server_replies("* BYE bye\r\n"), server_closes() },
        core::ErrorCode::ImapUnavailable, "imap.noop.connection_lost", false },
    { "garbage", { client_sends("A0001 NOOP\r\n"), server_replies("** what\r\n") },
        core::ErrorCode::MailboxStateInvalid, "imap.noop.response_unparseable", false },
    { "literal_over_cap", { client_sends("A0001 NOOP\r\n"), server_replies("* 1 FETCH (BODY[] {67108865}\r\n") },
        core::ErrorCode::MailboxStateInvalid, "imap.noop.response_too_large", false },
    { "silent_server", { client_sends("A0001 NOOP\r\n") }, core::ErrorCode::NetworkUnavailable, "imap.noop.timeout",
        false },
    { "partial_answer_then_silence", { client_sends("A0001 NOOP\r\n"), server_replies("* 1 EXISTS\r\nA0001 O") },
        core::ErrorCode::NetworkUnavailable, "imap.noop.timeout", false },
};

class RunnerFailures : public ::testing::TestWithParam<FailureCase> { };

TEST_P(RunnerFailures, map_and_close_an_out_of_step_session)
{
    const auto& c = GetParam();
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto script = c.script;
    if (c.session_usable) {
        script.push_back(client_sends("A0002 NOOP\r\n"));
        script.push_back(server_replies("A0002 OK\r\n"));
    }
    script.push_back(expect_silence());
    auto r = command_converse(peer, script, [&]() -> asio::awaitable<std::pair<core::Result<CommandResponses>, std::string>> {
        auto first = co_await imap_run_command(s, "NOOP", 200ms, "noop", core::ErrorCode::AttachmentTooLarge);
        // A later command either runs normally or is refused without sending anything.
        auto second = co_await imap_run_command(s, "NOOP", 200ms, "noop", core::ErrorCode::MailboxStateInvalid);
        co_return std::pair { std::move(first), command_key_of(second) };
    });
    ASSERT_FALSE(r.first);
    EXPECT_EQ(r.first.error().code, c.code);
    EXPECT_EQ(command_key_of(r.first.error()), c.key);
    EXPECT_EQ(s.closed, !c.session_usable);
    EXPECT_EQ(r.second, c.session_usable ? "(success)" : "imap.session_closed");
    if (!c.session_usable) {
        EXPECT_FALSE(s.selected);
    }
}

INSTANTIATE_TEST_SUITE_P(RunnerConversation, RunnerFailures, ::testing::ValuesIn(k_failures),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RunnerConversation, abandoned_command_closes_the_session_and_its_late_answer_is_never_credited)
{
    using namespace asio::experimental::awaitable_operators;
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto r = command_converse(peer,
        { client_sends("A0001 UID FETCH 1:* (UID)\r\n"), server_replies("* 1 FETCH (UID 1)\r\n"), expect_silence() },
        [&]() -> asio::awaitable<std::string> {
            // The caller gives up first (an enclosing operation was cancelled).
            asio::steady_timer give_up(co_await asio::this_coro::executor, 50ms);
            auto raced = co_await (
                imap_run_command(s, "UID FETCH 1:* (UID)", 5s, "fetch_metadata", core::ErrorCode::MailboxStateInvalid)
                || give_up.async_wait(asio::use_awaitable));
            if (raced.index() == 0)
                co_return std::string("command finished first");
            co_return command_key_of(co_await imap_fetch_metadata(s, 1, std::nullopt));
        });
    EXPECT_EQ(r, "imap.session_closed");
    EXPECT_TRUE(s.closed);
    EXPECT_FALSE(s.selected);
}

TEST(RunnerConversation, command_text_with_a_line_end_is_refused_and_nothing_is_sent)
{
    FakePeer peer;
    auto s = peer.session();
    auto r = command_converse(peer, { expect_silence() }, [&]() -> asio::awaitable<core::Result<CommandResponses>> {
        co_return co_await imap_run_command(
            s, "NOOP\r\nA0002 LOGOUT", 1s, "noop", core::ErrorCode::MailboxStateInvalid);
    });
    EXPECT_EQ(command_key_of(r), "imap.noop.argument_rejected");
    EXPECT_FALSE(s.closed);
}

TEST(RunnerConversation, more_than_a_million_responses_fail_the_command)
{
    FakePeer peer;
    auto s = peer.session();
    std::string flood;
    for (int i = 0; i < 1'000'000; ++i)
        flood += "* 1 EXISTS\r\n";
    flood += "A0001 OK\r\n";
    auto r = command_converse(peer, { client_sends("A0001 NOOP\r\n"), server_replies(flood) },
        [&]() -> asio::awaitable<core::Result<CommandResponses>> {
            // The deadline only bounds a hang: reading a million responses under the sanitizers
            // on a busy machine takes minutes, and the count limit is what is checked.
            co_return co_await imap_run_command(s, "NOOP", 30min, "noop", core::ErrorCode::MailboxStateInvalid);
        });
    EXPECT_EQ(command_key_of(r), "imap.noop.too_many_responses");
}

TEST(RunnerConversation, total_bytes_of_a_command_are_capped)
{
    FakePeer peer;
    auto s = peer.session();
    std::string flood;
    for (int i = 0; i < 200; ++i)
        flood += "* 1 FETCH (UID 1 BODY[] {1000}\r\n" + std::string(1000, 'x') + ")\r\n";
    auto r = command_converse(peer, { client_sends("A0001 NOOP\r\n"), server_replies(flood) },
        [&]() -> asio::awaitable<core::Result<CommandResponses>> {
            co_return co_await imap_run_command(s, "NOOP", 5s, "noop", core::ErrorCode::MailboxStateInvalid,
                CommandLimits { .max_line = 1024, .max_literal = 2048, .max_total = 50'000 });
        });
    EXPECT_EQ(command_key_of(r), "imap.noop.response_too_large");
    EXPECT_TRUE(s.closed);
}

// ----- folder commands -----

TEST(FolderConversation, list_returns_every_entry_in_server_order)
{
    FakePeer peer;
    auto s = peer.session();
    auto r = command_converse(peer,
        { client_sends("A0001 LIST \"\" \"*\"\r\n"),
            server_replies("* LIST (\\HasChildren \\Noselect) \"/\" Parent\r\n* LIST (\\Sent) \"/\" \"Parent/Sent\"\r\n"
                           "* LIST () \"/\" inbox\r\nA0001 OK List completed\r\n"),
            expect_silence() },
        [&]() { return imap_list_mailboxes(s); });
    ASSERT_TRUE(r) << command_key_of(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].name, "Parent");
    EXPECT_EQ((*r)[0].attributes, (std::vector<std::string> { "\\HasChildren", "\\Noselect" }));
    EXPECT_EQ((*r)[1].special_use, SpecialUse::Sent);
    EXPECT_EQ((*r)[1].delimiter, '/');
    EXPECT_EQ((*r)[2].special_use, SpecialUse::Inbox);
}

// A listed name SELECT would refuse never reaches the caller: a NUL or a control in a literal,
// bytes that are not ASCII (and not valid UTF-8) while UTF8=ACCEPT is off.
TEST(FolderConversation, list_drops_names_select_would_refuse)
{
    FakePeer peer;
    auto s = peer.session();
    std::string nul_literal = std::string("* LIST () \"/\" {5}\r\nab") + '\0' + "cd\r\n";
    auto r = command_converse(peer,
        { client_sends("A0001 LIST \"\" \"*\"\r\n"),
            server_replies(nul_literal + "* LIST () \"/\" {3}\r\na\x07z\r\n* LIST () \"/\" \"Caf\xc3\xa9\"\r\n"
                + "* LIST () \"/\" \"bad\xff\"\r\n* LIST () \"/\" Kept\r\nA0001 OK List completed\r\n"),
            expect_silence() },
        [&]() { return imap_list_mailboxes(s); });
    ASSERT_TRUE(r) << command_key_of(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].name, "Kept");
    // Every name the list keeps is one SELECT takes.
    for (const auto& box : *r)
        EXPECT_TRUE(validate_mailbox_name(box.name, s.capabilities.utf8_accept));
}

TEST(FolderConversation, list_keeps_utf8_names_once_utf8_accept_is_on)
{
    FakePeer peer;
    auto s = peer.session();
    s.capabilities.utf8_accept = true;
    auto r = command_converse(peer,
        { client_sends("A0001 LIST \"\" \"*\"\r\n"),
            server_replies(std::string("* LIST () \"/\" \"Caf\xc3\xa9\"\r\n* LIST () \"/\" {4}\r\nx") + '\0'
                + "yz\r\nA0001 OK done\r\n"),
            expect_silence() },
        [&]() { return imap_list_mailboxes(s); });
    ASSERT_TRUE(r) << command_key_of(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].name, "Caf\xc3\xa9");
}

TEST(FolderConversation, select_reports_status_and_records_the_selection)
{
    FakePeer peer;
    auto s = peer.session();
    auto r = command_converse(peer,
        { client_sends("A0001 SELECT \"INBOX\"\r\n"),
            server_replies("* 172 EXISTS\r\n* OK [UIDVALIDITY 3857529045] UIDs valid\r\n* OK [UIDNEXT 4392] next\r\n"
                           "* OK [HIGHESTMODSEQ 715194045007] x\r\nA0001 OK [READ-WRITE] SELECT completed\r\n"),
            expect_silence() },
        [&]() { return imap_select(s, "INBOX"); });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_EQ(*r, (MailboxStatus { 715194045007u, 3857529045u, 4392, 172, false }));
    EXPECT_EQ(s.selected, (SelectedMailbox { "INBOX", 3857529045u, false, false }));
}

TEST(FolderConversation, select_without_uidnext_or_exists_gives_zeros_and_read_only_sticks)
{
    FakePeer peer;
    auto s = peer.session();
    auto r = command_converse(peer,
        { client_sends("A0001 SELECT \"a\\\"b\"\r\n"),
            server_replies("* OK [UIDVALIDITY 0] v\r\nA0001 OK [READ-ONLY] done\r\n") },
        [&]() { return imap_select(s, "a\"b"); });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_EQ(r->uid_next, 0u);
    EXPECT_EQ(r->exists, 0u);
    EXPECT_TRUE(s.selected->read_only);
}

TEST(FolderConversation, uid_validity_change_resets_the_uid_space_until_selected_again)
{
    FakePeer peer;
    auto s = peer.session();
    auto sel = [](std::string tag, std::string name, int validity) {
        return std::vector<Step> { client_sends(tag + " SELECT \"" + name + "\"\r\n"),
            server_replies("* OK [UIDVALIDITY " + std::to_string(validity) + "] v\r\n" + tag + " OK\r\n") };
    };
    std::vector<Step> script;
    for (auto& part : { sel("A0001", "Archive", 7), sel("A0002", "INBOX", 1), sel("A0003", "Archive", 8) })
        script.insert(script.end(), part.begin(), part.end());
    auto after_reset = sel("A0004", "Archive", 8);
    script.insert(script.end(), after_reset.begin(), after_reset.end());
    script.push_back(expect_silence());
    auto r = command_converse(peer, script, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> keys;
        (void)co_await imap_select(s, "Archive");
        (void)co_await imap_select(s, "INBOX");
        (void)co_await imap_select(s, "Archive");
        keys.push_back(command_key_of(co_await imap_fetch_metadata(s, 1, std::nullopt)));
        keys.push_back(command_key_of(co_await imap_store_flags(s, 1, {})));
        keys.push_back(command_key_of(co_await imap_move_message(s, 1, "Trash")));
        (void)co_await imap_select(s, "Archive");
        keys.push_back(s.selected->uid_space_reset ? "reset" : "clear");
        co_return keys;
    });
    EXPECT_EQ(r,
        (std::vector<std::string> { "imap.uid_space_reset", "imap.uid_space_reset", "imap.uid_space_reset", "clear" }));
}

TEST(FolderConversation, refused_select_clears_the_earlier_selection)
{
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto r = command_converse(peer,
        { client_sends("A0001 SELECT \"Nope\"\r\n"), server_replies("A0001 NO [NONEXISTENT] Unknown\r\n"),
            expect_silence() },
        [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
            auto sel = co_await imap_select(s, "Nope");
            auto fetch = co_await imap_fetch_metadata(s, 1, std::nullopt);
            co_return std::pair { command_key_of(sel), command_key_of(fetch) };
        });
    EXPECT_EQ(r.first, "imap.select.mailbox_nonexistent");
    EXPECT_EQ(r.second, "imap.no_mailbox_selected");
    EXPECT_FALSE(s.closed);
}

TEST(FolderConversation, select_without_uidvalidity_fails_and_clears)
{
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto r = command_converse(peer, { client_sends("A0001 SELECT \"X\"\r\n"), server_replies("* 3 EXISTS\r\nA0001 OK\r\n") },
        [&]() { return imap_select(s, "X"); });
    EXPECT_EQ(command_key_of(r), "imap.select.no_uidvalidity");
    EXPECT_FALSE(s.selected);
}

TEST(FolderConversation, abandoned_select_leaves_nothing_selected)
{
    FakePeer peer;
    auto s = peer.session();
    s.connect_timeout = 100ms;
    select_writable(s, "Old");
    auto r = command_converse(peer, { client_sends("A0001 SELECT \"New\"\r\n"), server_replies("* OK [UIDVALIDITY 5] x\r\n") },
        [&]() { return imap_select(s, "New"); });
    EXPECT_EQ(command_key_of(r), "imap.select.timeout");
    EXPECT_EQ(r.error().message, "The mail server did not answer in time.");
    EXPECT_FALSE(s.selected);
    EXPECT_TRUE(s.closed);
}

struct NameRefusal {
    const char* name;
    std::string mailbox;
    const char* key;
};

void PrintTo(const NameRefusal& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<NameRefusal> k_name_refusals = {
    { "empty", "", "imap.mailbox_name.empty" },
    { "too_long", std::string(1025, 'n'), "imap.mailbox_name.too_long" },
    { "tab", "a\tb", "imap.mailbox_name.control_character" },
    { "accent", "Entw\xC3\xBCrfe", "imap.mailbox_name.requires_utf8_accept" },
};

class SelectNames : public ::testing::TestWithParam<NameRefusal> { };

TEST_P(SelectNames, are_refused_before_sending_and_keep_the_selection)
{
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto r = command_converse(peer, { expect_silence() }, [&]() { return imap_select(s, GetParam().mailbox); });
    EXPECT_EQ(command_key_of(r), GetParam().key);
    EXPECT_TRUE(s.selected);
}

INSTANTIATE_TEST_SUITE_P(FolderConversation, SelectNames, ::testing::ValuesIn(k_name_refusals),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FolderConversation, utf8_name_is_sent_as_utf8_once_enabled)
{
    FakePeer peer;
    auto s = peer.session(caps({ "UTF8=ACCEPT" }));
    auto r = command_converse(peer,
        { client_sends("A0001 SELECT \"Entw\xC3\xBCrfe\"\r\n"),
            server_replies("* OK [UIDVALIDITY 1] x\r\nA0001 OK\r\n") },
        [&]() { return imap_select(s, "Entw\xC3\xBCrfe"); });
    EXPECT_TRUE(r) << command_key_of(r);
}

TEST(FolderConversation, logout_twice_sends_once_and_closes)
{
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto r = command_converse(peer,
        { client_sends("A0001 LOGOUT\r\n"), server_replies("* BYE Logging out\r\nA0001 OK Logout completed.\r\n"),
            expect_silence() },
        [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> keys;
            keys.push_back(command_key_of(co_await imap_logout(s)));
            keys.push_back(command_key_of(co_await imap_logout(s)));
            keys.push_back(command_key_of(co_await imap_list_mailboxes(s)));
            co_return keys;
        });
    EXPECT_EQ(r, (std::vector<std::string> { "(success)", "(success)", "imap.session_closed" }));
    EXPECT_TRUE(s.closed);
    EXPECT_FALSE(s.selected);
}

TEST(FolderConversation, logout_without_completion_is_connection_lost_and_closed)
{
    FakePeer peer;
    auto s = peer.session();
    auto r = command_converse(peer, { client_sends("A0001 LOGOUT\r\n"), server_replies("* BYE bye\r\n"), server_closes() },
        [&]() { return imap_logout(s); });
    EXPECT_EQ(command_key_of(r), "imap.logout.connection_lost");
    EXPECT_TRUE(s.closed);
}

// ----- message commands -----

TEST(MessageConversation, store_flags_replaces_the_whole_set)
{
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    Flags work { true, false, true, false, false, { "$Work" } };
    auto r = command_converse(peer,
        { client_sends("A0001 UID STORE 12 FLAGS (\\Seen \\Flagged $Work)\r\n"),
            server_replies("* 3 FETCH (UID 12 FLAGS (\\Seen \\Flagged $Work))\r\nA0001 OK\r\n"),
            client_sends("A0002 UID STORE 12 FLAGS ()\r\n"), server_replies("A0002 OK\r\n"), expect_silence() },
        [&]() -> asio::awaitable<core::Result<void>> {
            auto a = co_await imap_store_flags(s, 12, work);
            if (!a)
                co_return std::move(a);
            co_return co_await imap_store_flags(s, 12, Flags {});
        });
    EXPECT_TRUE(r) << command_key_of(r);
}

TEST(MessageConversation, single_flag_store_adds_and_removes_only_the_named_flags)
{
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    Flags add { true, false, true, false, false, {} };
    Flags remove { false, true, false, false, false, {} };
    auto r = command_converse(peer,
        { client_sends("A0001 UID STORE 7 +FLAGS.SILENT (\\Seen \\Flagged)\r\n"), server_replies("A0001 OK\r\n"),
            client_sends("A0002 UID STORE 7 -FLAGS.SILENT (\\Answered)\r\n"), server_replies("A0002 OK\r\n"),
            expect_silence() },
        [&]() -> asio::awaitable<core::Result<void>> {
            auto a = co_await imap_store_flag_change(s, 7, FlagChange::Add, add);
            if (!a)
                co_return std::move(a);
            auto b = co_await imap_store_flag_change(s, 7, FlagChange::Remove, remove);
            if (!b)
                co_return std::move(b);
            // Nothing named: nothing sent.
            co_return co_await imap_store_flag_change(s, 7, FlagChange::Add, Flags {});
        });
    EXPECT_TRUE(r) << command_key_of(r);
}

TEST(MessageConversation, writes_on_read_only_selection_are_refused_first)
{
    FakePeer peer;
    auto s = peer.session(caps({ "UIDPLUS" }));
    select_writable(s, "INBOX", true);
    auto r = command_converse(peer, { expect_silence() }, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> keys;
        keys.push_back(command_key_of(co_await imap_store_flags(s, 0, {})));
        keys.push_back(command_key_of(co_await imap_move_message(s, 1, "Trash")));
        keys.push_back(command_key_of(co_await imap_uid_expunge(s, {})));
        co_return keys;
    });
    EXPECT_EQ(r, std::vector<std::string>(3, "imap.write_on_read_only_selection"));
}

TEST(MessageConversation, argument_refusals_send_nothing)
{
    FakePeer peer;
    auto s = peer.session(caps({ "UIDPLUS" }));
    select_writable(s);
    Flags bad_keyword { false, false, false, false, false, { "a b" } };
    std::vector<std::uint32_t> with_zero { 4, 0 };
    auto r = command_converse(peer, { expect_silence() }, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> keys;
        keys.push_back(command_key_of(co_await imap_store_flags(s, 0, {})));
        keys.push_back(command_key_of(co_await imap_store_flags(s, 1, bad_keyword)));
        keys.push_back(command_key_of(co_await imap_move_message(s, 0, "Trash")));
        keys.push_back(command_key_of(co_await imap_move_message(s, 1, "")));
        keys.push_back(command_key_of(co_await imap_uid_expunge(s, with_zero)));
        keys.push_back(command_key_of(co_await imap_fetch_metadata(s, 10, 9u)));
        keys.push_back(command_key_of(co_await imap_fetch_metadata(s, 0, std::nullopt)));
        keys.push_back(command_key_of(co_await imap_fetch_body(s, 0)));
        co_return keys;
    });
    EXPECT_EQ(r,
        (std::vector<std::string> { "imap.uid.zero", "imap.flag_keyword.not_an_atom", "imap.uid.zero",
            "imap.mailbox_name.empty", "imap.uid_set.zero", "imap.uid_range.inverted", "imap.uid_range.zero",
            "imap.uid.zero" }));
    EXPECT_FALSE(s.closed);
}

TEST(MessageConversation, move_with_move_returns_the_copyuid)
{
    FakePeer peer;
    auto s = peer.session(caps({ "MOVE", "UIDPLUS" }));
    select_writable(s);
    auto r = command_converse(peer,
        { client_sends("A0001 UID MOVE 42 \"Trash\"\r\n"),
            server_replies("* OK [COPYUID 99 42 1001] Moved\r\n* 1 EXPUNGE\r\nA0001 OK Done\r\n"), expect_silence() },
        [&]() { return imap_move_message(s, 42, "Trash"); });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_EQ(*r, 1001u);
}

TEST(MessageConversation, move_without_move_copies_and_marks_deleted)
{
    FakePeer peer;
    auto s = peer.session(caps({ "UIDPLUS" }));
    select_writable(s);
    auto r = command_converse(peer,
        { client_sends("A0001 UID COPY 42 \"Trash\"\r\n"), server_replies("A0001 OK [COPYUID 99 42 9:9] Copied\r\n"),
            client_sends("A0002 UID STORE 42 +FLAGS (\\Deleted)\r\n"), server_replies("A0002 OK\r\n"),
            expect_silence() },
        [&]() { return imap_move_message(s, 42, "Trash"); });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_EQ(*r, 9u);
}

TEST(MessageConversation, move_whose_mark_fails_reports_the_mark)
{
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto r = command_converse(peer,
        { client_sends("A0001 UID COPY 42 \"Trash\"\r\n"), server_replies("A0001 OK Copied\r\n"),
            client_sends("A0002 UID STORE 42 +FLAGS (\\Deleted)\r\n"), server_replies("A0002 NO\r\n") },
        [&]() { return imap_move_message(s, 42, "Trash"); });
    EXPECT_EQ(command_key_of(r), "imap.move_mark_deleted.refused");
}

TEST(MessageConversation, uid_expunge_sends_the_set_as_given)
{
    FakePeer peer;
    auto s = peer.session(caps({ "UIDPLUS" }));
    select_writable(s);
    std::vector<std::uint32_t> set { 5, 3, 5 };
    auto r = command_converse(peer,
        { client_sends("A0001 UID EXPUNGE 5,3,5\r\n"), server_replies("* 2 EXPUNGE\r\n* 1 EXPUNGE\r\nA0001 OK\r\n"),
            expect_silence() },
        [&]() -> asio::awaitable<core::Result<void>> {
            auto a = co_await imap_uid_expunge(s, std::vector<std::uint32_t>(set));
            if (!a)
                co_return std::move(a);
            co_return co_await imap_uid_expunge(s, {});
        });
    EXPECT_TRUE(r) << command_key_of(r);
}

TEST(MessageConversation, uid_expunge_without_uidplus_sends_nothing_even_with_zero)
{
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    std::vector<std::uint32_t> set { 0, 3 };
    auto r = command_converse(peer, { expect_silence() }, [&]() { return imap_uid_expunge(s, set); });
    EXPECT_TRUE(r) << command_key_of(r);
}

TEST(MessageConversation, append_waits_for_the_continuation_past_untagged_data)
{
    FakePeer peer;
    auto s = peer.session();
    std::string message = "Subject: hi\r\n\r\nbody\r\n";
    auto r = command_converse(peer,
        { client_sends("A0001 APPEND \"Sent\" (\\Seen) {21}\r\n"),
            server_replies("* 3 EXISTS\r\n* OK [ALERT] quota 90%\r\n+ Ready for literal data\r\n"),
            client_sends(message + "\r\n"), server_replies("A0001 OK [APPENDUID 38505 3955] APPEND completed\r\n"),
            expect_silence() },
        [&]() {
            return imap_append_outcome(s, "Sent", Flags { true, false, false, false, false, {} }, message);
        });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_EQ(r->uid, 3955u);
    EXPECT_EQ(r->uid_validity, 38505u);
    EXPECT_FALSE(s.closed);
}

TEST(MessageConversation, append_refused_before_the_literal_keeps_the_session)
{
    FakePeer peer;
    auto s = peer.session();
    auto r = command_converse(peer,
        { client_sends("A0001 APPEND \"Sent\" () {1}\r\n"), server_replies("A0001 NO [TRYCREATE] No such mailbox\r\n"),
            expect_silence() },
        [&]() { return imap_append(s, "Sent", {}, "x"); });
    EXPECT_EQ(command_key_of(r), "imap.append.no_continuation");
    EXPECT_FALSE(s.closed);
}

TEST(MessageConversation, append_bye_instead_of_continuation)
{
    FakePeer peer;
    auto s = peer.session();
    auto r = command_converse(peer,
        { client_sends("A0001 APPEND \"Sent\" () {1}\r\n"), server_replies("* BYE shutting down\r\n") },
        [&]() { return imap_append(s, "Sent", {}, "x"); });
    EXPECT_EQ(command_key_of(r), "imap.append.no_continuation");
    EXPECT_TRUE(s.closed);
}

TEST(MessageConversation, append_refused_after_the_literal)
{
    FakePeer peer;
    auto s = peer.session();
    auto r = command_converse(peer,
        { client_sends("A0001 APPEND \"Sent\" () {1}\r\n"), server_replies("+ go\r\n"), client_sends("x\r\n"),
            server_replies("A0001 NO [OVERQUOTA] full\r\n"), expect_silence() },
        [&]() { return imap_append(s, "Sent", {}, "x"); });
    EXPECT_EQ(command_key_of(r), "imap.append.refused");
}

TEST(MessageConversation, append_size_and_name_checks)
{
    FakePeer peer;
    auto s = peer.session();
    std::string over(k_max_message_bytes + 1, 'x');
    auto r = command_converse(peer, { expect_silence() }, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> keys;
        keys.push_back(command_key_of(co_await imap_append(s, "Sent", {}, "")));
        keys.push_back(command_key_of(co_await imap_append(s, "Sent", {}, over)));
        keys.push_back(command_key_of(co_await imap_append(s, "Entw\xC3\xBCrfe", {}, "x")));
        co_return keys;
    });
    EXPECT_EQ(r,
        (std::vector<std::string> { "imap.append.empty_message", "imap.append.over_max_message_bytes",
            "imap.mailbox_name.requires_utf8_accept" }));
}

// ----- fetch -----

TEST(FetchConversation, metadata_items_and_records)
{
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto r = command_converse(peer,
        { client_sends("A0001 UID FETCH 5:* (UID FLAGS RFC822.SIZE INTERNALDATE BODYSTRUCTURE BODY.PEEK[HEADER])\r\n"),
            server_replies("* 1 FETCH (UID 5 RFC822.SIZE 30 FLAGS (\\Seen \\Important) INTERNALDATE "
                           "\"17-Jul-1996 02:44:25 -0700\" BODY[HEADER] {22}\r\nSubject: a\r\n\r\nleftover)\r\n"
                           "* 2 FETCH (FLAGS (\\Deleted))\r\n"
                           "* 3 FETCH (UID 9 INTERNALDATE \"bad\" BODY[HEADER] NIL)\r\nA0001 OK\r\n"),
            expect_silence() },
        [&]() { return imap_fetch_metadata(s, 5, std::nullopt); });
    ASSERT_TRUE(r) << command_key_of(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].uid, 5u);
    EXPECT_EQ((*r)[0].size, 30u);
    EXPECT_EQ((*r)[0].internal_date, 837596665);
    EXPECT_EQ((*r)[0].header, "Subject: a\r\n\r\n");
    EXPECT_EQ((*r)[0].flags.keywords, (std::vector<std::string> { "\\Important" }));
    EXPECT_EQ((*r)[1].uid, 9u);
    EXPECT_EQ((*r)[1].size, 0u);
    EXPECT_FALSE((*r)[1].internal_date);
    EXPECT_EQ((*r)[1].header, "");
}

TEST(FetchConversation, metadata_with_condstore_asks_for_modseq_and_changes)
{
    FakePeer peer;
    auto s = peer.session(caps({ "CONDSTORE" }));
    select_writable(s);
    auto r = command_converse(peer,
        { client_sends("A0001 UID FETCH 7:7 (UID FLAGS RFC822.SIZE INTERNALDATE BODYSTRUCTURE BODY.PEEK[HEADER] MODSEQ) "
                       "(CHANGEDSINCE 100)\r\n"),
            server_replies("* 1 FETCH (UID 7 MODSEQ (120) FLAGS ())\r\nA0001 OK\r\n") },
        [&]() { return imap_fetch_metadata(s, 7, 7u, 100u); });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_EQ(r->at(0).modseq, 120u);
}

TEST(FetchConversation, body_of_1048577_bytes_takes_three_chunks)
{
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    std::string body(1048577, 'm');
    body[0] = 'F';
    body.back() = 'L';
    // The last request asks one byte beyond the announced size, so its short answer shows the end.
    auto chunk = [&](int tag, std::size_t offset, std::size_t length, std::size_t asked) {
        std::string t = "A000" + std::to_string(tag);
        return std::vector<Step> { client_sends(t + " UID FETCH 3 (UID BODY.PEEK[]<" + std::to_string(offset) + "."
                                       + std::to_string(asked) + ">)\r\n"),
            server_replies("* 1 FETCH (UID 3 BODY[]<" + std::to_string(offset) + "> {" + std::to_string(length)
                + "}\r\n" + body.substr(offset, length) + ")\r\n" + t + " OK\r\n") };
    };
    std::vector<Step> script { client_sends("A0001 UID FETCH 3 (UID RFC822.SIZE)\r\n"),
        server_replies("* 1 FETCH (UID 3 RFC822.SIZE 1048577)\r\nA0001 OK\r\n") };
    for (auto& part : { chunk(2, 0, 524288, 524288), chunk(3, 524288, 524288, 524288), chunk(4, 1048576, 1, 2) })
        script.insert(script.end(), part.begin(), part.end());
    script.push_back(expect_silence());
    auto r = command_converse(peer, script, [&]() { return imap_fetch_body(s, 3); });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_TRUE(*r == body);
}

// The chunk requests are pipelined: at most three on the wire, the next one sent as soon as an
// answer is taken, answers taken in order.
struct PipelinedBody {
    std::string body;

    explicit PipelinedBody(std::size_t size)
        : body(size, 'm')
    {
        for (std::size_t i = 0; i < size; i += 4099)
            body[i] = static_cast<char>('A' + i % 26);
    }
    static std::string request(int tag, std::size_t offset, std::size_t length)
    {
        return "A" + std::string(tag < 10 ? "000" : "00") + std::to_string(tag) + " UID FETCH 3 (UID BODY.PEEK[]<"
            + std::to_string(offset) + "." + std::to_string(length) + ">)\r\n";
    }
    std::string answer(int tag, std::size_t offset, std::size_t length) const
    {
        return "* 1 FETCH (UID 3 BODY[]<" + std::to_string(offset) + "> {" + std::to_string(length) + "}\r\n"
            + body.substr(offset, length) + ")\r\n" + "A" + std::string(tag < 10 ? "000" : "00") + std::to_string(tag)
            + " OK\r\n";
    }
    /// The untagged answer alone, and the tagged completion alone.
    std::string data(std::size_t offset, std::size_t length) const
    {
        return "* 1 FETCH (UID 3 BODY[]<" + std::to_string(offset) + "> {" + std::to_string(length) + "}\r\n"
            + body.substr(offset, length) + ")\r\n";
    }
    static std::string ok(int tag) { return "A" + std::string(tag < 10 ? "000" : "00") + std::to_string(tag) + " OK\r\n"; }
    std::vector<Step> probe() const
    {
        return { client_sends("A0001 UID FETCH 3 (UID RFC822.SIZE)\r\n"),
            server_replies("* 1 FETCH (UID 3 RFC822.SIZE " + std::to_string(body.size()) + ")\r\nA0001 OK\r\n") };
    }
};

TEST(FetchConversation, chunk_requests_are_pipelined_a_bounded_number_deep_in_order)
{
    constexpr std::size_t k = 524288;
    constexpr std::size_t depth = k_body_chunks_in_flight;
    PipelinedBody m(depth * k + 1);
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto script = m.probe();
    std::string first_requests;
    std::string later_answers;
    for (std::size_t i = 0; i < depth; ++i) {
        first_requests += m.request(static_cast<int>(i + 2), i * k, k);
        if (i > 0)
            later_answers += m.answer(static_cast<int>(i + 2), i * k, k);
    }
    const int last = static_cast<int>(depth + 2);
    script.insert(script.end(),
        { client_sends(first_requests), server_replies(m.answer(2, 0, k)), client_sends(m.request(last, depth * k, 2)),
            server_replies(later_answers + m.answer(last, depth * k, 1)), expect_silence() });
    auto r = command_converse(peer, script, [&]() { return imap_fetch_body(s, 3); });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_TRUE(*r == m.body);
    EXPECT_FALSE(s.closed);
}

// A piece shorter than asked: the answers already asked for are read and dropped, and asking
// resumes where the body ends.
TEST(FetchConversation, a_short_piece_drops_the_answers_in_flight_and_asks_again)
{
    static_assert(k_body_chunks_in_flight >= 4, "the script below has four requests on the wire at most");
    constexpr std::size_t k = 524288;
    PipelinedBody m(2 * k + 1);
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto script = m.probe();
    script.insert(script.end(),
        { client_sends(m.request(2, 0, k) + m.request(3, k, k) + m.request(4, 2 * k, 2)),
            server_replies(m.answer(2, 0, 100)), client_sends(m.request(5, 100, k) + m.request(6, 100 + k, k - 98)),
            server_replies(
                m.answer(3, k, k) + m.answer(4, 2 * k, 1) + m.answer(5, 100, k) + m.answer(6, 100 + k, k - 99)),
            expect_silence() });
    auto r = command_converse(peer, script, [&]() { return imap_fetch_body(s, 3); });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_TRUE(*r == m.body);
    EXPECT_FALSE(s.closed);
}

// Answers to a pipelined batch are filed by UID and origin wherever they arrive before the last
// completion: Dovecot sends all the data and then all the completions.
struct OrderCase {
    const char* name;
    // Chunk indexes 0..3 of a 3 x 512 KiB + 5 byte message; 'd' data of that chunk, 'o' its OK.
    std::vector<std::pair<char, int>> order;
};

void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<OrderCase> k_orders = {
    { "like_dovecot_all_data_then_all_oks",
        { { 'd', 0 }, { 'd', 1 }, { 'd', 2 }, { 'd', 3 }, { 'o', 0 }, { 'o', 1 }, { 'o', 2 }, { 'o', 3 } } },
    { "reversed", { { 'd', 3 }, { 'd', 2 }, { 'd', 1 }, { 'd', 0 }, { 'o', 3 }, { 'o', 2 }, { 'o', 1 }, { 'o', 0 } } },
    { "completion_before_its_data",
        { { 'o', 0 }, { 'd', 1 }, { 'd', 0 }, { 'o', 1 }, { 'o', 2 }, { 'd', 3 }, { 'd', 2 }, { 'o', 3 } } },
};

class PipelinedOrders : public ::testing::TestWithParam<OrderCase> { };

TEST_P(PipelinedOrders, assemble_the_body)
{
    constexpr std::size_t k = 524288;
    PipelinedBody m(3 * k + 5);
    const std::size_t lengths[] = { k, k, k, 6 };
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto script = m.probe();
    std::string requests;
    for (int i = 0; i < 4; ++i)
        requests += m.request(i + 2, static_cast<std::size_t>(i) * k, lengths[i]);
    std::string replies;
    for (auto [kind, i] : GetParam().order) {
        std::size_t offset = static_cast<std::size_t>(i) * k;
        replies += kind == 'd' ? m.data(offset, std::min(lengths[i], m.body.size() - offset)) : m.ok(i + 2);
    }
    script.insert(script.end(), { client_sends(requests), server_replies(replies), expect_silence() });
    auto r = command_converse(peer, script, [&]() { return imap_fetch_body(s, 3); });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_TRUE(*r == m.body);
    EXPECT_FALSE(s.closed);
}

INSTANTIATE_TEST_SUITE_P(FetchConversation, PipelinedOrders, ::testing::ValuesIn(k_orders),
    [](const auto& p) { return std::string(p.param.name); });

// A chunk answered twice, never, or at an origin not asked for fails that fetch; every completion
// is still read, so the session stays in step.
struct PipelineFault {
    const char* name;
    std::vector<std::pair<std::size_t, std::size_t>> data; // origin, length
    const char* key;
    /// An origin answered again comes with other bytes.
    bool repeat_differs = false;
};

void PrintTo(const PipelineFault& c, std::ostream* os)
{
    *os << c.name;
}

constexpr std::size_t k_chunk = 524288;
const std::vector<PipelineFault> k_pipeline_faults = {
    { "answered_twice_with_other_bytes", { { 0, k_chunk }, { 0, k_chunk }, { k_chunk, k_chunk }, { 2 * k_chunk, 1 } },
        "imap.fetch_body.chunk_answered_twice", true },
    { "answered_again_later_with_other_bytes", { { 0, k_chunk }, { k_chunk, k_chunk }, { 0, k_chunk }, { 2 * k_chunk, 1 } },
        "imap.fetch_body.chunk_answered_twice", true },
    // An empty piece before the announced size, after a full one: the body was cut short.
    { "empty_piece_in_the_middle", { { 0, k_chunk }, { k_chunk, 0 }, { 2 * k_chunk, 1 } }, "imap.fetch_body.cut_short" },
    { "never_answered", { { 0, k_chunk }, { 2 * k_chunk, 1 } }, "imap.fetch_body_chunk.uid_not_returned" },
    { "origin_not_asked_for", { { 0, k_chunk }, { 7, 5 }, { k_chunk, k_chunk }, { 2 * k_chunk, 1 } },
        "imap.fetch_body.partial_origin_mismatch" },
};

class PipelineFaults : public ::testing::TestWithParam<PipelineFault> { };

TEST_P(PipelineFaults, fail_the_fetch_and_keep_the_session)
{
    constexpr std::size_t k = k_chunk;
    PipelinedBody m(2 * k + 1);
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto script = m.probe();
    std::string replies;
    std::set<std::size_t> answered;
    for (auto [origin, length] : GetParam().data) {
        std::string data = m.data(origin, length);
        if (!answered.insert(origin).second && GetParam().repeat_differs)
            std::replace(data.end() - 3 - static_cast<std::ptrdiff_t>(length), data.end() - 3, 'm', 'Z');
        replies += data;
    }
    replies += m.ok(2) + m.ok(3) + m.ok(4);
    script.insert(script.end(),
        { client_sends(m.request(2, 0, k) + m.request(3, k, k) + m.request(4, 2 * k, 2)), server_replies(replies),
            expect_silence() });
    auto r = command_converse(peer, script, [&]() { return imap_fetch_body(s, 3); });
    EXPECT_EQ(command_key_of(r), GetParam().key);
    EXPECT_FALSE(s.closed);
}

INSTANTIATE_TEST_SUITE_P(FetchConversation, PipelineFaults, ::testing::ValuesIn(k_pipeline_faults),
    [](const auto& p) { return std::string(p.param.name); });

// What a server may send besides the pieces asked for (RFC 3501 §7: FETCH data may come unasked):
// a piece answered again with the same bytes, before or after it was taken, is ignored; a server
// that ignores the range and answers each request with the whole message gives the body once.
struct PipelineExtra {
    const char* name;
    /// (origin, length) pieces in the order sent; an origin of SIZE_MAX is the whole message
    /// without an origin.
    std::vector<std::pair<std::size_t, std::size_t>> data;
};

void PrintTo(const PipelineExtra& c, std::ostream* os)
{
    *os << c.name;
}

constexpr std::size_t k_whole = SIZE_MAX;
const std::vector<PipelineExtra> k_pipeline_extras = {
    { "repeat_before_taken", { { 0, k_chunk }, { 0, k_chunk }, { k_chunk, k_chunk }, { 2 * k_chunk, 1 } } },
    { "repeat_after_taken", { { 0, k_chunk }, { k_chunk, k_chunk }, { 0, k_chunk }, { 2 * k_chunk, 1 } } },
    { "every_piece_twice",
        { { 0, k_chunk }, { 0, k_chunk }, { k_chunk, k_chunk }, { k_chunk, k_chunk }, { 2 * k_chunk, 1 }, { 2 * k_chunk, 1 } } },
    { "whole_message_for_every_request", { { k_whole, 0 }, { k_whole, 0 }, { k_whole, 0 } } },
    { "whole_message_after_the_first_piece", { { 0, k_chunk }, { k_whole, 0 }, { k_whole, 0 } } },
};

class PipelineExtras : public ::testing::TestWithParam<PipelineExtra> { };

TEST_P(PipelineExtras, give_the_body_once)
{
    constexpr std::size_t k = k_chunk;
    PipelinedBody m(2 * k + 1);
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto script = m.probe();
    std::string replies;
    for (auto [origin, length] : GetParam().data) {
        replies += origin == k_whole
            ? "* 1 FETCH (UID 3 BODY[] {" + std::to_string(m.body.size()) + "}\r\n" + m.body + ")\r\n"
            : m.data(origin, length);
    }
    replies += m.ok(2) + m.ok(3) + m.ok(4);
    script.insert(script.end(),
        { client_sends(m.request(2, 0, k) + m.request(3, k, k) + m.request(4, 2 * k, 2)), server_replies(replies),
            expect_silence() });
    auto r = command_converse(peer, script, [&]() { return imap_fetch_body(s, 3); });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_TRUE(*r == m.body);
    EXPECT_FALSE(s.closed);
}

INSTANTIATE_TEST_SUITE_P(FetchConversation, PipelineExtras, ::testing::ValuesIn(k_pipeline_extras),
    [](const auto& p) { return std::string(p.param.name); });

// RFC822.SIZE is a hint: a message longer than announced is read on until a piece comes back
// short; one shorter than announced ends where an empty piece shows its end.
TEST(FetchConversation, size_announced_too_small_reads_on_to_the_end)
{
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto r = command_converse(peer,
        { client_sends("A0001 UID FETCH 3 (UID RFC822.SIZE)\r\n"),
            server_replies("* 1 FETCH (UID 3 RFC822.SIZE 5)\r\nA0001 OK\r\n"),
            client_sends("A0002 UID FETCH 3 (UID BODY.PEEK[]<0.6>)\r\n"),
            server_replies("* 1 FETCH (UID 3 BODY[]<0> {6}\r\nhello,)\r\nA0002 OK\r\n"),
            client_sends("A0003 UID FETCH 3 (UID BODY.PEEK[]<6.524288>)\r\n"),
            server_replies("* 1 FETCH (UID 3 BODY[]<6> {9}\r\n world!!!)\r\nA0003 OK\r\n"), expect_silence() },
        [&]() { return imap_fetch_body(s, 3); });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_EQ(*r, "hello, world!!!");
}

TEST(FetchConversation, size_announced_too_large_ends_at_the_empty_piece)
{
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto r = command_converse(peer,
        { client_sends("A0001 UID FETCH 3 (UID RFC822.SIZE)\r\n"),
            server_replies("* 1 FETCH (UID 3 RFC822.SIZE 15)\r\nA0001 OK\r\n"),
            client_sends("A0002 UID FETCH 3 (UID BODY.PEEK[]<0.16>)\r\n"),
            server_replies("* 1 FETCH (UID 3 BODY[]<0> {5}\r\nhello)\r\nA0002 OK\r\n"),
            client_sends("A0003 UID FETCH 3 (UID BODY.PEEK[]<5.11>)\r\n"),
            server_replies("* 1 FETCH (UID 3 BODY[]<5> \"\")\r\nA0003 OK\r\n"), expect_silence() },
        [&]() { return imap_fetch_body(s, 3); });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_EQ(*r, "hello");
}

// A refused chunk fails the fetch; the answers still on the wire are read, so the session stays
// usable.
TEST(FetchConversation, a_refused_chunk_reads_the_rest_and_keeps_the_session)
{
    constexpr std::size_t k = 524288;
    PipelinedBody m(2 * k + 1);
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto script = m.probe();
    script.insert(script.end(),
        { client_sends(m.request(2, 0, k) + m.request(3, k, k) + m.request(4, 2 * k, 2)),
            server_replies("A0002 NO [UNAVAILABLE] try later\r\n" + m.answer(3, k, k) + m.answer(4, 2 * k, 1)),
            expect_silence() });
    auto r = command_converse(peer, script, [&]() { return imap_fetch_body(s, 3); });
    EXPECT_EQ(command_key_of(r), "imap.fetch_body_chunk.refused");
    EXPECT_FALSE(s.closed);
}

TEST(FetchConversation, whole_message_without_origin_is_accepted_in_one_step)
{
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    auto r = command_converse(peer,
        { client_sends("A0001 UID FETCH 3 (UID RFC822.SIZE)\r\n"),
            server_replies("* 1 FETCH (UID 3 RFC822.SIZE 5)\r\nA0001 OK\r\n"),
            client_sends("A0002 UID FETCH 3 (UID BODY.PEEK[]<0.6>)\r\n"),
            server_replies("* 1 FETCH (UID 3 BODY[] {5}\r\nhello)\r\nA0002 OK\r\n"), expect_silence() },
        [&]() { return imap_fetch_body(s, 3); });
    ASSERT_TRUE(r) << command_key_of(r);
    EXPECT_EQ(*r, "hello");
}

struct BodyCase {
    const char* name;
    std::string size_answer;
    std::string chunk_answer; // empty: no chunk is asked for
    const char* key;
};

void PrintTo(const BodyCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<BodyCase> k_bodies = {
    { "size_missing", "* 1 FETCH (UID 3)\r\n", "", "imap.fetch_body.size_not_returned" },
    { "size_zero", "* 1 FETCH (UID 3 RFC822.SIZE 0)\r\n", "", "imap.fetch_body.empty_message" },
    { "size_over_64mib", "* 1 FETCH (UID 3 RFC822.SIZE 67108865)\r\n", "", "imap.fetch_body.over_max_message_bytes" },
    { "uid_gone", "* 1 FETCH (UID 4 RFC822.SIZE 5)\r\n", "", "imap.fetch_body_size.uid_not_returned" },
    { "no_body", "* 1 FETCH (UID 3 RFC822.SIZE 5)\r\n", "* 1 FETCH (UID 3)\r\n", "imap.fetch_body.no_body_returned" },
    { "origin_missing_short", "* 1 FETCH (UID 3 RFC822.SIZE 5)\r\n", "* 1 FETCH (UID 3 BODY[] {4}\r\nhell)\r\n",
        "imap.fetch_body.partial_origin_missing" },
    { "origin_mismatch", "* 1 FETCH (UID 3 RFC822.SIZE 5)\r\n", "* 1 FETCH (UID 3 BODY[]<1> {4}\r\nello)\r\n",
        "imap.fetch_body.partial_origin_mismatch" },
    { "empty_piece", "* 1 FETCH (UID 3 RFC822.SIZE 5)\r\n", "* 1 FETCH (UID 3 BODY[]<0> \"\")\r\n",
        "imap.fetch_body.partial_size_invalid" },
    { "piece_beyond_message", "* 1 FETCH (UID 3 RFC822.SIZE 5)\r\n", "* 1 FETCH (UID 3 BODY[]<0> \"hello!!\")\r\n",
        "imap.fetch_body.partial_size_invalid" },
    { "literal_beyond_message", "* 1 FETCH (UID 3 RFC822.SIZE 5)\r\n", "* 1 FETCH (UID 3 BODY[]<0> {7}\r\nhello!!)\r\n",
        "imap.fetch_body_chunk.response_too_large" },
};

class BodyFailures : public ::testing::TestWithParam<BodyCase> { };

TEST_P(BodyFailures, are_reported)
{
    const auto& c = GetParam();
    FakePeer peer;
    auto s = peer.session();
    select_writable(s);
    std::vector<Step> script { client_sends("A0001 UID FETCH 3 (UID RFC822.SIZE)\r\n"),
        server_replies(c.size_answer + "A0001 OK\r\n") };
    if (!c.chunk_answer.empty()) {
        script.push_back(client_sends("A0002 UID FETCH 3 (UID BODY.PEEK[]<0.6>)\r\n"));
        script.push_back(server_replies(c.chunk_answer + "A0002 OK\r\n"));
    }
    script.push_back(expect_silence());
    auto r = command_converse(peer, script, [&]() { return imap_fetch_body(s, 3); });
    EXPECT_EQ(command_key_of(r), c.key);
}

INSTANTIATE_TEST_SUITE_P(FetchConversation, BodyFailures, ::testing::ValuesIn(k_bodies),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace imap
