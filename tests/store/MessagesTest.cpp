#include "store/Messages.h"
#include "store/Mailboxes.h"
#include "store/Search.h"
#include "RecordTestSupport.h"
#include "StoreTestSupport.h"
#include "store/Schema.h"
#include "crypto/DomainKey.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace store {
namespace {

std::string messages_diag(const core::MailError& e)
{
    return e.diagnostic.value_or("");
}

class MessagesTest : public testing::StoreTest<MessageStore> {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        m_account = add_account_row();
        m_mailbox = add_mailbox_row(m_account);
    }

    Message message(std::optional<std::uint32_t> uid, std::optional<std::string> message_id)
    {
        Message m;
        m.id = core::uuid_v4_bytes();
        m.account_id = m_account;
        m.mailbox_id = m_mailbox;
        m.remote_uid = uid;
        m.message_id_header = std::move(message_id);
        m.thread_id = core::uuid_v4_bytes();
        m.subject = "Quarterly report";
        m.sender = core::mailbox_address_new("Ann", "ann", "example.org");
        m.to = { core::mailbox_address_new(std::nullopt, "bob", "example.org") };
        m.cc = { core::mailbox_address_new("Cy", "cy", "example.org") };
        m.bcc = { core::mailbox_address_new(std::nullopt, "dee", "example.org") };
        m.references = { "<a@x>", "<b@x>" };
        m.date_received = 1000;
        m.flags.seen = true;
        m.flags.keywords = { "$Label1" };
        m.size_bytes = 2048;
        m.body_state = BodyState::Downloaded;
        m.body = MessageBody { "plain words", "<p>html</p>" };
        m.created_at = 10;
        m.updated_at = 10;
        return m;
    }

    std::pair<Uuid, MessageMatch> upsert(const Message& m)
    {
        auto r = m_store->upsert(m);
        EXPECT_TRUE(r.has_value()) << (r ? "" : messages_diag(r.error()));
        return r.value_or(std::pair<Uuid, MessageMatch> {});
    }

    std::int64_t count(const std::string& table) { return query_int("SELECT count(*) FROM " + table); }
    // The account's full-text table, with every SQL text below naming it.
    std::string search() const { return search_table_name(m_account); }

    Uuid m_account {};
    Uuid m_mailbox {};
};

TEST_F(MessagesTest, insert_then_get_round_trips_with_its_search_row)
{
    auto m = message(5, "<id@x>");
    auto [id, how] = upsert(m);
    EXPECT_EQ(how, MessageMatch::Inserted);
    EXPECT_EQ(id, m.id);
    auto got = m_store->get(m.id);
    ASSERT_TRUE(got.has_value()) << messages_diag(got.error());
    EXPECT_EQ(*got, m);
    EXPECT_EQ(query_texts("SELECT recipients FROM " + search() + " WHERE message_id = ?1", { uuid_text(m.id) }),
        std::vector<std::string> { "bob@example.org Cy <cy@example.org> dee@example.org" });
    EXPECT_EQ(query_texts("SELECT body || '|' || attachment_names || '|' || sender FROM " + search()),
        std::vector<std::string> { "plain words||Ann <ann@example.org>" });
    EXPECT_EQ(query_int("SELECT flag_seen + 2 * flag_flagged FROM messages"), 1);
}

// A new message takes the next rowid of its account's block (the account row's rowid times 2^32);
// with the block used up, or an account rowid past the last block, SQLite picks one and the
// message is stored all the same, its search row with it.
TEST_F(MessagesTest, a_new_message_takes_its_accounts_next_rowid_or_any_when_the_block_is_full)
{
    constexpr std::int64_t k_block = std::int64_t { 1 } << 32;
    struct Case {
        const char* name;
        const char* before; ///< run once the first message is stored (?1 its id, ?2 the account id)
        bool in_block; ///< whether the second message is the one after the first in the block
    };
    const Case cases[] = {
        { "the next in the block", "", true },
        { "the block used up",
            "UPDATE messages SET rowid = (SELECT rowid FROM accounts WHERE id = ?2) * 4294967296 "
            "+ 4294967295 WHERE id = ?1",
            false },
        { "an account rowid past the last block", "UPDATE accounts SET rowid = 2147483648 WHERE id = ?2", false },
    };
    std::uint32_t uid = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty table: the rowid SQLite picks is then the one after the first message's.
        sql("DELETE FROM messages");
        m_account = add_account_row();
        m_mailbox = add_mailbox_row(m_account);
        const auto first = message(uid++, std::nullopt);
        upsert(first);
        const std::int64_t account_rowid
            = query_int("SELECT rowid FROM accounts WHERE id = ?1", { testing::SqlParam(uuid_text(m_account)) });
        EXPECT_EQ(query_int("SELECT rowid FROM messages WHERE id = ?1", { testing::SqlParam(uuid_text(first.id)) }),
            account_rowid * k_block);
        if (*c.before != '\0')
            sql(c.before, { uuid_text(first.id), uuid_text(m_account) });
        const auto second = message(uid++, std::nullopt);
        upsert(second);
        const std::int64_t rowid
            = query_int("SELECT rowid FROM messages WHERE id = ?1", { testing::SqlParam(uuid_text(second.id)) });
        const std::int64_t now_rowid
            = query_int("SELECT rowid FROM accounts WHERE id = ?1", { testing::SqlParam(uuid_text(m_account)) });
        EXPECT_EQ(now_rowid < (std::int64_t { 1 } << 31) && rowid == now_rowid * k_block + 1, c.in_block) << rowid;
        auto got = m_store->get(second.id);
        ASSERT_TRUE(got.has_value()) << messages_diag(got.error());
        EXPECT_EQ(*got, second);
        EXPECT_EQ(query_int("SELECT count(*) FROM " + search() + " WHERE rowid = ?1", { testing::SqlParam(rowid) }), 1);
    }
}

TEST_F(MessagesTest, search_row_is_rewritten_in_place_on_update)
{
    auto m = message(5, std::nullopt);
    upsert(m);
    m.subject = "Second subject";
    m.body = MessageBody { std::nullopt, "<p>only html</p>" };
    upsert(m);
    EXPECT_EQ(count(search()), 1);
    EXPECT_EQ(query_texts("SELECT subject || '|' || body FROM " + search()),
        std::vector<std::string> { "Second subject|" });
    EXPECT_EQ(query_int("SELECT count(*) FROM " + search() + " WHERE " + search() + " MATCH 'second'"), 1);
}

TEST_F(MessagesTest, uid_match_wins_over_message_id_match)
{
    auto a = message(1, "<a@x>");
    auto b = message(2, "<b@x>");
    upsert(a);
    upsert(b);
    auto record = message(1, "<b@x>");
    record.subject = "changed";
    auto [id, how] = upsert(record);
    EXPECT_EQ(how, MessageMatch::ByRemoteUid);
    EXPECT_EQ(id, a.id);
    EXPECT_EQ(m_store->get(b.id)->subject, b.subject);
    EXPECT_EQ(m_store->get(a.id)->subject, std::optional<std::string>("changed"));
}

TEST_F(MessagesTest, record_without_uid_updates_the_uidless_row_with_its_message_id)
{
    auto stored = message(std::nullopt, "<same@x>");
    stored.created_at = 3;
    stored.deleted_at = 77;
    upsert(stored);
    auto record = message(std::nullopt, "<same@x>");
    record.created_at = 50;
    record.updated_at = 60;
    auto [id, how] = upsert(record);
    EXPECT_EQ(how, MessageMatch::ByMessageId);
    EXPECT_EQ(id, stored.id);
    auto got = m_store->get(stored.id);
    ASSERT_TRUE(got.has_value()) << messages_diag(got.error());
    EXPECT_EQ(got->created_at, 3);
    EXPECT_EQ(got->deleted_at, 77);
    EXPECT_EQ(got->updated_at, 60);
    EXPECT_EQ(count("messages"), 1);
}

TEST_F(MessagesTest, shared_message_id_with_another_live_uid_is_a_second_message)
{
    auto first = message(10, "<dup@x>");
    upsert(first);
    auto copy = message(11, "<dup@x>");
    auto [id, how] = upsert(copy);
    EXPECT_EQ(how, MessageMatch::Inserted);
    EXPECT_EQ(id, copy.id);
    EXPECT_EQ(count("messages"), 2);
    EXPECT_EQ(m_store->get(first.id)->remote_uid, 10u);
}

TEST_F(MessagesTest, after_a_uidvalidity_reset_the_message_id_remaps_the_old_row)
{
    auto old_row = message(10, "<m@x>");
    upsert(old_row);
    sql("UPDATE mailboxes SET sync_state = 'NeedsReconciliation' WHERE id = ?1", { uuid_text(m_mailbox) });
    auto fresh = message(500, "<m@x>");
    auto [id, how] = upsert(fresh);
    EXPECT_EQ(how, MessageMatch::ByMessageId);
    EXPECT_EQ(id, old_row.id);
    EXPECT_EQ(m_store->get(old_row.id)->remote_uid, 500u);
    EXPECT_EQ(count("messages"), 1);
}

TEST_F(MessagesTest, message_ids_match_byte_for_byte_within_the_account)
{
    upsert(message(std::nullopt, "<Case@x>"));
    for (const char* other : { "<case@x>", " <Case@x>", "Case@x" })
        EXPECT_EQ(upsert(message(std::nullopt, other)).second, MessageMatch::Inserted) << other;
    auto second_mailbox = add_mailbox_row(m_account);
    auto elsewhere = message(std::nullopt, "<Case@x>");
    elsewhere.mailbox_id = second_mailbox;
    EXPECT_EQ(upsert(elsewhere).second, MessageMatch::Inserted);
    EXPECT_EQ(query_int("SELECT count(DISTINCT message_id_fp) FROM messages WHERE message_id_fp IN (SELECT "
                        "message_id_fp FROM messages GROUP BY message_id_fp HAVING count(*) = 2)"),
        1);
}

TEST_F(MessagesTest, record_without_uid_or_message_id_inserts_once)
{
    auto m = message(std::nullopt, std::nullopt);
    upsert(m);
    auto again = m_store->upsert(m);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(messages_diag(again.error()), "store.messages.insert_failed");
    EXPECT_EQ(count("messages"), 1);
    EXPECT_EQ(count(search()), 1);
    EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE message_id_fp IS NULL AND message_id_header_sealed IS "
                        "NULL AND reply_to_sealed IS NOT NULL AND references_sealed IS NOT NULL"),
        1);
}

TEST_F(MessagesTest, counts_beyond_the_signed_range_are_refused_before_writing)
{
    auto m = message(1, std::nullopt);
    m.size_bytes = 9223372036854775808ull;
    auto r = m_store->upsert(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(messages_diag(r.error()), "store.messages.size_out_of_range");
    m.size_bytes = 9223372036854775807ull;
    m.remote_revision = 9223372036854775808ull;
    r = m_store->upsert(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(messages_diag(r.error()), "store.messages.revision_out_of_range");
    EXPECT_EQ(count("messages"), 0);
    m.remote_revision = 9223372036854775807ull;
    upsert(m);
    EXPECT_EQ(m_store->get(m.id)->size_bytes, 9223372036854775807ull);
}

// A failure while writing the search row leaves both tables as they were.
TEST_F(MessagesTest, search_failure_rolls_back_the_message_row)
{
    auto m = message(1, "<a@x>");
    upsert(m);
    // A view under the table's name: clearing the row fails.
    sql("ALTER TABLE " + search() + " RENAME TO search_away");
    sql("CREATE VIEW " + search() + " AS SELECT 1 AS message_id");
    auto changed = m;
    changed.subject = "must not stick";
    auto r = m_store->upsert(changed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(messages_diag(r.error()), "store.search.clear_failed");
    auto fresh = message(2, std::nullopt);
    r = m_store->upsert(fresh);
    ASSERT_FALSE(r.has_value());
    sql("DROP VIEW " + search());
    sql("ALTER TABLE search_away RENAME TO " + search());
    EXPECT_EQ(m_store->get(m.id)->subject, m.subject);
    EXPECT_EQ(count("messages"), 1);
    EXPECT_EQ(query_texts("SELECT subject FROM " + search()), std::vector<std::string> { "Quarterly report" });
}

// The search with its summaries under one lock gives, in the same order, what the summaries of
// the ids the search finds give: on the road of few hits (a sender of 52 messages), on the walk
// of the folder (more hits than the road bound), with dates, with a filter, and with nothing found.
TEST_F(MessagesTest, search_summaries_are_the_summaries_of_the_found_ids)
{
    auto other_mailbox = add_mailbox_row(m_account);
    for (std::uint32_t i = 0; i < 260; ++i) {
        auto m = message(i + 1, std::nullopt);
        m.date_received = 1000 + static_cast<std::int64_t>(i % 97);
        if (i % 5 == 0)
            m.sender = core::mailbox_address_new("Cy", "cy", "example.org");
        if (i % 11 == 0)
            m.deleted_at = 1;
        if (i % 13 == 0)
            m.mailbox_id = other_mailbox;
        upsert(m);
    }
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> sender;
        std::optional<std::int64_t> earliest;
        std::optional<std::int64_t> latest;
        std::uint32_t limit;
        std::size_t expected;
    };
    const Case cases[] = {
        { "walk_of_the_folder", "quarterly", std::nullopt, std::nullopt, std::nullopt, 7, 7 },
        { "text_in_a_date_range", "report", std::nullopt, 1010, 1020, 50, 27 },
        { "few_hits_of_a_sender", "", "cy", std::nullopt, std::nullopt, 50, 44 },
        { "dates_alone", "", std::nullopt, 1090, 2000, 500, 12 },
        { "nothing_found", "absent", std::nullopt, std::nullopt, std::nullopt, 50, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SearchQuery q;
        q.account_id = m_account;
        q.mailbox_id = m_mailbox;
        q.text = c.text;
        q.sender = c.sender;
        q.earliest = c.earliest;
        q.latest = c.latest;
        q.limit = c.limit;
        auto ids = search_message_ids(m_store->database(), q);
        ASSERT_TRUE(ids.has_value());
        auto by_ids = m_store->get_summaries(*ids);
        auto together = m_store->search_summaries(q);
        ASSERT_TRUE(together.has_value());
        ASSERT_EQ(together->size(), c.expected);
        ASSERT_EQ(together->size(), by_ids.size());
        for (std::size_t i = 0; i < by_ids.size(); ++i) {
            ASSERT_TRUE(by_ids[i].has_value() && (*together)[i].has_value());
            EXPECT_EQ(*(*together)[i], *by_ids[i]);
        }
    }
}

TEST_F(MessagesTest, listing_order_limit_and_deleted_rows)
{
    auto older = message(1, std::nullopt);
    older.date_received = 100;
    auto tie_a = message(2, std::nullopt);
    auto tie_b = message(3, std::nullopt);
    tie_a.id = testing::fixed_uuid(9);
    tie_b.id = testing::fixed_uuid(3);
    auto deleted = message(4, std::nullopt);
    deleted.date_received = 5000;
    deleted.deleted_at = 1;
    for (const auto* m : { &older, &tie_a, &tie_b, &deleted })
        upsert(*m);
    auto listed = m_store->list(m_mailbox, 10);
    ASSERT_TRUE(listed.has_value());
    std::vector<Uuid> ids;
    for (const auto& m : *listed)
        ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<Uuid> { tie_b.id, tie_a.id, older.id }));
    EXPECT_TRUE(m_store->list(m_mailbox, 0)->empty());
    EXPECT_EQ(m_store->list(m_mailbox, 1, 1)->front().id, tie_a.id);
    EXPECT_EQ(m_store->get(deleted.id)->deleted_at, 1);
    auto missing = m_store->get(core::uuid_v4_bytes());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, core::ErrorCode::MailboxStateInvalid);
    EXPECT_EQ(missing.error().message, "This message is no longer in the local database.");
    EXPECT_EQ(messages_diag(missing.error()), "store.messages.not_found");
}

// A summary reads nothing of the body: a large body is neither unsealed nor are its overflow pages
// fetched.
TEST_F(MessagesTest, summary_fetches_none_of_the_bodys_pages)
{
    auto big = message(7, "<big@x>");
    big.body = MessageBody { std::string(400 * 1024, 'w'), std::nullopt };
    big.has_attachments = true;
    big.remote_revision = 9;
    upsert(big);
    // Pages asked of the page cache (hits and misses) while `read` runs.
    auto pages_fetched = [&](auto read) {
        auto fetched = [&](int reset) {
            auto lock = m_db->lock();
            int hits = 0;
            int misses = 0;
            int high = 0;
            sqlite3_db_status(lock.handle(), SQLITE_DBSTATUS_CACHE_HIT, &hits, &high, reset);
            sqlite3_db_status(lock.handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, reset);
            return hits + misses;
        };
        fetched(1);
        read();
        return fetched(0);
    };
    std::optional<core::Result<Message>> whole;
    std::optional<core::Result<Message>> summary;
    const int whole_pages = pages_fetched([&] { whole = m_store->get(big.id); });
    const int summary_pages = pages_fetched([&] { summary = m_store->get_summary(big.id); });
    ASSERT_TRUE(whole->has_value());
    ASSERT_TRUE(summary->has_value()) << messages_diag(summary->error());
    EXPECT_GT(whole_pages, 100);
    EXPECT_LE(summary_pages, 12);
    // A value stored after the body is where a plain read walks the body's pages.
    EXPECT_GT(pages_fetched([&] {
        EXPECT_EQ(query_int("SELECT updated_at FROM messages WHERE id = ?1", { uuid_text(big.id) }), 10);
    }),
        100);

    Message expected = big;
    expected.reply_to.clear();
    expected.references.clear();
    expected.in_reply_to.reset();
    expected.body.reset();
    expected.remote_revision.reset();
    expected.created_at = 0;
    expected.updated_at = 0;
    EXPECT_EQ(**summary, expected);
    // Many at once: the order given, a missing id as not found, an id asked twice twice.
    auto small = message(8, "<small@x>");
    upsert(small);
    const Uuid missing_id = core::uuid_v4_bytes();
    auto many = m_store->get_summaries({ small.id, missing_id, big.id, small.id });
    ASSERT_EQ(many.size(), 4u);
    ASSERT_TRUE(many[0].has_value());
    EXPECT_EQ(many[0]->subject, small.subject);
    EXPECT_EQ(many[0]->remote_uid, 8u);
    ASSERT_FALSE(many[1].has_value());
    EXPECT_EQ(messages_diag(many[1].error()), "store.messages.not_found");
    ASSERT_TRUE(many[2].has_value());
    EXPECT_EQ(*many[2], expected);
    ASSERT_TRUE(many[3].has_value());
    EXPECT_EQ(many[3]->id, small.id);
    EXPECT_TRUE(m_store->get_summaries({}).empty());

    // A deleted_at that is set, and no attachments, as stored.
    auto gone = big;
    gone.id = core::uuid_v4_bytes();
    gone.remote_uid = 9;
    gone.message_id_header = "<gone@x>";
    gone.deleted_at = 77;
    gone.has_attachments = false;
    upsert(gone);
    auto deleted = m_store->get_summary(gone.id);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->deleted_at, 77);
    EXPECT_FALSE(deleted->has_attachments);
    auto missing = m_store->get_summary(core::uuid_v4_bytes());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(messages_diag(missing.error()), "store.messages.not_found");
}

// The summary fields are one sealed binary value per message beside its row; a row stored without
// one (before the summaries existed) reads the same from its sealed columns until fill_summaries
// gives it one. A summary opens only under its own row id and unaltered.
TEST_F(MessagesTest, summary_is_one_sealed_value_and_rows_without_one_read_alike_until_filled)
{
    auto a = message(1, "<a@x>");
    auto b = message(2, std::nullopt);
    b.sender.reset();
    b.subject.reset();
    b.to.clear();
    b.flags = {};
    b.date_received = 2000;
    auto c = message(3, "<c@x>");
    c.flags.flagged = true;
    c.flags.deleted = true;
    c.date_received = 3000;
    auto gone = message(4, "<gone@x>");
    gone.deleted_at = 5;
    for (const auto* m : { &a, &b, &c, &gone })
        upsert(*m);
    ASSERT_EQ(count("message_listing"), 4);
    EXPECT_EQ(query_int("SELECT count(*) FROM message_listing WHERE typeof(summary_sealed) = 'blob' AND "
                        "substr(summary_sealed, 1, 1) = x'01' AND instr(summary_sealed, 'Quarterly') = 0 AND "
                        "instr(summary_sealed, '\"ct\"') = 0"),
        4);
    // One value is smaller than the five sealed JSON columns it stands for.
    EXPECT_LT(query_int("SELECT length(summary_sealed) FROM message_listing WHERE id = ?1",
                  { uuid_text(a.id) }),
        query_int("SELECT length(message_id_header_sealed) + length(subject_sealed) + length(sender_sealed) + "
                  "length(recipients_sealed) + length(flags_sealed) FROM messages WHERE id = ?1",
            { uuid_text(a.id) }));

    auto summary_of = [](Message m) {
        m.reply_to.clear();
        m.references.clear();
        m.in_reply_to.reset();
        m.body.reset();
        m.remote_revision.reset();
        m.created_at = 0;
        m.updated_at = 0;
        return m;
    };
    const std::vector<Message> listed_expected { summary_of(c), summary_of(b), summary_of(a) };
    const std::vector<Uuid> ids { a.id, gone.id, c.id, b.id };
    auto check_reads = [&] {
        auto many = m_store->get_summaries(ids);
        ASSERT_EQ(many.size(), 4u);
        for (std::size_t i = 0; i < many.size(); ++i)
            ASSERT_TRUE(many[i].has_value()) << i << messages_diag(many[i].error());
        EXPECT_EQ(*many[0], summary_of(a));
        EXPECT_EQ(*many[1], summary_of(gone));
        EXPECT_EQ(*many[2], summary_of(c));
        EXPECT_EQ(*many[3], summary_of(b));
        EXPECT_EQ(*m_store->get_summary(b.id), summary_of(b));
        auto listed = m_store->list_summaries(m_mailbox, 10);
        ASSERT_TRUE(listed.has_value()) << messages_diag(listed.error());
        EXPECT_EQ(*listed, listed_expected);
        EXPECT_EQ(m_store->list_summaries(m_mailbox, 1)->size(), 1u);
        // A search finds its hits whether their listing rows are there yet or not.
        SearchQuery q;
        q.account_id = m_account;
        q.mailbox_id = m_mailbox;
        q.text = "quarterly";
        q.limit = 10;
        auto found = m_store->search_summaries(q);
        ASSERT_TRUE(found.has_value());
        ASSERT_EQ(found->size(), 2u);
        ASSERT_TRUE((*found)[0].has_value() && (*found)[1].has_value());
        EXPECT_EQ(*(*found)[0], summary_of(c));
        EXPECT_EQ(*(*found)[1], summary_of(a));
        EXPECT_EQ(search_message_ids(m_store->database(), q), (std::vector<core::UuidBytes> { c.id, a.id }));
    };
    check_reads();

    // As a store of the last schema holds them: no summary rows, the marker of pending ones.
    sql("DELETE FROM message_listing WHERE id IN (?1, ?2, ?3)",
        { uuid_text(a.id), uuid_text(b.id), uuid_text(gone.id) });
    sql("INSERT INTO message_summaries_pending (marker) VALUES (1)");
    check_reads();
    auto filled = m_store->fill_summaries();
    ASSERT_TRUE(filled.has_value()) << messages_diag(filled.error());
    EXPECT_EQ(*filled, 3u);
    EXPECT_EQ(count("message_listing"), 4);
    EXPECT_EQ(count("message_summaries_pending"), 0);
    check_reads();
    EXPECT_EQ(m_store->fill_summaries().value_or(99), 0u);

    // Bound to its row and unaltered.
    sql("UPDATE message_listing SET summary_sealed = (SELECT summary_sealed FROM message_listing WHERE id = ?1) "
        "WHERE id = ?2",
        { uuid_text(a.id), uuid_text(c.id) });
    auto moved = m_store->get_summary(c.id);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(messages_diag(moved.error()), "store.messages.crypto_failed");
    sql("UPDATE message_listing SET summary_sealed = CAST(substr(summary_sealed, 1, 30) || CASE WHEN "
        "substr(summary_sealed, 31, 1) = x'00' THEN x'01' ELSE x'00' END || substr(summary_sealed, 32) AS BLOB) "
        "WHERE id = ?1",
        { uuid_text(a.id) });
    auto altered = m_store->get_summaries({ a.id, b.id });
    ASSERT_FALSE(altered[0].has_value());
    EXPECT_EQ(messages_diag(altered[0].error()), "store.messages.crypto_failed");
    EXPECT_TRUE(altered[1].has_value());
    // The summary goes with its message row.
    sql("DELETE FROM messages WHERE id = ?1", { uuid_text(b.id) });
    EXPECT_EQ(count("message_listing"), 3);
}

// A message's listing row holds the same plain columns as the message's row, whatever road wrote
// or changed it: an insert, an update found by UID and one found by Message-ID, a UIDVALIDITY reset,
// a removal of the rows without a UID and the deletion of the folder. The columns compared are the
// listing table's own, so one added later is compared too; a summary then reads as the message.
TEST_F(MessagesTest, listing_row_follows_its_message_on_every_road)
{
    std::string differs;
    for (const auto& column : query_texts("SELECT name FROM pragma_table_info('message_listing') WHERE name NOT IN "
                                          "('message_rowid', 'summary_sealed')"))
        differs += (differs.empty() ? "" : " OR ") + ("l." + column + " IS NOT m." + column);
    ASSERT_FALSE(differs.empty());
    auto check = [&](const char* road, std::int64_t messages) {
        SCOPED_TRACE(road);
        EXPECT_EQ(count("messages"), messages);
        EXPECT_EQ(query_int("SELECT count(*) FROM messages m LEFT JOIN message_listing l ON l.message_rowid = m.rowid "
                            "WHERE l.message_rowid IS NULL OR "
                + differs),
            0);
        EXPECT_EQ(query_int("SELECT count(*) FROM message_listing l WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE "
                            "m.rowid = l.message_rowid)"),
            0);
        std::vector<Uuid> ids;
        for (const auto& text : query_texts("SELECT id FROM messages ORDER BY rowid"))
            ids.push_back(*core::try_parse_uuid(text));
        auto summaries = m_store->get_summaries(ids);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto whole = m_store->get(ids[i]);
            ASSERT_TRUE(whole.has_value() && summaries[i].has_value()) << i;
            EXPECT_EQ(summaries[i]->remote_uid, whole->remote_uid) << i;
            EXPECT_EQ(summaries[i]->date_received, whole->date_received) << i;
            EXPECT_EQ(summaries[i]->size_bytes, whole->size_bytes) << i;
            EXPECT_EQ(summaries[i]->body_state, whole->body_state) << i;
            EXPECT_EQ(summaries[i]->has_attachments, whole->has_attachments) << i;
            EXPECT_EQ(summaries[i]->thread_id, whole->thread_id) << i;
            EXPECT_EQ(summaries[i]->subject, whole->subject) << i;
            EXPECT_EQ(summaries[i]->flags, whole->flags) << i;
        }
    };
    auto a = message(1, "<a@x>");
    auto b = message(std::nullopt, "<b@x>");
    auto c = message(3, "<c@x>");
    c.deleted_at = 4;
    for (const auto* m : { &a, &b, &c })
        upsert(*m);
    check("insert", 3);

    auto a2 = message(1, "<a@x>");
    a2.thread_id = core::uuid_v4_bytes();
    a2.subject = "Changed";
    a2.date_received = 7000;
    a2.date_sent = 6000;
    a2.size_bytes = 99;
    a2.body_state = BodyState::HeadersOnly;
    a2.body.reset();
    a2.has_attachments = true;
    a2.flags.flagged = true;
    EXPECT_EQ(upsert(a2).second, MessageMatch::ByRemoteUid);
    check("update found by UID", 3);

    auto b2 = message(2, "<b@x>");
    b2.date_received = 8000;
    EXPECT_EQ(upsert(b2).second, MessageMatch::ByMessageId);
    check("update found by Message-ID", 3);

    MailboxStore mailboxes(*m_db, m_root);
    ASSERT_EQ(mailboxes.reconcile_uid_validity(m_mailbox, 5, 1).value_or(UidValidityOutcome::Changed),
        UidValidityOutcome::FirstRecorded);
    ASSERT_EQ(mailboxes.reconcile_uid_validity(m_mailbox, 6, 2).value_or(UidValidityOutcome::Unchanged),
        UidValidityOutcome::Changed);
    EXPECT_EQ(query_int("SELECT count(*) FROM message_listing WHERE remote_uid IS NOT NULL"), 0);
    check("UIDVALIDITY reset", 3);

    auto d = message(4, "<d@x>");
    upsert(d);
    {
        auto lock = m_db->lock();
        EXPECT_EQ(m_store->remove_without_uid(lock, m_mailbox).value_or(0), 3u);
    }
    check("rows without a UID removed", 1);

    sql("DELETE FROM mailboxes WHERE id = ?1", { uuid_text(m_mailbox) });
    check("folder deleted", 0);
}

// A store of the last version (summaries keyed by the message id) is brought to listing rows on
// open: each summary moves unchanged to its message's rowid beside the message's plain columns, a
// message without one is left to fill_summaries by the marker, and the old table goes.
TEST(ListingMigrationTest, summaries_move_to_listing_rows_at_their_messages_rowid)
{
    testing::ScratchDir dir;
    const crypto::Key32 db_key = crypto::Key32::random();
    const std::string account = "00000001-0000-4000-8000-000000000000";
    const std::string mailbox = "00000002-0000-4000-8000-000000000000";
    auto id = [](int n) { return "0000000" + std::to_string(n) + "-0000-4000-8000-00000000000a"; };
    {
        sqlite3* raw = testing::open_codec(dir.file("mail.db"), testing::key_hex(db_key));
        testing::make_schema_at(raw, 6);
        testing::exec_ok(raw, testing::account_and_mailbox_rows(account, mailbox));
        // Rowids 10, 20 and 30 (messages 1 to 3); message 2 has no summary.
        const char* plain[] = { "5, 't1', 100, 90, 2048, 'Downloaded', 1, NULL",
            "NULL, 't2', 200, NULL, 0, 'HeadersOnly', 0, NULL", "7, 't3', 300, 250, 10, 'Failed', 0, 44" };
        for (int n = 1; n <= 3; ++n)
            testing::exec_ok(raw,
                "INSERT INTO messages (rowid, id, account_id, mailbox_id, remote_uid, thread_id, date_received, "
                "date_sent, size_bytes, body_state, has_attachments, deleted_at, flags_sealed, created_at, "
                "updated_at) VALUES ("
                    + std::to_string(n * 10) + ", '" + id(n) + "', '" + account + "', '" + mailbox + "', "
                    + plain[n - 1] + ", x'01', 0, 0);");
        testing::exec_ok(raw,
            "INSERT INTO message_summaries (message_id, summary_sealed) VALUES ('" + id(1) + "', x'0102'), ('" + id(3)
                + "', x'0304');");
        sqlite3_close(raw);
    }
    auto opened = database_open_with_db_key(dir.path(), db_key);
    ASSERT_TRUE(opened.has_value()) << *opened.error().diagnostic;
    auto scalar = [&](const std::string& sql) {
        DbLock lock = opened->lock();
        return testing::query_text(lock.handle(), sql);
    };
    EXPECT_EQ(scalar("PRAGMA user_version"), std::to_string(schema_migrations().back().version));
    EXPECT_EQ(scalar("SELECT group_concat(x, ',') FROM (SELECT message_rowid || ':' || (id = '" + id(1) + "' OR id = '"
              + id(3) + "') || (account_id = '" + account + "') || (mailbox_id = '" + mailbox
              + "') || ':' || coalesce(remote_uid, '-') || ':' || thread_id || ':' || date_received || ':' || "
                "coalesce(date_sent, '-') || ':' || size_bytes || ':' || body_state || ':' || has_attachments || ':' "
                "|| coalesce(deleted_at, '-') || ':' || hex(summary_sealed) AS x FROM message_listing ORDER BY "
                "message_rowid)"),
        "10:111:5:t1:100:90:2048:Downloaded:1:-:0102,30:111:7:t3:300:250:10:Failed:0:44:0304");
    EXPECT_EQ(scalar("SELECT count(*) FROM message_summaries_pending"), "1");
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'message_summaries'"), "0");
    {
        DbLock lock = opened->lock();
        testing::exec_ok(lock.handle(), "DELETE FROM messages WHERE id = '" + id(3) + "';");
    }
    EXPECT_EQ(scalar("SELECT group_concat(message_rowid) FROM message_listing"), "10");
}

// Names and keywords that the compact writer escapes (quotes, backslashes, control characters)
// or keeps as they are (non-ASCII text, an empty name): every message reads back whole, by a plain
// read and as a summary.
TEST_F(MessagesTest, addresses_and_flags_of_every_kind_read_back_whole)
{
    auto address = [](std::optional<std::string> name, std::string local) {
        return core::mailbox_address_new(std::move(name), std::move(local), "example.org");
    };
    struct Case {
        const char* name;
        std::optional<core::MailboxAddress> sender;
        std::vector<core::MailboxAddress> to;
        std::vector<core::MailboxAddress> cc;
        std::vector<std::string> keywords;
    };
    const Case cases[] = {
        { "plain", address("Ann", "ann"), { address(std::nullopt, "bob") }, {}, {} },
        { "quote_in_name", address("Ann \"the\" Writer", "ann"), { address("O\"Neil", "o") }, {}, { "$a\"b" } },
        { "backslash", address("C:\\Users", "c"), { address("a\\b", "ab") }, { address("\\", "s") }, { "\\" } },
        { "control_characters", address("tab\there", "t"), { address("line\nbreak", "l"), address("\x01", "one") }, {},
            { "\x7f" } },
        { "non_ascii", address("Jürgen Größ", "j"), { address("日本語", "n"), address("🙂", "e") },
            { address("Zoë", "z") }, { "$Étiquette" } },
        { "empty_and_blank_names", address("", "e"), { address(" ", "b") }, { address(std::nullopt, "n") }, { "" } },
        { "no_sender_many_recipients", std::nullopt,
            { address("A", "a"), address("B", "b"), address("C", "c"), address("D", "d") },
            { address("E", "e"), address("F", "f") }, { "$Label1", "$Label2", "Junk" } },
        { "json_look_alike", address(R"({"display_name":null})", "x"), { address("],\"cc\":[", "y") }, {},
            { R"(","keywords":[)" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = message(1, "<" + std::string(c.name) + "@x>");
        m.remote_uid.reset();
        m.sender = c.sender;
        m.to = c.to;
        m.cc = c.cc;
        m.bcc = c.cc;
        m.flags.answered = true;
        m.flags.draft = c.keywords.size() % 2 == 1;
        m.flags.keywords = c.keywords;
        upsert(m);
        auto whole = m_store->get(m.id);
        ASSERT_TRUE(whole.has_value()) << messages_diag(whole.error());
        EXPECT_EQ(*whole, m);
        auto summaries = m_store->get_summaries({ m.id });
        ASSERT_EQ(summaries.size(), 1u);
        ASSERT_TRUE(summaries[0].has_value()) << messages_diag(summaries[0].error());
        EXPECT_EQ(summaries[0]->sender, m.sender);
        EXPECT_EQ(summaries[0]->to, m.to);
        EXPECT_EQ(summaries[0]->cc, m.cc);
        EXPECT_EQ(summaries[0]->bcc, m.bcc);
        EXPECT_EQ(summaries[0]->flags, m.flags);
        // The same through the sealed columns of a row without a summary.
        sql("DELETE FROM message_listing WHERE id = ?1", { uuid_text(m.id) });
        auto unfilled = m_store->get_summary(m.id);
        ASSERT_TRUE(unfilled.has_value()) << messages_diag(unfilled.error());
        EXPECT_EQ(*unfilled, *summaries[0]);
    }
}

// The compact text every value is written in is read member by member; any other layout of the
// same value reads the same, and a text the record reader refuses is still refused.
TEST(MessageJson, recipients_and_flags_read_alike_in_every_layout)
{
    const SealedRecipients expected { { core::mailbox_address_new("A \"q\"", "a", "example.org") },
        { core::mailbox_address_new(std::nullopt, "c", "example.org") }, {} };
    const std::string written = *to_json_sealed_recipients(expected);
    const std::string to = R"([{"display_name":"A \"q\"","local_part":"a","domain":"example.org",)"
                           R"("canonical_display":"A \"q\" <a@example.org>"}])";
    const std::string cc = R"([{"display_name":null,"local_part":"c","domain":"example.org",)"
                           R"("canonical_display":"c@example.org"}])";
    ASSERT_EQ(written, R"({"to":)" + to + R"(,"cc":)" + cc + R"(,"bcc":[]})");
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    const Case recipient_cases[] = {
        { "written", written, true },
        { "spaced", R"({ "to": )" + to + R"(, "cc": )" + cc + R"(, "bcc": [ ] })", true },
        { "reordered", R"({"bcc":[],"cc":)" + cc + R"(,"to":)" + to + "}", true },
        { "extra_member", R"({"to":)" + to + R"(,"cc":)" + cc + R"(,"bcc":[],"x":[1]})", true },
        { "array_form", "[" + to + "," + cc + ",[]]", true },
        { "display_name_absent",
            R"({"to":)" + to
                + R"(,"cc":[{"local_part":"c","domain":"example.org","canonical_display":"c@example.org"}],)"
                  R"("bcc":[]})",
            true },
        { "repeated_member", R"({"to":)" + to + R"(,"cc":)" + cc + R"(,"bcc":[],"bcc":[]})", false },
        { "missing_bcc", R"({"to":)" + to + R"(,"cc":)" + cc + "}", false },
        { "trailing_text", written + "x", false },
        { "truncated", written.substr(0, written.size() - 1), false },
        { "raw_control_character",
            R"({"to":[],"cc":[{"display_name":")" + std::string("\x01")
                + R"(","local_part":"c","domain":"d","canonical_display":"c@d"}],"bcc":[]})",
            false },
        { "invalid_utf8",
            R"({"to":[],"cc":[{"display_name":")" + std::string("\xC3\x28")
                + R"(","local_part":"c","domain":"d","canonical_display":"c@d"}],"bcc":[]})",
            false },
        { "local_part_null",
            R"({"to":[],"cc":[{"display_name":null,"local_part":null,"domain":"d",)"
            R"("canonical_display":"c@d"}],"bcc":[]})",
            false },
    };
    for (const Case& c : recipient_cases) {
        SCOPED_TRACE(c.name);
        auto read = from_json_sealed_recipients(c.text);
        ASSERT_EQ(read.has_value(), c.reads);
        if (read) {
            EXPECT_EQ(*read, expected);
        } else {
            EXPECT_EQ(messages_diag(read.error()), "store.messages.json_decode_failed");
        }
    }

    Flags flags;
    flags.seen = true;
    flags.deleted = true;
    flags.keywords = { "$Label1", "a\\b" };
    const std::string flags_written = *to_json_flags(flags);
    ASSERT_EQ(flags_written,
        R"({"seen":true,"answered":false,"flagged":false,"deleted":true,"draft":false,"keywords":["$Label1","a\\b"]})");
    const std::string plain_keywords = R"({"seen":true,"answered":false,"flagged":false,"deleted":true,"draft":false,)"
                                       R"("keywords":["$Label1","ab"]})";
    Flags plain = flags;
    plain.keywords[1] = "ab";
    const std::pair<std::string, std::optional<Flags>> flag_cases[] = {
        { flags_written, flags },
        { plain_keywords, plain },
        { R"({"keywords":["$Label1","ab"],"draft":false,"deleted":true,"flagged":false,"answered":false,"seen":true})",
            plain },
        { R"([true,false,false,true,false,["$Label1","ab"]])", plain },
        { R"({"seen":1,"answered":false,"flagged":false,"deleted":true,"draft":false,"keywords":[]})", std::nullopt },
        { R"({"seen":true,"answered":false,"flagged":false,"deleted":true,"draft":false,"keywords":[1]})",
            std::nullopt },
        { R"({"seen":true,"answered":false,"flagged":false,"deleted":true,"draft":false,"keywords":["a",]})",
            std::nullopt },
        { R"({"seen":true,"answered":false,"flagged":false,"deleted":true,"draft":false})", std::nullopt },
        { plain_keywords + " ", plain },
        { plain_keywords + ",", std::nullopt },
    };
    for (const auto& [text, want] : flag_cases) {
        SCOPED_TRACE(text);
        auto read = from_json_flags(text);
        ASSERT_EQ(read.has_value(), want.has_value());
        if (read) {
            EXPECT_EQ(*read, *want);
        }
    }
}

TEST(MessageJson, whole_record_round_trips_and_optional_members_may_be_missing)
{
    Message m;
    m.id = core::uuid_v4_bytes();
    m.sender = core::mailbox_address_new(std::nullopt, "a", "b");
    m.body = MessageBody {};
    m.remote_revision = 3;
    auto text = message_to_json(m);
    ASSERT_TRUE(text.has_value());
    auto back = message_from_json(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
    auto minimal = message_from_json(
        R"({"id":"00000000-0000-4000-8000-000000000001","account_id":"00000000000040008000000000000002",)"
        R"("mailbox_id":"{00000000-0000-4000-8000-000000000003}","thread_id":"urn:uuid:00000000-0000-4000-8000-000000000004",)"
        R"("to":[],"cc":[],"bcc":[],"reply_to":[],"references":[],"date_received":1,)"
        R"("flags":{"seen":false,"answered":false,"flagged":false,"deleted":false,"draft":false,"keywords":[]},)"
        R"("size_bytes":0,"body_state":"Skipped","has_attachments":false,"created_at":0,"updated_at":0})");
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(minimal->body_state, BodyState::Skipped);
    EXPECT_FALSE(minimal->remote_uid.has_value());
}

// ---- decoding hand-planted rows ----

using testing::PlantCase;

class MessageDecodeTest : public MessagesTest, public ::testing::WithParamInterface<PlantCase> { };

TEST_P(MessageDecodeTest, list_fails_with_the_first_failing_step)
{
    const auto& c = GetParam();
    auto planted = message(1, "<p@x>");
    auto donor = message(2, "<d@x>");
    planted.in_reply_to = "<q@x>";
    upsert(planted);
    upsert(donor);
    sql("PRAGMA foreign_keys = OFF"); // lets a row carry an account id that is no UUID
    sql(c.sql, { uuid_text(planted.id), uuid_text(donor.id) });
    auto listed = m_store->list(m_mailbox, 10);
    if (std::string(c.key).empty()) {
        EXPECT_TRUE(listed.has_value()) << messages_diag(listed.error());
        return;
    }
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(messages_diag(listed.error()), c.key);
}

#define ON_PLANTED " WHERE id = ?1 AND ?2 IS NOT NULL"
#define FROM_DONOR(col) "UPDATE messages SET " col " = (SELECT " col " FROM messages WHERE id = ?2) WHERE id = ?1"
const PlantCase k_messages_plant_cases[] = {
    { "sound", "SELECT ?1, ?2", "" },
    { "uid_max", "UPDATE messages SET remote_uid = 4294967295" ON_PLANTED, "" },
    { "uid_2_pow_32", "UPDATE messages SET remote_uid = 4294967296" ON_PLANTED, "store.messages.uid_out_of_range" },
    { "uid_negative", "UPDATE messages SET remote_uid = -1" ON_PLANTED, "store.messages.uid_out_of_range" },
    { "size_negative", "UPDATE messages SET size_bytes = -1" ON_PLANTED, "store.messages.size_out_of_range" },
    { "revision_negative", "UPDATE messages SET remote_revision = -1" ON_PLANTED,
        "store.messages.revision_out_of_range" },
    { "revision_zero", "UPDATE messages SET remote_revision = 0" ON_PLANTED, "" },
    { "attachments_two", "UPDATE messages SET has_attachments = 2" ON_PLANTED, "" },
    { "body_state_lower", "UPDATE messages SET body_state = 'downloaded'" ON_PLANTED,
        "store.messages.variant_decode_failed" },
    { "body_state_empty", "UPDATE messages SET body_state = ''" ON_PLANTED, "store.messages.variant_decode_failed" },
    { "recipients_null", "UPDATE messages SET recipients_sealed = NULL" ON_PLANTED, "store.messages.row_failed" },
    { "subject_as_text", "UPDATE messages SET subject_sealed = CAST(subject_sealed AS TEXT)" ON_PLANTED,
        "store.messages.row_failed" },
    { "date_as_real", "UPDATE messages SET date_received = 1.5" ON_PLANTED, "store.messages.row_failed" },
    { "optional_columns_null",
        "UPDATE messages SET reply_to_sealed = NULL, references_sealed = NULL, sender_sealed = NULL, body_sealed = "
        "NULL, subject_sealed = NULL, message_id_header_sealed = NULL, in_reply_to_sealed = NULL" ON_PLANTED,
        "" },
    { "subject_from_other_row", FROM_DONOR("subject_sealed"), "store.messages.crypto_failed" },
    { "flags_from_other_row", FROM_DONOR("flags_sealed"), "store.messages.crypto_failed" },
    { "subject_from_other_column", "UPDATE messages SET subject_sealed = in_reply_to_sealed" ON_PLANTED,
        "store.messages.crypto_failed" },
    { "id_upper_case", "UPDATE messages SET id = upper(id)" ON_PLANTED, "" },
    { "id_not_a_uuid", "UPDATE messages SET id = 'nope'" ON_PLANTED, "store.messages.id_unparseable" },
    { "bad_account_and_bad_recipients",
        "UPDATE messages SET account_id = 'x', recipients_sealed = (SELECT recipients_sealed FROM messages WHERE id = "
        "?2) WHERE id = ?1",
        "store.messages.crypto_failed" },
    { "bad_account_and_bad_subject",
        "UPDATE messages SET account_id = 'x', subject_sealed = (SELECT subject_sealed FROM messages WHERE id = ?2) "
        "WHERE id = ?1",
        "store.messages.account_id_unparseable" },
    { "bad_id_and_bad_account", "UPDATE messages SET id = 'nope', account_id = 'x'" ON_PLANTED,
        "store.messages.id_unparseable" },
    { "bad_thread", "UPDATE messages SET thread_id = 'x'" ON_PLANTED, "store.messages.thread_id_unparseable" },
};
#undef ON_PLANTED
#undef FROM_DONOR

INSTANTIATE_TEST_SUITE_P(Messages, MessageDecodeTest, ::testing::ValuesIn(k_messages_plant_cases),
    [](const auto& p) { return std::string(p.param.name); });

// Sealed JSON whose content does not have the stored form.
struct JsonPlantCase {
    const char* name;
    const char* field;
    const char* json;
    const char* key;
};

class MessageJsonPlantTest : public MessagesTest, public ::testing::WithParamInterface<JsonPlantCase> { };

TEST_P(MessageJsonPlantTest, decodes_or_fails_with_json_decode)
{
    const auto& c = GetParam();
    auto m = message(1, std::nullopt);
    upsert(m);
    auto key = crypto::derive_domain_key(m_root, crypto::KeyDomain::MessageContent);
    auto sealed = crypto::seal_field(key, crypto::FieldContext { "message", c.field, m.id }, std::string_view(c.json));
    ASSERT_TRUE(sealed.has_value());
    sql(std::string("UPDATE messages SET ") + c.field + "_sealed = ?1", { testing::Blob { *sealed } });
    auto got = m_store->get(m.id);
    if (std::string(c.key).empty()) {
        EXPECT_TRUE(got.has_value()) << messages_diag(got.error());
        return;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(messages_diag(got.error()), c.key);
}

INSTANTIATE_TEST_SUITE_P(Messages, MessageJsonPlantTest,
    ::testing::Values(JsonPlantCase { "body_empty_object", "body", "{}", "" },
        JsonPlantCase { "body_text_null", "body", R"({"text":null,"x":1})", "" },
        JsonPlantCase { "body_twice", "body", R"({"text":"a","text":"b"})", "store.messages.json_decode_failed" },
        JsonPlantCase { "flags_without_keywords", "flags",
            R"({"seen":true,"answered":false,"flagged":false,"deleted":false,"draft":false})",
            "store.messages.json_decode_failed" },
        JsonPlantCase { "flags_as_array", "flags", R"([true,false,false,false,false,[]])", "" },
        JsonPlantCase {
            "recipients_without_bcc", "recipients", R"({"to":[],"cc":[]})", "store.messages.json_decode_failed" },
        JsonPlantCase { "recipients_extra_member", "recipients", R"({"to":[],"cc":[],"bcc":[],"x":0})", "" },
        JsonPlantCase { "references_object", "references", R"({"a":"b"})", "store.messages.json_decode_failed" }),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace store
