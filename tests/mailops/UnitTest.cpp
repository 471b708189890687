// Mail operations that need no server: the checks made before a connection, the stale-server
// hint, summaries and their order, the caches over a real encrypted store, the queuing decisions
// and the replay of changes that cannot reach the server.
#include "Support.h"

#include "mailops/AccountView.h"

#include <gtest/gtest.h>

namespace mailops::testing {
namespace {

// Nothing listens on port 1: an operation that connected would fail with ImapUnavailable.
ImapTarget unreachable()
{
    // The error code tells where a call stopped: a refusal such as MailboxStateInvalid or
    // PolicyViolation was decided locally, while ImapUnavailable means a connection was tried.
    return ImapTarget("127.0.0.1", "user", core::SecretString("secret"), 1, policy::TlsMode::PlaintextLocalhostOnly);
}

// ----- checks before any connection -----

struct BulkCase {
    const char* name;
    std::vector<std::uint32_t> uids;
    // The normalised list an accepted selection must yield. Without a value the case is a refusal,
    // and only then are code, diagnostic and message compared.
    std::optional<std::vector<std::uint32_t>> validated;
    core::ErrorCode code;
    const char* diagnostic;
    // A null message leaves the wording unchecked; the code and the diagnostic are still compared.
    const char* message;
};

// Repeats one UID so that the number of entries and the number of distinct UIDs differ, which
// shows which of the two the limit counts.
std::vector<std::uint32_t> many(std::size_t n, std::uint32_t value)
{
    return std::vector<std::uint32_t>(n, value);
}

// The limit applies to the entries as given, before duplicates are merged: 501 copies of UID 7 are
// refused although they name one message, while 500 copies of UID 3 pass and shrink to {3}. An
// accepted list comes back sorted without repeats, so {5, 3, 5} becomes {3, 5}. A single zero
// refuses the whole selection, even between valid UIDs.
const BulkCase k_bulk_cases[] = {
    { "empty", {}, std::nullopt, core::ErrorCode::MailboxStateInvalid, "bulk.empty_selection",
        "Select at least one message." },
    { "five_hundred_one_duplicates", many(501, 7), std::nullopt, core::ErrorCode::PolicyViolation,
        "bulk.selection_limit", "Select 500 messages or fewer at a time." },
    { "zero_among_valid", { 4, 0, 9 }, std::nullopt, core::ErrorCode::MailboxStateInvalid, "bulk.zero_uid", nullptr },
    { "five_hundred_pass", many(500, 3), std::vector<std::uint32_t> { 3 }, {}, "", nullptr },
    { "sorted_once", { 5, 3, 5 }, std::vector<std::uint32_t> { 3, 5 }, {}, "", nullptr },
};

class BulkSelection : public ::testing::TestWithParam<BulkCase> { };

TEST_P(BulkSelection, is_checked_before_anything_else)
{
    const auto& c = GetParam();
    auto result = validate_bulk_selection(c.uids);
    // Accepted cases end here, because the bulk calls further down expect a refusal and would
    // otherwise go on to the unreachable server.
    if (c.validated) {
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, *c.validated);
        return;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(key_of(result.error()), c.diagnostic);
    if (c.message) {
        EXPECT_EQ(result.error().message, c.message);
    }
    // Sending the same selection again would be refused again, so the error must not be classed as
    // one worth retrying.
    EXPECT_FALSE(core::is_retryable(result.error()));
    // The bulk operations refuse the same selections without connecting.
    MailboxRef ref { "INBOX", 1 };
    auto moved = run_io([&]() { return bulk_move_messages(unreachable(), ref, c.uids, "Archive"); });
    ASSERT_FALSE(moved);
    // Matching the validator's diagnostic shows that the operation stopped at the selection check;
    // a connection attempt would have ended in a different error.
    EXPECT_EQ(key_of(moved.error()), c.diagnostic);
    std::vector<std::pair<std::uint32_t, core::Flags>> updates;
    // Duplicates and zeros are copied as they are, so the flag operation sees the same count as
    // the validator, for example 501 updates for the 501-entry case.
    for (auto uid : c.uids)
        updates.emplace_back(uid, core::Flags {});
    auto flagged = run_io([&]() { return bulk_set_flags(unreachable(), ref, updates); });
    ASSERT_FALSE(flagged);
    EXPECT_EQ(key_of(flagged.error()), c.diagnostic);
}

// The case name becomes part of the test's name, so names in the table must be unique and consist
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BulkSelection, ::testing::ValuesIn(k_bulk_cases),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(EarlyAnswers, blank_destination_and_own_folder_open_no_connection)
{
    MailboxRef work { "Work", 5 };
    // The last entry is a tab followed by the UTF-8 bytes of U+2003, an em space: blank means
    // Unicode white space, not just ASCII.
    for (const char* blank : { "", "   ", "\t\xE2\x80\x83" }) {
        auto moved = run_io([&]() { return move_message_on_server(unreachable(), work, 3, blank); });
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().code, core::ErrorCode::MailboxStateInvalid);
        EXPECT_EQ(key_of(moved.error()), "destination mailbox is empty");
        auto bulk = run_io([&]() { return bulk_move_messages(unreachable(), work, { 3 }, blank); });
        ASSERT_FALSE(bulk);
        EXPECT_EQ(key_of(bulk.error()), "destination mailbox is empty");
    }
    // A move into the folder the message is already in succeeds with nothing to do. Success
    // against an unreachable server is the proof that no connection was opened.
    EXPECT_TRUE(run_io([&]() { return move_message_on_server(unreachable(), work, 3, "Work"); }));
    MailboxRef inbox { "INBOX", 5 };
    EXPECT_TRUE(run_io([&]() { return move_message_on_server(unreachable(), inbox, 3, "Inbox"); }));
    auto none = run_io([&]() { return bulk_move_messages(unreachable(), inbox, { 3, 4 }, "inbox"); });
    ASSERT_TRUE(none);
    // The bulk result counts the messages moved, so two UIDs that are already in place give 0
    // rather than 2.
    EXPECT_EQ(*none, 0u);
    // Folder names are case-sensitive except INBOX: "work" is another folder, so this connects.
    auto other = run_io([&]() { return move_message_on_server(unreachable(), work, 3, "work"); });
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, core::ErrorCode::ImapUnavailable);
}

TEST(MailboxNames, compare_exactly_except_inbox)
{
    EXPECT_TRUE(same_mailbox_name("Trash", "Trash"));
    EXPECT_FALSE(same_mailbox_name("Trash", "trash"));
    EXPECT_FALSE(same_mailbox_name("Work", "work"));
    EXPECT_TRUE(same_mailbox_name("INBOX", "inbox"));
    // The INBOX exception covers the whole name only. A child folder such as "INBOX/a" is compared
    // byte for byte, its first part included.
    EXPECT_FALSE(same_mailbox_name("INBOX/a", "inbox/a"));
}

TEST(NonBlank, keeps_text_untrimmed_and_drops_white_space)
{
    // The helper tests for blankness but does not trim: the spaces around the letter come back
    // unchanged.
    EXPECT_EQ(non_blank_or_none(std::string(" a ")), std::optional<std::string>(" a "));
    EXPECT_EQ(non_blank_or_none(std::string(" \t\xE2\x80\x83")), std::nullopt);
    EXPECT_EQ(non_blank_or_none(std::string()), std::nullopt);
    // Absent, empty and all-blank input give the same result, so a caller has one "nothing given"
    // case to handle.
    EXPECT_EQ(non_blank_or_none(std::nullopt), std::nullopt);
}

TEST(StaleServerHint, rewrites_only_the_message_when_the_preset_differs)
{
    MailAccount account;
    account.email_address = "me@example.org";
    account.imap_host = "imap.old.example";
    auto error = core::mail_error(core::ErrorCode::AuthenticationFailed, "imap.login.refused");
    // Without a known preset there is nothing to compare the account's host with, and the error
    // must come back equal in every compared field.
    EXPECT_EQ(explain_stale_server_settings(account, error, std::nullopt), error);
    EXPECT_EQ(explain_stale_server_settings(account, error, "imap.old.example"), error);
    // The same host in other letter case, or with a trailing root dot, is not stale.
    EXPECT_EQ(explain_stale_server_settings(account, error, "IMAP.Old.Example"), error);
    EXPECT_EQ(explain_stale_server_settings(account, error, "imap.old.example."), error);
    // Now the capitals and the root dot are on the account's side, so both hosts have to be
    // normalised before they are compared, not just the preset.
    account.imap_host = "IMAP.old.example.";
    EXPECT_EQ(explain_stale_server_settings(account, error, "imap.old.example"), error);
    account.imap_host = "imap.old.example";
    auto changed = explain_stale_server_settings(account, error, "imap.older.example");
    EXPECT_EQ(changed.message,
        "This account is still set to imap.old.example, but the domain now uses imap.older.example. Remove the account "
        "and add it again with the current server settings.");
    // Putting the original message back and comparing the whole error shows that the rewrite
    // changed nothing else the comparison covers. Code that branches on the error code or the
    // diagnostic is therefore unaffected by the hint.
    changed.message = error.message;
    EXPECT_EQ(changed, error);
    // A 300-character host alone exceeds the message limit. The text is cut to 256 bytes and the
    // three-byte UTF-8 ellipsis is added after them, giving 259 bytes in all.
    account.imap_host = std::string(300, 'h');
    auto cut = explain_stale_server_settings(account, error, "imap.new.example");
    EXPECT_EQ(cut.message.size(), 256u + 3u);
    EXPECT_TRUE(cut.message.ends_with("\xE2\x80\xA6"));
}

TEST(Clock, whole_seconds_since_the_epoch)
{
    // 1,700,000,000 falls in November 2023, so this is a plausibility floor: it also fails on a
    // machine whose clock is set earlier than that.
    EXPECT_GT(unix_now_secs(), 1'700'000'000u);
}

// ----- summaries -----

imap::FetchedMetadata entry(std::uint32_t uid, std::string header, std::optional<std::int64_t> internal = std::nullopt)
{
    imap::FetchedMetadata m;
    m.uid = uid;
    // Derived from the UID so that a summary's size can be traced to its entry: UID 4 must show 40
    // bytes.
    m.size = uid * 10;
    m.internal_date = internal;
    m.header = std::move(header);
    return m;
}

TEST(Summaries, newest_first_ties_by_higher_uid_and_undated_as_epoch)
{
    std::vector<imap::FetchedMetadata> entries;
    entries.push_back(entry(1, "Subject: a\r\nDate: Mon, 01 Jan 2024 00:00:00 +0000\r\n\r\n"));
    entries.push_back(entry(2, "Subject: b\r\nDate: Mon, 01 Jan 2024 00:00:00 +0000\r\n\r\n"));
    // The internal date is later than both header dates used here, yet this entry must sort last
    // and have no date. A readable header without a Date does not borrow the server's internal
    // date.
    entries.push_back(entry(3, "Subject: undated\r\n\r\n", 1'800'000'000));
    entries.push_back(entry(4, "From: Ann <ann@example.org>\r\nTo: x@example.org, Y <y@example.org>\r\nSubject: new\r\n"
                               "Date: Tue, 02 Jan 2024 01:00:00 +0100\r\nMessage-ID: <n@x>\r\n\r\n"));
    // Index 3 is the entry with UID 4, the one expected first after sorting.
    entries[3].flags.seen = true;
    auto s = summaries_from_metadata(std::move(entries), 42);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].uid, 4u);
    // UIDs 1 and 2 carry the same Date, so the higher UID goes first; arrival order in the input
    // would have put 1 before 2.
    EXPECT_EQ(s[1].uid, 2u);
    EXPECT_EQ(s[2].uid, 1u);
    EXPECT_EQ(s[3].uid, 3u);
    EXPECT_EQ(s[3].date_unix, std::nullopt);
    EXPECT_EQ(s[0].from, std::optional<std::string>("Ann <ann@example.org>"));
    EXPECT_EQ(s[0].to, (std::vector<std::string> { "x@example.org", "Y <y@example.org>" }));
    // 01:00 at +0100 is midnight UTC on 2 January 2024: 1704067200 for 1 January plus 86400.
    // Ignoring the offset would give a value 3600 higher.
    EXPECT_EQ(s[0].date_unix, 1704153600);
    // Summaries carry the Message-ID without its angle brackets, whereas the cache rows tested
    // below store it with them.
    EXPECT_EQ(s[0].message_id, std::optional<std::string>("n@x"));
    EXPECT_TRUE(s[0].seen);
    EXPECT_EQ(s[0].uid_validity, 42u);
    EXPECT_EQ(s[0].size_bytes, 40u);
}

TEST(Summaries, unreadable_header_keeps_the_entry_with_its_internal_date)
{
    std::vector<imap::FetchedMetadata> entries;
    // The header is empty, so nothing can be parsed from it. The entry must still be listed, since
    // dropping it would hide a message that exists on the server.
    entries.push_back(entry(9, "", 1'234));
    auto s = summaries_from_metadata(std::move(entries), 1);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].unreadable);
    // Here the internal date is used, unlike for the readable but undated header in the previous
    // test: the fallback belongs to unreadable entries.
    EXPECT_EQ(s[0].date_unix, 1'234);
    EXPECT_EQ(s[0].subject, std::nullopt);
    EXPECT_TRUE(s[0].to.empty());
}

// ----- caches over a real store -----

mime::ParsedMessage parsed(const std::string& raw)
{
    auto p = mime::parse_message(std::string_view(raw));
    EXPECT_TRUE(p) << (p ? "" : key_of(p.error()));
    // A gtest ASSERT cannot be used in a function that returns a value, so a parse failure is
    // recorded by the EXPECT and an empty message lets the test go on.
    return p.value_or(mime::ParsedMessage {});
}

// gtest builds a new fixture for each test, so every test starts with its own store and an INBOX
// row of UIDVALIDITY 9 and last UID 0.
class CacheTest : public ::testing::Test {
protected:
    // Must stay declared before the folder, whose initialiser calls it; members are initialised in
    // declaration order.
    TestStore db;
    store::Mailbox folder = db.plant_folder("INBOX", 9, 0);

    // Stores a message with default flags and as not encrypted, then returns the row read back, so
    // the tests check what the store holds rather than what was passed in. The time is the date
    // received that searches sort by.
    store::Message remember(std::uint32_t uid, const std::string& raw, std::int64_t time = 100)
    {
        EXPECT_TRUE(message_cache_remember(db.messages(), db.account_id(), folder.id, uid, parsed(raw), {}, false, time));
        auto found = message_cache_find_by_uid(db.messages(), folder.id, uid);
        EXPECT_TRUE(found);
        return found.value_or(store::Message {});
    }
};

TEST_F(CacheTest, message_ids_are_normalised_and_threads_follow_the_first_reference)
{
    // The reference headers are chosen to separate the rules. This message and the second share
    // <r1> as first reference and must share a thread. It also replies to <r3> like the third, but
    // References takes precedence over In-Reply-To, so those two must differ. Its Message-ID has
    // stray spaces and no brackets, and is stored as <m1>.
    auto a = remember(1, "Subject: a\r\nMessage-ID:  m1 \r\nReferences: <r1> <r2>\r\nIn-Reply-To: <r3>\r\n\r\nx\r\n");
    auto b = remember(2, "Subject: b\r\nMessage-ID: <m2>\r\nReferences: <r1>\r\n\r\nx\r\n");
    auto c = remember(3, "Subject: c\r\nMessage-ID: <m3>\r\nIn-Reply-To: <r3>\r\n\r\nx\r\n");
    auto d = remember(4, "Subject: d\r\n\r\nx\r\n");
    EXPECT_EQ(a.message_id_header, std::optional<std::string>("<m1>"));
    EXPECT_EQ(b.message_id_header, std::optional<std::string>("<m2>"));
    EXPECT_EQ(d.message_id_header, std::nullopt);
    EXPECT_EQ(a.thread_id, b.thread_id);
    EXPECT_NE(a.thread_id, c.thread_id);
    // The high four bits of byte 6 hold the UUID version. Version 5 is computed from a name, which
    // is why messages stored separately arrive at the same thread id without looking each other
    // up.
    EXPECT_EQ((a.thread_id[6] >> 4), 5);
    auto e = remember(5, "Subject: e\r\n\r\nx\r\n");
    // With neither a Message-ID nor a reference there is nothing to derive a shared thread from,
    // and two such messages must not fall into one.
    EXPECT_NE(d.thread_id, e.thread_id);
    // Converting a row to a summary removes the brackets that storing added: <m1> becomes m1.
    EXPECT_EQ(summary_from_cached_row(store::Message(a), 9).message_id, std::optional<std::string>("m1"));
}

TEST_F(CacheTest, remembering_twice_keeps_one_row_and_encrypted_bodies_are_never_stored)
{
    remember(7, "Subject: once\r\nMessage-ID: <once@x>\r\n\r\nbody\r\n");
    // Same folder and UID with another subject: the second call must not add a row, so a message
    // synced again is not duplicated.
    remember(7, "Subject: once again\r\nMessage-ID: <once@x>\r\n\r\nbody\r\n");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM messages"), "1");
    // The true argument marks the message as encrypted. The call must report failure and write
    // nothing, which the unchanged count and the failed lookup confirm.
    EXPECT_FALSE(message_cache_remember(db.messages(), db.account_id(), folder.id, 8,
        parsed("Subject: secret\r\n\r\nx\r\n"), {}, true, 1));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM messages"), "1");
    EXPECT_FALSE(message_cache_find_by_uid(db.messages(), folder.id, 8));
}

TEST_F(CacheTest, inline_parts_alone_do_not_count_as_attachments)
{
    // The image has a file name, but its disposition is inline and it belongs to the HTML part's
    // multipart/related group. A name alone must not make the message show an attachment.
    const std::string inline_only = "Subject: pic\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=b\r\n\r\n"
                                    "--b\r\nContent-Type: text/html\r\n\r\n<p>hi</p>\r\n--b\r\nContent-Type: image/png; "
                                    "name=a.png\r\nContent-Disposition: inline; filename=a.png\r\nContent-ID: "
                                    "<a@x>\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--b--\r\n";
    EXPECT_FALSE(remember(1, inline_only).has_attachments);
    const std::string attached = "Subject: doc\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                                 "--b\r\nContent-Type: text/plain\r\n\r\nsee\r\n--b\r\nContent-Type: application/pdf\r\n"
                                 "Content-Disposition: attachment; filename=a.pdf\r\n\r\n%PDF\r\n--b--\r\n";
    EXPECT_TRUE(remember(2, attached).has_attachments);
}

TEST_F(CacheTest, folder_lookups_are_exact_and_absent_on_failure)
{
    EXPECT_TRUE(mailbox_cache_resolve(db.mailboxes(), db.account_id(), "INBOX"));
    // The cache lookup is exact even for INBOX, unlike same_mailbox_name, so callers have to pass
    // the name as it is stored.
    EXPECT_FALSE(mailbox_cache_resolve(db.mailboxes(), db.account_id(), "Inbox"));
    EXPECT_FALSE(mailbox_cache_lookup(db.mailboxes(), db.account_id(), "Unknown"));
    EXPECT_FALSE(mailbox_cache_get(db.mailboxes(), core::uuid_v4_bytes()));
    EXPECT_EQ(mailbox_cache_get(db.mailboxes(), folder.id)->remote_identifier, "INBOX");
    auto listed = mailbox_cache_list(db.mailboxes(), db.account_id());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0), (CachedMailbox { "INBOX", "Custom", std::nullopt }));
}

TEST_F(CacheTest, search_needs_something_to_look_for_and_orders_newest_first)
{
    // Receipt times fall as UIDs rise, so newest first gives 1, 2, 3, the reverse of an order by
    // highest UID. The third message has a Date header from 2024 but the oldest receipt time,
    // which separates the two dates.
    remember(1, "From: Ann <ann@example.org>\r\nSubject: quarterly report\r\n\r\nnumbers OR figures\r\n", 300);
    remember(2, "From: Bob <bob@example.org>\r\nSubject: lunch\r\n\r\nwell-known place\r\n", 200);
    remember(3, "From: Ann <ann@example.org>\r\nSubject: lunch too\r\nDate: Mon, 01 Jan 2024 00:00:00 +0000\r\n\r\nx\r\n",
        100);
    auto search = [&](std::string_view q, SearchFilters f = {}) {
        // The 9 is the folder's UIDVALIDITY, which is carried into each summary, and the 10 limits
        // the number of results.
        auto r = message_cache_search(db.messages(), db.account_id(), folder.id, 9, q, f, 10);
        EXPECT_TRUE(r);
        std::vector<std::uint32_t> uids;
        for (const auto& s : r.value_or(std::vector<MessageSummary> {}))
            uids.push_back(s.uid);
        return uids;
    };
    // A blank query without filters succeeds with no results instead of listing the whole folder.
    EXPECT_TRUE(search("   ").empty());
    // Message 2, received at 200, precedes message 3, received at 100, although the latter's Date
    // header is far later: sorting goes by receipt time, not by the header.
    EXPECT_EQ(search("lunch"), (std::vector<std::uint32_t> { 2, 3 }));
    // OR here, and the hyphen in the next query, are part of what the user typed and must be
    // searched as text, neither failing the search nor changing its meaning.
    EXPECT_EQ(search("numbers OR figures"), (std::vector<std::uint32_t> { 1 }));
    EXPECT_EQ(search("well-known"), (std::vector<std::uint32_t> { 2 }));
    // A single filter is enough to search by, even when the query itself is blank.
    EXPECT_EQ(search(" ", SearchFilters { "ann", std::nullopt, std::nullopt, std::nullopt }),
        (std::vector<std::uint32_t> { 1, 3 }));
    // The range is inclusive at its upper end: message 1, received at exactly 300, is found, while
    // message 3 at 100 lies below the lower bound.
    EXPECT_EQ(search("", SearchFilters { std::nullopt, std::nullopt, 150, 300 }), (std::vector<std::uint32_t> { 1, 2 }));
    auto r = message_cache_search(db.messages(), db.account_id(), folder.id, 9, "lunch too", {}, 10);
    ASSERT_TRUE(r && r->size() == 1);
    // A summary shows the Date header when there is one, here midnight UTC on 1 January 2024, and
    // not the receipt time of 100 used for sorting. The next search shows the fallback: without
    // that header the date is the receipt time, 200.
    EXPECT_EQ(r->at(0).date_unix, 1704067200);
    auto undated = message_cache_search(db.messages(), db.account_id(), folder.id, 9, "lunch", SearchFilters { "bob", std::nullopt, std::nullopt, std::nullopt }, 10);
    ASSERT_TRUE(undated && undated->size() == 1);
    EXPECT_EQ(undated->at(0).date_unix, 200);
    EXPECT_EQ(undated->at(0).uid_validity, 9u);
}

TEST_F(CacheTest, summary_of_a_row_without_uid_has_uid_zero)
{
    store::Message m;
    // Doubled brackets are all removed, not just the outer pair.
    m.message_id_header = "<<a@b>>";
    m.date_received = 5;
    auto s = summary_from_cached_row(std::move(m), 3);
    // Zero is never a valid IMAP UID, so it can mark a cached row that has no UID on the server
    // without being mistaken for a message.
    EXPECT_EQ(s.uid, 0u);
    EXPECT_EQ(s.message_id, std::optional<std::string>("a@b"));
    EXPECT_EQ(s.date_unix, 5);
    EXPECT_FALSE(s.unreadable);
}

// ----- queuing decisions and replays that need no server -----

class QueueTest : public CacheTest {
protected:
    // Supplies the one source message and the one destination folder that a queued change can be
    // aimed at; UID 5, "Nowhere" and "Uncached" in the tests stay unknown to the cache.
    void SetUp() override
    {
        remember(4, "Subject: q\r\nMessage-ID: <q@x>\r\n\r\nx\r\n");
        archive = db.plant_folder("Archive", 3, 0);
    }
    // Succeeds when the change was queued. Otherwise the result carries an error, which for a
    // failure that is not passing is the original cause.
    core::Result<void> queue(core::ErrorCode code, std::string_view mailbox, std::uint32_t uid, const QueuedIntent& intent)
    {
        return queue_change_for_replay(db.stores(), db.account_text(), mailbox, uid, core::mail_error(code, "cause"), intent);
    }
    std::string rows() { return db.scalar("SELECT count(*) FROM change_queue"); }
    store::Mailbox archive;
};

TEST_F(QueueTest, only_passing_failures_on_cached_messages_are_queued)
{
    // One intent with three flag values turns into three queued changes, in the order Seen,
    // Flagged, Answered. False is queued as well, since clearing a flag is a change too.
    const QueuedFlags read { FlagUpdate { true, false, true } };
    auto refused = queue(core::ErrorCode::AuthenticationFailed, "INBOX", 4, read);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, core::ErrorCode::AuthenticationFailed);
    // The failure is a passing one in these three calls, but each names something the cache cannot
    // resolve: the message, the source folder, then the destination. None may leave a row behind.
    EXPECT_FALSE(queue(core::ErrorCode::ImapUnavailable, "INBOX", 5, read));
    EXPECT_FALSE(queue(core::ErrorCode::ImapUnavailable, "Nowhere", 4, read));
    EXPECT_FALSE(queue(core::ErrorCode::ImapUnavailable, "INBOX", 4, QueuedMove { "Uncached" }));
    EXPECT_EQ(rows(), "0");
    ASSERT_TRUE(queue(core::ErrorCode::ImapUnavailable, "INBOX", 4, read));
    auto pending = load_pending_changes(db.changes(), db.account_id());
    ASSERT_EQ(pending.size(), 3u);
    std::vector<std::pair<std::string, bool>> flags;
    for (const auto& p : pending) {
        const auto& set = std::get<core::local_change::SetFlag>(p.change);
        flags.emplace_back(set.flag, set.value);
    }
    EXPECT_EQ(flags, (std::vector<std::pair<std::string, bool>> { { "\\Seen", true }, { "\\Flagged", false },
                         { "\\Answered", true } }));
    ASSERT_TRUE(queue(core::ErrorCode::RateLimited, "INBOX", 4, QueuedMove { "Archive" }));
    ASSERT_TRUE(queue(core::ErrorCode::ImapUnavailable, "INBOX", 4, QueuedDelete {}));
    // Three flag changes, one move and one delete make five rows: later intents for the same
    // message are added and do not replace earlier ones.
    EXPECT_EQ(rows(), "5");
}

TEST_F(QueueTest, changes_that_cannot_be_aimed_fail_without_a_connection_and_age_out)
{
    auto message = message_cache_find_by_uid(db.messages(), folder.id, 4).value();
    auto account = MailAccount { db.account_text(), "", "127.0.0.1", 1, policy::TlsMode::PlaintextLocalhostOnly, "u", {} };
    // Inserted straight into the store, past the checks of queue_change_for_replay, because
    // changes like these must reach the replay to be tested. The events below are read in this
    // insertion order.
    ASSERT_TRUE(store::insert_change(db.changes(), db.account_id(), core::local_change::DeleteFolder { folder.id }, 1));
    ASSERT_TRUE(store::insert_change(db.changes(), db.account_id(), core::local_change::Copy { message.id, archive.id }, 2));
    ASSERT_TRUE(store::insert_change(db.changes(), db.account_id(),
        core::local_change::SetFlag { message.id, "$Junk", true }, 3));
    // The window hears of each change once, when its last attempt fails.
    struct Recorder final : EventSink {
        // The callback receives views, so name and payload are copied into strings that stay valid
        // after it returns.
        std::vector<std::pair<std::string, std::string>> seen;
        void emit(std::string_view name, std::string_view payload) override { seen.emplace_back(name, payload); }
    };
    auto events = std::make_shared<Recorder>();
    // Each pass adds one attempt to all three changes. Passes 0 to 6 stay silent, and pass 7 makes
    // the eighth and last attempt, which produces the three events together. A change that cannot
    // be aimed does not stop the pass, so the ones behind it are tried as well.
    for (int pass = 0; pass < 8; ++pass) {
        EXPECT_EQ(run_io([&]() { return replay_pending_changes(db.stores(), account, "pw", events); }), 0u);
        EXPECT_EQ(events->seen.size(), pass < 7 ? 0u : 3u) << pass;
    }
    EXPECT_EQ(db.scalar("SELECT group_concat(attempts) FROM change_queue"), "8,8,8");
    // Rows that have used up their attempts remain in the table but are no longer loaded as
    // pending.
    EXPECT_TRUE(load_pending_changes(db.changes(), db.account_id()).empty());
    ASSERT_EQ(events->seen.size(), 3u);
    for (const auto& [name, payload] : events->seen)
        EXPECT_EQ(name, "lumenpost://change-failed");
    auto first = nlohmann::json::parse(events->seen[0].second);
    EXPECT_EQ(first["account_id"], db.account_text());
    EXPECT_EQ(first["change"], "DeleteFolder");
    // A folder change concerns no single message or flag, so these fields have nothing to report.
    EXPECT_TRUE(first["mailbox"].is_null() && first["uid"].is_null() && first["flag"].is_null());
    EXPECT_EQ(first["error"]["diagnostic"], "change.target_not_resolvable");
    EXPECT_EQ(first["error"]["code"], "MailboxStateInvalid");
    auto copy = nlohmann::json::parse(events->seen[1].second);
    EXPECT_EQ(copy["change"], "Copy");
    // The queued change holds only row ids; the folder name and the UID in the event are looked up
    // from the cached message.
    EXPECT_EQ(copy["mailbox"], "INBOX");
    EXPECT_EQ(copy["uid"], 4);
    // Both ends of this copy exist in the cache, so it fails for its kind and not for its target,
    // and the diagnostic keeps the two reasons apart.
    EXPECT_EQ(copy["error"]["diagnostic"], "change.kind_not_replayable");
    auto flag = nlohmann::json::parse(events->seen[2].second);
    EXPECT_EQ(flag["change"], "SetFlag");
    EXPECT_EQ(flag["flag"], "$Junk");
    // Nothing more once given up.
    EXPECT_EQ(run_io([&]() { return replay_pending_changes(db.stores(), account, "pw", events); }), 0u);
    EXPECT_EQ(events->seen.size(), 3u);
}

TEST_F(QueueTest, a_message_whose_uid_was_cleared_is_not_resolvable)
{
    ASSERT_TRUE(queue(core::ErrorCode::ImapUnavailable, "INBOX", 4, QueuedDelete {}));
    // A UIDVALIDITY reset clears the folder's stored UIDs.
    ASSERT_TRUE(db.mailboxes().reconcile_uid_validity(folder.id, 10, 1));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM messages WHERE remote_uid IS NULL"), "1");
    auto account = MailAccount { db.account_text(), "", "127.0.0.1", 1, policy::TlsMode::PlaintextLocalhostOnly, "u", {} };
    EXPECT_EQ(run_io([&]() { return replay_pending_changes(db.stores(), account, "pw"); }), 0u);
    // The failed lookup counts as an attempt, so the change ages out like any other that cannot be
    // aimed.
    EXPECT_EQ(db.scalar("SELECT attempts FROM change_queue"), "1");
}

TEST_F(QueueTest, an_unreachable_server_stops_the_pass_at_the_first_change)
{
    ASSERT_TRUE(queue(core::ErrorCode::ImapUnavailable, "INBOX", 4, QueuedDelete {}));
    ASSERT_TRUE(queue(core::ErrorCode::ImapUnavailable, "INBOX", 4, QueuedMove { "Archive" }));
    auto account = MailAccount { db.account_text(), "", "127.0.0.1", 1, policy::TlsMode::PlaintextLocalhostOnly, "u", {} };
    EXPECT_EQ(run_io([&]() { return replay_pending_changes(db.stores(), account, "pw"); }), 0u);
    // Only the first change is charged with an attempt. The outage would hit the second one just
    // the same, so it keeps its full number of tries. The inner query fixes the row order before
    // the values are joined.
    EXPECT_EQ(db.scalar("SELECT group_concat(attempts) FROM (SELECT attempts FROM change_queue ORDER BY rowid)"), "1,0");
}

TEST_F(QueueTest, an_undecodable_row_is_skipped_and_the_rest_still_load)
{
    ASSERT_TRUE(queue(core::ErrorCode::ImapUnavailable, "INBOX", 4, QueuedDelete {}));
    ASSERT_TRUE(queue(core::ErrorCode::ImapUnavailable, "INBOX", 4, QueuedMove { "Archive" }));
    // Overwrites the sealed content of the row queued first, the delete, with a single zero byte
    // that cannot be opened again. The move behind it stays intact.
    db.exec("UPDATE change_queue SET change_sealed = x'00' WHERE rowid = (SELECT min(rowid) FROM change_queue)");
    auto pending = load_pending_changes(db.changes(), db.account_id());
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<core::local_change::Move>(pending[0].change));
    // No replay has run here, so loading itself charged the attempt to the unreadable row.
    // load_pending_changes therefore writes to the queue as well as reading it.
    EXPECT_EQ(db.scalar("SELECT group_concat(attempts) FROM (SELECT attempts FROM change_queue ORDER BY rowid)"), "1,0");
}

} // namespace
} // namespace mailops::testing

namespace mailops::testing {
namespace {

TEST(AccountViewAdapter, maps_the_imap_fields_and_reads_the_provider_table)
{
    accounts::AccountView view;
    view.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    view.email_address = "someone@example.org";
    view.imap_host = "127.0.0.1";
    view.imap_port = 1143;
    // The view uses the store's TLS enum and the mail operations use the policy's; the mapping
    // between the two separate types is what gets checked.
    view.imap_tls = store::TlsMode::StartTlsRequired;
    view.username = "someone";
    policy::TlsContextFactory anchors(policy::TrustAnchors { "" });
    auto mapped = mail_account_from_view(view, anchors);
    EXPECT_EQ(mapped.imap_tls, policy::TlsMode::StartTlsRequired);
    EXPECT_EQ(mapped.imap_port, 1143);
    // The anchor count is how the test recognises the factory it passed in, first in the mapped
    // account and then in the target.
    EXPECT_EQ(mapped.tls_factory.anchor_count(), 0u) << "the given trust anchors are carried";
    auto target = imap_target_from_account(view, core::SecretString("pw"), anchors);
    EXPECT_EQ(target.secret.view(), "pw");
    EXPECT_EQ(target.tls_factory.anchor_count(), 0u);
    EXPECT_EQ(target.host, "127.0.0.1");
    // A domain without a preset leaves the error as it was.
    auto error = core::mail_error(core::ErrorCode::ImapUnavailable, "imap.connect.refused");
    EXPECT_EQ(explain_stale_server_settings(view, error), error);
    // This overload takes no preset and finds it from the domain of the e-mail address. Changing
    // only the address is therefore enough to make the unchanged host look stale.
    view.email_address = "someone@gmail.com";
    auto hinted = explain_stale_server_settings(view, error);
    EXPECT_EQ(hinted.message,
        "This account is still set to 127.0.0.1, but the domain now uses imap.gmail.com. Remove the account and add it "
        "again with the current server settings.");
    // The hint replaces the text shown to the user, while the diagnostic still names the original
    // connection failure.
    EXPECT_EQ(hinted.diagnostic, error.diagnostic);
}

} // namespace
} // namespace mailops::testing
