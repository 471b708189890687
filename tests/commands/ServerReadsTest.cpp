// The read-side server commands through the dispatcher: the summary JSON's golden bytes, the
// argument refusals (nothing stored, no server contacted), the account preamble, the store
// fallbacks with a server that refuses connections, and the commands against the shared Dovecot
// instances, each effect checked with doveadm.
#include "Harness.h"
#include "ServerSupport.h"
#include "../mailops/FakeImapServer.h"

#include "commands/ServerReads.h"
#include "core/Address.h"
#include "credentials/Credentials.h"
#include "mailops/ChangeStore.h"
#include "mailops/RuleRunner.h"
#include "store/Prefs.h"

#include <nlohmann/json.hpp>

namespace commands {
namespace {

using namespace commands::testing;
using mailops::MessageSummary;
namespace mt = mailops::testing;

// ----- summary JSON -----

TEST(SummaryJson, golden_bytes_of_an_empty_list_and_two_summaries)
{
    // The JSON is compared byte for byte, not parsed, so the key order, the escapes and the
    // absence of blanks between members are part of what callers may depend on. Reordering the
    // writer's members breaks this test even though the JSON would mean the same.
    EXPECT_EQ(json_message_summary({}), "[]");
    MessageSummary full;
    full.uid = 42;
    // The largest 32-bit value here and the largest 64-bit value in size_bytes below must come out
    // digit for digit. A writer that went through a signed 32-bit integer or a double would change
    // them.
    full.uid_validity = 4294967295u;
    full.subject = "a \"quoted\" \\ line\n\x01 \xC3\xA9";
    full.from = "Ann Example <ann@example.org>";
    full.to = { "b@example.org", "Bo <bo@example.org>" };
    // One day before the Unix epoch: the sign has to survive, and a negative date must not be
    // taken for a missing one, which is written as null.
    full.date_unix = -86400;
    full.message_id = "m1@example.org";
    full.seen = true;
    full.flagged = true;
    full.answered = false;
    full.draft = true;
    full.deleted = false;
    full.size_bytes = 18446744073709551615u;
    full.has_attachments = true;
    // Nothing else is set, so the second object pins the defaults: absent texts and the absent
    // date are null, the recipient list is [] and not null, the numbers are 0 and the other flags
    // false.
    MessageSummary bare;
    bare.uid = 1;
    bare.unreadable = true;
    // The expected text leaves the raw literals for the accented letter, because \xC3\xA9 inside a
    // raw literal would be eight plain characters and not two bytes.
    EXPECT_EQ(json_message_summary({ full, bare }),
        R"([{"uid":42,"uid_validity":4294967295,"subject":"a \"quoted\" \\ line\n\u0001 )"
        "\xC3\xA9"
        R"(","from":"Ann Example <ann@example.org>","to":["b@example.org","Bo <bo@example.org>"],)"
        R"("date_unix":-86400,"message_id":"m1@example.org","seen":true,"flagged":true,"answered":false,)"
        R"("draft":true,"deleted":false,"size_bytes":18446744073709551615,"has_attachments":true,"unreadable":false},)"
        R"({"uid":1,"uid_validity":0,"subject":null,"from":null,"to":[],"date_unix":null,"message_id":null,)"
        R"("seen":false,"flagged":false,"answered":false,"draft":false,"deleted":false,"size_bytes":0,)"
        R"("has_attachments":false,"unreadable":true}])");
    // Fifteen keys, as an independent reader sees them.
    auto parsed = nlohmann::json::parse(json_message_summary({ full }));
    EXPECT_EQ(parsed[0].size(), 15u);
}

// ----- a harness with one account -----

class ServerReads : public ::testing::Test {
protected:
    ServerReads()
        : h(std::make_shared<credentials::testing::FaultyBackend>())
    {
        // Has to come before any helper runs: add_account, plant_folder and plant_message all
        // write through h.state().
        h.register_state();
    }

    /// An account on 127.0.0.1 at the port (plaintext unless told), its password stored under its id.
    std::string add_account(std::uint16_t port, std::string user = "lumen", std::string password = "lumen-pass",
        store::TlsMode imap_tls = store::TlsMode::PlaintextLocalhostOnly)
    {
        // SMTP points at port 1 because the commands called on this fixture need the IMAP side
        // alone. The account id in text form serves three times: as the credential reference, as
        // the key of the stored password and as the return value that goes into the payloads.
        store::Account account;
        account.id = core::uuid_v4_bytes();
        account.display_name = "L";
        account.email_address = core::mailbox_address_new(std::nullopt, "lumen", "lumen.invalid");
        account.imap = { "127.0.0.1", port, imap_tls, user, store::AuthMethod::Password };
        account.smtp = { "127.0.0.1", 1, store::TlsMode::PlaintextLocalhostOnly, user, store::AuthMethod::Password };
        account.credential_reference = store::uuid_text(account.id);
        // EXPECT and not ASSERT, because googletest's fatal assertions return without a value and
        // so cannot stand in a function that returns a string. A failed insert is reported, and
        // the test goes on.
        EXPECT_TRUE(h.state().accounts->insert(account));
        EXPECT_TRUE(credentials::credential_set(
            h.state().pgp->credentials(), store::uuid_text(account.id), core::SecretString(password)));
        // The plant helpers read this member, so they write to the account added last. A test that
        // adds several accounts has to plant each account's rows before adding the next.
        m_account = account.id;
        return store::uuid_text(account.id);
    }

    // Writes a folder row straight into the store, with no server involved, for the account in
    // m_account, so add_account must have run. Passing nullopt gives a folder that is known by
    // name but has no UIDVALIDITY yet. The name INBOX, in exactly that spelling, gets the Inbox
    // role and any other name Custom.
    store::Mailbox plant_folder(const std::string& name, std::optional<std::uint32_t> uid_validity)
    {
        store::Mailbox box;
        box.id = core::uuid_v4_bytes();
        box.account_id = m_account;
        box.remote_identifier = name;
        box.display_name = name;
        box.special_use = name == "INBOX" ? store::SpecialUse::Inbox : store::SpecialUse::Custom;
        box.delimiter = "/";
        box.uid_validity = uid_validity;
        EXPECT_TRUE(h.state().mailboxes->upsert(box));
        return box;
    }

    // Writes a message row straight into the store under the given folder. The subject also forms
    // the Message-ID, so different subjects give different ids. A failed ASSERT here leaves this
    // helper but not the calling test.
    void plant_message(const store::Mailbox& box, std::uint32_t uid, std::string subject, std::int64_t received)
    {
        store::Message m;
        m.id = core::uuid_v4_bytes();
        m.account_id = m_account;
        m.mailbox_id = box.id;
        m.remote_uid = uid;
        m.message_id_header = "<" + subject + "@lp>";
        m.thread_id = core::uuid_v4_bytes();
        m.subject = subject;
        m.sender = core::mailbox_address_new(std::string("Ann"), "ann", "example.org");
        m.date_received = received;
        m.size_bytes = 10;
        ASSERT_TRUE(h.state().messages->upsert(m));
    }

    Harness h;
    // The binary form of the id that add_account returns as text; all zero until then.
    core::UuidBytes m_account {};
};

// ----- bad input -----

struct BadInput {
    // Becomes the suffix of the test's name, so it must be unique in the table and consist of
    // letters, digits and underscores.
    const char* name;
    const char* command;
    const char* payload; ///< "{ID}" stands for the account id
    // The argument the refusal must name; a refusal that blames another argument fails the test.
    const char* argument;
};

// googletest finds this overload through the namespace of BadInput, so the two must stay together.
// With it a failing case is shown by its name and not as a dump of the struct's bytes.
void PrintTo(const BadInput& c, std::ostream* os)
{
    *os << c.name;
}

// Each row breaks one argument and leaves the others acceptable, so the refusal can be pinned to
// that argument. The numeric rows sit just past the limits: 4294967296 is one above the largest
// unsigned 32-bit value, 9223372036854775808 one above the largest signed 64-bit value. Filters
// given as an array need exactly four places, hence the rows with three and five. A repeated key
// is an error, not a case of the last one winning.
const std::vector<BadInput> k_bad_inputs = {
    { "list_no_account", "mailboxes_list", "{}", "accountId" },
    { "list_account_number", "mailboxes_list", R"({"accountId":5})", "accountId" },
    { "messages_limit_negative", "messages_list", R"({"accountId":"{ID}","limit":-1})", "limit" },
    { "messages_limit_fraction", "messages_list", R"({"accountId":"{ID}","limit":1.5})", "limit" },
    { "messages_limit_over_u32", "messages_list", R"({"accountId":"{ID}","limit":4294967296})", "limit" },
    { "messages_limit_text", "messages_list", R"({"accountId":"{ID}","limit":"5"})", "limit" },
    { "messages_mailbox_number", "messages_list", R"({"accountId":"{ID}","mailbox":7})", "mailbox" },
    { "sync_limit_bool", "mailbox_sync", R"({"accountId":"{ID}","limit":true})", "limit" },
    { "sync_repeated_key", "mailbox_sync", R"({"accountId":"{ID}","mailbox":"a","mailbox":"b"})", "mailbox" },
    { "search_no_query", "messages_search", R"({"accountId":"{ID}"})", "query" },
    { "search_query_null", "messages_search", R"({"accountId":"{ID}","query":null})", "query" },
    { "search_filters_three", "messages_search", R"({"accountId":"{ID}","query":"x","filters":[null,null,0]})",
        "filters" },
    { "search_filters_five", "messages_search",
        R"({"accountId":"{ID}","query":"x","filters":[null,null,0,null,null]})", "filters" },
    { "search_filters_sender_number", "messages_search", R"({"accountId":"{ID}","query":"x","filters":{"sender":1}})",
        "filters" },
    { "search_filters_text", "messages_search", R"({"accountId":"{ID}","query":"x","filters":"sender"})", "filters" },
    { "search_filters_date_fraction", "messages_search",
        R"({"accountId":"{ID}","query":"x","filters":{"dateFrom":1.5}})", "filters" },
    { "search_filters_date_over_i64", "messages_search",
        R"({"accountId":"{ID}","query":"x","filters":{"dateTo":9223372036854775808}})", "filters" },
};

class ServerReadsBadInput : public ServerReads, public ::testing::WithParamInterface<BadInput> { };

TEST_P(ServerReadsBadInput, is_the_argument_error_and_changes_nothing)
{
    const auto& c = GetParam();
    // Port 1: nothing listens; a call that got past its arguments would fail differently.
    const std::string id = add_account(1);
    std::string payload = c.payload;
    // The first row has no account id in its payload, and replace() at npos would throw, so the
    // placeholder is looked up first. The 4 is the length of "{ID}".
    if (auto at = payload.find("{ID}"); at != std::string::npos)
        payload.replace(at, 4, id);
    // Taken after the account is stored, so the comparison at the end covers what the command did
    // and not the set-up.
    const auto before = h.snapshot();
    auto r = h.call(c.command, payload);
    EXPECT_FALSE(r.ok) << r;
    // Parsing without exceptions turns malformed JSON into a discarded value, which fails the
    // string check below with the reply printed. The type matters: an argument refusal is a bare
    // JSON string, while the connection and policy failures in these tests are objects with a
    // code.
    auto text = nlohmann::json::parse(r.json, nullptr, false);
    ASSERT_TRUE(text.is_string()) << r;
    // Compares the beginning alone, so the reason that follows the command's name may be reworded
    // without touching the table.
    EXPECT_TRUE(text.get<std::string>().starts_with(
        std::string("invalid args `") + c.argument + "` for command `" + c.command + "`"))
        << r;
    EXPECT_EQ(h.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(ServerReads, ServerReadsBadInput, ::testing::ValuesIn(k_bad_inputs),
    [](const auto& p) { return std::string(p.param.name); });

// ----- preamble and fallbacks (nothing listens on port 1) -----

TEST_F(ServerReads, braced_upper_case_id_finds_the_password_of_the_account)
{
    const std::string id = add_account(1);
    std::string upper = id;
    // The password is stored under the id as add_account wrote it. The lookup must therefore use
    // the parsed account id and not the caller's spelling, or the upper-case, braced form would
    // find no entry. The cast to unsigned char is needed because toupper is undefined for negative
    // values.
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto r = h.call("mailboxes_list", R"({"accountId":"{)" + upper + R"(}"})");
    ASSERT_FALSE(r.ok);
    // Past the password: the connection failure, not "credentials.no_entry".
    EXPECT_TRUE(diagnostic(r).starts_with("imap.connect")) << r;
}

TEST_F(ServerReads, missing_password_and_unknown_account)
{
    const std::string id = add_account(1);
    // The account row stays and its password goes. Since nothing listens on port 1, getting
    // credentials.no_entry and not a connection failure shows that the password is looked up
    // before any connection is tried.
    credentials::credential_delete(h.state().pgp->credentials(), id);
    for (const char* command : { "mailboxes_list", "messages_list", "mailbox_sync" })
        EXPECT_EQ(diagnostic(h.call(command, R"({"accountId":")" + id + R"("})")), "credentials.no_entry") << command;
    // Called apart from the loop because the search also needs a query; without one it would stop
    // at the argument check and not reach the password.
    EXPECT_EQ(diagnostic(h.call("messages_search", R"({"accountId":")" + id + R"(","query":"x"})")),
        "credentials.no_entry");
    // A fresh UUID is well formed, so it gets past parsing and fails in the account store. The
    // text "nope" below fails one step earlier, with a diagnostic of its own.
    EXPECT_EQ(diagnostic(h.call("messages_list", R"({"accountId":")" + core::uuid_v4() + R"("})")),
        "store.accounts.not_found");
    EXPECT_EQ(diagnostic(h.call("messages_list", R"({"accountId":"nope"})")), "accounts.bad_id");
}

TEST_F(ServerReads, unreachable_server_answers_from_the_store_only_when_it_holds_something)
{
    const std::string id = add_account(1);
    const std::string args = R"({"accountId":")" + id + R"("})";
    // Nothing stored: the connection failure.
    auto empty = h.call("mailboxes_list", args);
    ASSERT_FALSE(empty.ok);
    EXPECT_EQ(nlohmann::json::parse(empty.json)["code"], "ImapUnavailable") << empty;
    EXPECT_FALSE(h.call("messages_list", args).ok);

    // One folder with a UIDVALIDITY and one without: the listings further down must report 77 for
    // the first and 0 for the second.
    auto inbox = plant_folder("INBOX", 77);
    auto other = plant_folder("Other", std::nullopt);
    EXPECT_EQ(h.call("mailboxes_list", args),
        resolved(R"([{"name":"INBOX","special_use":"Inbox","delimiter":"/"},)"
                 R"({"name":"Other","special_use":"Custom","delimiter":"/"}])"));
    // No mailbox is named, so the command reads INBOX, which now has a row but no messages. An
    // empty list here would pass off an unreachable server as an empty folder.
    EXPECT_FALSE(h.call("messages_list", args).ok) << "a folder without messages is no answer";

    plant_message(inbox, 5, "older", 1000);
    plant_message(inbox, 9, "newer", 2000);
    plant_message(other, 3, "elsewhere", 3000);
    // A limit of 0 counts as 1: of the messages with UIDs 5 and 9 the newer one, 9, comes back.
    // The message in "Other" is newer than both, with 3000 against 2000, and must not show up,
    // since the fallback stays within the folder asked for.
    auto listed = h.call("messages_list", R"({"accountId":")" + id + R"(","limit":0})");
    ASSERT_TRUE(listed.ok) << listed;
    auto rows = nlohmann::json::parse(listed.json);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["uid"], 9);
    EXPECT_EQ(rows[0]["uid_validity"], 77);
    EXPECT_EQ(rows[0]["from"], "Ann <ann@example.org>");
    auto other_rows = nlohmann::json::parse(h.call("messages_list", R"({"accountId":")" + id + R"(","mailbox":"Other"})").json);
    ASSERT_EQ(other_rows.size(), 1u);
    EXPECT_EQ(other_rows[0]["uid_validity"], 0);

    // The search falls back to the local index only when it has matches.
    auto found = h.call("messages_search", R"({"accountId":")" + id + R"(","query":"newer"})");
    ASSERT_TRUE(found.ok) << found;
    EXPECT_EQ(nlohmann::json::parse(found.json).size(), 1u);
    auto none = h.call("messages_search", R"({"accountId":")" + id + R"(","query":"absent"})");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(nlohmann::json::parse(none.json)["code"], "ImapUnavailable");
    // A refused query is refused before any road: neither the server nor the index is asked.
    auto tab = h.call("messages_search", R"({"accountId":")" + id + R"(","query":"new\ter"})");
    EXPECT_EQ(diagnostic(tab), "imap.search_text.control_character");
    // The fallback searches the same text as the server would: the line break is a blank.
    auto pasted = h.call("messages_search", R"({"accountId":")" + id + R"(","query":"\r\nnewer\r\n"})");
    ASSERT_TRUE(pasted.ok) << pasted;
    EXPECT_EQ(nlohmann::json::parse(pasted.json).size(), 1u);
}

TEST_F(ServerReads, filters_search_only_the_local_index)
{
    // With nothing listening on port 1, every successful answer below must have come from the
    // local index.
    const std::string id = add_account(1);
    auto call = [&](const std::string& extra) {
        return h.call("messages_search", R"({"accountId":")" + id + R"(","query":"")" + extra + "}");
    };
    // An empty sender still counts as a filter. Without one the call would try the server and
    // fail; here it answers [] although the folder has no row in the store.
    EXPECT_EQ(call(R"(,"filters":{"sender":""})"), resolved("[]")) << "folder never stored";
    auto inbox = plant_folder("INBOX", 5);
    plant_message(inbox, 1, "one", 1700000000);
    plant_message(inbox, 2, "two", 1700000100);
    // Both planted messages have the same sender, so both match, and the order of the rows shows
    // that the newer one comes first.
    auto all = call(R"(,"filters":{"sender":"ann"})");
    ASSERT_TRUE(all.ok) << all;
    auto rows = nlohmann::json::parse(all.json);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["subject"], "two");
    // The array form carries the date bounds in its third and fourth places, and both bounds are
    // inclusive: from 1700000000 to 1700000000 finds "one", received in that very second, and
    // leaves out "two", received 100 seconds later.
    auto exact = nlohmann::json::parse(call(R"(,"filters":[null,null,1700000000,1700000000])").json);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0]["subject"], "one");
    // Four nulls are no filters: the server road, which cannot connect.
    EXPECT_FALSE(call(R"(,"filters":[null,null,null,null])").ok);
}

// With the server stopped, folders, messages and search come from the store.
TEST_F(ServerReads, stopped_server_fallbacks_IntegrationPrivate)
{
    auto env = mt::server_env();
    MAILOPS_REQUIRE_SERVERS(env);
    // An instance of its own, because stopping the shared one would take it away from the other
    // tests.
    PrivateDovecot dove { "cmdreads", "", 26000 };
    ASSERT_FALSE(dove.conf().empty());
    mt::Doveadm doveadm(dove.conf());
    const std::string id = add_account(dove.port());
    const auto name = mt::unique_name("srva-off");
    doveadm.create(name);
    // The token goes into every subject, so the search made after the stop must find all three
    // messages.
    const auto token = mt::unique_name("off");
    for (int i = 0; i < 3; ++i)
        doveadm.save(name, mt::simple_message(token + " n" + std::to_string(i), "<" + mt::unique_name("o") + "@lp>"));
    auto args = [&](const std::string& rest) { return R"({"accountId":")" + id + "\"" + rest + "}"; };
    // The order matters: the listing stores the folder rows, the sync needs such a row to store
    // the folder's messages, and both need the server, so they come before the stop. Skip the
    // listing and the sync answers sync.mailbox_not_cached.
    auto online_folders = h.call("mailboxes_list", args(""));
    ASSERT_TRUE(online_folders.ok) << online_folders;
    ASSERT_TRUE(h.call("mailbox_sync", args(",\"mailbox\":" + core::json::json_string(name))).ok);
    dove.stop();

    auto folders = h.call("mailboxes_list", args(""));
    ASSERT_TRUE(folders.ok) << folders;
    EXPECT_NE(folders.json.find(core::json::json_string(name)), std::string::npos);
    auto listed = h.call("messages_list", args(",\"mailbox\":" + core::json::json_string(name)));
    ASSERT_TRUE(listed.ok) << listed;
    EXPECT_EQ(nlohmann::json::parse(listed.json).size(), 3u);
    auto found = h.call("messages_search",
        args(",\"mailbox\":" + core::json::json_string(name) + ",\"query\":" + core::json::json_string(token)));
    ASSERT_TRUE(found.ok) << found;
    EXPECT_EQ(nlohmann::json::parse(found.json).size(), 3u);
    // INBOX was listed but never synchronised: no stored message, so the failure is the answer.
    auto inbox = h.call("messages_list", args(""));
    ASSERT_FALSE(inbox.ok);
    EXPECT_EQ(nlohmann::json::parse(inbox.json)["retryable"], "Transient") << inbox;
}

// ----- a message another client expunges while it is opened (in-process fake server) -----

// The view still comes back (the whole message was fetched), but a message that the flags fetch
// or the \Seen mark shows to be gone is not cached: no row would ever be reachable on the server.
TEST_F(ServerReads, opening_a_message_that_vanishes_shows_it_and_caches_nothing)
{
    using Vanish = mt::FakeMessage::Vanish;
    // Each round has its own server, account and folder row, while the harness and its store live
    // through all three. What an earlier round cached is therefore still there in the next one.
    for (Vanish vanish : { Vanish::Never, Vanish::AtMetadata, Vanish::AtStore }) {
        SCOPED_TRACE(static_cast<int>(vanish));
        mt::FakeImapServer server;
        mt::FakeMessage message;
        message.bytes = simple_message("Going", "<going@lp>", "read me");
        message.vanish = vanish;
        server.add(7, std::move(message));
        const auto account = add_account(server.port());
        const auto box = plant_folder("INBOX", 4242u);
        Reply r = h.call("message_get", R"({"accountId":")" + account + R"(","mailbox":"INBOX","uid":7})");
        ASSERT_TRUE(r.ok) << r;
        EXPECT_EQ(nlohmann::json::parse(r.json)["subject"], "Going");
        // Counted by folder id and not by name, because every round plants an INBOX; a count by
        // name would include the row left by the first round.
        const std::string rows = "SELECT count(*) FROM messages WHERE mailbox_id = '" + store::uuid_text(box.id) + "'";
        EXPECT_EQ(scalar(h.state(), rows), vanish == Vanish::Never ? "1" : "0");
    }
}

// ----- against the shared Dovecot -----

/// The Dovecot instance (without MOVE and UIDPLUS or not) and the wire the account reaches it over.
struct ReadsCase {
    bool noext = false;
    mt::Wire wire = mt::Wire::Plaintext;
};

class ServerReadsIntegration : public ServerReads, public ::testing::WithParamInterface<ReadsCase> {
protected:
    void SetUp() override
    {
        m_env = mt::server_env();
        MAILOPS_REQUIRE_SERVERS(m_env);
        const bool noext = GetParam().noext;
        // Built here and not in the constructor, since the path of the configuration is known once
        // the environment has been read. That is why the member is optional.
        m_dove.emplace(m_env[noext ? "LP_DOVECOT_NOEXT_CONF" : "LP_DOVECOT_CONF"]);
        auto target = mt::target_over(GetParam().wire, m_env, noext ? "LP_IMAP_NOEXT_PORT" : "LP_IMAP_PORT");
        // Has to be in the state before the first command, because the two TLS cases make their
        // connections with it.
        h.state().tls = mt::test_ca_factory(m_env);
        // The cast carries the numeric value from one type to the other, so both must number their
        // TLS modes alike.
        m_id = add_account(
            target.port, m_env["LP_IMAP_USER"], m_env["LP_IMAP_PASSWORD"], static_cast<store::TlsMode>(target.tls));
    }
    // googletest runs this after a failed or skipped test too, which keeps the shared server from
    // filling up. If SetUp stopped early, m_dove may be empty, but then both lists are empty as
    // well and it is not touched. INBOX itself stays, so its test messages are expunged one by one
    // by Message-ID.
    void TearDown() override
    {
        for (const auto& name : m_created)
            m_dove->remove(name);
        for (const auto& id : m_inbox_ids)
            m_dove->run("expunge -u lumen mailbox INBOX header Message-ID '" + id + "'", true);
    }
    // Creates the folder on the server and notes it for TearDown. The local store learns nothing
    // of it: a test that needs the row must call mailboxes_list first. The unique name keeps tests
    // on the same server apart.
    std::string folder(std::string_view stem)
    {
        auto name = mt::unique_name(stem);
        m_dove->create(name);
        m_created.push_back(name);
        return name;
    }
    // The rest is pasted in behind the account id, so it must be empty or begin with a comma.
    Reply call(std::string_view command, const std::string& rest = "")
    {
        return h.call(command, R"({"accountId":")" + m_id + "\"" + rest + "}");
    }
    // Gives the text its quotes and escapes, so that queries with line breaks or control
    // characters still make valid JSON and are judged by the search, not by the parser.
    static std::string quoted(const std::string& text) { return core::json::json_string(text); }

    std::map<std::string, std::string> m_env;
    std::optional<mt::Doveadm> m_dove;
    // The text form of m_account, for payloads and for the key of the password.
    std::string m_id;
    std::vector<std::string> m_created;
    std::vector<std::string> m_inbox_ids;
};

TEST_P(ServerReadsIntegration, folder_list_stores_folders_and_keeps_their_sync_state)
{
    const auto name = folder("srva-list");
    auto listed = call("mailboxes_list");
    ASSERT_TRUE(listed.ok) << listed;
    auto items = nlohmann::json::parse(listed.json);
    bool seen = false;
    for (const auto& item : items) {
        if (item["name"] == name) {
            seen = true;
            EXPECT_EQ(item["special_use"], "Custom");
        }
        if (item["name"] == "INBOX") {
            EXPECT_EQ(item["special_use"], "Inbox");
        }
    }
    EXPECT_TRUE(seen) << listed;
    // The match stops before the delimiter's value, which is the server's choice.
    EXPECT_TRUE(listed.json.find(R"({"name":"INBOX","special_use":"Inbox","delimiter":)") != std::string::npos);
    auto row = mailops::mailbox_cache_resolve(*h.state().mailboxes, m_account, name);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->sync_state, store::SyncState::NeverSynced);

    m_dove->save(name, mt::simple_message("s1", "<" + mt::unique_name("s1") + "@lp>"));
    auto synced = call("mailbox_sync", ",\"mailbox\":" + quoted(name));
    ASSERT_TRUE(synced.ok) << synced;
    auto report = nlohmann::json::parse(synced.json);
    EXPECT_EQ(report["stored"], 1);
    EXPECT_TRUE(synced.json.starts_with(R"({"stored":1,"skippedEncrypted":0,"uidValidityChanged":false,"lastUid":)"))
        << synced;
    // A second listing must update the row in place. Stored messages refer to their folder by its
    // id, so a new row would cut them off, and a reset of UIDVALIDITY or the last UID would lose
    // the point the sync had reached.
    ASSERT_TRUE(call("mailboxes_list").ok);
    auto again = mailops::mailbox_cache_resolve(*h.state().mailboxes, m_account, name);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, row->id);
    EXPECT_EQ(again->uid_validity, m_dove->uid_validity(name));
    EXPECT_EQ(again->last_uid, report["lastUid"].get<std::uint32_t>());
    EXPECT_NE(again->sync_state, store::SyncState::NeverSynced);
}

TEST_P(ServerReadsIntegration, sync_of_a_folder_never_listed)
{
    // The sync starts from the folder's row in the store. With no row it stops with this
    // diagnostic and does not create one.
    auto never = h.call("mailbox_sync", R"({"accountId":")" + m_id + R"(","mailbox":"srva-never-listed"})");
    EXPECT_EQ(diagnostic(never), "sync.mailbox_not_cached");
}

TEST_P(ServerReadsIntegration, message_list_and_search_of_one_folder)
{
    const auto name = folder("srva-msgs");
    const auto token = mt::unique_name("tok");
    std::vector<std::uint32_t> uids;
    // Subjects 0, 2 and 4 carry the token and 1 and 3 do not, so hits and misses alternate by UID.
    // A search that fetched a range from the first to the last hit would bring in the misses.
    for (int i = 0; i < 5; ++i) {
        std::string subject = (i % 2 == 0 ? token + " hit " : std::string("miss ")) + std::to_string(i);
        uids.push_back(m_dove->save(name, mt::simple_message(subject, "<" + mt::unique_name("m") + "@lp>")));
    }
    auto listed = call("messages_list", ",\"mailbox\":" + quoted(name) + ",\"limit\":3");
    ASSERT_TRUE(listed.ok) << listed;
    auto rows = nlohmann::json::parse(listed.json);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["uid_validity"], m_dove->uid_validity(name));

    // The blanks around the token are not part of what is searched for: the three hits must come
    // back as if they were absent.
    auto found = call("messages_search", ",\"mailbox\":" + quoted(name) + ",\"query\":" + quoted(" " + token + " "));
    ASSERT_TRUE(found.ok) << found;
    auto hits = nlohmann::json::parse(found.json);
    ASSERT_EQ(hits.size(), 3u);
    std::set<std::uint32_t> got;
    for (const auto& hit : hits)
        got.insert(hit["uid"].get<std::uint32_t>());
    EXPECT_EQ(got, (std::set<std::uint32_t> { uids[0], uids[2], uids[4] }));
    // The server's own search agrees.
    std::set<std::uint32_t> by_doveadm;
    // doveadm prints one line per hit, the folder's GUID and then the UID; the loop reads the
    // pairs and keeps the UID.
    std::istringstream lines(m_dove->run("search -u lumen mailbox '" + name + "' text " + token));
    for (std::string guid, uid; lines >> guid >> uid;)
        by_doveadm.insert(static_cast<std::uint32_t>(std::stoul(uid)));
    EXPECT_EQ(got, by_doveadm);
    // Kept: the two highest hits, fetched as a set (the miss between them is not in the answer).
    auto two = nlohmann::json::parse(
        call("messages_search", ",\"mailbox\":" + quoted(name) + ",\"query\":" + quoted(token) + ",\"limit\":2").json);
    ASSERT_EQ(two.size(), 2u);
    // No STORE: searching never marks anything seen.
    for (auto uid : uids)
        EXPECT_EQ(m_dove->flags(name, uid).find("\\Seen"), std::string::npos);
    EXPECT_EQ(call("messages_search", ",\"mailbox\":" + quoted(name) + ",\"query\":\"zzz-nothing\"").json, "[]");
    // Blank query: the newest messages, exactly as the listing gives them.
    auto blank = call("messages_search", ",\"mailbox\":" + quoted(name) + ",\"query\":\"  \",\"limit\":3");
    // Whole replies are compared. This holds because both calls use the limit 3 and nothing
    // changes the folder between them.
    EXPECT_EQ(blank, listed);
}

// A pasted search text: its line breaks are blanks on every road (the server's TEXT search and the
// local index), and every other control character is refused on every road before either is asked.
TEST_P(ServerReadsIntegration, line_breaks_search_as_blanks_on_every_road)
{
    const auto name = folder("srva-breaks");
    const auto token = mt::unique_name("br");
    // The two messages differ in their last word alone. A search that dropped the text after the
    // line break would look for "alpha" and find both, so exactly one row proves that the whole
    // phrase was used.
    const auto hit = m_dove->save(name, mt::simple_message(token + " alpha beta", "<h" + token + "@lp>"));
    m_dove->save(name, mt::simple_message(token + " alpha gamma", "<m" + token + "@lp>"));
    ASSERT_TRUE(call("mailboxes_list").ok);
    // The local road reads stored messages, so the folder must be synchronised before the loops
    // run.
    ASSERT_TRUE(call("mailbox_sync", ",\"mailbox\":" + quoted(name)).ok);
    const std::string in_folder = ",\"mailbox\":" + quoted(name);
    // Adding any filter sends the search to the local index. This lower bound of 0 picks that road
    // without excluding either message.
    const std::string local = R"(,"filters":{"dateFrom":0})";

    struct Found {
        const char* name;
        std::string query;
    };
    // Runs of breaks shrink to one blank: "alpha\r\n\r\nbeta" must still find "alpha beta". The
    // literals are split before "beta" because a hex escape takes in every hex digit that follows,
    // and b, e and a are hex digits.
    const std::vector<Found> found = {
        { "lf", "alpha\nbeta" },
        { "cr", "alpha\rbeta" },
        { "crlf", "alpha\r\nbeta" },
        { "empty_line_between", "alpha\r\n\r\nbeta" },
        { "lf_cr", "alpha\n\rbeta" },
        { "around", "\r\nalpha\nbeta\r\n" },
        { "nel", "alpha\xC2\x85" "beta" },
        { "line_separator", "alpha\xE2\x80\xA8" "beta" },
        { "paragraph_separator", "alpha\xE2\x80\xA9" "beta" },
    };
    for (const auto& c : found) {
        for (const auto& road : { std::string(), local }) {
            SCOPED_TRACE(std::string(c.name) + (road.empty() ? " server" : " local index"));
            auto r = call("messages_search", in_folder + ",\"query\":" + quoted(c.query) + road);
            ASSERT_TRUE(r.ok) << r;
            auto rows = nlohmann::json::parse(r.json);
            ASSERT_EQ(rows.size(), 1u) << r;
            EXPECT_EQ(rows[0]["uid"], hit);
        }
    }

    struct Refused {
        const char* name;
        std::string query;
        const char* key;
    };
    // The rows lie close to what is accepted: U+0080 is refused while U+0085 above counts as a
    // line break, a tab is refused even right after a break, and 1025 bytes is one over the limit.
    const std::vector<Refused> refused = {
        { "tab", "alpha\tbeta", "imap.search_text.control_character" },
        { "tab_after_break", "alpha\r\n\tbeta", "imap.search_text.control_character" },
        { "vertical_tab", "alpha\vbeta", "imap.search_text.control_character" },
        { "form_feed", "alpha\fbeta", "imap.search_text.control_character" },
        { "escape", "alpha\x1b" "beta", "imap.search_text.control_character" },
        { "delete", "alpha\x7f" "beta", "imap.search_text.control_character" },
        { "c1_u0080", "alpha\xC2\x80" "beta", "imap.search_text.control_character" },
        { "over_1024_bytes", std::string(1025, 'q'), "imap.search_text.too_long" },
    };
    for (const auto& c : refused) {
        for (const auto& road : { std::string(), local }) {
            SCOPED_TRACE(std::string(c.name) + (road.empty() ? " server" : " local index"));
            auto r = call("messages_search", in_folder + ",\"query\":" + quoted(c.query) + road);
            ASSERT_FALSE(r.ok) << r;
            auto error = nlohmann::json::parse(r.json);
            ASSERT_TRUE(error.is_object()) << r;
            EXPECT_EQ(error["code"], "PolicyViolation");
            EXPECT_EQ(error["diagnostic"], c.key);
        }
    }

    // A NUL never reaches a road: the argument decoding refuses the text.
    auto nul = call("messages_search", in_folder + R"(,"query":"alpha\u0000beta")");
    ASSERT_FALSE(nul.ok);
    EXPECT_NE(nul.json.find("NUL"), std::string::npos) << nul;

    // Only line breaks: a blank search, the folder's newest messages on either road.
    auto listed = call("messages_list", in_folder);
    EXPECT_EQ(call("messages_search", in_folder + R"(,"query":"\r\n\r\n")"), listed);
    // The filter sends the blank query to the index, where it matches every message that passes
    // the filter: both of them.
    auto by_date = call("messages_search", in_folder + R"(,"query":"\r\n")" + local);
    ASSERT_TRUE(by_date.ok) << by_date;
    EXPECT_EQ(nlohmann::json::parse(by_date.json).size(), 2u);
}

TEST_P(ServerReadsIntegration, non_ascii_query_finds_its_message)
{
    const auto name = folder("srva-utf8");
    const auto token = mt::unique_name("u");
    // The word is in the message twice, as a Q-encoded word in the subject and as plain UTF-8 in
    // the body. The query sends the UTF-8 bytes, so the search must carry them to the server
    // undamaged.
    std::string message = "From: a@example.org\r\nTo: b@example.org\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= " + token
        + "\r\nMessage-ID: <" + token + "@lp>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Transfer-Encoding: 8bit\r\n\r\nviele Gr\xC3\xBC\xC3\x9F" "e\r\n";
    auto uid = m_dove->save(name, message);
    m_dove->save(name, mt::simple_message("plain " + token, "<p" + token + "@lp>"));
    auto found = call("messages_search", ",\"mailbox\":" + quoted(name) + ",\"query\":\"Gr\xC3\xBC\xC3\x9F" "e\"");
    ASSERT_TRUE(found.ok) << found;
    auto hits = nlohmann::json::parse(found.json);
    ASSERT_EQ(hits.size(), 1u) << found;
    EXPECT_EQ(hits[0]["uid"], uid);
}

TEST_P(ServerReadsIntegration, inbox_rules_run_on_new_mail_above_the_mark)
{
    const auto dest = folder("srva-rules");
    // The rule's action names its target by the id of the stored row, not by folder name, so the
    // new folder must be listed before the rule can be built.
    ASSERT_TRUE(call("mailboxes_list").ok);
    auto dest_row = mailops::mailbox_cache_resolve(*h.state().mailboxes, m_account, dest);
    ASSERT_TRUE(dest_row);
    // The inbox is shared between tests, so the rule matches on a token that no other message has
    // in its subject.
    const auto token = mt::unique_name("rule");
    std::vector<store::MailRule> rules;
    rules.push_back(store::MailRule { core::uuid_v4_bytes(), "r", true, store::RuleCondition::subject_contains(token),
        { store::RuleAction { store::RuleAction::Kind::MoveTo, dest_row->id, 0 } }, false });
    ASSERT_TRUE(h.state().rule_stores.rules->save(rules, 1));
    const auto mark_name = mailops::rules_mark_name(m_account, "INBOX");

    // The inbox holds at least one message, so the first listing has a highest UID to mark.
    const std::string primer_id = "<" + token + ".primer@lp>";
    // Noted before the message is saved, so that TearDown removes it however the test ends.
    m_inbox_ids.push_back(primer_id);
    m_dove->save("INBOX", mt::simple_message("primer", primer_id));
    // A mark that cannot be read is replaced, not left to stop the rules for good.
    ASSERT_TRUE(store::set_pref(h.state().prefs, mark_name, "not json", 1));
    auto first = call("messages_list");
    ASSERT_TRUE(first.ok) << first;
    // Two checks, because a successful read and a present value are separate things: the outer one
    // says that the lookup worked, the inner one that a mark is stored.
    auto mark = store::get_pref(h.state().prefs, mark_name);
    ASSERT_TRUE(mark && *mark);
    EXPECT_TRUE((*mark)->starts_with(R"({"uid_validity":)")) << **mark;

    const std::string message_id = "<" + token + "@lp>";
    m_inbox_ids.push_back(message_id);
    // Saved after the first listing set the mark. IMAP gives out UIDs in rising order, so this
    // message lies above the mark and the second listing applies the rule to it.
    auto uid = m_dove->save("INBOX", mt::simple_message(token + " move me", message_id));
    auto second = call("messages_list");
    ASSERT_TRUE(second.ok) << second;
    // The answer is the relisting: the message is gone, or (without MOVE and UIDPLUS) copied and
    // marked \Deleted.
    for (const auto& row : nlohmann::json::parse(second.json))
        if (row["subject"] == token + " move me") {
            EXPECT_TRUE(GetParam().noext);
            EXPECT_EQ(row["deleted"], true);
        }
    const auto left = m_dove->flags("INBOX", uid);
    EXPECT_TRUE(left.empty() || left.find("\\Deleted") != std::string::npos) << left;
    EXPECT_EQ(m_dove->messages(dest), 1u);
    // Relisted: the rule does not run again on the same message.
    ASSERT_TRUE(call("messages_list").ok);
    EXPECT_EQ(m_dove->messages(dest), 1u);
}

TEST_P(ServerReadsIntegration, wrong_password_is_the_answer_whatever_the_store_holds)
{
    // With this row in the store mailboxes_list would have something to fall back on. A refused
    // login must not take that road, or the user would see old folders and never learn that the
    // password is wrong.
    plant_folder("INBOX", 1);
    credentials::credential_delete(h.state().pgp->credentials(), m_id);
    ASSERT_TRUE(credentials::credential_set(h.state().pgp->credentials(), m_id, core::SecretString("wrong")));
    for (const char* command : { "mailboxes_list", "messages_list" }) {
        auto r = call(command);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(nlohmann::json::parse(r.json)["code"], "AuthenticationFailed") << command << r;
    }
}

TEST_P(ServerReadsIntegration, lists_replay_queued_offline_changes_first)
{
    const auto name = folder("srva-replay");
    auto uid = m_dove->save(name, mt::simple_message("queued", "<" + mt::unique_name("q") + "@lp>"));
    // A queued change names the message by its local id, so the listing and the sync have to store
    // the folder and the message before the change can be built.
    ASSERT_TRUE(call("mailboxes_list").ok);
    ASSERT_TRUE(call("mailbox_sync", ",\"mailbox\":" + quoted(name)).ok);
    auto row = mailops::mailbox_cache_resolve(*h.state().mailboxes, m_account, name);
    ASSERT_TRUE(row);
    auto stored = mailops::message_cache_find_by_uid(*h.state().messages, row->id, uid);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(mailops::change_store_enqueue(
        h.state().change_queue, m_account, core::local_change::SetFlag { stored->id, "\\Flagged", true }, 1));
    // Queuing alone does not touch the server. This makes the check after the listing meaningful:
    // the flag can have come from the replay and nothing else.
    EXPECT_EQ(m_dove->flags(name, uid).find("\\Flagged"), std::string::npos);
    auto listed = call("messages_list", ",\"mailbox\":" + quoted(name));
    ASSERT_TRUE(listed.ok) << listed;
    EXPECT_NE(m_dove->flags(name, uid).find("\\Flagged"), std::string::npos);
    // The answer already shows the replayed flag, and nothing is left in the queue.
    EXPECT_EQ(nlohmann::json::parse(listed.json)[0]["flagged"], true);
    EXPECT_TRUE(mailops::load_pending_changes(h.state().change_queue, m_account).empty());
}

// The server without MOVE and UIDPLUS is tried over plaintext alone; the two TLS wires are tried
// with the full server.
INSTANTIATE_TEST_SUITE_P(Dovecot, ServerReadsIntegration,
    ::testing::Values(ReadsCase { false, mt::Wire::Plaintext }, ReadsCase { true, mt::Wire::Plaintext },
        ReadsCase { false, mt::Wire::ImplicitTls }, ReadsCase { false, mt::Wire::StartTls }),
    [](const auto& p) {
        // Test names must differ within the suite: plaintext adds nothing and the TLS cases add
        // their wire, which gives "full", "without_move_uidplus" and two names that begin with
        // "full_".
        return std::string(p.param.noext ? "without_move_uidplus" : "full")
            + (p.param.wire == mt::Wire::Plaintext ? "" : "_" + mt::wire_name(p.param.wire));
    });

} // namespace
} // namespace commands
