// Mail operations against the shared test Dovecot instances: the main one (MOVE, UIDPLUS,
// CONDSTORE, special-use folders) and the one without MOVE and UIDPLUS. Every effect is checked on
// the server with doveadm; each test works in folders of its own.
#include "Support.h"

#include "imap/Commands.h"
#include "store/Search.h"

#include <gtest/gtest.h>

namespace mailops::testing {
namespace {

// Runs mail operations over live connections and checks their effect with doveadm on the server or
// SQL on a TestStore. This fixture supplies both servers and the folder clean-up; derived ones
// override wire() to change the transport, or add a parameter that picks the server or the way a
// folder is recreated. In the usual course folder() creates a folder, save() gives a UID, ref()
// reads the UIDVALIDITY the operation is guarded by, and run_io drives the coroutine to its
// result. Synchronisation needs a planted folder row first, and the queue tests sync, queue and
// then replay. Trash outlives the tests, so they clean up there themselves.
class MailOpsIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env = server_env();
        MAILOPS_REQUIRE_SERVERS(m_env);
        m_main.emplace(m_env["LP_DOVECOT_CONF"]);
        m_noext.emplace(m_env["LP_DOVECOT_NOEXT_CONF"]);
    }
    // Removes by name, so a folder that a test deleted and created again under the same name is
    // covered too.
    void TearDown() override
    {
        for (auto& [dove, name] : m_created)
            dove->remove(name);
    }
    // The address of the argument is stored for TearDown, so pass m_main or m_noext themselves and
    // not a copy.
    std::string folder(const Doveadm& dove, std::string_view stem)
    {
        auto name = unique_name(stem);
        dove.create(name);
        m_created.emplace_back(&dove, name);
        return name;
    }
    // Compares addresses, not settings: any object other than the fixture's m_noext gets the main
    // port.
    const char* port_of(const Doveadm& dove) const { return &dove == &*m_noext ? "LP_IMAP_NOEXT_PORT" : "LP_IMAP_PORT"; }
    // Virtual so that target() and wire_account() follow the transport of a derived fixture
    // without any change to the test bodies.
    virtual Wire wire() const { return Wire::Plaintext; }
    ImapTarget target(const Doveadm& dove) { return target_over(wire(), m_env, port_of(dove)); }
    // Unlike target() it takes no server; the tests that use it create their folders on m_main.
    MailAccount wire_account(const TestStore& db) { return account_over(wire(), m_env, db); }
    // The UIDVALIDITY is read anew at each call, so the reference passes the guard unless the
    // folder is recreated before it is used.
    MailboxRef ref(const Doveadm& dove, const std::string& name) { return MailboxRef { name, dove.uid_validity(name) }; }

    std::map<std::string, std::string> m_env;
    std::optional<Doveadm> m_main;
    std::optional<Doveadm> m_noext;
    std::vector<std::pair<const Doveadm*, std::string>> m_created;
};

// The same operations over plaintext, implicit TLS and STARTTLS.
class MailOpsWireIntegration : public MailOpsIntegration, public ::testing::WithParamInterface<Wire> {
protected:
    Wire wire() const override { return GetParam(); }
};

// ----- session runner and guard -----

TEST_F(MailOpsIntegration, guard_refuses_missing_zero_and_stale_uidvalidity_and_changes_nothing)
{
    auto name = folder(*m_main, "guard");
    auto uid = m_main->save(name, simple_message("guard", "<guard@lp>"));
    // The true value, from which the stale case below is derived.
    const auto validity = m_main->uid_validity(name);
    struct Case {
        std::optional<std::uint32_t> expected;
        core::ErrorCode code;
        const char* diagnostic;
    };
    // Three ways a reference can fail the guard, each with its own diagnostic: no value, zero, and
    // a value that is not the server's. If the folder has 100, the last case claims 101, as a list
    // fetched from an earlier folder might.
    const Case cases[] = {
        { std::nullopt, core::ErrorCode::MailboxStateInvalid, "expected uidvalidity missing; refresh before acting" },
        { 0u, core::ErrorCode::MailboxStateInvalid, "expected uidvalidity cannot be zero; refresh before acting" },
        { validity + 1, core::ErrorCode::UidValidityChanged,
            "uidvalidity changed since the message list was fetched; refresh before acting" },
    };
    for (const auto& c : cases) {
        MailboxRef r { name, c.expected };
        // All three flags are requested, so any write that got past the guard would show in the
        // flag string, which must still be empty after the loop.
        auto flagged = run_io([&]() { return set_flags_on_server(target(*m_main), r, uid, FlagUpdate { true, true, true }); });
        ASSERT_FALSE(flagged);
        EXPECT_EQ(flagged.error().code, c.code);
        EXPECT_EQ(key_of(flagged.error()), c.diagnostic);
        auto deleted = run_io([&]() { return delete_message_on_server(target(*m_main), r, uid); });
        ASSERT_FALSE(deleted);
        EXPECT_EQ(key_of(deleted.error()), c.diagnostic);
    }
    EXPECT_EQ(m_main->flags(name, uid), "");
    EXPECT_EQ(m_main->messages(name), 1u);
}

TEST_F(MailOpsIntegration, probe_logs_in_and_a_wrong_password_fails)
{
    EXPECT_TRUE(run_io([&]() { return probe_imap_login(target(*m_main)); }));
    // A copy of the working target with just the secret replaced, so the refusal comes from the
    // password and not from the host, port or transport.
    auto wrong = target(*m_main);
    wrong.secret = core::SecretString("not-the-password");
    auto refused = run_io([&]() { return probe_imap_login(wrong); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, core::ErrorCode::AuthenticationFailed);
}

TEST_F(MailOpsIntegration, trash_is_found_by_its_special_use)
{
    auto found = run_io([&]() -> asio::awaitable<core::Result<std::optional<std::string>>> {
        auto session = co_await open_imap_session(target(*m_main));
        if (!session)
            co_return std::unexpected(session.error());
        // Held until the logout is done, so the session is closed even when the search for Trash
        // fails.
        auto trash = co_await find_trash_mailbox(*session);
        auto dropped = co_await imap::imap_logout(*session);
        (void)dropped;
        co_return trash;
    });
    ASSERT_TRUE(found) << key_of(found.error());
    // value_or turns "no Trash folder" into an empty string, which fails the comparison instead of
    // dereferencing an empty optional.
    EXPECT_EQ(found->value_or(""), "Trash");
}

// ----- flags -----

class FlagWriteIntegration : public MailOpsIntegration, public ::testing::WithParamInterface<bool> { };

// Only \Seen, \Flagged and \Answered change; \Draft and keywords stay, on both servers.
TEST_P(FlagWriteIntegration, sets_three_flags_and_keeps_draft_and_keywords)
{
    // The parameter picks the server: true is the one without MOVE and UIDPLUS.
    const Doveadm& dove = GetParam() ? *m_noext : *m_main;
    auto name = folder(dove, "flags");
    auto uid = dove.save(name, simple_message("flags", "<flags@lp>"));
    // The message starts with \Answered set and \Seen and \Flagged clear, the opposite of the
    // update below, so each of the three has to change. \Draft and $Work are there to survive.
    dove.run("flags add -u lumen '\\Draft \\Answered $Work' mailbox '" + name + "' uid " + std::to_string(uid));
    auto r = ref(dove, name);
    auto written = run_io([&]() { return set_flags_on_server(target(dove), r, uid, FlagUpdate { true, true, false }); });
    ASSERT_TRUE(written) << key_of(written.error());
    auto flags = dove.flags(name, uid);
    EXPECT_NE(flags.find("\\Seen"), std::string::npos) << flags;
    EXPECT_NE(flags.find("\\Flagged"), std::string::npos) << flags;
    EXPECT_EQ(flags.find("\\Answered"), std::string::npos) << flags;
    EXPECT_NE(flags.find("\\Draft"), std::string::npos) << flags;
    EXPECT_NE(flags.find("$Work"), std::string::npos) << flags;
}

INSTANTIATE_TEST_SUITE_P(Servers, FlagWriteIntegration, ::testing::Values(false, true),
    [](const auto& tested) { return tested.param ? std::string("without_move") : std::string("main"); });

// ----- delete and move -----

TEST_F(MailOpsIntegration, delete_with_move_goes_to_trash_and_leaves_nothing_behind)
{
    auto name = folder(*m_main, "del");
    // Trash is shared, so the Message-ID is unique to this run; a fixed one could match a message
    // left by an earlier run.
    const std::string id = "<" + unique_name("del") + "@lp>";
    auto uid = m_main->save(name, simple_message("del", id));
    auto moved = run_io([&]() { return delete_message_on_server(target(*m_main), ref(*m_main, name), uid); });
    ASSERT_TRUE(moved) << key_of(moved.error());
    // True means the message went to Trash; the in-place removal tested further down returns
    // false.
    EXPECT_TRUE(*moved);
    EXPECT_EQ(m_main->messages(name), 0u);
    auto in_trash = m_main->run("search -u lumen mailbox Trash header Message-ID '" + id + "'");
    EXPECT_FALSE(in_trash.empty());
    // TearDown does not empty Trash, so the test takes its own message out again.
    m_main->run("expunge -u lumen mailbox Trash header Message-ID '" + id + "'", true);
}

TEST_F(MailOpsIntegration, delete_without_move_copies_to_trash_and_marks_the_source)
{
    auto name = folder(*m_noext, "del");
    const std::string id = "<" + unique_name("del") + "@lp>";
    auto uid = m_noext->save(name, simple_message("del", id));
    // The keyword shows that \Deleted is added to the existing flags and does not replace them.
    m_noext->run("flags add -u lumen '$Keep' mailbox '" + name + "' uid " + std::to_string(uid));
    auto moved = run_io([&]() { return delete_message_on_server(target(*m_noext), ref(*m_noext, name), uid); });
    ASSERT_TRUE(moved) << key_of(moved.error());
    EXPECT_TRUE(*moved);
    // No UIDPLUS: nothing is expunged, the source keeps the message marked \Deleted.
    auto flags = m_noext->flags(name, uid);
    EXPECT_NE(flags.find("\\Deleted"), std::string::npos) << flags;
    EXPECT_NE(flags.find("$Keep"), std::string::npos) << flags;
    EXPECT_FALSE(m_noext->run("search -u lumen mailbox Trash header Message-ID '" + id + "'").empty());
    m_noext->run("expunge -u lumen mailbox Trash header Message-ID '" + id + "'", true);
}

TEST_F(MailOpsIntegration, delete_inside_trash_is_in_place_and_expunges_only_that_uid)
{
    const std::string id = "<" + unique_name("trash") + "@lp>";
    auto uid = m_main->save("Trash", simple_message("in trash", id));
    // Addressed as "Trash": the folder is the Trash folder itself, so the message is removed there.
    auto in_place = run_io([&]() { return delete_message_on_server(target(*m_main), ref(*m_main, "Trash"), uid); });
    ASSERT_TRUE(in_place) << key_of(in_place.error());
    // False tells the caller that the message was removed where it was and not moved.
    EXPECT_FALSE(*in_place);
    // A message merely marked would show \Deleted here; an expunged UID has no flags to report.
    EXPECT_EQ(m_main->flags("Trash", uid), "");
}

TEST_F(MailOpsIntegration, move_goes_to_the_destination_on_both_servers)
{
    for (const Doveadm* dove : { &*m_main, &*m_noext }) {
        auto from = folder(*dove, "mvfrom");
        auto to = folder(*dove, "mvto");
        auto uid = dove->save(from, simple_message("move", "<move@lp>"));
        auto moved = run_io([&]() { return move_message_on_server(target(*dove), ref(*dove, from), uid, to); });
        ASSERT_TRUE(moved) << key_of(moved.error());
        EXPECT_EQ(dove->messages(to), 1u);
        // MOVE empties the source. Without it the move is a copy followed by \Deleted on the
        // source message, which stays because nothing expunges it.
        if (dove == &*m_main)
            EXPECT_EQ(dove->messages(from), 0u);
        else
            EXPECT_NE(dove->flags(from, uid).find("\\Deleted"), std::string::npos);
    }
}

// ----- bulk -----

TEST_F(MailOpsIntegration, bulk_flags_write_the_last_update_per_uid_in_one_session)
{
    auto name = folder(*m_main, "bulk");
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < 3; ++i)
        uids.push_back(m_main->save(name, simple_message("bulk " + std::to_string(i), "<bulk@lp>")));
    // Puts a keyword on all three messages, to show afterwards that a bulk flag write leaves
    // keywords alone.
    m_main->run("flags add -u lumen '$Work' mailbox '" + name + "' all");
    core::Flags read;
    read.seen = true;
    core::Flags starred;
    starred.flagged = true;
    // uids[2] occurs twice, first as read and then as starred. The later entry replaces the
    // earlier one whole, so the message ends as \Flagged without \Seen, and three entries for two
    // UIDs give a count of 2.
    std::vector<std::pair<std::uint32_t, core::Flags>> updates { { uids[2], read }, { uids[0], read },
        { uids[2], starred } };
    auto written = run_io([&]() { return bulk_set_flags(target(*m_main), ref(*m_main, name), updates); });
    ASSERT_TRUE(written) << key_of(written.error());
    EXPECT_EQ(*written, 2u);
    EXPECT_EQ(m_main->flags(name, uids[0]), "\\Seen $Work");
    // Not among the updates, so it keeps exactly what it had.
    EXPECT_EQ(m_main->flags(name, uids[1]), "$Work");
    EXPECT_EQ(m_main->flags(name, uids[2]), "\\Flagged $Work");
}

TEST_F(MailOpsIntegration, bulk_move_stops_at_the_first_failure)
{
    auto from = folder(*m_main, "bfrom");
    auto to = folder(*m_main, "bto");
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < 3; ++i)
        uids.push_back(m_main->save(from, simple_message("bmove", "<bmove@lp>")));
    auto moved = run_io([&]() { return bulk_move_messages(target(*m_main), ref(*m_main, from), uids, to); });
    ASSERT_TRUE(moved) << key_of(moved.error());
    EXPECT_EQ(*moved, 3u);
    EXPECT_EQ(m_main->messages(to), 3u);
    // Starts from the folder just filled, where the moved messages hold UIDs 1 to 3, so 1 and 2
    // exist and the failure is due to the destination, a name that was not created.
    auto missing = run_io(
        [&]() { return bulk_move_messages(target(*m_main), ref(*m_main, to), { 1, 2 }, unique_name("nowhere")); });
    ASSERT_FALSE(missing);
    // Still three: the failed run took nothing out of its source.
    EXPECT_EQ(m_main->messages(to), 3u);
}

// ----- listing -----

TEST_P(MailOpsWireIntegration, listing_is_newest_first_by_date_and_limited)
{
    auto name = folder(*m_main, "list");
    // The subject doubles as the local part of the Message-ID, so both can be checked from one
    // word.
    auto dated = [](const std::string& subject, const std::string& date) {
        return "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject + "\r\nDate: " + date
            + "\r\nMessage-ID: <" + subject + "@lp>\r\n\r\nbody\r\n";
    };
    // Saved as old, new, mid, so the order by UID differs from the order by date and a listing
    // sorted by UID would fail.
    m_main->save(name, dated("old", "Mon, 01 Jan 2024 00:00:00 +0000"));
    m_main->save(name, dated("new", "Mon, 01 Jan 2025 00:00:00 +0000"));
    m_main->save(name, dated("mid", "Mon, 01 Jul 2024 00:00:00 +0000"));
    // This message has the highest UID but no Date header. With four messages and a limit of 3 it
    // is the one left out.
    m_main->save(name, "From: a@example.org\r\nSubject: undated\r\n\r\nbody\r\n");
    auto listed = run_io([&]() { return list_messages_from_server(target(*m_main), name, 3); });
    ASSERT_TRUE(listed) << key_of(listed.error());
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ(listed->at(0).subject.value_or(""), "new");
    EXPECT_EQ(listed->at(1).subject.value_or(""), "mid");
    EXPECT_EQ(listed->at(2).subject.value_or(""), "old");
    // The listing gives the Message-ID without its angle brackets.
    EXPECT_EQ(listed->at(0).message_id.value_or(""), "new@lp");
    EXPECT_EQ(listed->at(0).uid_validity, m_main->uid_validity(name));
    EXPECT_GT(listed->at(0).size_bytes, 0u);
    auto empty_name = folder(*m_main, "empty");
    auto empty = run_io([&]() { return list_messages_from_server(target(*m_main), empty_name, 10); });
    // An empty folder is a success with an empty list, not an error.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// ----- synchronisation -----

TEST_P(MailOpsWireIntegration, sync_passes_resume_after_the_last_handled_uid)
{
    TestStore db;
    auto name = folder(*m_main, "sync");
    for (int i = 0; i < 5; ++i)
        m_main->save(name, simple_message("sync " + std::to_string(i), "<sync" + std::to_string(i) + "@lp>"));
    db.plant_folder(name);
    auto account = wire_account(db);
    // Each call is one complete pass with its own connection; what carries over to the next is the
    // progress kept in the store.
    auto pass = [&](std::uint32_t limit) {
        return run_io([&]() { return sync_mailbox(m_env["LP_IMAP_PASSWORD"], db.stores(), account, name, limit); });
    };
    auto first = pass(3);
    ASSERT_TRUE(first) << key_of(first.error());
    // Five messages at three per pass: the first stores UIDs 1 to 3, the second stores 4 and 5,
    // and the third stores nothing and keeps the last UID at 5.
    EXPECT_EQ(*first, (SyncReport { 3, 0, false, 3 }));
    // The row was planted without a UIDVALIDITY; the first pass has to record the server's, or a
    // later reset could not be noticed.
    EXPECT_EQ(db.scalar("SELECT uid_validity FROM mailboxes"), std::to_string(m_main->uid_validity(name)));
    auto second = pass(3);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (SyncReport { 2, 0, false, 5 }));
    auto third = pass(3);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, (SyncReport { 0, 0, false, 5 }));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM messages"), "5");
    EXPECT_EQ(db.scalar("SELECT sync_state FROM mailboxes"), "Synced");
    // The word is in each of the five subjects, so five hits show that the passes also filled the
    // search index.
    auto found = mailops::message_cache_search(
        db.messages(), db.account_id(), db.mailboxes().list(db.account_id())->at(0).id, 7, "sync", {}, 10);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 5u);
}

TEST_F(MailOpsIntegration, sync_of_a_folder_larger_than_one_batch_stores_every_message_and_its_progress)
{
    // 260 messages: more than two transactions' worth of rows and several body commands, with
    // one message too large to be fetched with others in the middle.
    constexpr std::uint32_t k_count = 260;
    constexpr std::uint32_t k_large = 130;
    TestStore db;
    auto name = folder(*m_main, "syncbatch");
    auto message = [&](std::uint32_t i) {
        // The index counts from 0, while UIDs in a new folder count from 1.
        const std::uint32_t uid = i + 1;
        std::string body = "batch body " + std::to_string(uid) + "\r\n";
        // 600u << 10 is 614,400 bytes, all in the message with UID 130.
        if (uid == k_large)
            body += std::string(600u << 10, 'y') + "\r\n";
        // The END marker closes the body and carries the UID, so finding it proves both that the
        // text is complete and that it belongs to this row.
        return simple_message("batch " + std::to_string(uid), "<batch" + std::to_string(uid) + "@lp>",
            body + "END " + std::to_string(uid));
    };
    ASSERT_TRUE(append_messages(target(*m_main), name, k_count, message));
    db.plant_folder(name, std::nullopt, 0);
    auto account = plaintext_account(m_env, db);
    auto pass = [&] {
        // A limit of 500 is above the 260 messages, so one pass has to take them all and the
        // batching happens inside it.
        return run_io([&]() { return sync_mailbox(m_env["LP_IMAP_PASSWORD"], db.stores(), account, name, 500); });
    };
    auto first = pass();
    ASSERT_TRUE(first) << key_of(first.error());
    EXPECT_EQ(*first, (SyncReport { k_count, 0, false, k_count }));
    // Row count, distinct UIDs, lowest and highest UID. 260 distinct whole numbers between 1 and
    // 260 leave no gap, so the one string proves that no message is missing or doubled and that
    // each body was downloaded.
    EXPECT_EQ(db.scalar("SELECT count(*) || ',' || count(DISTINCT remote_uid) || ',' || min(remote_uid) || ',' || "
                        "max(remote_uid) FROM messages WHERE body_state = 'Downloaded'"),
        "260,260,1,260");
    EXPECT_EQ(db.scalar("SELECT last_uid || ',' || sync_state FROM mailboxes"), "260,Synced");
    // The caught-up pass tidied the index it wrote (the tidy's merge setting is on the tables), and
    // the index checks out.
    const std::string table = store::search_table_name(db.account_id());
    // The index consists of two tables, one of them for senders, and both must be tidied and
    // consistent.
    for (const std::string& t : { table, store::search_sender_table_name(table) }) {
        EXPECT_EQ(db.scalar("SELECT v FROM " + t + "_config WHERE k = 'usermerge'"), "2") << t;
        // This insert adds no row: it is FTS5's command form, in which the table's own name is the
        // column, and it raises an error if the index does not match its content.
        db.exec("INSERT INTO " + t + "(" + t + ") VALUES('integrity-check')");
    }
    auto folder_row = mailbox_cache_resolve(db.mailboxes(), db.account_id(), name);
    ASSERT_TRUE(folder_row);
    // The samples are the two ends, the neighbours 50 and 51, and the large message with the one
    // before and after it (129, 130, 131), where bodies could be cut short or given to the wrong
    // row.
    for (std::uint32_t uid : { 1u, 50u, 51u, k_large - 1, k_large, k_large + 1, k_count }) {
        auto row = message_cache_find_by_uid(db.messages(), folder_row->id, uid);
        ASSERT_TRUE(row && row->body && row->body->text) << "uid " << uid;
        EXPECT_EQ(row->subject, "batch " + std::to_string(uid));
        EXPECT_NE(row->body->text->find("END " + std::to_string(uid)), std::string::npos) << "uid " << uid;
    }
    auto again = pass();
    ASSERT_TRUE(again);
    // With nothing new the pass stores nothing, and the last UID stays at 260 instead of falling
    // back.
    EXPECT_EQ(*again, (SyncReport { 0, 0, false, k_count }));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM messages"), "260");
}

TEST_P(MailOpsWireIntegration, sync_skips_pgp_mime_and_unparseable_but_never_stalls)
{
    TestStore db;
    auto name = folder(*m_main, "syncodd");
    m_main->save(name, simple_message("plain", "<plain@lp>"));
    // A signed message, not an encrypted one, but it is counted in skipped_encrypted all the same.
    m_main->save(name,
        "From: a@example.org\r\nSubject: signed\r\nMIME-Version: 1.0\r\nContent-Type: multipart/signed; "
        "protocol=\"application/pgp-signature\"; micalg=pgp-sha256; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: application/pgp-signature\r\n\r\nsig\r\n--b--\r\n");
    // A header block alone, without the blank line: a legal message that must not stop the folder.
    m_main->save(name, "From: a@example.org\r\nSubject: header only\r\n");
    m_main->save(name, simple_message("last", "<last@lp>"));
    db.plant_folder(name);
    auto account = wire_account(db);
    auto report
        = run_io([&]() { return sync_mailbox(m_env["LP_IMAP_PASSWORD"], db.stores(), account, name, 100); });
    ASSERT_TRUE(report) << key_of(report.error());
    EXPECT_EQ(report->skipped_encrypted, 1u);
    // The last UID moves past skipped messages too; if it stopped at UID 2, later passes would
    // meet the same message again.
    EXPECT_EQ(report->last_uid, 4u);
    // A lower bound: the first and the last message must be stored, while the test leaves open
    // whether the header-only one is.
    EXPECT_GE(report->stored, 2u);
    EXPECT_EQ(db.scalar("SELECT sync_state FROM mailboxes"), "Synced");
}

TEST_F(MailOpsIntegration, sync_refuses_an_uncached_folder_and_a_bad_account_before_connecting)
{
    TestStore db;
    auto account = plaintext_account(m_env, db);
    account.imap_port = 1; // nothing listens: a connection attempt would fail differently
    auto uncached = run_io([&]() { return sync_mailbox("pw", db.stores(), account, "INBOX", 10); });
    ASSERT_FALSE(uncached);
    EXPECT_EQ(key_of(uncached.error()), "sync.mailbox_not_cached");
    EXPECT_EQ(uncached.error().message,
        "This folder has not been listed yet, so there is nowhere to store its mail. Open the folder list first.");
    // "inbox" is not the folder stored as "INBOX".
    db.plant_folder("INBOX");
    auto other_case = run_io([&]() { return sync_mailbox("pw", db.stores(), account, "inbox", 10); });
    ASSERT_FALSE(other_case);
    EXPECT_EQ(key_of(other_case.error()), "sync.mailbox_not_cached");
    // INBOX has its row by now, so the refusal can come from the account id alone and not from a
    // missing folder.
    account.id = "not-a-uuid";
    auto bad = run_io([&]() { return sync_mailbox("pw", db.stores(), account, "INBOX", 10); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(key_of(bad.error()), "accounts.bad_id");
}

TEST_F(MailOpsIntegration, sync_failure_marks_the_folder_error_and_keeps_its_progress)
{
    TestStore db;
    // 77 and 12 are the UIDVALIDITY and last UID that must still be there after the failure, so
    // that the next good pass can go on from them.
    db.plant_folder("INBOX", 77, 12);
    auto account = plaintext_account(m_env, db);
    account.email_address = "someone@example.org";
    auto wrong = run_io([&]() { return sync_mailbox("wrong password", db.stores(), account, "INBOX", 10, "imap.example.org"); });
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, core::ErrorCode::AuthenticationFailed);
    EXPECT_EQ(wrong.error().message,
        "This account is still set to 127.0.0.1, but the domain now uses imap.example.org. Remove the account and add "
        "it again with the current server settings.");
    // The state changes to Error while both numbers stay as planted.
    EXPECT_EQ(db.scalar("SELECT sync_state || ',' || uid_validity || ',' || last_uid FROM mailboxes"), "Error,77,12");
}

TEST_P(MailOpsWireIntegration, uidvalidity_reset_rereads_the_window_and_keeps_one_row_per_message)
{
    TestStore db;
    auto name = folder(*m_main, "reset");
    for (int i = 0; i < 3; ++i)
        m_main->save(name, simple_message("reset " + std::to_string(i), "<reset" + std::to_string(i) + "@lp>"));
    db.plant_folder(name);
    auto account = wire_account(db);
    auto pass = [&]() {
        return run_io([&]() { return sync_mailbox(m_env["LP_IMAP_PASSWORD"], db.stores(), account, name, 50); });
    };
    ASSERT_TRUE(pass());
    const auto old_validity = m_main->uid_validity(name);
    // Changes the folder's UIDVALIDITY but leaves its messages and UIDs in place, so the next pass
    // sees a new folder with the same three messages. Adding 1000 makes the value certain to
    // differ.
    m_main->run("mailbox update -u lumen --uid-validity " + std::to_string(old_validity + 1000) + " '" + name + "'");
    ASSERT_EQ(m_main->uid_validity(name), old_validity + 1000);
    auto after = pass();
    ASSERT_TRUE(after) << key_of(after.error());
    EXPECT_TRUE(after->uid_validity_changed);
    EXPECT_EQ(after->last_uid, 3u);
    // Three rows and not six: the messages read again were matched to the rows already there.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM messages"), "3");
    // Each row must have its UID again; without one, no server operation could address the
    // message.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM messages WHERE remote_uid IS NOT NULL"), "3");
    EXPECT_EQ(db.scalar("SELECT uid_validity || ',' || sync_state FROM mailboxes"),
        std::to_string(old_validity + 1000) + ",Synced");
}

// A folder deleted and created again on the server (a new UIDVALIDITY) ends as a first
// synchronisation of the new folder would leave it: every row has a UID, the rows of messages
// found again (by Message-ID) keep their row and the others are gone. Before: old-1..old-300;
// after: new-1..new-50, old-101..old-300 again, new-51..new-110 (UIDs 1..310).
struct Recreation {
    const char* name;
    /// Passes over the old folder before it is re-created (3: all of its window).
    int passes_before;
    /// On a Cyrus server of the test's own instead of the shared Dovecot.
    bool cyrus = false;
};

// Builds on the Dovecot fixture even for the Cyrus cases, which still take the password from its
// environment.
class RecreatedFolder : public MailOpsIntegration, public ::testing::WithParamInterface<Recreation> { };

// The id is both subject and Message-ID, so the tests can recognise a message by its subject while
// the store matches it by Message-ID.
std::string recreate_message(const std::string& id)
{
    return simple_message(id, "<" + id + "@lp>");
}

// uid -> subject of the folder's rows; rows without a UID are counted apart.
std::map<std::uint32_t, std::string> rows_by_uid(TestStore& db, const std::string& name, std::size_t& without_uid)
{
    // The map is keyed by UID, and emplace refuses a key it already has, so two rows with one UID
    // fail the test instead of hiding each other. Rows without a UID cannot be keyed and are
    // counted through the reference parameter. A folder without a row gives an empty map and a
    // failed expectation.
    std::map<std::uint32_t, std::string> out;
    without_uid = 0;
    auto folder = mailbox_cache_resolve(db.mailboxes(), db.account_id(), name);
    EXPECT_TRUE(folder);
    if (!folder)
        return out;
    auto rows = db.messages().list(folder->id, 100000);
    EXPECT_TRUE(rows);
    for (const auto& m : rows.value_or(std::vector<store::Message> {})) {
        if (!m.remote_uid)
            ++without_uid;
        else
            EXPECT_TRUE(out.emplace(*m.remote_uid, m.subject.value_or("")).second);
    }
    return out;
}

// Maps each subject to its row id, so that two snapshots show whether a message kept its row or
// was stored anew. The folder must have a row, and subjects must be unique, as a later duplicate
// would replace the earlier entry.
std::map<std::string, std::string> row_ids_by_subject(TestStore& db, const std::string& name)
{
    std::map<std::string, std::string> out;
    auto folder = mailbox_cache_resolve(db.mailboxes(), db.account_id(), name);
    auto rows = db.messages().list(folder->id, 100000);
    for (const auto& m : rows.value_or(std::vector<store::Message> {}))
        out[m.subject.value_or("")] = core::uuid_format(m.id);
    return out;
}

PrivateCyrus& shared_cyrus()
{
    // A function-local static is built at the first call, so a run without the Cyrus cases does
    // not build one, and the cases that need it share it.
    static PrivateCyrus cyrus("recreate");
    return cyrus;
}

TEST_P(RecreatedFolder, ends_as_a_first_sync_of_the_new_folder)
{
    std::map<std::string, std::string> env = m_env;
    std::string name;
    if (GetParam().cyrus) {
        auto& cyrus = shared_cyrus();
        if (!cyrus.running()) {
            // Where CI is set to "true" a Cyrus that does not start is a failure, so the cases
            // cannot drop out unnoticed; elsewhere they are skipped.
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << "Cyrus did not start: " << cyrus.start_output();
            GTEST_SKIP() << "Cyrus did not start: " << cyrus.start_output();
        }
        // From here on env decides which server the test talks to. The Cyrus folder is not
        // recorded for TearDown, which works through doveadm.
        env = cyrus.env();
        name = unique_name("recreate");
        ASSERT_TRUE(imap_command(plaintext_target(env), "CREATE " + name));
    } else {
        name = folder(*m_main, "recreate");
    }
    const ImapTarget server = plaintext_target(env);
    // Index 0 becomes old-1, so in the new folder the number in each subject equals the UID.
    ASSERT_TRUE(append_messages(server, name, 300,
        [](std::uint32_t i) { return recreate_message("old-" + std::to_string(i + 1)); }));
    TestStore db;
    db.plant_folder(name);
    // Takes the store as an argument, so the same pass serves both the store that lived through
    // the change and the fresh one it is compared with.
    auto pass = [&](TestStore& store) {
        auto account = plaintext_account(env, store);
        return run_io([&]() { return sync_mailbox(m_env["LP_IMAP_PASSWORD"], store.stores(), account, name, 100); });
    };
    // A pass handles up to 100 messages and the window is the newest 200, here old-101 to old-300.
    // One pass therefore ends half-way, at old-200, and two reach the end.
    for (int i = 0; i < GetParam().passes_before; ++i)
        ASSERT_TRUE(pass(db));
    // Taken before the folder is deleted: the row ids to compare with at the end.
    const auto before = row_ids_by_subject(db, name);
    ASSERT_FALSE(before.empty());

    const auto old_validity = imap_uid_validity(server, name);
    if (GetParam().cyrus) {
        ASSERT_TRUE(imap_command(server, "DELETE " + name));
        ASSERT_TRUE(imap_command(server, "CREATE " + name));
    } else {
        m_main->remove(name);
        m_main->create(name);
        // Sets a number that is certain to differ, so the case does not depend on what the server
        // picks for a folder recreated at once.
        m_main->run("mailbox update -u lumen --uid-validity " + std::to_string(old_validity + 1000) + " '" + name + "'");
    }
    // With an unchanged UIDVALIDITY the sync would have nothing to notice and the rest of the test
    // would prove nothing.
    ASSERT_NE(imap_uid_validity(server, name), old_validity);
    ASSERT_TRUE(append_messages(server, name, 310, [](std::uint32_t i) {
        const std::uint32_t uid = i + 1;
        if (uid <= 50)
            return recreate_message("new-" + std::to_string(uid));
        // UID 51 becomes old-101 and UID 250 becomes old-300; after that UID 251 becomes new-51
        // and UID 310 new-110. The old messages thus return under UIDs 50 lower than before.
        if (uid <= 250)
            return recreate_message("old-" + std::to_string(uid + 50));
        return recreate_message("new-" + std::to_string(uid - 200));
    }));

    // Repeats passes until UID 310 is handled, at most ten times, so a sync that stalls fails
    // instead of looping. The change of UIDVALIDITY is reported by the pass that meets it, which
    // need not be the last, so the flag is gathered over all of them. A failed pass ends the loop
    // early.
    auto until_caught_up = [&](TestStore& store) {
        bool changed = false;
        for (int i = 0; i < 10; ++i) {
            auto report = pass(store);
            EXPECT_TRUE(report) << key_of(report.error());
            if (!report)
                return changed;
            changed = changed || report->uid_validity_changed;
            if (report->last_uid == 310u)
                return changed;
        }
        ADD_FAILURE() << "never caught up";
        return changed;
    };
    EXPECT_TRUE(until_caught_up(db));
    // An empty store synchronised from the start gives the expected result, so the comparison
    // below needs no list written out by hand.
    TestStore fresh;
    fresh.plant_folder(name);
    until_caught_up(fresh);

    std::size_t without_uid = 0;
    std::size_t fresh_without_uid = 0;
    const auto rows = rows_by_uid(db, name, without_uid);
    const auto first_sync = rows_by_uid(fresh, name, fresh_without_uid);
    EXPECT_EQ(without_uid, 0u) << "rows no operation can reach";
    EXPECT_EQ(fresh_without_uid, 0u);
    // Compares UID and subject together, so a row that kept the UID of its old folder would show
    // up as a difference.
    EXPECT_EQ(rows, first_sync);
    // The window is the newest 200 of 310 messages, so it starts at UID 310 - 200 + 1 = 111.
    EXPECT_EQ(first_sync.size(), 200u);
    EXPECT_EQ(first_sync.begin()->first, 111u);
    // The rows of messages found again are the same rows; the others are gone.
    const auto after = row_ids_by_subject(db, name);
    std::size_t kept = 0;
    // A subject found in both snapshots must have the same row id; a different one would mean that
    // the row was deleted and stored again.
    for (const auto& [subject, id] : before) {
        auto found = after.find(subject);
        if (found == after.end())
            continue;
        EXPECT_EQ(found->second, id) << subject;
        ++kept;
    }
    // The new window begins at UID 111, which is old-161. After a complete sync, old-161 to
    // old-300 are found again, which makes 140; after a single pass the store held old-101 to
    // old-200, so old-161 to old-200 remain, which makes 40.
    EXPECT_EQ(kept, GetParam().passes_before >= 2 ? 140u : 40u);
    EXPECT_EQ(db.scalar("SELECT last_uid || ',' || sync_state FROM mailboxes"), "310,Synced");
    // Counts the whole table, so leftovers such as old-101 to old-160, which are outside the new
    // window, would raise it above 200.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM messages"), "200");
}

// Each of the two moments runs on both servers: three passes before the change mean a finished
// sync, one pass means a sync interrupted half-way.
INSTANTIATE_TEST_SUITE_P(Moments, RecreatedFolder,
    ::testing::Values(Recreation { "whole_folder", 3 }, Recreation { "middle_of_a_multi_pass_sync", 1 },
        Recreation { "whole_folder_on_cyrus", 3, true }, Recreation { "middle_of_a_multi_pass_sync_on_cyrus", 1, true }),
    [](const auto& p) { return std::string(p.param.name); });

// ----- offline change queue against the shared server -----

TEST_P(MailOpsWireIntegration, queued_changes_replay_once_and_in_order)
{
    TestStore db;
    auto name = folder(*m_main, "queue");
    auto to = folder(*m_main, "queueto");
    auto uid1 = m_main->save(name, simple_message("q1", "<q1@lp>"));
    auto uid2 = m_main->save(name, simple_message("q2", "<q2@lp>"));
    // \Answered is set already, so one part of the flag change below has nothing left to do on the
    // server; the keyword must outlast the replay.
    m_main->run("flags add -u lumen '$Work \\Answered' mailbox '" + name + "' uid " + std::to_string(uid1));
    db.plant_folder(name);
    db.plant_folder(to);
    auto account = wire_account(db);
    ASSERT_TRUE(run_io([&]() { return sync_mailbox(m_env["LP_IMAP_PASSWORD"], db.stores(), account, name, 50); }));
    const auto offline = core::mail_error(core::ErrorCode::ImapUnavailable, "imap.connect.refused");
    ASSERT_TRUE(queue_change_for_replay(
        db.stores(), account.id, name, uid1, offline, QueuedFlags { FlagUpdate { true, true, true } }));
    ASSERT_TRUE(queue_change_for_replay(db.stores(), account.id, name, uid2, offline, QueuedMove { to }));
    // Three rows for the three flags and one for the move.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM change_queue"), "4");
    auto applied = run_io([&]() { return replay_pending_changes(db.stores(), account, m_env["LP_IMAP_PASSWORD"]); });
    // All four count as applied, including the \Answered change that found its flag already set.
    EXPECT_EQ(applied, 4u);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM change_queue"), "0");
    EXPECT_EQ(m_main->flags(name, uid1), "\\Answered \\Flagged \\Seen $Work");
    EXPECT_EQ(m_main->messages(to), 1u);
    // A second replay finds the queue empty and returns 0, so no change reaches the server twice.
    EXPECT_EQ(run_io([&]() { return replay_pending_changes(db.stores(), account, m_env["LP_IMAP_PASSWORD"]); }), 0u);
}

TEST_F(MailOpsIntegration, replay_after_a_uidvalidity_reset_changes_nothing_on_the_server)
{
    TestStore db;
    auto name = folder(*m_main, "qreset");
    auto uid = m_main->save(name, simple_message("qr", "<qr@lp>"));
    db.plant_folder(name);
    auto account = plaintext_account(m_env, db);
    ASSERT_TRUE(run_io([&]() { return sync_mailbox(m_env["LP_IMAP_PASSWORD"], db.stores(), account, name, 50); }));
    const auto offline = core::mail_error(core::ErrorCode::ImapUnavailable, "imap.connect.refused");
    ASSERT_TRUE(queue_change_for_replay(db.stores(), account.id, name, uid, offline, QueuedDelete {}));
    // The folder is recreated: another message now holds the same UID under a new UIDVALIDITY.
    m_main->remove(name);
    m_main->create(name);
    // There was no sync since the folder was recreated, so the store still holds the old
    // UIDVALIDITY. It is the store's one folder, hence at(0), and adding 17 gives the new folder a
    // different value.
    const auto validity = db.mailboxes().list(db.account_id())->at(0).uid_validity.value_or(0);
    m_main->run("mailbox update -u lumen --uid-validity " + std::to_string(validity + 17) + " '" + name + "'");
    auto other = m_main->save(name, simple_message("other", "<other@lp>"));
    // The test depends on this: with another UID the queued delete could miss the new message by
    // luck, and its survival would prove nothing about the UIDVALIDITY check.
    ASSERT_EQ(other, uid);
    auto applied = run_io([&]() { return replay_pending_changes(db.stores(), account, m_env["LP_IMAP_PASSWORD"]); });
    EXPECT_EQ(applied, 0u);
    EXPECT_EQ(m_main->messages(name), 1u);
    EXPECT_EQ(m_main->flags(name, other).find("\\Deleted"), std::string::npos);
    // The change stays queued with one attempt counted, unlike a change whose message is gone from
    // an unchanged folder, which is finished at once.
    EXPECT_EQ(db.scalar("SELECT attempts FROM change_queue"), "1");
}

// Runs each MailOpsWireIntegration test once per transport and names the run after it.
INSTANTIATE_TEST_SUITE_P(Wires, MailOpsWireIntegration, ::testing::ValuesIn(k_all_wires),
    [](const ::testing::TestParamInfo<Wire>& p) { return wire_name(p.param); });

} // namespace
} // namespace mailops::testing
