// Sending and drafts end to end: two draft saves (the first copy leaves Drafts for Trash, the
// draft keeps its Bcc), a send that replaces the second draft (Sent copy, per-recipient outcome,
// contacts), and an SMTP server that cannot be reached: one Queued entry and the queued text,
// then outbox_send_now delivers it once the server answers.
#include "ServerSupport.h"

#include "core/Json.h"
#include "mailops/FolderRoles.h"
#include "smtp/Errors.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>

namespace commands::testing {
namespace {

// Success and error payloads both arrive in r.json, so this one helper reads either. The false
// argument turns parse exceptions off: malformed text comes back as a discarded value instead of
// throwing here.
nlohmann::json server_send_parsed(const Reply& r)
{
    return nlohmann::json::parse(r.json, nullptr, false);
}

// Builds the payload by plain concatenation with no JSON escaping, so account and subject must not
// contain quotes or backslashes. Text in extra lands inside the compose object after the last
// field and therefore has to start with its own comma. The message has three recipients, two in To
// and one in Bcc, which the per-recipient checks count on.
std::string compose(const std::string& account, const std::string& subject, const std::string& extra = "")
{
    return R"({"compose":{"account_id":")" + account + R"(","to":"Bob <bob@example.org>, reject-x@example.org",)"
        R"("bcc":"hidden@example.org","subject":")" + subject + R"(","body_text":"body of )" + subject
        + R"(","encryption":"clear")" + extra + "}}";
}

// Shared fixture: a command harness on top of a real Dovecot and a test SMTP peer. Member order
// matters, because h is built from backend and must be declared after it. The mail server's
// contents are not reset here, so tests pick unique subjects and expunge what they leave behind.
class ServerSendIntegration : public ::testing::Test {
protected:
    ServerSendIntegration()
        : backend(std::make_shared<credentials::testing::FaultyBackend>())
        , h(backend)
    {
        h.register_state();
    }
    void SetUp() override
    {
        // The server check comes before env.at, which throws on a key that is not there. This is
        // also why dove is optional: it can only be built once the environment is known to be
        // usable.
        MAILOPS_REQUIRE_SERVERS(env);
        dove.emplace(env.at("LP_DOVECOT_CONF"));
    }

    /// An account stored directly (the SMTP port may be one that nobody serves yet). Over a TLS
    /// wire IMAP goes over that wire and SMTP over STARTTLS, both trusting the test CA.
    std::string stored_account(std::uint16_t smtp_port, mailops::testing::Wire wire = mailops::testing::Wire::Plaintext)
    {
        auto imap = mailops::testing::target_over(wire, env);
        const bool tls = wire != mailops::testing::Wire::Plaintext;
        h.state().tls = mailops::testing::test_ca_factory(env);
        store::Account account;
        account.id = core::uuid_v4_bytes();
        account.display_name = "Lumen";
        account.email_address = core::mailbox_address_new(std::nullopt, "lumen", "example.org");
        // The cast carries the number of the target's TLS setting over to store::TlsMode, so the
        // two types must keep matching values.
        account.imap = { "127.0.0.1", imap.port, static_cast<store::TlsMode>(imap.tls), "lumen", store::AuthMethod::Password };
        account.smtp = { "127.0.0.1", smtp_port,
            tls ? store::TlsMode::StartTlsRequired : store::TlsMode::PlaintextLocalhostOnly, "lumen",
            store::AuthMethod::Password };
        // One text form of the id serves as credential reference, as the key the password is
        // stored under and as the account id that tests pass to commands. If these differed, the
        // stored password would not be found for the account.
        account.credential_reference = store::uuid_text(account.id);
        // EXPECT and not ASSERT, since gtest's fatal assertions return without a value and cannot
        // be used in a function that returns a string.
        EXPECT_TRUE(h.state().accounts->insert(account));
        EXPECT_TRUE(credentials::credential_set(
            h.state().pgp->credentials(), store::uuid_text(account.id), core::SecretString("lumen-pass")));
        return store::uuid_text(account.id);
    }

    // Returns the raw search output: empty when nothing matches, otherwise a line per message with
    // the mailbox GUID, a space and the UID. Callers compare with "" to test for presence. The
    // subject sits inside single quotes on a command line, so it must not contain one.
    std::string search(const std::string& mailbox, const std::string& subject)
    {
        return dove->run("search -u lumen mailbox " + mailbox + " header subject '" + subject + "'", true);
    }

    std::map<std::string, std::string> env = server_env();
    std::optional<Doveadm> dove;
    std::shared_ptr<credentials::testing::FaultyBackend> backend;
    Harness h;
};

// Adds the wire as a parameter through WithParamInterface, so the plain fixture can still serve
// the TEST_F cases that run once.
class ServerSendWireIntegration : public ServerSendIntegration,
                                  public ::testing::WithParamInterface<mailops::testing::Wire> { };

TEST_P(ServerSendWireIntegration, DraftSavesReplaceTheOldCopyAndTheSendRemovesTheLast)
{
    const bool tls = GetParam() != mailops::testing::Wire::Plaintext;
    // The port has to agree with the TLS mode stored_account picks for the same wire: plaintext
    // uses the port without TLS, every other wire the STARTTLS one.
    std::string account = stored_account(
        static_cast<std::uint16_t>(std::stoi(env.at(tls ? "LP_SMTP_STARTTLS_PORT" : "LP_SMTP_NOTLS_PORT"))), GetParam());
    const std::string subject = unique_name("draft");

    Reply first = h.call("message_save_draft", compose(account, subject));
    ASSERT_TRUE(first.ok) << first;
    auto one = server_send_parsed(first);
    EXPECT_EQ(one["mailbox"], "Drafts");
    // Fatal, because the get below would throw on anything but a number.
    ASSERT_TRUE(one["uid"].is_number());
    EXPECT_EQ(one["uid_validity"], dove->uid_validity("Drafts"));
    const auto first_uid = one["uid"].get<std::uint32_t>();
    EXPECT_EQ(dove->flags("Drafts", first_uid), "\\Seen \\Draft");
    EXPECT_NE(dove->run("fetch -u lumen hdr mailbox Drafts uid " + std::to_string(first_uid)).find("hidden@example.org"),
        std::string::npos)
        << "the draft lost its Bcc";

    // Turns the reply of one save into the extra argument of the next compose call. With
    // uid_validity 7 and uid 3 it yields
    // ,"previous_draft":{"mailbox":"Drafts","uid_validity":7,"uid":3}. The leading comma continues
    // the object, and dump() leaves the numbers unquoted.
    auto previous = [](const nlohmann::json& saved) {
        return ",\"previous_draft\":{\"mailbox\":\"Drafts\",\"uid_validity\":" + saved["uid_validity"].dump()
            + ",\"uid\":" + saved["uid"].dump() + "}";
    };
    Reply second = h.call("message_save_draft", compose(account, subject, previous(one)));
    ASSERT_TRUE(second.ok) << second;
    auto two = server_send_parsed(second);
    // Both saves use the same subject, so a search alone could not tell which copy is left. Asking
    // for the flags of the first UID can: a copy still there would show \Seen \Draft, as above.
    EXPECT_EQ(dove->flags("Drafts", first_uid), "") << "the replaced copy stayed in Drafts";
    EXPECT_NE(search("Trash", subject), "");
    EXPECT_NE(search("Drafts", subject), "");

    Reply sent = h.call("message_send", compose(account, subject, previous(two)));
    ASSERT_TRUE(sent.ok) << sent;
    auto report = server_send_parsed(sent);
    EXPECT_EQ(report["data_accepted"], true);
    EXPECT_EQ(report["sent_copy_saved"], true);
    // Bob, reject-x and the Bcc address each get an entry. The call as a whole succeeds even
    // though one recipient is refused with 550, so refusals have to be read from this list and not
    // from sent.ok.
    ASSERT_EQ(report["recipients"].size(), 3U) << sent;
    for (const auto& r : report["recipients"]) {
        if (r["recipient"] == "reject-x@example.org") {
            EXPECT_EQ(r["accepted"], false);
            EXPECT_EQ(r["code"], 550);
        } else {
            EXPECT_EQ(r["accepted"], true) << r;
        }
    }
    // The send named the second draft as its previous one, so no copy with this subject may
    // remain.
    EXPECT_EQ(search("Drafts", subject), "") << "the sent draft stayed";
    EXPECT_NE(search("Sent", subject), "");
    std::string contacts = h.call("contacts_list").json;
    EXPECT_NE(contacts.find("bob@example.org"), std::string::npos) << contacts;
    // A Bcc recipient is remembered as a contact like one from To.
    EXPECT_NE(contacts.find("hidden@example.org"), std::string::npos) << contacts;
    dove->run("expunge -u lumen mailbox Trash header subject '" + subject + "'", true);
    dove->run("expunge -u lumen mailbox Sent header subject '" + subject + "'", true);
}

namespace {

// A file that cannot be opened yields an empty string and no error, so a missing output shows up
// as a failed content check in the caller.
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The stream closes on return, so a gpg process started next reads the complete text.
void write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A private GnuPG home holding one secret key.
struct GpgHome {
    std::string dir;
    GpgHome()
    {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X
        // characters in place. It creates the directory with access for the owner alone.
        char pattern[] = "/tmp/lp-sent-gpg-XXXXXX";
        dir = mkdtemp(pattern);
    }
    // Background processes that gpg started for this home are stopped before the directory under
    // them is deleted. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    ~GpgHome()
    {
        (void)std::system(("gpgconf --homedir " + dir + " --kill all >/dev/null 2>&1").c_str());
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // Returns only the start of a command line; callers append the operation and its files.
    // Loopback pinentry takes the passphrase from the option, so nothing prompts during a test
    // run. The passphrase is single-quoted for the shell and must not contain a single quote.
    std::string gpg(const std::string& passphrase = "") const
    {
        return "gpg --batch --quiet --no-tty --homedir " + dir + " --pinentry-mode loopback --passphrase '" + passphrase
            + "'";
    }
};

} // namespace

// An encrypted send through the real submission server: the Sent copy on the real Dovecot opens
// in the app, and its bytes decrypt with gpg holding only the peer's key and holding only ours.
// The folder listing remembers the login's Sent and Drafts folders; a draft then goes to the
// remembered Drafts folder with no LIST (a folder the server does not mark \Drafts can only be
// reached so), to the listed one when nothing is remembered, and to the listed one after a second
// LIST when the remembered name is gone.
TEST_F(ServerSendIntegration, DraftsGoToTheRememberedFolderElseToTheListedOne)
{
    std::string account = stored_account(static_cast<std::uint16_t>(std::stoi(env.at("LP_SMTP_NOTLS_PORT"))));
    // Uses the wire that stored_account defaults to, so what the commands remember for this login
    // can be looked up and changed under the same target.
    const auto target = mailops::testing::target_over(mailops::testing::Wire::Plaintext, env);
    // Starting with nothing remembered proves that the roles checked below come from the
    // mailboxes_list call.
    mailops::forget_folder_roles(target);
    ASSERT_TRUE(h.call("mailboxes_list", R"({"accountId":")" + account + R"("})").ok);
    auto listed = mailops::remembered_folder_roles(target);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->sent, "Sent");
    EXPECT_EQ(listed->drafts, "Drafts");

    const auto own = unique_name("drafts-kept");
    dove->create(own);
    // Fakes a folder listing with a single entry marked as Drafts, which is how a test can plant
    // any name as the remembered one, including a folder that does not exist.
    auto marked_drafts = [](const std::string& name) {
        imap::ListedMailbox m;
        m.name = name;
        m.special_use = imap::SpecialUse::Drafts;
        return std::vector<imap::ListedMailbox> { m };
    };
    struct Case {
        const char* what;
        std::optional<std::string> remembered;
        std::string lands_in;
    };
    // The third name is generated but never created on the server, so saving there cannot work and
    // the draft has to end up in Drafts.
    const std::vector<Case> cases {
        { "remembered and there", own, own },
        { "nothing remembered", std::nullopt, "Drafts" },
        { "remembered but gone", unique_name("drafts-gone"), "Drafts" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.remembered)
            mailops::remember_folder_roles(target, marked_drafts(*c.remembered));
        else
            mailops::forget_folder_roles(target);
        const std::string subject = unique_name("draft-role");
        Reply saved = h.call("message_save_draft", compose(account, subject));
        ASSERT_TRUE(saved.ok) << saved;
        EXPECT_EQ(server_send_parsed(saved)["mailbox"], c.lands_in);
        EXPECT_NE(search(c.lands_in, subject), "");
        // Each save must also leave the memory pointing at the folder that was really used. In the
        // last case the planted name is replaced by Drafts, while in the first the planted name
        // stays.
        auto roles = mailops::remembered_folder_roles(target);
        ASSERT_TRUE(roles);
        EXPECT_EQ(roles->drafts, c.lands_in);
    }
    // The remembered roles are reached through free functions and not through the harness, so they
    // are cleared here to give later tests on the same login a fresh start.
    mailops::forget_folder_roles(target);
    dove->remove(own);
}

TEST_F(ServerSendIntegration, EncryptedSendsSentCopyOpensInTheAppAndWithGpg)
{
    // A non-zero status means the shell found no gpg, and the test is skipped before it stores an
    // account or sends anything.
    if (std::system("command -v gpg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gpg not installed";
    std::string account = stored_account(static_cast<std::uint16_t>(std::stoi(env.at("LP_SMTP_NOTLS_PORT"))));
    const std::string data = std::string(MAIL_SOURCE_DIR) + "/tests/data/pgp/";
    std::string peer_key = read_text(data + "bob.pub.asc");
    // Built as a JSON value and not by concatenation, because the armoured key spans several lines
    // and its newlines need escaping.
    nlohmann::json import_input
        = { { "input", { { "account_id", account }, { "address", "bob@example.org" }, { "public_key", peer_key } } } };
    // Has to precede the send: "when_possible" can only encrypt to Bob once his key is known.
    Reply imported = h.call("pgp_import_peer_key", import_input.dump());
    ASSERT_TRUE(imported.ok) << imported;
    // Importing a key for the account's own address is refused: its own key serves it.
    nlohmann::json own_input
        = { { "input", { { "account_id", account }, { "address", "lumen@example.org" }, { "public_key", peer_key } } } };
    // The key is the one just accepted for Bob and only the address differs, so the refusal
    // depends on the address.
    Reply own_import = h.call("pgp_import_peer_key", own_input.dump());
    EXPECT_FALSE(own_import.ok);
    EXPECT_NE(own_import.json.find("pgp.import_own_address"), std::string::npos) << own_import;

    const std::string subject = unique_name("sealed");
    // The Cc goes to the account itself, which has its own key, so there is a key for each
    // recipient. It also delivers a copy to the account's INBOX, which the cleanup at the end
    // removes.
    std::string payload = R"({"compose":{"account_id":")" + account
        + R"(","to":"Bob <bob@example.org>","cc":"lumen@example.org","subject":")" + subject
        + R"(","body_text":"the sealed words","encryption":"when_possible"}})";
    Reply sent = h.call("message_send", payload);
    ASSERT_TRUE(sent.ok) << sent;
    auto report = server_send_parsed(sent);
    EXPECT_EQ(report["sent_copy_saved"], true) << sent;
    EXPECT_EQ(report["encryption"]["body_encrypted"], true) << sent;

    std::string found = search("Sent", subject);
    ASSERT_NE(found, "");
    // Takes the UID after the first space of the search output. For "ab12 57" the number parsed is
    // 57; stoul stops at the first character that is not a digit, so a newline or further lines do
    // no harm.
    std::uint32_t uid = static_cast<std::uint32_t>(std::stoul(found.substr(found.find(' ') + 1)));
    Reply opened = h.call("message_get",
        R"({"accountId":")" + account + R"(","mailbox":"Sent","uid":)" + std::to_string(uid) + "}");
    ASSERT_TRUE(opened.ok) << opened;
    auto view = server_send_parsed(opened);
    EXPECT_EQ(view["encryption"]["body_encrypted"], true) << opened;
    EXPECT_NE(view["text"].get<std::string>().find("the sealed words"), std::string::npos) << opened;
    EXPECT_EQ(view["learned_pgp_key"], nullptr) << "opening one's own mail learns nothing";
    EXPECT_EQ(view["pgp_key_change"], nullptr);
    // Opening the Sent copy must not file the account's own key among the peer keys.
    Reply keys = h.call("pgp_peer_keys", R"({"accountId":")" + account + "\"}");
    ASSERT_TRUE(keys.ok) << keys;
    EXPECT_EQ(keys.json.find("lumen@example.org"), std::string::npos) << keys;

    // The same bytes, as the server holds them.
    std::string raw = dove->run("fetch -u lumen text mailbox Sent uid " + std::to_string(uid));
    auto begin = raw.find("-----BEGIN PGP MESSAGE-----");
    auto end = raw.find("-----END PGP MESSAGE-----");
    ASSERT_NE(begin, std::string::npos) << raw;
    ASSERT_NE(end, std::string::npos);
    // The end marker is 25 characters long and has to be part of the block. With begin at 100 and
    // end at 900 the length is 825, so the last character taken is the marker's final dash at 924.
    const std::string armour = raw.substr(begin, end + 25 - begin) + "\n";
    auto record = h.state().pgp->find_account(account);
    ASSERT_TRUE(record);
    // The account's secret key is stored encrypted, so gpg needs the matching passphrase from the
    // credential store to use it.
    auto passphrase = accounts::pgp_passphrase_load(h.state().pgp->applock(), h.state().pgp->credentials(), account);
    ASSERT_TRUE(passphrase);
    struct Holder {
        const char* name;
        std::string secret_key;
        std::string passphrase;
    };
    const Holder holders[] = { { "peer", read_text(data + "bob.sec.asc"), "" },
        { "own", record->encrypted_secret_key, std::string(passphrase->view()) } };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        // A new home for each holder keeps exactly one secret key in reach. With a shared home the
        // second decryption could succeed through the first key and prove nothing.
        GpgHome home;
        write_text(home.dir + "/key.asc", holder.secret_key);
        write_text(home.dir + "/sent.asc", armour);
        // Importing must succeed before decrypting, and both get the same passphrase. Standard
        // error is discarded, so the exit status is the only sign of failure.
        ASSERT_EQ(std::system((home.gpg(holder.passphrase) + " --import " + home.dir + "/key.asc 2>/dev/null").c_str()), 0);
        ASSERT_EQ(std::system((home.gpg(holder.passphrase) + " --output " + home.dir + "/sent.out --decrypt " + home.dir
                                  + "/sent.asc 2>/dev/null")
                                  .c_str()),
            0);
        EXPECT_NE(read_text(home.dir + "/sent.out").find("the sealed words"), std::string::npos);
    }
    dove->run("expunge -u lumen mailbox Sent header subject '" + subject + "'", true);
    dove->run("expunge -u lumen mailbox INBOX header subject '" + subject + "'", true);
}

// Runs the parameterised test once per wire and puts the wire's name into the test name, so a
// failure shows which connection type broke.
INSTANTIATE_TEST_SUITE_P(Wires, ServerSendWireIntegration, ::testing::ValuesIn(mailops::testing::k_all_wires),
    [](const ::testing::TestParamInfo<mailops::testing::Wire>& p) { return mailops::testing::wire_name(p.param); });

TEST_F(ServerSendIntegration, SmtpDownQueuesOnceAndSendNowDeliversIt)
{
    // Picks a port from 28000 to 29999; a random value of 4567, for example, gives 28567. The
    // range fits uint16_t, and the random choice makes it unlikely that two runs meet on one port.
    const auto port = static_cast<std::uint16_t>(28000 + std::random_device {}() % 2000);
    std::string account = stored_account(port);
    const std::string subject = unique_name("queued");
    Reply r = h.call("message_send", compose(account, subject));
    // Queuing counts as a failed call: the reply is an error whose diagnostic tells that the
    // message was kept.
    ASSERT_FALSE(r.ok) << r;
    auto e = server_send_parsed(r);
    EXPECT_EQ(e["message"], "The message could not be sent and is waiting in the outbox. It has not been delivered yet.");
    EXPECT_EQ(e["diagnostic"], "compose.queued_after_transient_failure");
    auto listed = server_send_parsed(h.call("outbox_list", R"({"accountId":")" + account + "\"}"));
    ASSERT_EQ(listed.size(), 1U) << listed;
    EXPECT_EQ(listed[0]["status"], "Queued");
    // The failed immediate send is not counted as an outbox attempt.
    EXPECT_EQ(listed[0]["attempts"], 0);
    // The outgoing-mail issue retries a failed immediate send 120 s later; "send now" is the
    // outbox view's reschedule to now followed by this command.
    EXPECT_GT(listed[0]["nextAttemptAt"].get<std::int64_t>(), static_cast<std::int64_t>(mailops::unix_now_secs()));
    // The entry is not due yet, so the command sends nothing and reports 0. Only after the
    // reschedule below does it become eligible.
    EXPECT_EQ(h.call("outbox_send_now", R"({"accountId":")" + account + "\"}"), resolved("0"));
    ASSERT_EQ(h.call("outbox_reschedule", R"({"outboxId":")" + listed[0]["id"].get<std::string>() + "\"}"),
        resolved("null"));

    // A forwarder on the account's port to the SMTP peer: the server is back.
    std::string pid = shell("python3 -c '\nimport asyncio,sys\nasync def pipe(r,w):\n    try:\n        while (d:=await r.read(65536)):\n            w.write(d); await w.drain()\n    finally:\n        w.close()\n"
                            "async def serve(r,w):\n    ur,uw=await asyncio.open_connection(\"127.0.0.1\","
        + env.at("LP_SMTP_NOTLS_PORT") + ")\n    await asyncio.gather(pipe(r,uw),pipe(ur,w))\nasync def main():\n    s=await asyncio.start_server(serve,\"127.0.0.1\","
        + std::to_string(port) + ")\n    await s.serve_forever()\nasyncio.run(main())' >/dev/null 2>&1 & echo $!");
    // Polls up to 50 times with 100 ms between tries, so the wait is about five seconds plus the
    // time the probes take. If the forwarder never comes up the loop just ends, and the next check
    // reports it.
    for (int i = 0; i < 50; ++i) {
        // The redirection to /dev/tcp opens a connection and fails until something accepts on the
        // port, so "up" is printed only once the forwarder listens.
        if (shell("(exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + ") 2>/dev/null && echo up", true).find("up") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The first call delivers the one entry and the second finds nothing left, which shows that
    // the message goes out once. These checks are EXPECT so that a failure still reaches the kill
    // that ends the forwarder.
    EXPECT_EQ(h.call("outbox_send_now", R"({"accountId":")" + account + "\"}"), resolved("1"));
    EXPECT_EQ(h.call("outbox_send_now", R"({"accountId":")" + account + "\"}"), resolved("0"));
    ::kill(std::stoi(pid), SIGTERM);
    // A delivery from the outbox saves a Sent copy too, just as an immediate send does.
    EXPECT_NE(search("Sent", subject), "");
    dove->run("expunge -u lumen mailbox Sent header subject '" + subject + "'", true);
}

// An immediate send whose connection is lost during DATA, against a private instance of the SMTP
// peer that cuts the connection before the final dot ("data-cut...") or after it, before its
// reply ("data-drop..."). Before the dot nothing can have been accepted: the message waits in the
// outbox. After it the message may have been delivered: the error says so and nothing is queued.
TEST_F(ServerSendIntegration, ConnectionLostBeforeTheDotQueuesAfterItSaysItMayHaveBeenDelivered)
{
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    fs::path dir = mailops::testing::scratch_dir("lp-send-peer-");
    // The peer's certificate and key lie in the same directory as the test CA file.
    fs::path pki = fs::path(env.at("LP_CA_PEM")).parent_path();
    pid_t peer = mailops::testing::spawn({ "/usr/bin/python3", std::string(MAIL_SOURCE_DIR) + "/scripts/servers.d/smtp-peer.py",
                                              dir.string(), (pki / "server.pem").string(), (pki / "server.key").string(),
                                              "0", "0", "0", "0", "0", "--control", dir.string(), "--imap-upstream",
                                              env.at("LP_IMAP_PORT") },
        dir / "peer.log");
    // Must stay ahead of the Stop guard: kill with pid 0 signals the caller's whole process group,
    // which would take the test run down with it.
    ASSERT_NE(peer, 0);
    // Cleans up on each way out, including the early return of a failed ASSERT. The peer is ended
    // and reaped before its directory is removed, so it is no longer writing there.
    struct Stop {
        pid_t pid;
        fs::path dir;
        ~Stop()
        {
            ::kill(pid, SIGTERM);
            mailops::testing::reap(pid);
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } stop { peer, dir };
    // The peer's port numbers are known only from this file, so nothing can connect before it
    // appears. On a timeout the peer's log goes into the failure message.
    ASSERT_TRUE(mailops::testing::wait_for(dir / "ports", 20s)) << mailops::testing::file_text(dir / "peer.log");
    std::map<std::string, std::string> ports;
    std::istringstream lines(mailops::testing::file_text(dir / "ports"));
    // Each line is split at its first equals sign: "notls=40123" becomes the key notls with the
    // value 40123.
    for (std::string line; std::getline(lines, line);)
        ports[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    std::string account = stored_account(static_cast<std::uint16_t>(std::stoi(ports.at("notls"))));
    // A large attachment keeps the client writing when the peer cuts the connection.
    fs::path big = dir / "big.bin";
    // The temporary stream is closed at the end of this statement, so all 6 MiB are on disk before
    // the first send reads the file.
    std::ofstream(big, std::ios::binary) << std::string(6 * 1024 * 1024, 'z');
    // compose() has fixed recipients and no attachments, so the payload is built here. json_string
    // supplies the quotes and escaping for the path, which is why none are written around it.
    auto send_to = [&](const std::string& to, const std::string& subject) {
        return h.call("message_send", R"({"compose":{"account_id":")" + account + R"(","to":")" + to
                + R"(","subject":")" + subject + R"(","body_text":"x","attachment_paths":[)"
                + core::json::json_string(big.string()) + R"(],"encryption":"clear"}})");
    };
    auto outbox = [&] { return server_send_parsed(h.call("outbox_list", R"({"accountId":")" + account + "\"}")); };

    // The recipient address is what tells the peer how to behave, so the two sends need different
    // addresses but can share the account and the attachment.
    Reply cut = send_to("data-cut-x@example.org", unique_name("cut"));
    ASSERT_FALSE(cut.ok) << cut;
    EXPECT_EQ(server_send_parsed(cut)["diagnostic"], "compose.queued_after_transient_failure") << cut;
    EXPECT_EQ(outbox().size(), 1U);

    Reply dropped = send_to("data-drop-x@example.org", unique_name("drop"));
    ASSERT_FALSE(dropped.ok) << dropped;
    EXPECT_EQ(server_send_parsed(dropped)["diagnostic"], "smtp.data.unparseable_reply") << dropped;
    EXPECT_EQ(server_send_parsed(dropped)["message"], std::string(smtp::k_may_have_been_delivered_message));
    // The entry from the cut send is still waiting, so an unchanged count of one means that the
    // dropped message added nothing.
    EXPECT_EQ(outbox().size(), 1U) << "a message that may have left is never queued again";
}

} // namespace
} // namespace commands::testing
