// Server commands against folder layouts the shared Dovecot does not have: a private Dovecot whose
// Drafts folder carries no special use and which has neither Trash nor Archive (drafts found by
// name, deletes that are final, the archive found by name or not at all, rules that cannot trash),
// with every session's commands kept so that a read of a seen message is shown to send no STORE,
// and a relay in front of it that hides APPENDUID;
// and two draft saves on the shared server that offers neither MOVE nor UIDPLUS.
#include "ServerSupport.h"

#include "core/Json.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace commands::testing {
namespace {

// Parsing runs with exceptions off, so malformed text becomes a discarded value instead of a throw
// from here. Callers in these tests assert that the reply is ok before they index the result.
nlohmann::json server_folders_integration_parsed(const Reply& r)
{
    return nlohmann::json::parse(r.json, nullptr, false);
}

// Builds the payload by plain splicing: account and subject are not escaped, so they must hold no
// quotes, backslashes or control characters. The extra text lands inside the compose object after
// its last member and therefore has to be empty or start with a comma.
std::string server_folders_integration_compose(const std::string& account, const std::string& subject, const std::string& extra = "")
{
    return R"({"compose":{"account_id":")" + account + R"(","to":"bob@example.org","subject":")" + subject
        + R"(","body_text":"body of )" + subject + R"(","encryption":"clear")" + extra + "}}";
}

// The fragment begins with a comma because it follows the last compose member, and json_string
// supplies the quotes around the mailbox. For example, ("Drafts", 7, 3) gives
// ,"previous_draft":{"mailbox":"Drafts","uid_validity":7,"uid":3}.
std::string previous_draft(const std::string& mailbox, std::uint32_t uid_validity, std::uint32_t uid)
{
    return ",\"previous_draft\":{\"mailbox\":" + core::json::json_string(mailbox)
        + ",\"uid_validity\":" + std::to_string(uid_validity) + ",\"uid\":" + std::to_string(uid) + "}";
}

// Accounts are written straight into the store and the credential backend rather than through
// account_add, so setting one up makes no server connection. That lets a test point an account at
// whatever port it likes, and keeps set-up sessions out of the command logs that the derived
// fixture counts.
class ServerFoldersIntegration : public ::testing::Test {
protected:
    ServerFoldersIntegration()
        : backend(std::make_shared<credentials::testing::FaultyBackend>())
        , h(backend)
    {
        // Done in the constructor, ahead of SetUp, where the derived fixture already stores an
        // account through h.state().
        h.register_state();
    }
    // A skip raised here returns from this function alone, so a derived SetUp has to look at
    // IsSkipped() before it goes on.
    void SetUp() override { MAILOPS_REQUIRE_SERVERS(env); }

    /// An account on 127.0.0.1:`imap_port` with the shared SMTP peer.
    std::string stored_account(std::uint16_t imap_port)
    {
        store::Account account;
        // Each call draws a new id, so one test can hold two accounts with the same address on
        // different ports, as the relay test does.
        account.id = core::uuid_v4_bytes();
        account.display_name = "Lumen";
        account.email_address = core::mailbox_address_new(std::nullopt, "lumen", "example.org");
        account.imap = { "127.0.0.1", imap_port, store::TlsMode::PlaintextLocalhostOnly, "lumen",
            store::AuthMethod::Password };
        account.smtp = { "127.0.0.1", static_cast<std::uint16_t>(std::stoi(env.at("LP_SMTP_NOTLS_PORT"))),
            store::TlsMode::PlaintextLocalhostOnly, "lumen", store::AuthMethod::Password };
        // The text of the id has three uses that must agree: the credential reference, the key the
        // password is saved under, and the account id that commands are sent.
        account.credential_reference = store::uuid_text(account.id);
        // These are EXPECT checks because a function that returns a value cannot use the ASSERT
        // forms.
        EXPECT_TRUE(h.state().accounts->insert(account));
        EXPECT_TRUE(credentials::credential_set(
            h.state().pgp->credentials(), store::uuid_text(account.id), core::SecretString("lumen-pass")));
        return store::uuid_text(account.id);
    }

    // The rest is raw JSON members: either empty or starting with a comma, since it is appended
    // directly after the mailbox.
    std::string where(const std::string& account, const std::string& mailbox, const std::string& rest)
    {
        return adder_payload(account, ",\"mailbox\":" + core::json::json_string(mailbox) + rest);
    }

    std::map<std::string, std::string> env = server_env();
    // Declared before h because members are initialised in declaration order and h is built from
    // it.
    std::shared_ptr<credentials::testing::FaultyBackend> backend;
    Harness h;
};

/// The private server with plain folders, its commands kept per session.
class PlainFoldersIntegration : public ServerFoldersIntegration {
protected:
    // The order matters: the base checks the environment, then the server starts, and only then
    // are its conf path and port known for the doveadm wrapper and the account.
    void SetUp() override
    {
        ServerFoldersIntegration::SetUp();
        if (IsSkipped())
            return;
        // The port is drawn at random and may be taken by another program: draw again.
        for (int attempt = 0; attempt < 3 && !(server && std::filesystem::exists(server->conf())); ++attempt) {
            // An existing conf file is the loop's sign of a start that worked. A server object
            // without one is dropped here before the next attempt.
            server.reset();
            // The two settings are what the tests rest on: the plain folder layout, and the raw
            // logs that client_commands() reads.
            server.emplace("cmdfolders", "LP_DOVECOT_PLAIN_FOLDERS=1 LP_DOVECOT_RAWLOG=1", 26000);
        }
        // The server is engaged here even when all three attempts failed, because the loop body
        // runs at least once, so its conf path can still be read for the message.
        ASSERT_TRUE(std::filesystem::exists(server->conf())) << server->conf();
        dove.emplace(server->conf());
        account = stored_account(server->port());
    }

    /// Everything the client has sent after logging in, over all sessions so far.
    std::string client_commands() const
    {
        std::string all;
        // Directory iteration has no fixed order, so the joined text is fit for searching and
        // counting but says nothing about which session came first. The .in files hold the
        // client's side of each session; other files in the directory are left out.
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(server->conf()).parent_path() / "rawlog"))
            if (entry.path().extension() == ".in")
                all += read_file(entry.path());
        return all;
    }
    /// Waits until `sessions` sessions have logged out, so their logs are complete.
    std::string client_commands_after(std::size_t sessions) const
    {
        std::string all = client_commands();
        // The count covers all sessions since the server started, so callers pass a running total
        // and not just their own sessions. After 50 waits of 40 ms, about two seconds, the text so
        // far is returned and the caller's own check fails with it in the message.
        for (int i = 0; i < 50 && count_of(all, " LOGOUT") < sessions; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            all = client_commands();
        }
        return all;
    }

    // Both are optional because SetUp may skip before either is built.
    std::optional<PrivateDovecot> server;
    std::optional<Doveadm> dove;
    std::string account;
};

// The UID and UIDVALIDITY reported by the first save are fed back as the second save's previous
// draft, so the test also shows that the reply is enough to replace a draft.
TEST_F(PlainFoldersIntegration, DraftsAreFoundByNameAndTheReplacedCopyIsDeletedInPlace)
{
    const std::string subject = unique_name("plaindraft");
    Reply first = h.call("message_save_draft", server_folders_integration_compose(account, subject));
    ASSERT_TRUE(first.ok) << first;
    auto one = server_folders_integration_parsed(first);
    EXPECT_EQ(one["mailbox"], "Drafts");
    ASSERT_TRUE(one["uid"].is_number()) << first;
    EXPECT_EQ(one["uid_validity"], dove->uid_validity("Drafts"));
    const auto first_uid = one["uid"].get<std::uint32_t>();
    EXPECT_EQ(dove->flags("Drafts", first_uid), "\\Seen \\Draft");

    // No Trash: the old copy is flagged \Deleted alone and expunged by UID.
    Reply second = h.call("message_save_draft",
        server_folders_integration_compose(account, subject, previous_draft("Drafts", one["uid_validity"].get<std::uint32_t>(), first_uid)));
    ASSERT_TRUE(second.ok) << second;
    auto two = server_folders_integration_parsed(second);
    EXPECT_EQ(dove->flags("Drafts", first_uid), "") << "the replaced copy stayed in Drafts";
    // Together with the empty flags above, a count of one shows that the second save added its
    // copy and removed the earlier one.
    EXPECT_EQ(dove->messages("Drafts"), 1U);
    EXPECT_EQ(dove->flags("Drafts", two["uid"].get<std::uint32_t>()), "\\Seen \\Draft");
    // One session is expected for each save. Waiting for both logouts keeps the checks below from
    // reading a log that is still being written.
    const std::string sent = client_commands_after(2);
    // FLAGS without a plus sign replaces the whole flag list, which is why \Deleted stands alone.
    EXPECT_NE(sent.find("UID STORE " + std::to_string(first_uid) + " FLAGS (\\Deleted)"), std::string::npos) << sent;
    // UID EXPUNGE names the one message; a plain EXPUNGE would also remove any other message
    // marked \Deleted in the folder.
    EXPECT_NE(sent.find("UID EXPUNGE " + std::to_string(first_uid)), std::string::npos) << sent;
}

/// A relay in front of an IMAP server that drops the APPENDUID code from its replies, as a server
/// without UIDPLUS answers an APPEND.
class AppendUidDropper {
public:
    // Writes the script, starts it in the background and blocks until it has announced its port,
    // so port() is settled once the constructor returns. A failed start leaves the port at 0 and
    // throws nothing of its own.
    AppendUidDropper(const std::filesystem::path& dir, std::uint16_t server_port)
    {
        const auto script = dir / "dropper.py";
        // The script writes the port to a .tmp name and renames it, so once this path exists it
        // holds the whole number.
        const auto port_file = dir / "dropper.port";
        // The temporary stream closes at the end of the statement, so the script is complete on
        // disk before Python starts. Only the server-to-client direction is edited. It is passed
        // on up to the last newline and the tail is kept, so a code split between two reads is
        // still matched whole. For example, "OK [APPENDUID 5 9] done" leaves as "OK done"; the
        // pattern takes the space after the bracket too. When either side closes, both sockets are
        // shut down, which also ends the other direction's thread.
        std::ofstream(script) << R"(import os, re, socket, sys, threading
server_port, port_file = int(sys.argv[1]), sys.argv[2]
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
code = re.compile(rb"\[APPENDUID [0-9]+ [0-9]+\] ")
def pump(src, dst, drop):
    rest = b""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if drop:
                rest += data
                cut = rest.rfind(b"\n") + 1
                data, rest = code.sub(b"", rest[:cut]), rest[cut:]
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
while True:
    client, _ = listener.accept()
    server = socket.create_connection(("127.0.0.1", server_port))
    threading.Thread(target=pump, args=(client, server, False), daemon=True).start()
    threading.Thread(target=pump, args=(server, client, True), daemon=True).start()
)";
        // Output and input go to /dev/null so that the background relay does not hold the shell's
        // pipe open; echo $! then gives its process id as the only output.
        m_pid = shell("python3 '" + script.string() + "' " + std::to_string(server_port) + " '" + port_file.string()
            + "' >/dev/null 2>&1 </dev/null & echo $!");
        // The id is later spliced into the middle of a kill command, where a newline would cut the
        // command in two.
        while (!m_pid.empty() && m_pid.back() == '\n')
            m_pid.pop_back();
        // The relay writes its port once it listens; a busy machine may take a while to start Python.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Signal 0 delivers nothing and only tests whether the process exists, so the wait ends
        // early if Python has already exited. The check for an empty id comes first and keeps stoi
        // from throwing.
        while (!m_pid.empty() && !std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < deadline
            && ::kill(static_cast<pid_t>(std::stoi(m_pid)), 0) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::string port = read_file(port_file);
        // Port 0 stands for a relay that never announced itself; the test asserts against it
        // before use.
        m_port = port.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(port));
    }
    // The relay's accept loop has no end of its own, so it runs until it is killed here.
    ~AppendUidDropper()
    {
        if (!m_pid.empty())
            shell("kill " + m_pid + " 2>&1", true);
    }
    std::uint16_t port() const { return m_port; }

private:
    // Kept as text because it is mostly spliced into shell commands.
    std::string m_pid;
    std::uint16_t m_port = 0;
};

TEST_F(PlainFoldersIntegration, WithoutAppendUidTheUidIsNullAndTheUidValidityComesFromSelectingDrafts)
{
    AppendUidDropper relay(h.dir(), server->port());
    ASSERT_NE(relay.port(), 0);
    // A second account beside the fixture's own: this one talks through the relay, while doveadm
    // still looks at the server directly and so sees the true UIDs.
    std::string relayed = stored_account(relay.port());
    const std::string subject = unique_name("nouid");
    Reply first = h.call("message_save_draft", server_folders_integration_compose(relayed, subject));
    ASSERT_TRUE(first.ok) << first;
    auto one = server_folders_integration_parsed(first);
    EXPECT_EQ(one["mailbox"], "Drafts");
    EXPECT_TRUE(one["uid"].is_null()) << first;
    EXPECT_EQ(one["uid_validity"], dove->uid_validity("Drafts")) << first;
    // Fatal if it fails, because the search below takes the one message in Drafts to be the first
    // draft.
    ASSERT_EQ(dove->messages("Drafts"), 1U);

    // A reopened draft knows its UID from the folder; replacing it still removes the old copy.
    std::string found = dove->run("search -u lumen mailbox Drafts all");
    while (!found.empty() && found.back() == '\n')
        found.pop_back();
    // doveadm prints a mailbox id, a space and the UID, so the number follows the last space.
    const auto first_uid = static_cast<std::uint32_t>(std::stoul(found.substr(found.rfind(' ') + 1)));
    Reply second = h.call("message_save_draft",
        server_folders_integration_compose(relayed, subject, previous_draft("Drafts", one["uid_validity"].get<std::uint32_t>(), first_uid)));
    ASSERT_TRUE(second.ok) << second;
    // The relay strips the code from this reply as well, so the new copy's UID stays unknown even
    // though the old copy was found and removed.
    EXPECT_TRUE(server_folders_integration_parsed(second)["uid"].is_null()) << second;
    EXPECT_EQ(dove->flags("Drafts", first_uid), "") << "the replaced copy stayed in Drafts";
    EXPECT_EQ(dove->messages("Drafts"), 1U);
}

// Four messages share one tag: the first goes by a single delete, the next two by a bulk delete,
// and the last is left for the rule.
TEST_F(PlainFoldersIntegration, DeletesWithoutTrashAreFinalAndRulesCountWhatTheyCouldNotTrash)
{
    const std::string tag = unique_name("plaindel");
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < 4; ++i)
        uids.push_back(dove->save("INBOX", simple_message("gone " + tag, "<" + tag + std::to_string(i) + "@lp>")));
    const std::string validity = ",\"expectedUidValidity\":" + std::to_string(dove->uid_validity("INBOX"));

    // The plain false in the reply says that the message cannot be recovered.
    EXPECT_EQ(h.call("message_delete", where(account, "INBOX", ",\"uid\":" + std::to_string(uids[0]) + validity)),
        resolved("false"));
    EXPECT_EQ(dove->flags("INBOX", uids[0]), "");
    EXPECT_EQ(h.call("messages_delete_bulk",
                  where(account, "INBOX",
                      ",\"uids\":[" + std::to_string(uids[1]) + "," + std::to_string(uids[2]) + "]" + validity)),
        resolved(R"({"changed":2,"recoverable":false})"));
    EXPECT_EQ(dove->messages("INBOX"), 1U);

    // The condition matches the tag that is part of the saved subjects, so the one remaining
    // message fits the rule.
    std::string rules = R"({"rules":{"rules":[{"id":")" + core::uuid_v4()
        + R"(","name":"drop","enabled":true,"condition":{"SubjectContains":")" + tag
        + R"("},"actions":["Delete"],"stop_processing":false}]}})";
    ASSERT_TRUE(h.call("rules_set", rules).ok);
    // The message is counted as matched and as skippedNoTrash, not as trashed: a rule without a
    // Trash folder leaves mail alone, where an explicit delete is final.
    EXPECT_EQ(h.call("rules_run", where(account, "INBOX", "")),
        resolved(R"({"examined":1,"matched":1,"markedRead":0,"flagged":0,"moved":0,"trashed":0,"snoozed":0,"skippedNoTrash":1,"skippedUnknownFolder":0})"));
    EXPECT_EQ(dove->messages("INBOX"), 1U) << "a message the rule could not trash was not left alone";
}

TEST_F(PlainFoldersIntegration, ArchiveIsFoundByItsWholeNameInAnyCaseOrNotAtAll)
{
    EXPECT_EQ(h.call("mailbox_archive_name", adder_payload(account, "")), resolved("null"));
    // Two near misses, one ending in the word and one beginning with it, must not be taken for the
    // archive.
    dove->create("My Archive");
    dove->create("Archives");
    EXPECT_EQ(h.call("mailbox_archive_name", adder_payload(account, "")), resolved("null"));
    dove->create("aRCHIVe");
    // The reply keeps the server's own spelling, not the one that was searched for.
    EXPECT_EQ(h.call("mailbox_archive_name", adder_payload(account, "")), resolved("\"aRCHIVe\""));
}

TEST_F(PlainFoldersIntegration, OpeningAMessageStoresSeenOnlyWhenItWasUnseen)
{
    for (bool seen : { true, false }) {
        auto uid = dove->save("INBOX", simple_message("read me", "<" + unique_name("seen") + "@lp>"));
        if (seen)
            dove->run("flags add -u lumen '\\Seen' mailbox INBOX uid " + std::to_string(uid));
        // Taken before the call because the logs keep growing over the test; one more logout than
        // this marks the end of the new session.
        const std::size_t before = count_of(client_commands(), " LOGOUT");
        Reply r = h.call("message_get", where(account, "INBOX", ",\"uid\":" + std::to_string(uid)));
        ASSERT_TRUE(r.ok) << r;
        const std::string sent = client_commands_after(before + 1);
        // The spaces around the UID keep UID 1 from matching inside 12. The log still holds the
        // earlier round's commands, but each round saves a new message with its own UID, so they
        // do not count here.
        EXPECT_EQ(count_of(sent, " STORE " + std::to_string(uid) + " "), seen ? 0U : 1U) << seen << "\n" << sent;
        EXPECT_NE(dove->flags("INBOX", uid).find("\\Seen"), std::string::npos) << seen;
    }
}

// This runs on the shared server, so the messages are told apart by a unique subject instead of by
// folder counts, and are expunged at the end.
TEST_F(ServerFoldersIntegration, DraftSavesWithoutMoveOrUidplusLeaveTheOldCopyMarkedDeleted)
{
    Doveadm noext(env.at("LP_DOVECOT_NOEXT_CONF"));
    std::string account = stored_account(static_cast<std::uint16_t>(std::stoi(env.at("LP_IMAP_NOEXT_PORT"))));
    const std::string subject = unique_name("noextdraft");
    // Returns one line per match with the trailing newlines removed, so an empty result means no
    // match. The extra text adds search terms and must start with a space.
    auto find = [&](const std::string& mailbox, const std::string& extra = "") {
        std::string out = noext.run(
            "search -u lumen mailbox " + mailbox + " header subject '" + subject + "'" + extra, true);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    };

    Reply first = h.call("message_save_draft", server_folders_integration_compose(account, subject));
    ASSERT_TRUE(first.ok) << first;
    auto one = server_folders_integration_parsed(first);
    EXPECT_EQ(one["mailbox"], "Drafts");
    EXPECT_EQ(one["uid_validity"], noext.uid_validity("Drafts"));
    // This server still answers APPEND with APPENDUID though it does not advertise UIDPLUS.
    std::string found = find("Drafts");
    // Fatal if it fails, since stoul below would throw on an empty text.
    ASSERT_FALSE(found.empty());
    const auto first_uid = static_cast<std::uint32_t>(std::stoul(found.substr(found.rfind(' ') + 1)));
    EXPECT_EQ(one["uid"], first_uid) << first;

    Reply second = h.call("message_save_draft",
        server_folders_integration_compose(account, subject, previous_draft("Drafts", noext.uid_validity("Drafts"), first_uid)));
    ASSERT_TRUE(second.ok) << second;
    // Neither MOVE nor UIDPLUS: copied to Trash, left in Drafts marked \Deleted, not expunged.
    EXPECT_NE(find("Trash"), "");
    EXPECT_NE(noext.flags("Drafts", first_uid).find("\\Deleted"), std::string::npos);
    std::string kept = find("Drafts", " undeleted");
    // The trailing newline is already trimmed, so no newline left means at most one result: the
    // old copy no longer counts as undeleted.
    EXPECT_EQ(count_of(kept, "\n"), 0U) << kept;
    // Compared as text: the UID after the last space against the reply's JSON number. A null uid
    // would dump as "null" and fail.
    EXPECT_EQ(kept.substr(kept.rfind(' ') + 1), server_folders_integration_parsed(second)["uid"].dump()) << kept;

    noext.run("expunge -u lumen mailbox Drafts header subject '" + subject + "'", true);
    noext.run("expunge -u lumen mailbox Trash header subject '" + subject + "'", true);
}

} // namespace
} // namespace commands::testing
