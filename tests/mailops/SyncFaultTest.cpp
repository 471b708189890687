// Folder sync against a lying server, three passes per case: what is stored, what last_uid
// becomes, and what the user is shown for a message whose body never arrives.
#include "FakeImapServer.h"
#include "Support.h"

#include "mailops/Caches.h"

#include <gtest/gtest.h>

#include <functional>

namespace mailops::testing {
namespace {

std::string message(int n, std::size_t body_bytes = 40)
{
    std::string body;
    while (body.size() < body_bytes)
        body += "line " + std::to_string(body.size()) + " of message " + std::to_string(n) + "\r\n";
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: fault " + std::to_string(n)
        + "\r\nMessage-ID: <fault-" + std::to_string(n) + "@example.org>\r\n\r\n" + body + "END OF " + std::to_string(n)
        + "\r\n";
}

struct Pass {
    std::uint32_t stored;
    std::optional<std::uint32_t> last_uid;
};

struct SyncFault {
    const char* name;
    // The quirks of message 2.
    std::int64_t size_delta;
    bool nil_body;
    bool duplicate;
    std::optional<std::uint32_t> unsolicited;
    std::vector<Pass> passes;
    /// BodyState of UID 2 after the passes, and whether its text is the full message.
    const char* uid2_state;
    bool uid2_complete;
};

void PrintTo(const SyncFault& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<SyncFault> k_faults = {
    { "size_over_reported_by_10", 10, false, false, std::nullopt, { { 4, 4 }, { 0, 4 }, { 0, 4 } }, "Downloaded",
        true },
    { "size_under_reported_by_10", -10, false, false, std::nullopt, { { 4, 4 }, { 0, 4 }, { 0, 4 } }, "Downloaded",
        true },
    // Held below UID 2 for two passes (3 and 4 are written again, and not counted again), then
    // kept as not downloaded.
    // The body answered NIL in a batch is asked for alone, and comes whole.
    { "nil_body", 0, true, false, std::nullopt, { { 4, 4 }, { 0, 4 }, { 0, 4 } }, "Downloaded", true },
    { "unsolicited_uid_9999", 0, false, false, 9999u, { { 4, 4 }, { 0, 4 }, { 0, 4 } }, "Downloaded", true },
    { "duplicate_records", 0, false, true, std::nullopt, { { 4, 4 }, { 0, 4 }, { 0, 4 } }, "Downloaded",
        true },
};

class SyncFaults : public ::testing::TestWithParam<SyncFault> { };

TEST_P(SyncFaults, never_lose_a_message)
{
    const auto& c = GetParam();
    FakeImapServer server;
    for (int n = 1; n <= 4; ++n) {
        FakeMessage m;
        m.bytes = message(n, n == 2 ? 3000 : 40);
        if (n == 2) {
            m.size_delta = c.size_delta;
            m.nil_body = c.nil_body;
            m.duplicate = c.duplicate;
        }
        server.add(static_cast<std::uint32_t>(n), std::move(m));
    }
    server.set_unsolicited_uid(c.unsolicited);
    TestStore store;
    store.plant_folder("INBOX");
    MailAccount account;
    account.id = store.account_text();
    account.email_address = "lumen@example.org";
    account.imap_host = "127.0.0.1";
    account.imap_port = server.port();
    account.imap_tls = policy::TlsMode::PlaintextLocalhostOnly;
    account.username = "lumen";
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
        auto report = run_io([&]() { return sync_mailbox("secret", store.stores(), account, "INBOX", 100); });
        ASSERT_TRUE(report) << "pass " << i + 1 << ": " << key_of(report.error());
        EXPECT_EQ(report->stored, c.passes[i].stored) << "pass " << i + 1;
        EXPECT_EQ(report->last_uid, c.passes[i].last_uid) << "pass " << i + 1;
    }
    EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM messages"), "4");
    EXPECT_EQ(store.scalar("SELECT sync_state FROM mailboxes"), "Synced");
    auto folder = mailbox_cache_resolve(store.mailboxes(), store.account_id(), "INBOX");
    ASSERT_TRUE(folder);
    auto uid2 = message_cache_find_by_uid(store.messages(), folder->id, 2);
    ASSERT_TRUE(uid2);
    EXPECT_EQ(store::body_state_name(uid2->body_state), c.uid2_state);
    EXPECT_EQ(uid2->subject, "fault 2");
    ASSERT_TRUE(uid2->body && uid2->body->text);
    const std::string& text = *uid2->body->text;
    if (c.uid2_complete) {
        EXPECT_NE(text.find("END OF 2"), std::string::npos) << "the body was stored short";
    } else {
        EXPECT_TRUE(text.starts_with("This message could not be downloaded from the server.")) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(SyncFaults, SyncFaults, ::testing::ValuesIn(k_faults),
    [](const auto& p) { return std::string(p.param.name); });

MailAccount fake_account(const TestStore& store, const FakeImapServer& server)
{
    MailAccount account;
    account.id = store.account_text();
    account.email_address = "lumen@example.org";
    account.imap_host = "127.0.0.1";
    account.imap_port = server.port();
    account.imap_tls = policy::TlsMode::PlaintextLocalhostOnly;
    account.username = "lumen";
    return account;
}

// Passes until the folder's last_uid reaches `last` (at most `most` passes); the stored counts.
std::vector<std::uint32_t> sync_until(TestStore& store, const MailAccount& account, std::uint32_t last, int most,
    std::uint32_t limit = 100)
{
    std::vector<std::uint32_t> stored;
    for (int i = 0; i < most; ++i) {
        auto report = run_io([&]() { return sync_mailbox("secret", store.stores(), account, "INBOX", limit); });
        EXPECT_TRUE(report) << "pass " << i + 1 << ": " << (report ? "" : key_of(report.error()));
        if (!report)
            break;
        stored.push_back(report->stored);
        if (report->last_uid == last)
            break;
    }
    return stored;
}

std::uint32_t sum(const std::vector<std::uint32_t>& counts)
{
    std::uint32_t total = 0;
    for (auto n : counts)
        total += n;
    return total;
}

// A large body whose pieces come back oddly: what is taken, what is held and tried again.
struct PieceQuirk {
    const char* name;
    FakeMessage quirks; // of UID 2 (bytes filled in)
    /// Passes until last_uid is 4, and the state UID 2 ends in.
    std::size_t passes;
    const char* uid2_state;
};

void PrintTo(const PieceQuirk& c, std::ostream* os)
{
    *os << c.name;
}

FakeMessage quirk(std::function<void(FakeMessage&)> set)
{
    FakeMessage m;
    set(m);
    return m;
}

const std::vector<PieceQuirk> k_piece_quirks = {
    // An empty piece in the middle is a failed fetch, not the end of the body: held, then whole.
    { "empty_piece_once", quirk([](FakeMessage& m) { m.empty_from = 524288; m.empty_times = 1; }), 2, "Downloaded" },
    { "empty_piece_at_the_start_of_the_last_chunk",
        quirk([](FakeMessage& m) { m.empty_from = 2 * 524288; m.empty_times = 1; }), 2, "Downloaded" },
    // Always cut there: never stored short, kept as not downloaded after the attempts.
    { "empty_piece_always", quirk([](FakeMessage& m) { m.empty_from = 524288; m.empty_times = 1000; }), 3, "Failed" },
    // FETCH data sent twice (RFC 3501 §7 allows unasked data): the repeat is ignored.
    { "every_piece_twice", quirk([](FakeMessage& m) { m.repeat_pieces = true; }), 1, "Downloaded" },
    // The range ignored: the whole body answered to each partial request is taken once.
    { "whole_body_for_each_partial_request", quirk([](FakeMessage& m) { m.whole_for_partial = true; }), 1,
        "Downloaded" },
};

class PieceQuirks : public ::testing::TestWithParam<PieceQuirk> { };

TEST_P(PieceQuirks, never_store_a_body_short)
{
    const auto& c = GetParam();
    FakeImapServer server;
    for (int n = 1; n <= 4; ++n) {
        FakeMessage m = n == 2 ? c.quirks : FakeMessage {};
        m.bytes = message(n, n == 2 ? 1536u << 10 : 40);
        server.add(static_cast<std::uint32_t>(n), std::move(m));
    }
    TestStore store;
    store.plant_folder("INBOX");
    auto stored = sync_until(store, fake_account(store, server), 4, 5);
    EXPECT_EQ(stored.size(), c.passes);
    const bool whole = std::string(c.uid2_state) == "Downloaded";
    EXPECT_EQ(sum(stored), whole ? 4u : 3u) << "each message counted once";
    EXPECT_EQ(store.scalar("SELECT COUNT(*) || ',' || MAX(remote_uid) FROM messages"), "4,4");
    auto folder = mailbox_cache_resolve(store.mailboxes(), store.account_id(), "INBOX");
    ASSERT_TRUE(folder);
    auto uid2 = message_cache_find_by_uid(store.messages(), folder->id, 2);
    ASSERT_TRUE(uid2 && uid2->body && uid2->body->text);
    EXPECT_EQ(store::body_state_name(uid2->body_state), c.uid2_state);
    if (whole) {
        EXPECT_NE(uid2->body->text->find("END OF 2"), std::string::npos) << "the body was stored short";
        EXPECT_EQ(uid2->size_bytes, message(2, 1536u << 10).size());
    }
}

INSTANTIATE_TEST_SUITE_P(SyncFaults, PieceQuirks, ::testing::ValuesIn(k_piece_quirks),
    [](const auto& p) { return std::string(p.param.name); });

// One message whose RFC822.SIZE under-reports by megabytes fails the body batch it is in: the
// batch's messages are then fetched alone, so the folder does not advance one message a pass.
TEST(SyncBatches, a_failed_batch_is_fetched_message_by_message)
{
    constexpr std::uint32_t k_count = 60;
    FakeImapServer server;
    const std::string big = message(30, 5u << 20);
    for (std::uint32_t n = 1; n <= k_count; ++n) {
        FakeMessage m;
        m.bytes = n == 30 ? big : message(static_cast<int>(n), 2000);
        if (n == 30)
            m.size_delta = 4000 - static_cast<std::int64_t>(big.size());
        server.add(n, std::move(m));
    }
    TestStore store;
    store.plant_folder("INBOX");
    auto stored = sync_until(store, fake_account(store, server), k_count, 10);
    EXPECT_LE(stored.size(), 3u);
    EXPECT_EQ(sum(stored), k_count);
    EXPECT_EQ(store.scalar("SELECT COUNT(*) || ',' || COUNT(DISTINCT remote_uid) FROM messages WHERE body_state = "
                           "'Downloaded'"),
        "60,60");
    auto folder = mailbox_cache_resolve(store.mailboxes(), store.account_id(), "INBOX");
    ASSERT_TRUE(folder);
    auto row = message_cache_find_by_uid(store.messages(), folder->id, 30);
    ASSERT_TRUE(row && row->body && row->body->text);
    EXPECT_NE(row->body->text->find("END OF 30"), std::string::npos);
}

// A UID the answer to a body batch leaves out is asked for alone; the rest of the batch is not
// asked for again.
TEST(SyncBatches, a_uid_missing_from_a_batch_answer_is_asked_for_alone)
{
    constexpr std::uint32_t k_count = 120;
    FakeImapServer server;
    for (std::uint32_t n = 1; n <= k_count; ++n) {
        FakeMessage m;
        m.bytes = message(static_cast<int>(n), 200);
        m.left_out_of_batch = n == 10 || n == 75;
        server.add(n, std::move(m));
    }
    TestStore store;
    store.plant_folder("INBOX");
    auto report = run_io([&]() { return sync_mailbox("secret", store.stores(), fake_account(store, server), "INBOX", 500); });
    ASSERT_TRUE(report) << key_of(report.error());
    EXPECT_EQ(report->stored, k_count);
    EXPECT_EQ(report->last_uid, k_count);
    EXPECT_EQ(server.batch_uids_asked(), static_cast<int>(k_count)) << "a batch was asked for again";
    EXPECT_EQ(server.size_probes(), 2) << "only the two missing messages are fetched alone";
    EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM messages WHERE body_state = 'Downloaded'"), "120");
}

} // namespace
} // namespace mailops::testing
