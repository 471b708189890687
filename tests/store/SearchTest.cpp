// The full-text index: index rows, the query built from text and filters, terms that cannot
// match, FTS5 syntax in user text, dates, order, limits, and rows of other mailboxes or accounts.
#include "StoreTestSupport.h"

#include "store/Accounts.h"
#include "store/Schema.h"
#include "store/Search.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

namespace store::testing {
namespace {

core::UuidBytes id_of(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
    return core::try_parse_uuid(text).value();
}

class SearchTest : public ::testing::Test {
protected:
    static constexpr int k_account = 1000;
    static constexpr int k_other_account = 1001;
    static constexpr int k_mailbox = 2000;
    static constexpr int k_other_mailbox = 2001;
    static constexpr int k_third_mailbox = 2002;

    void SetUp() override
    {
        auto opened = database_open_with_db_key(dir.path(), crypto::Key32::random());
        ASSERT_TRUE(opened.has_value());
        db = *opened;
        for (int a : { k_account, k_other_account })
            run("INSERT INTO accounts (id, display_name_sealed, email_address_sealed, provider_type, "
                "imap_config_sealed, smtp_config_sealed, sync_policy, attachment_policy, remote_content_policy, "
                "draft_policy, encryption_policy, created_at, updated_at) VALUES ('"
                + text(a) + "', x'01', x'01', 'Generic', x'01', x'01', '', '', '', '', '', 0, 0);");
        add_mailbox(k_mailbox, k_account);
        add_mailbox(k_other_mailbox, k_account);
        add_mailbox(k_third_mailbox, k_other_account);
        add(1, k_mailbox, 100, { "Invoice March", "Ann Lee <ann@example.org>", "bob@example.org", "please pay", "" });
        add(2, k_mailbox, 200,
            { "Lunch", "bob@example.org", "Ann Lee <ann@example.org>", "invoice attached OR not", "" });
        add(3, k_mailbox, 150, { "Caf\xc3\xa9 cr\xc3\xa8me", "x@y.example", "", "r\xc3\xa9sum\xc3\xa9", "" });
        add(4, k_mailbox, 300, { "invoice deleted", "", "", "", "" });
        run("UPDATE messages SET deleted_at = 1 WHERE id = '" + text(4) + "';");
        add(5, k_other_mailbox, 400, { "invoice elsewhere", "", "", "", "" });
        add(6, k_third_mailbox, 400, { "invoice other account", "", "", "", "" });
        add(8, k_mailbox, 50, { "tie", "", "", "", "" });
        add(7, k_mailbox, 50, { "tie", "", "", "", "" });
        add(9, k_mailbox, 10, { "say \"hi\" now", "", "", "", "" });
    }

    static std::string text(int n) { return core::uuid_format(id_of(n)); }
    // The account's full-text table.
    static std::string table(int account = k_account) { return search_table_name(id_of(account)); }

    void run(const std::string& sql)
    {
        DbLock lock = db.lock();
        exec_ok(lock.handle(), sql);
    }
    std::string scalar(const std::string& sql)
    {
        DbLock lock = db.lock();
        return query_text(lock.handle(), sql);
    }
    void add_mailbox(int id, int account)
    {
        run("INSERT INTO mailboxes (id, account_id, remote_identifier_sealed, remote_identifier_fp, "
            "display_name_sealed, special_use, created_at, updated_at) VALUES ('"
            + text(id) + "', '" + text(account) + "', x'01', '" + text(id) + "', x'01', 'None', 0, 0);");
    }
    void add(int id, int mailbox, std::int64_t date, const SearchDocument& document)
    {
        int account = mailbox == k_third_mailbox ? k_other_account : k_account;
        run("INSERT INTO messages (id, account_id, mailbox_id, thread_id, date_received, flags_sealed, created_at, "
            "updated_at) VALUES ('"
            + text(id) + "', '" + text(account) + "', '" + text(mailbox) + "', 't', " + std::to_string(date)
            + ", x'01', 0, 0);");
        write(id, mailbox, document);
    }
    void write(int id, int mailbox, const SearchDocument& document)
    {
        int account = mailbox == k_third_mailbox ? k_other_account : k_account;
        DbLock lock = db.lock();
        ASSERT_TRUE(write_search_document(lock, id_of(id), id_of(account), id_of(mailbox), document));
    }
    std::vector<int> search(SearchQuery query)
    {
        query.account_id = id_of(k_account);
        query.mailbox_id = id_of(k_mailbox);
        if (query.limit == 0)
            query.limit = 50;
        auto ids = search_message_ids(db, query);
        EXPECT_TRUE(ids.has_value()) << (ids ? "" : *ids.error().diagnostic);
        std::vector<int> out;
        for (const auto& id : ids.value_or(std::vector<core::UuidBytes> {}))
            out.push_back(static_cast<int>(std::stoul(core::uuid_format(id).substr(0, 8), nullptr, 16)));
        return out;
    }

    /// Messages first, first + 1, ... in one transaction: date_received from `date(i)`, the
    /// subject from `subject(i)`, marked deleted when `deleted(i)`.
    template <class Date, class Subject, class Deleted>
    void add_many(int first, int count, int mailbox, Date date, Subject subject, Deleted deleted)
    {
        DbLock lock = db.lock();
        exec_ok(lock.handle(), "BEGIN IMMEDIATE;");
        for (int i = 0; i < count; ++i) {
            const int id = first + i;
            exec_ok(lock.handle(),
                "INSERT INTO messages (id, account_id, mailbox_id, remote_uid, thread_id, date_received, "
                "flags_sealed, created_at, updated_at, deleted_at) VALUES ('"
                    + text(id) + "', '" + text(k_account) + "', '" + text(mailbox) + "', " + std::to_string(id)
                    + ", 't', " + std::to_string(date(i)) + ", x'01', 0, 0, " + (deleted(i) ? "1" : "NULL") + ");");
            ASSERT_TRUE(write_search_document(lock, id_of(id), id_of(k_account), id_of(mailbox),
                { subject(i), "Ann Lee <ann@example.org>", "team@example.org",
                    "numbers for week " + std::to_string(i) + " attached as before", "" }));
        }
        exec_ok(lock.handle(), "COMMIT;");
    }

    ScratchDir dir;
    Database db;
};

struct QueryCase {
    const char* name;
    SearchQuery query;
    std::vector<int> expected;
};

SearchQuery text_query(std::string text)
{
    return SearchQuery { {}, {}, std::move(text), {}, {}, {}, {}, 0 };
}
SearchQuery filter_query(std::string text, std::optional<std::string> sender, std::optional<std::string> recipient)
{
    return SearchQuery { {}, {}, std::move(text), std::move(sender), std::move(recipient), {}, {}, 0 };
}

const QueryCase k_query_cases[] = {
    { "one_term_newest_first", text_query("invoice"), { 2, 1 } },
    { "all_terms_must_occur", text_query("invoice  march"), { 1 } },
    { "dash_between_terms_is_dropped", text_query("invoice - march"), { 1 } },
    { "ampersand_and_em_dash_dropped", text_query("& invoice \xe2\x80\x94"), { 2, 1 } },
    { "only_a_dash_finds_nothing", text_query("-"), {} },
    { "only_white_space_finds_nothing", text_query(" \t\xe3\x80\x80 "), {} },
    { "or_is_a_word_not_an_operator", text_query("OR"), { 2 } },
    { "quote_in_a_term_is_no_syntax_error", text_query("say \"hi\""), { 9 } },
    { "star_and_caret_are_literal", text_query("invoice* ^march"), { 1 } },
    { "diacritics_are_removed", text_query("cafe CREME"), { 3 } },
    { "sender_filter_only_matches_sender", filter_query("", " ann ", {}), { 1 } },
    { "recipient_filter_only_matches_recipients", filter_query("", {}, "ann"), { 2 } },
    { "query_terms_match_any_column", text_query("ann"), { 2, 1 } },
    { "text_and_sender_together", filter_query("invoice  march", " ann ", {}), { 1 } },
    { "blank_filters_count_as_absent", filter_query("", "  ", "\t"), {} },
    { "filter_of_only_symbols_finds_nothing", filter_query("", "-", {}), {} },
    { "equal_dates_by_id_text", text_query("tie"), { 7, 8 } },
    { "date_range_inclusive_without_text", SearchQuery { {}, {}, "", {}, {}, 100, 200, 0 }, { 2, 3, 1 } },
    { "latest_date_with_text", SearchQuery { {}, {}, "invoice", {}, {}, {}, 150, 0 }, { 1 } },
    { "limit_keeps_the_first", SearchQuery { {}, {}, "invoice", {}, {}, {}, {}, 1 }, { 2 } },
};

class SearchQueryTest : public SearchTest, public ::testing::WithParamInterface<QueryCase> { };

TEST_P(SearchQueryTest, finds)
{
    EXPECT_EQ(search(GetParam().query), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchQueryTest, ::testing::ValuesIn(k_query_cases),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(SearchTest, storing_again_leaves_one_row_with_the_new_texts)
{
    write(1, k_mailbox, { "Receipt April", "", "", "", "" });
    EXPECT_EQ(scalar("SELECT count(*) FROM " + table() + " WHERE message_id = '" + text(1) + "'"), "1");
    EXPECT_EQ(search(text_query("march")), std::vector<int> {});
    EXPECT_EQ(search(text_query("receipt")), std::vector<int> { 1 });
}

TEST_F(SearchTest, deleting_the_message_removes_its_row)
{
    run("DELETE FROM messages WHERE id = '" + text(2) + "';");
    EXPECT_EQ(scalar("SELECT count(*) FROM " + table() + " WHERE message_id = '" + text(2) + "'"), "0");
    EXPECT_EQ(search(text_query("invoice")), std::vector<int> { 1 });
}

// A search whose only clause is the sender reads the sender table; with a recipient or text beside
// it, the account's table. Over senders of several scripts, punctuation and quotes, and filters of
// one or more pieces (some of which cannot match), the sender table finds what the sender column
// finds, and it follows a rewrite and a deletion of the message.
TEST_F(SearchTest, sender_alone_finds_what_the_sender_column_finds)
{
    const char* senders[] = { "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m <zoe@example.org>",
        "O'Brien, Pat <pat.obrien@example.org>", "\"Quote\" Man <q@example.org>", "ann-marie@example.org",
        "ANN LEE <ann@example.org>", "", "\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x99 <li@example.cn>",
        "Ann Lee <ann.lee@example.net>" };
    const int first = 100;
    const int count = static_cast<int>(std::size(senders));
    for (int i = 0; i < count; ++i)
        add(first + i, k_other_mailbox, 1000 + i, { "common", senders[i], "all@example.org", "", "" });
    auto found = [&](std::string text, std::optional<std::string> sender, std::optional<std::string> recipient) {
        SearchQuery query = filter_query(std::move(text), std::move(sender), std::move(recipient));
        query.account_id = id_of(k_account);
        query.mailbox_id = id_of(k_other_mailbox);
        query.limit = 50;
        const auto ids = search_message_ids(db, query);
        std::vector<int> out;
        for (const auto& id : ids.value())
            out.push_back(static_cast<int>(std::stoul(core::uuid_format(id).substr(0, 8), nullptr, 16)));
        return out;
    };
    const char* filters[] = { "zoe", "Zo\xc3\xab", "angstrom", "o'brien", "pat obrien", "\"quote\"", "ann-marie",
        "ann", "lee ann", "example", "\xe6\x9d\x8e\xe5\xb0\x8f\xe9\xbe\x99", "ann ---", "li@example.cn",
        "example.org", "ANN", "nobody", "ann nobody" };
    for (const char* filter : filters) {
        SCOPED_TRACE(filter);
        const std::vector<int> alone = found("", filter, {});
        EXPECT_EQ(alone, found("", filter, "all"));
        EXPECT_EQ(alone, found("common", filter, {}));
        EXPECT_EQ(alone.empty(), std::string_view(filter).find("nobody") != std::string_view::npos);
    }
    write(first + 4, k_other_mailbox, { "common", "Someone Else <se@example.org>", "all@example.org", "", "" });
    EXPECT_EQ(found("", "ann", {}), (std::vector<int> { first + 7, first + 3 }));
    EXPECT_EQ(found("", "someone", {}), std::vector<int> { first + 4 });
    run("DELETE FROM messages WHERE id = '" + text(first + 7) + "';");
    EXPECT_EQ(found("", "ann", {}), std::vector<int> { first + 3 });
    EXPECT_EQ(scalar("SELECT count(*) FROM " + search_sender_table_name(table())),
        scalar("SELECT count(*) FROM " + table()));
}

// The number of pieces (segments) the full-text table is written in, from its structure record
// (rowid 10 of its data table: a 4-byte cookie, then varints for the levels and the segments).
int piece_count(Database& db, const std::string& table)
{
    DbLock lock = db.lock();
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(lock.handle(), ("SELECT block FROM " + table + "_data WHERE id = 10").c_str(), -1,
                  &st, nullptr),
        SQLITE_OK);
    int pieces = -1;
    if (sqlite3_step(st) == SQLITE_ROW) {
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
        const int size = sqlite3_column_bytes(st, 0);
        int at = 4;
        auto varint = [&] {
            std::uint64_t v = 0;
            for (int i = 0; i < 9 && at < size; ++i) {
                const unsigned char b = p[at++];
                if (i == 8)
                    return (v << 8) | b;
                v = (v << 7) | (b & 0x7f);
                if (!(b & 0x80))
                    break;
            }
            return v;
        };
        (void)varint();
        pieces = static_cast<int>(varint());
    }
    sqlite3_finalize(st);
    return pieces;
}

// Each write below is its own transaction, so each leaves a piece of its own; rewrites and
// deletions leave entries that cancel rows in older pieces. A tidy in small steps finds at every
// step what the pieces found, and ends with few pieces and an index that checks out.
TEST_F(SearchTest, tidy_merges_the_pieces_and_finds_the_same)
{
    const char* words[] = { "alpha", "beta", "gamma", "delta", "epsilon", "zeta" };
    const char* senders[] = { "Ann Lee <ann@example.org>", "Bob Stone <bob@example.org>", "Chen Wu <chen@example.net>" };
    const int first = 300;
    const int count = 90;
    auto document = [&](int i, int variant) {
        std::string body;
        for (int w = 0; w < 6; ++w)
            if ((i + variant) % (w + 2) == 0)
                body += std::string(words[w]) + " ";
        body += "week" + std::to_string(i % 7) + " shared";
        for (int k = 0; k < 150; ++k) // enough distinct terms that a merged piece spans many pages
            body += " t" + std::to_string((i * 31 + k * 17 + variant) % 700);
        return SearchDocument { std::string(words[i % 6]) + " report", senders[(i + variant) % 3],
            "team@example.org", body, i % 10 == 0 ? "plan-" + std::to_string(i) + ".pdf" : "" };
    };
    for (int i = 0; i < count; ++i) {
        add(first + i, k_other_mailbox, 5000 + (i * 37) % 200, document(i, 0));
        if (i == 0) // no merging while writing, so every write's piece is still there for the tidy
            for (const std::string& t : { table(), search_sender_table_name(table()) })
                run("INSERT INTO " + t + "(" + t + ", rank) VALUES('automerge', 0); INSERT INTO " + t + "(" + t
                    + ", rank) VALUES('crisismerge', 500);");
    }
    for (int i = 0; i < count; i += 7)
        write(first + i, k_other_mailbox, document(i, 1));
    for (int i = 3; i < count; i += 11)
        run("DELETE FROM messages WHERE id = '" + text(first + i) + "';");

    std::vector<SearchQuery> queries;
    for (const char* w : words)
        queries.push_back(text_query(w));
    for (std::string q : { "shared", "alpha beta", "week3", "report gamma", "plan", "plan-40.pdf", "nothing", "t17",
             "t699 t0" })
        queries.push_back(text_query(q));
    for (const char* who : { "ann", "bob stone", "example.net" }) {
        queries.push_back(filter_query("", who, {}));
        queries.push_back(filter_query("delta", who, {}));
    }
    queries.push_back(filter_query("", {}, "team"));
    queries.push_back(SearchQuery { {}, {}, "shared", {}, {}, 5050, 5120, 0 });
    queries.push_back(SearchQuery { {}, {}, "", {}, {}, 5000, 5030, 0 });
    auto found = [&] {
        std::vector<std::vector<int>> all;
        for (SearchQuery query : queries) {
            query.account_id = id_of(k_account);
            query.mailbox_id = id_of(k_other_mailbox);
            query.limit = 200;
            std::vector<int> out;
            const auto ids = search_message_ids(db, query);
            for (const auto& id : ids.value())
                out.push_back(static_cast<int>(std::stoul(core::uuid_format(id).substr(0, 8), nullptr, 16)));
            all.push_back(std::move(out));
        }
        return all;
    };
    const auto before = found();
    EXPECT_EQ(before[6].size(), static_cast<std::size_t>(count - 8)); // "shared": every message left
    const int pieces_before = piece_count(db, table());
    EXPECT_GE(pieces_before, 20);

    int tidies = 0;
    for (bool left = true; left && tidies < 500; ++tidies) {
        auto tidied = tidy_search_index(db, id_of(k_account), { 4, 1 });
        ASSERT_TRUE(tidied.has_value());
        left = *tidied;
        ASSERT_EQ(found(), before) << "after tidy step " << tidies;
    }
    EXPECT_GT(tidies, 2);
    EXPECT_LT(tidies, 500);
    EXPECT_LE(piece_count(db, table()), 8);
    EXPECT_LE(piece_count(db, search_sender_table_name(table())), 8);
    run("INSERT INTO " + table() + "(" + table() + ") VALUES('integrity-check');");
    const std::string sender = search_sender_table_name(table());
    run("INSERT INTO " + sender + "(" + sender + ") VALUES('integrity-check');");
    EXPECT_EQ(tidy_search_index(db, id_of(k_account)), false);
    for (const QueryCase& c : k_query_cases)
        EXPECT_EQ(search(c.query), c.expected) << c.name;
    // An account that has written no mail has no table to tidy.
    EXPECT_EQ(tidy_search_index(db, id_of(4242)), false);
}

TEST_F(SearchTest, expression_and_quoting)
{
    EXPECT_EQ(fts_quote_term("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(fts_column_match("sender", "ann lee"), "sender:\"ann\" AND sender:\"lee\"");
    EXPECT_EQ(fts_column_match("sender", " \t "), std::nullopt);
    EXPECT_EQ(search_match_expression(filter_query("invoice  march", " ann ", {})),
        "\"invoice\" AND \"march\" AND sender:\"ann\"");
    EXPECT_TRUE(fts_term_can_match("\xe6\x97\xa5\xe6\x9c\xac"));
    EXPECT_TRUE(fts_term_can_match("-2"));
    EXPECT_FALSE(fts_term_can_match("\xe2\x80\x94&-!"));
}

TEST_F(SearchTest, search_rows_sit_at_their_messages_rowid_in_their_accounts_table)
{
    for (int account : { k_account, k_other_account })
        EXPECT_EQ(scalar("SELECT count(*) FROM " + table(account)
                      + " s JOIN messages m ON m.rowid = s.rowid WHERE m.id = s.message_id AND m.account_id = '"
                      + text(account) + "'"),
            scalar("SELECT count(*) FROM " + table(account)));
    EXPECT_EQ(scalar("SELECT count(*) FROM " + table(k_other_account)), "1");
}

// Counts the virtual machine's work on the connection (the progress handler fires every
// k_progress_period instructions, also inside the statements the full-text module runs) and
// interrupts the statement once the budget is spent.
struct WorkMeter {
    static constexpr int k_progress_period = 100;
    std::uint64_t ticks = 0;
    std::uint64_t budget = 0;
    static int tick(void* self)
    {
        auto* meter = static_cast<WorkMeter*>(self);
        return ++meter->ticks > meter->budget ? 1 : 0;
    }
};

// Removing an account deletes its messages by cascade, and each delete clears the message's search
// row. Cleared by rowid that is a constant amount of work per message; cleared by matching the
// unindexed message_id column each delete scans the whole index (4,000 messages: about 16 million
// rows visited). The budget allows about 2,500 instructions per message, far below the scan.
TEST_F(SearchTest, removing_an_account_of_4000_messages_is_linear_work)
{
    constexpr int k_messages = 4000;
    const crypto::Key32 root = crypto::Key32::random();
    AccountStore accounts(db, root);
    add_many(100000, k_messages, k_mailbox, [](int i) { return 1000 + i; },
        [](int i) { return "Weekly report " + std::to_string(i); }, [](int) { return false; });
    ASSERT_EQ(scalar("SELECT count(*) FROM " + table()), std::to_string(k_messages + 8));

    WorkMeter meter;
    meter.budget = static_cast<std::uint64_t>(k_messages) * 2500 / WorkMeter::k_progress_period;
    {
        DbLock lock = db.lock();
        sqlite3_progress_handler(lock.handle(), WorkMeter::k_progress_period, &WorkMeter::tick, &meter);
    }
    auto removed = accounts.remove(id_of(k_account));
    {
        DbLock lock = db.lock();
        sqlite3_progress_handler(lock.handle(), 0, nullptr, nullptr);
    }
    ASSERT_TRUE(removed.has_value()) << *removed.error().diagnostic << " after " << meter.ticks << " ticks";
    EXPECT_TRUE(*removed);
    EXPECT_LE(meter.ticks, meter.budget);
    // Only the other account's message and its search row are left.
    EXPECT_EQ(scalar("SELECT count(*) FROM messages"), "1");
    EXPECT_EQ(scalar("SELECT group_concat(message_id) FROM " + table(k_other_account)), text(6));
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE '" + table() + "%'"), "0");
}

// Removing an account: its search rows are not cleared one by one (each read back, tokenised again
// and its delete markers written into the index) but its table is dropped, and each page the
// removal frees is overwritten about once, also on a connection that overwrites what other
// statements free. Cleared one by one, the removal writes several pages per message (each
// message's text here runs over three pages of the index's copy).
TEST_F(SearchTest, removing_most_of_the_store_writes_a_fraction_of_what_it_frees)
{
    constexpr int k_messages = 600;
    const crypto::Key32 root = crypto::Key32::random();
    AccountStore accounts(db, root);
    {
        DbLock lock = db.lock();
        exec_ok(lock.handle(), "BEGIN IMMEDIATE;");
        for (int i = 0; i < k_messages; ++i) {
            const int id = 100000 + i;
            exec_ok(lock.handle(),
                "INSERT INTO messages (id, account_id, mailbox_id, remote_uid, thread_id, date_received, "
                "flags_sealed, created_at, updated_at) VALUES ('"
                    + text(id) + "', '" + text(k_account) + "', '" + text(k_mailbox) + "', " + std::to_string(i + 1)
                    + ", 't', " + std::to_string(1000 + i) + ", x'01', 0, 0);");
            std::string body;
            for (int word = 0; word < 1500; ++word)
                body += "term" + std::to_string((i * 7 + word) % 5000) + " ";
            ASSERT_TRUE(write_search_document(
                lock, id_of(id), id_of(k_account), id_of(k_mailbox), { "Weekly figures", "", "", body, "" }));
        }
        exec_ok(lock.handle(), "COMMIT; PRAGMA secure_delete = ON;");
    }
    const int index_pages = std::stoi(scalar("SELECT count(*) FROM dbstat WHERE name LIKE '" + table() + "%'"));
    ASSERT_GT(index_pages, 3 * k_messages);
    auto pages_written = [&](int reset) {
        DbLock lock = db.lock();
        int written = 0;
        int high = 0;
        sqlite3_db_status(lock.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &written, &high, reset);
        return written;
    };
    pages_written(1);
    auto removed = accounts.remove(id_of(k_account));
    const int written = pages_written(0);
    ASSERT_TRUE(removed.has_value()) << *removed.error().diagnostic;
    EXPECT_TRUE(*removed);
    EXPECT_LE(written, index_pages * 11 / 10 + k_messages / 3) << "of " << index_pages << " index pages";
    EXPECT_EQ(scalar("PRAGMA secure_delete"), "1");
    EXPECT_EQ(scalar("SELECT group_concat(message_id) FROM " + table(k_other_account)), text(6));
    EXPECT_EQ(scalar("SELECT count(*) FROM dbstat WHERE name LIKE '" + table() + "%'"), "0");
}

// Whether the removed account holds the larger or the smaller share, every other message keeps
// its row unchanged and is found, the removed account's table and trigger are gone, the kept
// account's index agrees with its rows, and its table, its trigger and the connection's
// secure_delete setting are as before.
struct RemovalShare {
    const char* name;
    int removed_extra;
    int kept_extra;
};

class SearchRemovalTest : public SearchTest, public ::testing::WithParamInterface<RemovalShare> {
protected:
    void SetUp() override
    {
        SearchTest::SetUp();
        for (int i = 0; i < GetParam().removed_extra; ++i)
            add(3000 + i, k_other_mailbox, 500 + i, { "note " + std::to_string(i), "", "", "gone soon", "" });
        for (int i = 0; i < GetParam().kept_extra; ++i)
            add(4000 + i, k_third_mailbox, 500 + i, { "note " + std::to_string(i), "Kim <kim@example.org>", "", "kept", "" });
        run("PRAGMA secure_delete = 1;");
    }
    // Every row of the account's table in rowid order with all its columns (none when the table is gone).
    std::string rows(int account)
    {
        if (scalar("SELECT count(*) FROM sqlite_master WHERE name = '" + table(account) + "'") == "0")
            return "(no table)";
        return scalar("SELECT group_concat(x, char(10)) FROM (SELECT s.rowid || '|' || s.message_id || '|' || "
                      "s.account_id || '|' || s.mailbox_id || '|' || s.subject || '|' || s.sender || '|' || "
                      "s.recipients || '|' || s.body || '|' || s.attachment_names AS x FROM "
            + table(account) + " s ORDER BY s.rowid)");
    }
    // The schema of the account's table (its shadow tables too) and trigger.
    std::string schema(int account)
    {
        return scalar("SELECT group_concat(sql, char(10)) FROM (SELECT sql FROM sqlite_master WHERE name LIKE '"
            + table(account) + "%' ORDER BY name)");
    }
    std::string snapshot()
    {
        return rows(k_account) + "\n" + rows(k_other_account) + "\n" + schema(k_account) + "\n"
            + schema(k_other_account) + "\n" + scalar("SELECT count(*) FROM messages") + " "
            + scalar("PRAGMA secure_delete");
    }
    std::string kept_rows()
    {
        return scalar("SELECT group_concat(x, char(10)) FROM (SELECT s.rowid || '|' || s.message_id || '|' || "
                      "s.subject || '|' || s.sender || '|' || s.body AS x FROM "
            + table(k_other_account) + " s JOIN messages m ON m.rowid = s.rowid WHERE m.account_id = '"
            + text(k_other_account) + "' ORDER BY s.rowid)");
    }
    std::vector<int> search_other(std::string words, int account = k_other_account, int mailbox = k_third_mailbox)
    {
        SearchQuery query = text_query(std::move(words));
        query.account_id = id_of(account);
        query.mailbox_id = id_of(mailbox);
        query.limit = 100;
        auto ids = search_message_ids(db, query);
        EXPECT_TRUE(ids.has_value());
        std::vector<int> out;
        for (const auto& id : ids.value_or(std::vector<core::UuidBytes> {}))
            out.push_back(static_cast<int>(std::stoul(core::uuid_format(id).substr(0, 8), nullptr, 16)));
        return out;
    }
};

TEST_P(SearchRemovalTest, other_accounts_mail_stays_found)
{
    const std::string kept = kept_rows();
    const std::string kept_all = rows(k_other_account);
    const std::string kept_schema = schema(k_other_account);
    ASSERT_NE(schema(k_account), "");
    std::vector<int> notes;
    for (int i = GetParam().kept_extra - 1; i >= 0; --i)
        notes.push_back(4000 + i);

    // Searched once before, so the connection keeps a statement over the table the removal drops.
    EXPECT_NE(search_other("invoice", k_account, k_mailbox), std::vector<int> {});

    AccountStore accounts(db, crypto::Key32::random());
    auto removed = accounts.remove(id_of(k_account));
    ASSERT_TRUE(removed.has_value()) << *removed.error().diagnostic;
    EXPECT_TRUE(*removed);
    EXPECT_EQ(search_other("invoice", k_account, k_mailbox), std::vector<int> {});
    // Nor is an account that never had a message indexed an error.
    EXPECT_EQ(search_other("invoice", 7777, 7778), std::vector<int> {});

    EXPECT_EQ(kept_rows(), kept);
    EXPECT_EQ(rows(k_other_account), kept_all);
    EXPECT_EQ(scalar("SELECT count(*) FROM " + table(k_other_account)), std::to_string(1 + GetParam().kept_extra));
    EXPECT_EQ(rows(k_account), "(no table)");
    EXPECT_EQ(schema(k_account), "");
    run("INSERT INTO " + table(k_other_account) + " (" + table(k_other_account) + ") VALUES ('integrity-check');");
    EXPECT_EQ(search_other("invoice"), std::vector<int> { 6 });
    EXPECT_EQ(search_other("note"), notes);
    EXPECT_EQ(search_other("gone"), std::vector<int> {});
    EXPECT_EQ(schema(k_other_account), kept_schema);
    EXPECT_EQ(scalar("PRAGMA secure_delete"), "1");
    // The trigger still clears a deleted message's row.
    run("DELETE FROM messages WHERE id = '" + text(6) + "';");
    EXPECT_EQ(scalar("SELECT count(*) FROM " + table(k_other_account)), std::to_string(GetParam().kept_extra));
    EXPECT_EQ(search_other("invoice"), std::vector<int> {});
}

// Interrupted at any point (the progress handler ends the statement running when the given
// instruction is reached, once; the roll-back that follows runs), the removal changes nothing: the
// account, its messages, every index row and the index's schema are as before, and so is the
// secure_delete setting.
struct InterruptOnce {
    std::uint64_t ticks = 0;
    std::uint64_t at = 0;
    static int tick(void* self)
    {
        auto* meter = static_cast<InterruptOnce*>(self);
        return ++meter->ticks == meter->at ? 1 : 0;
    }
};

TEST_P(SearchRemovalTest, an_interrupted_removal_changes_nothing)
{
    const std::string before = snapshot();
    AccountStore accounts(db, crypto::Key32::random());
    int interrupted = 0;
    for (std::uint64_t budget = 1;; budget = budget * 3 / 2 + 1) {
        InterruptOnce meter;
        meter.at = budget;
        {
            DbLock lock = db.lock();
            sqlite3_progress_handler(lock.handle(), 1, &InterruptOnce::tick, &meter);
        }
        auto removed = accounts.remove(id_of(k_account));
        {
            DbLock lock = db.lock();
            sqlite3_progress_handler(lock.handle(), 0, nullptr, nullptr);
        }
        if (removed) {
            EXPECT_TRUE(*removed);
            break;
        }
        ++interrupted;
        ASSERT_EQ(snapshot(), before) << "interrupted after " << budget << " steps";
        for (int account : { k_account, k_other_account })
            run("INSERT INTO " + table(account) + " (" + table(account) + ") VALUES ('integrity-check');");
        ASSERT_LT(budget, 10'000'000u);
    }
    EXPECT_GT(interrupted, 10);
    EXPECT_EQ(scalar("SELECT count(*) FROM " + table(k_other_account)), std::to_string(1 + GetParam().kept_extra));
}

const RemovalShare k_removal_shares[] = {
    { "the_larger_share", 20, 0 },
    { "the_smaller_share", 0, 20 },
};

INSTANTIATE_TEST_SUITE_P(Shares, SearchRemovalTest, ::testing::ValuesIn(k_removal_shares),
    [](const auto& tested) { return std::string(tested.param.name); });

// Many hits: the folder is walked newest first and the walk stops at the limit; the order and
// the filters are those of the few-hits road (deleted messages and other folders left out, equal
// dates by id).
TEST_F(SearchTest, many_hits_come_newest_first_up_to_the_limit)
{
    add_many(10000, 700, k_mailbox, [](int i) { return 5000 + (i % 350); },
        [](int) { return std::string("bulk notice"); }, [](int i) { return i % 10 == 3; });
    add_many(20000, 50, k_other_mailbox, [](int) { return 9000; }, [](int) { return std::string("bulk elsewhere"); },
        [](int) { return false; });
    std::vector<int> expected;
    for (int date = 5349; date >= 5000 && expected.size() < 60; --date)
        for (int i : { date - 5000, date - 5000 + 350 })
            if (i % 10 != 3 && expected.size() < 60)
                expected.push_back(10000 + i);
    SearchQuery query = text_query("bulk");
    query.limit = 60;
    EXPECT_EQ(search(query), expected);
    query.latest = 5100;
    query.limit = 3;
    EXPECT_EQ(search(query), (std::vector<int> { 10100, 10450, 10099 }));
}

// A rare word in a large folder costs the work of its hits, and a date range the work of the
// rows it returns: neither walks the folder's message rows (their sealed columns run over
// several pages). Without the index built for it, each query visits every row of the folder.
TEST_F(SearchTest, rare_word_and_date_range_do_work_of_their_hits)
{
    add_many(10000, 4000, k_mailbox, [](int i) { return 10000 + i; },
        [](int i) { return i == 1234 || i == 3000 ? std::string("quinzelport invoice") : std::string("invoice"); },
        [](int) { return false; });
    auto metered = [&](SearchQuery query, std::uint64_t instructions) {
        WorkMeter meter;
        meter.budget = instructions / WorkMeter::k_progress_period;
        {
            DbLock lock = db.lock();
            sqlite3_progress_handler(lock.handle(), WorkMeter::k_progress_period, &WorkMeter::tick, &meter);
        }
        auto found = search(std::move(query));
        {
            DbLock lock = db.lock();
            sqlite3_progress_handler(lock.handle(), 0, nullptr, nullptr);
        }
        EXPECT_LE(meter.ticks, meter.budget);
        return found;
    };
    EXPECT_EQ(metered(text_query("quinzelport"), 50'000), (std::vector<int> { 13000, 11234 }));
    SearchQuery range { {}, {}, "", {}, {}, 12000, 12010, 5 };
    EXPECT_EQ(metered(range, 50'000), (std::vector<int> { 12010, 12009, 12008, 12007, 12006 }));
}

// Around the number of hits where the search stops looking hits up one by one and walks the
// folder instead, both roads give the same messages: live ones of this folder, newest first,
// equal dates by id, up to the limit, the date range applied; the walk keeps no second copy of
// the hits in the virtual machine.
TEST_F(SearchTest, hits_on_either_side_of_the_road_bound_are_found_alike)
{
    // Word w<n> is in the first n messages of the folder and in the 40 of another folder: 230 to
    // 280 hits, the bound being 250 at a limit of 50.
    const int counts[] = { 190, 210, 211, 240 };
    auto words = [&](int i) {
        std::string subject = "edge";
        for (int n : counts)
            if (i < n)
                subject += " w" + std::to_string(n);
        return subject;
    };
    auto date = [](int i) { return 1000 + i % 120; };
    auto deleted = [](int i) { return i % 7 == 3; };
    add_many(10000, 560, k_mailbox, date, words, deleted);
    add_many(20000, 40, k_other_mailbox, date, words, [](int) { return false; });
    for (int n : counts) {
        for (std::optional<std::int64_t> latest :
            { std::optional<std::int64_t> {}, std::optional<std::int64_t> { 1050 } }) {
            SCOPED_TRACE("w" + std::to_string(n) + (latest ? " latest" : ""));
            std::vector<std::pair<std::int64_t, int>> live;
            for (int i = 0; i < n; ++i)
                if (!deleted(i) && (!latest || date(i) <= *latest))
                    live.emplace_back(-date(i), 10000 + i);
            std::sort(live.begin(), live.end());
            std::vector<int> expected;
            for (std::size_t k = 0; k < live.size() && k < 50; ++k)
                expected.push_back(live[k].second);
            SearchQuery query = text_query("w" + std::to_string(n));
            query.latest = latest;
            // Looking up 230 to 250 hits and sorting them takes about 5,000 instructions; the walk
            // stops after its 50 rows and reads no second copy of the hits.
            WorkMeter meter;
            meter.budget = (n + 40 <= 250 ? 10'000 : 4'000) / WorkMeter::k_progress_period;
            {
                DbLock lock = db.lock();
                sqlite3_progress_handler(lock.handle(), WorkMeter::k_progress_period, &WorkMeter::tick, &meter);
            }
            EXPECT_EQ(search(query), expected);
            {
                DbLock lock = db.lock();
                sqlite3_progress_handler(lock.handle(), 0, nullptr, nullptr);
            }
            EXPECT_LE(meter.ticks, meter.budget);
        }
    }
}

// Many hits are read newest rowid first and only as far down as the walk of the folder needs
// them. Whatever the order of the dates against the rowids and wherever the hits lie (all, a
// third, only old or only new rowids, a few, a band, the newest twenty; in this folder and in
// another one of the account), the search gives what all hits give: this folder's live ones, newest first, equal
// dates by id, up to the limit, the date range applied.
TEST_F(SearchTest, hits_read_part_way_give_what_all_hits_give)
{
    constexpr int n = 900;
    struct Order {
        const char* name;
        std::int64_t (*date)(int);
    };
    const Order orders[] = {
        { "rising", [](int i) -> std::int64_t { return 1000 + i; } },
        { "falling", [](int i) -> std::int64_t { return 100'000 - i; } },
        { "shuffled", [](int i) -> std::int64_t { return 1000 + (i * 7919) % n; } },
        { "ties", [](int i) -> std::int64_t { return 1000 + i % 5; } },
    };
    struct Word {
        const char* name;
        bool (*has)(int);
    };
    const Word words[] = {
        { "every", [](int) { return true; } },
        { "third", [](int i) { return i % 3 == 0; } },
        { "early", [](int i) { return i < 300; } },
        { "late", [](int i) { return i >= 600; } },
        { "sparse", [](int i) { return i % 45 == 0; } },
        { "band", [](int i) { return i >= 400 && i < 470; } },
        { "newest", [](int i) { return i >= 880; } },
    };
    auto deleted = [](int i) { return i % 11 == 5; };
    // Blocks of ten messages alternate between the order's folder and the other folder, so the
    // account's rowids interleave the two.
    auto in_folder = [](int i) { return (i / 10) % 2 == 0; };
    for (std::size_t o = 0; o < std::size(orders); ++o) {
        const int folder = 3000 + static_cast<int>(o);
        add_mailbox(folder, k_account);
        const int first = 100'000 * (static_cast<int>(o) + 1);
        for (int block = 0; block < n / 10; ++block) {
            auto date = [&](int i) { return orders[o].date(block * 10 + i); };
            auto subject = [&](int i) {
                std::string text = "probe";
                for (const auto& word : words)
                    if (word.has(block * 10 + i))
                        text += std::string(" ") + word.name;
                return text;
            };
            add_many(first + block * 10, 10, in_folder(block * 10) ? folder : k_other_mailbox, date, subject,
                [&](int i) { return deleted(block * 10 + i); });
        }
    }
    for (std::size_t o = 0; o < std::size(orders); ++o) {
        const int folder = 3000 + static_cast<int>(o);
        const int first = 100'000 * (static_cast<int>(o) + 1);
        for (const auto& word : words) {
            for (std::uint32_t limit : { 1u, 50u, 400u }) {
                for (bool ranged : { false, true }) {
                    SCOPED_TRACE(std::string(orders[o].name) + " " + word.name + " limit " + std::to_string(limit)
                        + (ranged ? " ranged" : ""));
                    const std::int64_t earliest = orders[o].date(0) < orders[o].date(n - 1) ? 1200 : 99'500;
                    std::vector<std::pair<std::int64_t, int>> live;
                    for (int i = 0; i < n; ++i) {
                        const std::int64_t when = orders[o].date(i);
                        if (in_folder(i) && word.has(i) && !deleted(i) && (!ranged || when >= earliest))
                            live.emplace_back(-when, first + i);
                    }
                    std::sort(live.begin(), live.end());
                    std::vector<core::UuidBytes> expected;
                    for (std::size_t k = 0; k < live.size() && k < limit; ++k)
                        expected.push_back(id_of(live[k].second));
                    SearchQuery query = text_query(word.name);
                    query.account_id = id_of(k_account);
                    query.mailbox_id = id_of(folder);
                    query.limit = limit;
                    if (ranged)
                        query.earliest = earliest;
                    auto found = search_message_ids(db, query);
                    ASSERT_TRUE(found.has_value());
                    EXPECT_EQ(*found, expected);
                }
            }
        }
    }
}

// A database written at version 1 (trigger matching message_id, search rows at rowids of their
// own) is brought to the current version on open: each message keeps one search row, now at its
// rowid, rows of no message are dropped, and the trigger deletes by rowid.
TEST(SearchMigrationTest, version_one_rows_move_to_their_messages_rowid)
{
    ScratchDir dir;
    const crypto::Key32 db_key = crypto::Key32::random();
    const std::string account = "00000001-0000-4000-8000-000000000000";
    const std::string mailbox = "00000002-0000-4000-8000-000000000000";
    auto message = [](int n) {
        char id[40];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-00000000000a", n);
        return std::string(id);
    };
    {
        sqlite3* raw = open_codec(dir.file("mail.db"), key_hex(db_key));
        make_schema_at(raw, 1);
        exec_ok(raw, account_and_mailbox_rows(account, mailbox));
        for (int n = 1; n <= 3; ++n)
            exec_ok(raw,
                "INSERT INTO messages (id, account_id, mailbox_id, thread_id, date_received, flags_sealed, "
                "created_at, updated_at) VALUES ('"
                    + message(n) + "', '" + account + "', '" + mailbox + "', 't', " + std::to_string(n)
                    + ", x'01', 0, 0);");
        // Message 1 at its own rowid, message 2 at message 3's rowid and the other way round, a
        // second row for message 1 and a row of no message.
        auto row = [&](int rowid, const std::string& id, const std::string& subject) {
            exec_ok(raw,
                "INSERT INTO message_search (rowid, message_id, account_id, mailbox_id, subject, sender, "
                "recipients, body, attachment_names) VALUES ("
                    + std::to_string(rowid) + ", '" + id + "', '" + account + "', '" + mailbox + "', '" + subject
                    + "', '', '', '', '');");
        };
        row(1, message(1), "alpha");
        row(2, message(3), "gamma");
        row(3, message(2), "beta");
        row(40, message(1), "alpha again");
        row(41, message(9), "orphan");
        sqlite3_close(raw);
    }
    auto opened = database_open_with_db_key(dir.path(), db_key);
    ASSERT_TRUE(opened.has_value()) << *opened.error().diagnostic;
    auto scalar = [&](const std::string& sql) {
        DbLock lock = opened->lock();
        return query_text(lock.handle(), sql);
    };
    EXPECT_EQ(scalar("PRAGMA user_version"), std::to_string(schema_migrations().back().version));
    const std::string table = search_table_name(core::try_parse_uuid(account).value());
    EXPECT_EQ(scalar("SELECT group_concat(x, ',') FROM (SELECT m.rowid || ':' || s.subject AS x FROM messages m "
                     "JOIN " + table + " s ON s.rowid = m.rowid AND s.message_id = m.id ORDER BY m.rowid)"),
        "1:alpha,2:beta,3:gamma");
    EXPECT_EQ(scalar("SELECT count(*) FROM " + table), "3");
    EXPECT_NE(scalar("SELECT sql FROM sqlite_master WHERE name = '" + table + "_delete'").find("old.rowid"),
        std::string::npos);
    {
        DbLock lock = opened->lock();
        exec_ok(lock.handle(), "DELETE FROM messages WHERE id = '" + message(2) + "';");
    }
    EXPECT_EQ(scalar("SELECT group_concat(subject) FROM (SELECT subject FROM " + table + " ORDER BY rowid)"),
        "alpha,gamma");
}

// A database of one full-text table for every account (version 4) is brought to a table per
// account on open: each account's rows move to its table unchanged (rowid and every column), rows
// of no message stay behind, the shared table and its trigger go, the searches find what they
// found before, and each account's trigger clears only its own rows.
TEST(SearchMigrationTest, version_four_rows_move_to_their_accounts_tables)
{
    ScratchDir dir;
    const crypto::Key32 db_key = crypto::Key32::random();
    const std::string accounts[] = { "00000001-0000-4000-8000-000000000000", "00000003-0000-4000-8000-000000000000" };
    const std::string mailboxes[] = { "00000002-0000-4000-8000-000000000000", "00000004-0000-4000-8000-000000000000" };
    auto message = [](int n) {
        char id[40];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-00000000000a", n);
        return std::string(id);
    };
    // Messages 1 to 6, odd ones of the first account; subjects "common" and "only<n>".
    auto row_text = [&](int n) {
        const int a = n % 2 == 1 ? 0 : 1;
        return message(n) + "|" + accounts[a] + "|" + mailboxes[a] + "|common only" + std::to_string(n) + "|Ann <ann@"
            + std::to_string(n) + ".example>|bob@example.org|body " + std::to_string(n) + "|file" + std::to_string(n)
            + ".pdf";
    };
    {
        sqlite3* raw = open_codec(dir.file("mail.db"), key_hex(db_key));
        make_schema_at(raw, 4);
        for (int a = 0; a < 2; ++a)
            exec_ok(raw, account_and_mailbox_rows(accounts[a], mailboxes[a]));
        for (int n = 1; n <= 6; ++n) {
            const int a = n % 2 == 1 ? 0 : 1;
            exec_ok(raw,
                "INSERT INTO messages (id, account_id, mailbox_id, thread_id, date_received, flags_sealed, "
                "created_at, updated_at) VALUES ('"
                    + message(n) + "', '" + accounts[a] + "', '" + mailboxes[a] + "', 't', " + std::to_string(n)
                    + ", x'01', 0, 0);"
                    + "INSERT INTO message_search (rowid, message_id, account_id, mailbox_id, subject, sender, "
                      "recipients, body, attachment_names) VALUES ("
                    + std::to_string(n) + ", '" + message(n) + "', '" + accounts[a] + "', '" + mailboxes[a]
                    + "', 'common only" + std::to_string(n) + "', 'Ann <ann@" + std::to_string(n)
                    + ".example>', 'bob@example.org', 'body " + std::to_string(n) + "', 'file" + std::to_string(n)
                    + ".pdf');");
        }
        exec_ok(raw,
            "INSERT INTO message_search (rowid, message_id, account_id, mailbox_id, subject, sender, recipients, "
            "body, attachment_names) VALUES (41, '"
                + message(9) + "', '" + accounts[0] + "', '" + mailboxes[0] + "', 'orphan', '', '', '', '');");
        sqlite3_close(raw);
    }
    auto opened = database_open_with_db_key(dir.path(), db_key);
    ASSERT_TRUE(opened.has_value()) << *opened.error().diagnostic;
    auto scalar = [&](const std::string& sql) {
        DbLock lock = opened->lock();
        return query_text(lock.handle(), sql);
    };
    auto table = [&](int a) { return search_table_name(core::try_parse_uuid(accounts[a]).value()); };
    auto rows = [&](int a) {
        return scalar("SELECT group_concat(x, ',') FROM (SELECT rowid || ':' || message_id || '|' || account_id || '|' "
                      "|| mailbox_id || '|' || subject || '|' || sender || '|' || recipients || '|' || body || '|' "
                      "|| attachment_names AS x FROM "
            + table(a) + " ORDER BY rowid)");
    };
    EXPECT_EQ(scalar("PRAGMA user_version"), "8");
    EXPECT_EQ(rows(0), "1:" + row_text(1) + ",3:" + row_text(3) + ",5:" + row_text(5));
    EXPECT_EQ(rows(1), "2:" + row_text(2) + ",4:" + row_text(4) + ",6:" + row_text(6));
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE 'message%search%'"), "0");
    for (int a = 0; a < 2; ++a)
        exec_ok(opened->lock().handle(), "INSERT INTO " + table(a) + " (" + table(a) + ") VALUES ('integrity-check');");
    auto search = [&](int a, std::string text, std::optional<std::string> sender) {
        SearchQuery query { core::try_parse_uuid(accounts[a]).value(), core::try_parse_uuid(mailboxes[a]).value(),
            std::move(text), std::move(sender), {}, {}, {}, 10 };
        auto ids = search_message_ids(*opened, query);
        EXPECT_TRUE(ids.has_value());
        std::string out;
        for (const auto& id : ids.value_or(std::vector<core::UuidBytes> {}))
            out += core::uuid_format(id).substr(7, 1);
        return out;
    };
    EXPECT_EQ(search(0, "common", {}), "531");
    EXPECT_EQ(search(1, "common", {}), "642");
    EXPECT_EQ(search(0, "only4", {}), "");
    EXPECT_EQ(search(1, "file4", {}), "4");
    EXPECT_EQ(search(0, "", "ann 3"), "3");
    EXPECT_EQ(search(0, "orphan", {}), "");
    exec_ok(opened->lock().handle(), "DELETE FROM messages WHERE id IN ('" + message(2) + "', '" + message(3) + "');");
    EXPECT_EQ(search(0, "common", {}), "51");
    EXPECT_EQ(search(1, "common", {}), "64");
    // The sender tables were filled from the tables' sender column and lose the deleted rows too.
    EXPECT_EQ(search(0, "", "ann"), "51");
    EXPECT_EQ(search(1, "", "ann"), "64");
    EXPECT_EQ(scalar("SELECT count(*) FROM " + search_sender_table_name(table(1))), "2");
}

} // namespace
} // namespace store::testing
