// Folder sync against a lying server, three passes per case: what is stored, what last_uid
// becomes, and what the user is shown for a message whose body never arrives.
#include "FakeImapServer.h"
#include "Support.h"

#include "mailops/Caches.h"

#include <gtest/gtest.h>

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
    // Held below UID 2 for two passes (3 and 4 are written again), then kept as not downloaded.
    { "nil_body", 0, true, false, std::nullopt, { { 3, 1 }, { 2, 1 }, { 2, 4 } }, "Failed", false },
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

} // namespace
} // namespace mailops::testing
