// Folders and messages that another client removed: the folder rows follow the server's listing
// (a renamed or deleted folder leaves the store with its messages), operations on a folder that is
// gone say so, and operations on a UID the server does not have say "This message is no longer on
// the server." — against the shared Dovecot instances, in folders of the test's own.
#include "Support.h"

#include "imap/Commands.h"
#include "imap/Store.h"
#include "store/Search.h"

#include <gtest/gtest.h>

namespace mailops::testing {
namespace {

// Checks how mail operations behave when another client has renamed, deleted or expunged what they
// address, judging the error text, the diagnostic key and what remains in the store or on the
// server. The first test needs a TestStore alone; the others share a fixture with one Doveadm
// handle per server and a list of folders to remove afterwards. A server test creates a folder,
// saves messages, takes the UIDVALIDITY, makes the outside change and then runs the operation
// through run_io. The UIDVALIDITY has to be taken while the folder exists, because a MailboxRef
// carries it into the operation.
constexpr std::string_view k_folder_gone = "This folder no longer exists on the server.";
constexpr std::string_view k_message_gone = "This message is no longer on the server.";

imap::ListedMailbox listed(std::string name)
{
    imap::ListedMailbox box;
    box.name = std::move(name);
    box.delimiter = '/';
    return box;
}

// ----- the listing kept in step (store only) -----

TEST(FolderListing, empty_listing_removes_nothing_and_a_shorter_one_removes_the_rest)
{
    TestStore db;
    // The numbers are the UIDVALIDITY and the last UID; they are read back below to show that a
    // new listing leaves a surviving folder's progress alone.
    db.plant_folder("INBOX", 5u, 9u);
    db.plant_folder("Kept", 6u, 3u);
    db.plant_folder("Gone");
    // Taken literally, an empty listing would remove all three rows and the mail under them; the
    // expected counts are 0 remembered and 0 removed.
    auto none = mailbox_cache_remember(db.mailboxes(), db.account_id(), {}, 100);
    EXPECT_EQ(none, (ListingRemembered { 0, 0 }));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM mailboxes"), "3");
    // Kept and INBOX match existing rows, New is added and Gone is absent, hence 3 remembered and
    // 1 removed. The table holds three rows before and after (3 + 1 - 1), so the count alone could
    // not show the exchange and the lookups below are needed.
    auto shorter = mailbox_cache_remember(
        db.mailboxes(), db.account_id(), { listed("Kept"), listed("INBOX"), listed("New") }, 200);
    EXPECT_EQ(shorter, (ListingRemembered { 3, 1 }));
    auto kept = db.mailboxes().find_by_remote(db.account_id(), "Kept");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->uid_validity, 6u);
    EXPECT_EQ((*kept)->last_uid, 3u);
    // The outer value tells that the lookup worked, the inner one whether a row was found: here
    // the first must be present and the second empty.
    auto gone = db.mailboxes().find_by_remote(db.account_id(), "Gone");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    auto inbox = db.mailboxes().find_by_remote(db.account_id(), "INBOX");
    ASSERT_TRUE(inbox && *inbox);
    EXPECT_EQ((*inbox)->last_uid, 9u);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM mailboxes"), "3");
}

// ----- against Dovecot -----

class GoneIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment comes first because both handles take their configuration paths from it,
        // and the requirement check sits between so that it precedes their use.
        m_env = server_env();
        MAILOPS_REQUIRE_SERVERS(m_env);
        m_main.emplace(m_env["LP_DOVECOT_CONF"]);
        m_noext.emplace(m_env["LP_DOVECOT_NOEXT_CONF"]);
    }
    // Works from the recorded names, so remove() also runs for folders that a test has already
    // deleted or renamed.
    void TearDown() override
    {
        for (auto& [dove, name] : m_created)
            dove->remove(name);
    }
    // Creates the folder under a unique name and records it for TearDown. The recorded pointer is
    // the address of the argument, so pass the fixture's own m_main or m_noext, which outlive the
    // test body.
    std::string folder(const Doveadm& dove, std::string_view stem)
    {
        auto name = unique_name(stem);
        dove.create(name);
        m_created.emplace_back(&dove, name);
        return name;
    }
    // Tells the servers apart by address, not by content: a copy of m_noext would be given the
    // main server's port.
    const char* port_of(const Doveadm& dove) const { return &dove == &*m_noext ? "LP_IMAP_NOEXT_PORT" : "LP_IMAP_PORT"; }
    ImapTarget target(const Doveadm& dove) { return plaintext_target(m_env, port_of(dove)); }
    // Asks the server for the UIDVALIDITY at the moment of the call, so it must run before the
    // folder is deleted or renamed.
    MailboxRef ref(const Doveadm& dove, const std::string& name) { return MailboxRef { name, dove.uid_validity(name) }; }

    // LIST "" "*" on the server, remembered in the store.
    ListingRemembered list_and_remember(const Doveadm& dove, TestStore& db)
    {
        auto listing = run_io([&]() -> asio::awaitable<core::Result<std::vector<imap::ListedMailbox>>> {
            auto session = co_await open_imap_session(target(dove));
            if (!session)
                co_return std::unexpected(session.error());
            // The result is held, failed or not, until the logout has run, so the session ends the
            // same way in both cases.
            auto all = co_await imap::imap_list_mailboxes(*session);
            (void)co_await imap::imap_logout(*session);
            co_return all;
        });
        EXPECT_TRUE(listing) << key_of(listing.error());
        // A failed LIST leaves the store untouched and returns default counts; passing an empty
        // list on instead would hide the failure.
        if (!listing)
            return {};
        return mailbox_cache_remember(db.mailboxes(), db.account_id(), *listing, 1000);
    }

    std::map<std::string, std::string> m_env;
    std::optional<Doveadm> m_main;
    std::optional<Doveadm> m_noext;
    std::vector<std::pair<const Doveadm*, std::string>> m_created;
};

TEST_F(GoneIntegration, renamed_folder_leaves_the_store_with_its_messages_and_its_operations_say_so)
{
    TestStore db;
    auto name = folder(*m_main, "ren");
    auto uid = m_main->save(name, simple_message("ren 1", "<ren1@lp>"));
    m_main->save(name, simple_message("ren 2", "<ren2@lp>"));
    // Read before the rename, while the server still has a folder of this name to ask.
    const auto before = m_main->uid_validity(name);
    // This listing creates the folder row that sync_mailbox stores into.
    list_and_remember(*m_main, db);
    auto account = plaintext_account(m_env, db);
    auto synced = run_io([&]() { return sync_mailbox(m_env["LP_IMAP_PASSWORD"], db.stores(), account, name, 10); });
    ASSERT_TRUE(synced) << key_of(synced.error());
    EXPECT_EQ(synced->stored, 2u);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM messages"), "2");

    // Another client renames the folder.
    const std::string renamed = name + "-2";
    m_main->run("mailbox rename -u lumen '" + name + "' '" + renamed + "'");
    // Recorded by hand, since folder() noted the old name and TearDown would otherwise leave the
    // renamed folder on the server.
    m_created.emplace_back(&*m_main, renamed);

    // The reference pairs the old name with its true UIDVALIDITY, so what fails is the selection
    // of the folder, as the key shows, and not the comparison of UIDVALIDITY values.
    auto flagged = run_io(
        [&]() { return set_flags_on_server(target(*m_main), MailboxRef { name, before }, uid, FlagUpdate { true, false, false }); });
    ASSERT_FALSE(flagged);
    EXPECT_EQ(flagged.error().code, core::ErrorCode::MailboxStateInvalid);
    EXPECT_EQ(key_of(flagged.error()), "imap.select.mailbox_nonexistent");
    EXPECT_EQ(flagged.error().message, k_folder_gone);
    auto resync = run_io([&]() { return sync_mailbox(m_env["LP_IMAP_PASSWORD"], db.stores(), account, name, 10); });
    ASSERT_FALSE(resync);
    EXPECT_EQ(resync.error().message, k_folder_gone);

    // The next listing drops the old row with its messages; the new name is a new folder.
    auto remembered = list_and_remember(*m_main, db);
    // A lower bound, because the listing covers the whole account: a folder that vanished for
    // another reason between the two listings is counted as well.
    EXPECT_GE(remembered.removed, 1u);
    auto old_row = db.mailboxes().find_by_remote(db.account_id(), name);
    ASSERT_TRUE(old_row);
    EXPECT_FALSE(*old_row);
    auto new_row = db.mailboxes().find_by_remote(db.account_id(), renamed);
    ASSERT_TRUE(new_row && *new_row);
    // NeverSynced shows that the new name did not take over the old row's progress; the rename is
    // treated as one folder lost and another found.
    EXPECT_EQ((*new_row)->sync_state, store::SyncState::NeverSynced);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM messages"), "0");
    // The search index is a separate table, so it is counted separately: entries left there would
    // be hits without a message.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM " + store::search_table_name(db.account_id())), "0");
}

// A folder deleted by another client, on both servers: every operation on it, and a move into it,
// says the folder no longer exists.
TEST_F(GoneIntegration, deleted_folder_is_named_as_gone_by_every_operation)
{
    for (const Doveadm* dove : { &*m_main, &*m_noext }) {
        SCOPED_TRACE(port_of(*dove));
        auto name = folder(*dove, "delf");
        auto uid = dove->save(name, simple_message("delf", "<delf@lp>"));
        auto source = folder(*dove, "delsrc");
        auto kept = dove->save(source, simple_message("delsrc", "<delsrc@lp>"));
        // Both references are completed before the removal below, because each asks the server for
        // a UIDVALIDITY.
        const MailboxRef gone { name, dove->uid_validity(name) };
        const MailboxRef from = ref(*dove, source);
        dove->remove(name);
        auto flagged = run_io([&]() { return set_flags_on_server(target(*dove), gone, uid, FlagUpdate { true, false, false }); });
        auto deleted = run_io([&]() { return delete_message_on_server(target(*dove), gone, uid); });
        auto moved_from = run_io([&]() { return move_message_on_server(target(*dove), gone, uid, source); });
        // The reverse of the call before: the source exists and the destination is gone.
        auto moved_into = run_io([&]() { return move_message_on_server(target(*dove), from, kept, name); });
        // The list needs pointers of one type, so these three results share the loop and the
        // delete result is checked after it.
        for (const auto* r : { &flagged, &moved_from, &moved_into }) {
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error().message, k_folder_gone) << key_of(r->error());
        }
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().message, k_folder_gone);
        // The key names the command that met the missing destination: MOVE on the main server,
        // COPY on the one that lacks MOVE.
        EXPECT_EQ(key_of(moved_into.error()), dove == &*m_main ? "imap.move.mailbox_nonexistent" : "imap.copy.mailbox_nonexistent");
        // The failed move must not cost the source its message.
        EXPECT_EQ(dove->messages(source), 1u);
    }
}

// UID 999 does not exist: flag, move and delete (to Trash and in place) say so on both servers,
// while a message whose flags are already as asked is written without complaint.
TEST_F(GoneIntegration, missing_uid_is_reported_and_an_unchanged_message_is_not)
{
    for (const Doveadm* dove : { &*m_main, &*m_noext }) {
        SCOPED_TRACE(port_of(*dove));
        auto name = folder(*dove, "miss");
        auto to = folder(*dove, "missto");
        auto uid = dove->save(name, simple_message("miss", "<miss@lp>"));
        const auto r = ref(*dove, name);
        auto flagged = run_io([&]() { return set_flags_on_server(target(*dove), r, 999, FlagUpdate { true, true, false }); });
        auto moved = run_io([&]() { return move_message_on_server(target(*dove), r, 999, to); });
        // The folder is not Trash, so this delete is a move to Trash; the one after it starts in
        // Trash and takes the in-place path.
        auto trashed = run_io([&]() { return delete_message_on_server(target(*dove), r, 999); });
        const auto trash = ref(*dove, "Trash");
        auto in_place = run_io([&]() { return delete_message_on_server(target(*dove), trash, 999); });
        ASSERT_FALSE(flagged);
        EXPECT_EQ(flagged.error().message, k_message_gone);
        EXPECT_EQ(key_of(flagged.error()), "imap.store_flag_change.uid_not_on_server");
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().message, k_message_gone) << key_of(moved.error());
        ASSERT_FALSE(trashed);
        EXPECT_EQ(trashed.error().message, k_message_gone) << key_of(trashed.error());
        ASSERT_FALSE(in_place);
        EXPECT_EQ(in_place.error().message, k_message_gone) << key_of(in_place.error());
        EXPECT_EQ(in_place.error().code, core::ErrorCode::MailboxStateInvalid);
        EXPECT_EQ(dove->messages(to), 0u);

        // Nothing to change on the server: no FETCH comes back, yet the message is there.
        auto unchanged = run_io([&]() { return set_flags_on_server(target(*dove), r, uid, FlagUpdate {}); });
        EXPECT_TRUE(unchanged) << key_of(unchanged.error());
        // Setting \Seen beforehand makes the next update a repeat of what the server already
        // holds.
        dove->run("flags add -u lumen '\\Seen' mailbox '" + name + "' uid " + std::to_string(uid));
        auto already = run_io([&]() { return set_flags_on_server(target(*dove), r, uid, FlagUpdate { true, false, false }); });
        EXPECT_TRUE(already) << key_of(already.error());
        EXPECT_EQ(dove->flags(name, uid), "\\Seen");
    }
}

// Changes queued offline for messages that another client then expunged: the replay finishes each
// of them at once (not applied, not kept for another attempt) and still applies the change of a
// message that is there.
TEST_F(GoneIntegration, replay_drops_changes_whose_message_is_gone)
{
    for (const Doveadm* dove : { &*m_main, &*m_noext }) {
        SCOPED_TRACE(port_of(*dove));
        TestStore db;
        auto name = folder(*dove, "qgone");
        auto to = folder(*dove, "qgoneto");
        std::vector<std::uint32_t> uids;
        for (int i = 0; i < 4; ++i) {
            const std::string n = std::to_string(i);
            uids.push_back(dove->save(name, simple_message("qg " + n, "<qg" + n + "@lp>")));
        }
        db.plant_folder(name);
        db.plant_folder(to);
        auto account = plaintext_account(m_env, db, port_of(*dove));
        // The sync puts the messages into the store before changes to them are queued.
        ASSERT_TRUE(run_io([&]() { return sync_mailbox(m_env["LP_IMAP_PASSWORD"], db.stores(), account, name, 50); }));
        // The error handed over with each change, as if the connection had been refused.
        const auto offline = core::mail_error(core::ErrorCode::ImapUnavailable, "imap.connect.refused");
        ASSERT_TRUE(queue_change_for_replay(
            db.stores(), account.id, name, uids[0], offline, QueuedFlags { FlagUpdate { true, true, false } }));
        ASSERT_TRUE(queue_change_for_replay(db.stores(), account.id, name, uids[1], offline, QueuedMove { to }));
        ASSERT_TRUE(queue_change_for_replay(db.stores(), account.id, name, uids[2], offline, QueuedDelete {}));
        ASSERT_TRUE(queue_change_for_replay(db.stores(), account.id, name, uids[3], offline, QueuedMove { to }));
        // The flag update takes three rows, the cleared flag included, and the two moves and the
        // delete one each: 3 + 1 + 1 + 1 = 6.
        ASSERT_EQ(db.scalar("SELECT count(*) FROM change_queue"), "6");
        // Expunges the messages of the first three changes. uids[3] stays, so the second move is
        // the one change left that can be applied.
        for (std::size_t i = 0; i < 3; ++i)
            dove->run("expunge -u lumen mailbox '" + name + "' uid " + std::to_string(uids[i]));

        const std::string password = m_env["LP_IMAP_PASSWORD"];
        auto applied = run_io([&]() { return replay_pending_changes(db.stores(), account, password); });
        // One of six rows is applied, yet the queue is empty afterwards: the other five were
        // finished without effect.
        EXPECT_EQ(applied, 1u);
        EXPECT_EQ(db.scalar("SELECT count(*) FROM change_queue"), "0");
        EXPECT_EQ(dove->messages(to), 1u);
        // MOVE takes the last message out of the source; without it the message is copied and the
        // source still counts it.
        EXPECT_EQ(dove->messages(name), dove == &*m_main ? 0u : 1u);
    }
}

TEST_F(GoneIntegration, bulk_actions_pass_over_missing_uids_and_count_the_rest)
{
    auto name = folder(*m_main, "bmiss");
    auto to = folder(*m_main, "bmissto");
    auto first = m_main->save(name, simple_message("bmiss 1", "<bmiss1@lp>"));
    auto second = m_main->save(name, simple_message("bmiss 2", "<bmiss2@lp>"));
    core::Flags starred;
    starred.flagged = true;
    // 999 stands between two real UIDs, so a run that stopped there would leave the second message
    // without its star.
    std::vector<std::pair<std::uint32_t, core::Flags>> updates { { first, starred }, { 999, starred },
        { second, starred } };
    auto written = run_io([&]() { return bulk_set_flags(target(*m_main), ref(*m_main, name), updates); });
    ASSERT_TRUE(written) << key_of(written.error());
    EXPECT_EQ(*written, 2u);
    EXPECT_EQ(m_main->flags(name, first), "\\Flagged");
    EXPECT_EQ(m_main->flags(name, second), "\\Flagged");
    // Here the missing UID comes first, so the move of the second message shows that the run went
    // on; the count covers moved messages alone.
    auto moved = run_io([&]() { return bulk_move_messages(target(*m_main), ref(*m_main, name), { 999, second }, to); });
    ASSERT_TRUE(moved) << key_of(moved.error());
    EXPECT_EQ(*moved, 1u);
    EXPECT_EQ(m_main->messages(to), 1u);
}

} // namespace
} // namespace mailops::testing
