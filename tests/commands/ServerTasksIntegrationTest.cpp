// The task commands of this package against the shared Dovecot and SMTP peers, through the
// dispatcher: bulk delete, move and flags (with and without MOVE/UIDPLUS), the archive name, the
// password change proven against both servers, attachment get/save and a rules run. Effects are
// read back with doveadm.
#include "../mailops/Support.h"
#include "Harness.h"

#include "core/Json.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace commands {
namespace {

using namespace commands::testing;
using mailops::testing::Doveadm;
using mailops::testing::simple_message;
using mailops::testing::unique_name;

// Each test gets its own application state, but the mail servers are shared between tests. Folders
// made through folder() are therefore given unique names and removed afterwards, and messages put
// into Trash are cleared by the tests themselves.
class CommandsIntegration : public ::testing::Test {
protected:
    CommandsIntegration()
        : m_backend(std::make_shared<credentials::testing::FaultyBackend>())
        , h(m_backend)
    {
        h.register_state();
    }

    void SetUp() override
    {
        // The environment is checked before the at() calls below, which throw when a key is
        // absent.
        m_env = mailops::testing::server_env();
        MAILOPS_REQUIRE_SERVERS(m_env);
        m_main.emplace(m_env.at("LP_DOVECOT_CONF"));
        m_noext.emplace(m_env.at("LP_DOVECOT_NOEXT_CONF"));
    }

    void TearDown() override
    {
        // Also runs when SetUp stops early. Then nothing has been recorded, and the empty Doveadm
        // members are not touched.
        for (auto& [dove, name] : m_created)
            dove->remove(name);
    }

    /// An account on the instance (its IMAP port key) with the SMTP peer at `smtp_port_key`;
    /// returns its id in upper case, so every command proves it reads the canonical id.
    std::string add_account(const char* imap_port_key = "LP_IMAP_PORT", const char* smtp_port_key = "LP_SMTP_NOTLS_PORT",
        bool store_password = true)
    {
        // Writes the account straight into the store instead of calling account_add, so no server
        // is contacted. That allows accounts whose SMTP port refuses mail or that have no
        // password.
        store::Account account;
        account.id = core::uuid_v4_bytes();
        account.display_name = "Lumen";
        account.email_address = core::mailbox_address_new(std::nullopt, "lumen", "example.org");
        account.imap = { "127.0.0.1", static_cast<std::uint16_t>(std::stoi(m_env.at(imap_port_key))),
            store::TlsMode::PlaintextLocalhostOnly, m_env.at("LP_IMAP_USER"), store::AuthMethod::Password };
        account.smtp = { "127.0.0.1", static_cast<std::uint16_t>(std::stoi(m_env.at(smtp_port_key))),
            store::TlsMode::PlaintextLocalhostOnly, m_env.at("LP_IMAP_USER"), store::AuthMethod::Password };
        account.credential_reference = store::uuid_text(account.id);
        EXPECT_TRUE(h.state().accounts->insert(account));
        // The credential is stored under this lower-case form, and only afterwards is the id put
        // in capitals. Changing the case first would file the password under a key that the
        // commands do not read.
        std::string id = core::uuid_format(account.id);
        if (store_password) {
            EXPECT_TRUE(credentials::credential_set(
                h.state().pgp->credentials(), id, core::SecretString(std::string_view(m_env.at("LP_IMAP_PASSWORD")))));
        }
        // toupper is defined for unsigned char values, hence the parameter type and the cast back.
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
        return id;
    }

    // The folder is recorded together with its server, because a test may use both instances and
    // TearDown must remove it from the right one.
    std::string folder(Doveadm& dove, std::string_view stem)
    {
        std::string name = unique_name(stem);
        dove.create(name);
        m_created.emplace_back(&dove, name);
        return name;
    }

    // The mailbox name is escaped as a JSON string, while rest is appended as it stands and must
    // be empty or start with a comma.
    std::string args(const std::string& account, const std::string& mailbox, const std::string& rest)
    {
        return R"({"accountId":")" + account + R"(","mailbox":)" + core::json::json_string(mailbox) + rest + "}";
    }

    // Declared before the harness, which is built from it; members are initialised in the order of
    // declaration.
    std::shared_ptr<credentials::testing::FaultyBackend> m_backend;
    Harness h;
    std::map<std::string, std::string> m_env;
    std::optional<Doveadm> m_main;
    std::optional<Doveadm> m_noext;
    // The pointers refer to m_main and m_noext, which are filled once in SetUp and outlive these
    // entries.
    std::vector<std::pair<Doveadm*, std::string>> m_created;
};

// Runs the same deletion on a server with the MOVE and UIDPLUS extensions and on one without. The
// reply is the same for both; what remains in the source folder differs.
TEST_F(CommandsIntegration, BulkDeleteMovesToTrashOnBothServers)
{
    for (bool noext : { false, true }) {
        Doveadm& dove = noext ? *m_noext : *m_main;
        std::string account = add_account(noext ? "LP_IMAP_NOEXT_PORT" : "LP_IMAP_PORT");
        std::string name = folder(dove, "bulkdel");
        std::string tag = unique_name("del");
        std::vector<std::uint32_t> uids;
        for (int i = 0; i < 3; ++i)
            uids.push_back(dove.save(name, simple_message("d", "<" + tag + std::to_string(i) + "@lp>")));
        // Deliberately out of order and with one uid twice. Three entries name two messages, so
        // the reply must say 2 changed.
        std::string list = "[" + std::to_string(uids[2]) + "," + std::to_string(uids[0]) + "," + std::to_string(uids[2]) + "]";
        Reply r = h.call("messages_delete_bulk",
            args(account, name, R"(,"uids":)" + list + R"(,"expectedUidValidity":)" + std::to_string(dove.uid_validity(name))));
        EXPECT_EQ(r, resolved(R"({"changed":2,"recoverable":true})")) << noext;
        for (int i : { 0, 2 }) {
            std::string id = "<" + tag + std::to_string(i) + "@lp>";
            // Searches by Message-ID, since a message gets a new uid when it arrives in another
            // folder.
            EXPECT_FALSE(dove.run("search -u lumen mailbox Trash header Message-ID '" + id + "'").empty());
            // Trash is shared with other tests, so the moved messages are removed from it.
            dove.run("expunge -u lumen mailbox Trash header Message-ID '" + id + "'", true);
        }
        if (noext) {
            // Without MOVE and UIDPLUS the copied messages stay behind, marked \Deleted.
            EXPECT_EQ(dove.messages(name), 3U);
            EXPECT_NE(dove.flags(name, uids[0]).find("\\Deleted"), std::string::npos);
        } else {
            EXPECT_EQ(dove.messages(name), 1U);
        }
        // The middle message was not selected and must not carry the mark on either server.
        EXPECT_EQ(dove.flags(name, uids[1]).find("\\Deleted"), std::string::npos);
    }
}

// Two cases that look alike: deleting inside Trash removes for good, so recoverable is false,
// while a folder that differs from Trash in case alone is treated like an ordinary one.
TEST_F(CommandsIntegration, BulkDeleteInTrashIsInPlaceAndAFolderNamedTrashInSmallLettersMovesToTrash)
{
    std::string account = add_account();
    std::string tag = unique_name("intrash");
    auto uid = m_main->save("Trash", simple_message("t", "<" + tag + "@lp>"));
    // The keyword makes the later check meaningful. A message still present would list at least
    // $Keep, so empty flags prove that it is gone and not merely unflagged.
    m_main->run("flags add -u lumen '$Keep' mailbox Trash uid " + std::to_string(uid));
    Reply r = h.call("messages_delete_bulk",
        args(account, "Trash",
            R"(,"uids":[)" + std::to_string(uid) + R"(],"expectedUidValidity":)" + std::to_string(m_main->uid_validity("Trash"))));
    EXPECT_EQ(r, resolved(R"({"changed":1,"recoverable":false})"));
    EXPECT_EQ(m_main->flags("Trash", uid), "");

    // "trash" beside "Trash" is another folder: its messages go to Trash, recoverable.
    m_main->create("trash");
    // Recorded by hand because the folder needs this exact name and cannot come from folder().
    m_created.emplace_back(&*m_main, "trash");
    auto small = m_main->save("trash", simple_message("s", "<" + tag + "-small@lp>"));
    r = h.call("messages_delete_bulk",
        args(account, "trash",
            R"(,"uids":[)" + std::to_string(small) + R"(],"expectedUidValidity":)" + std::to_string(m_main->uid_validity("trash"))));
    EXPECT_EQ(r, resolved(R"({"changed":1,"recoverable":true})"));
    // The copy in Trash is what makes the reply's recoverable true for this folder.
    EXPECT_FALSE(m_main->run("search -u lumen mailbox Trash header Message-ID '<" + tag + "-small@lp>'").empty());
    m_main->run("expunge -u lumen mailbox Trash header Message-ID '<" + tag + "-small@lp>'", true);
}

// Deleting in place (the folder is Trash) a selection that holds a message another client has
// expunged: that message is passed over and not counted, on both servers.
TEST_F(CommandsIntegration, BulkDeleteInPlaceDoesNotCountAGoneMessage)
{
    // The missing uid stands first in the list, so the run must go on past it to reach the message
    // that is still there.
    for (bool noext : { false, true }) {
        SCOPED_TRACE(noext);
        Doveadm& dove = noext ? *m_noext : *m_main;
        std::string account = add_account(noext ? "LP_IMAP_NOEXT_PORT" : "LP_IMAP_PORT");
        std::string tag = unique_name("trgone");
        auto kept = dove.save("Trash", simple_message("k", "<" + tag + "-kept@lp>"));
        auto gone = dove.save("Trash", simple_message("g", "<" + tag + "-gone@lp>"));
        // Done through doveadm and not through the application, which gets no notice of it before
        // the command.
        dove.run("expunge -u lumen mailbox Trash uid " + std::to_string(gone));
        Reply r = h.call("messages_delete_bulk",
            args(account, "Trash",
                R"(,"uids":[)" + std::to_string(gone) + "," + std::to_string(kept) + R"(],"expectedUidValidity":)"
                    + std::to_string(dove.uid_validity("Trash"))));
        EXPECT_EQ(r, resolved(R"({"changed":1,"recoverable":false})"));
        // Without UIDPLUS the message stays, marked \Deleted.
        EXPECT_EQ(dove.flags("Trash", kept), noext ? "\\Deleted" : "");
        // Needed above all on the server without UIDPLUS, where the marked message is still in the
        // shared Trash.
        dove.run("expunge -u lumen mailbox Trash header Message-ID '<" + tag + "-kept@lp>'", true);
    }
}

// Flags are set first and the move comes last, so the move works on messages that already carry
// flags and keywords.
TEST_F(CommandsIntegration, BulkMoveAndFlags)
{
    std::string account = add_account();
    std::string from = folder(*m_main, "mvfrom");
    std::string to = folder(*m_main, "mvto");
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < 3; ++i)
        uids.push_back(m_main->save(from, simple_message("m", "<" + unique_name("mv") + "@lp>")));
    const std::string validity = std::to_string(m_main->uid_validity(from));
    // \Draft and $Work are not among the three flags that the command sets. They must survive, so
    // the update may not replace the whole flag list.
    m_main->run("flags add -u lumen '\\Draft $Work' mailbox '" + from + "' uid " + std::to_string(uids[0]));
    // The second update is written as an array of uid, seen, flagged and answered. The third names
    // the same uid again with other values: the later one wins, leaving \Answered without \Seen,
    // and the reply counts two messages, not three updates.
    Reply flags = h.call("messages_set_flags_bulk",
        args(account, from,
            R"(,"updates":[{"uid":)" + std::to_string(uids[0]) + R"(,"seen":true,"flagged":true,"answered":false},[)"
                + std::to_string(uids[1]) + R"(,true,false,false],{"uid":)" + std::to_string(uids[1])
                + R"(,"seen":false,"flagged":false,"answered":true}],"expectedUidValidity":)" + validity));
    EXPECT_EQ(flags, resolved("2"));
    auto first = m_main->flags(from, uids[0]);
    EXPECT_NE(first.find("\\Seen"), std::string::npos) << first;
    EXPECT_NE(first.find("\\Draft"), std::string::npos) << first;
    EXPECT_NE(first.find("$Work"), std::string::npos) << first;
    auto second = m_main->flags(from, uids[1]);
    EXPECT_EQ(second.find("\\Seen"), std::string::npos) << second;
    EXPECT_NE(second.find("\\Answered"), std::string::npos) << second;

    // INBOX is the one mailbox name that IMAP reads without regard to case, so source and
    // destination are the same here. The reply is 0, even though no uid validity was sent.
    EXPECT_EQ(h.call("messages_move_bulk", args(account, "INBOX", R"(,"uids":[1],"toMailbox":"inbox")")), resolved("0"));
    EXPECT_EQ(diagnostic(h.call("messages_move_bulk", args(account, from, R"(,"uids":[1],"toMailbox":"  ")"))),
        "destination mailbox is empty");
    // Without the expected uid validity a uid might by now mean another message, so a move between
    // different folders is refused.
    EXPECT_EQ(diagnostic(h.call("messages_move_bulk",
                  args(account, from, R"(,"uids":[1],"toMailbox":)" + core::json::json_string(to)))),
        "expected uidvalidity missing; refresh before acting");
    // The uids are again out of order. The two moved messages are counted in the destination
    // below.
    Reply moved = h.call("messages_move_bulk",
        args(account, from,
            R"(,"uids":[)" + std::to_string(uids[2]) + "," + std::to_string(uids[0]) + R"(],"toMailbox":)"
                + core::json::json_string(to) + R"(,"expectedUidValidity":)" + validity));
    EXPECT_EQ(moved, resolved("2"));
    EXPECT_EQ(m_main->messages(to), 2U);
}

// None of these calls sends an expected uid validity, and still the selection error is the one
// reported, so the selection is checked first.
TEST_F(CommandsIntegration, SelectionChecksComeBeforeAnyConnection)
{
    std::string account = add_account();
    std::string many = "[";
    // Makes 501 entries but 400 different uids, 1 to 400, as entry 400 starts again at 1. The
    // refusal shows that the limit applies to the list as sent, before duplicates are dropped.
    // Adding 1 keeps out uid 0, which has an error of its own.
    for (int i = 0; i < 501; ++i)
        many += (i ? "," : "") + std::to_string(i % 400 + 1);
    many += "]";
    EXPECT_EQ(diagnostic(h.call("messages_delete_bulk", args(account, "INBOX", R"(,"uids":)" + many))),
        "bulk.selection_limit");
    EXPECT_EQ(diagnostic(h.call("messages_delete_bulk", args(account, "INBOX", R"(,"uids":[])"))), "bulk.empty_selection");
    EXPECT_EQ(diagnostic(h.call("messages_move_bulk", args(account, "INBOX", R"(,"uids":[0],"toMailbox":"x")"))),
        "bulk.zero_uid");
}

// The name comes from the server, so an account without a stored password fails on the credential
// and gets no default name in reply.
TEST_F(CommandsIntegration, ArchiveFoundBySpecialUse)
{
    std::string account = add_account();
    EXPECT_EQ(h.call("mailbox_archive_name", R"({"accountId":")" + account + "\"}"), resolved("\"Archive\""));
    std::string missing_password = add_account("LP_IMAP_PORT", "LP_SMTP_NOTLS_PORT", false);
    EXPECT_EQ(diagnostic(h.call("mailbox_archive_name", R"({"accountId":")" + missing_password + "\"}")),
        "credentials.no_entry");
}

// Three attempts: a wrong password, a right one with an SMTP server that fails, and a right one
// with both servers working. The first two must leave the snapshot as it was.
TEST_F(CommandsIntegration, PasswordIsStoredOnlyWhenBothServersAcceptIt)
{
    std::string account = add_account("LP_IMAP_PORT", "LP_SMTP_NOTLS_PORT", false);
    std::string before = h.snapshot();
    Reply wrong = h.call("account_set_password", R"({"accountId":")" + account + R"(","password":"not-it"})");
    EXPECT_FALSE(wrong.ok) << wrong;
    EXPECT_EQ(nlohmann::json::parse(wrong.json)["code"], "AuthenticationFailed") << wrong;
    EXPECT_EQ(h.snapshot(), before);

    // IMAP accepts this password, so the failure comes from the SMTP side. A command that stored
    // the password after the IMAP login would change the snapshot.
    std::string refusing_smtp = add_account("LP_IMAP_PORT", "LP_SMTP_DROP_PORT", false);
    // Taken again, because adding the second account changed the state.
    before = h.snapshot();
    Reply smtp = h.call("account_set_password",
        R"({"accountId":")" + refusing_smtp + R"(","password":)" + core::json::json_string(m_env.at("LP_IMAP_PASSWORD")) + "}");
    EXPECT_FALSE(smtp.ok) << smtp;
    EXPECT_EQ(h.snapshot(), before);

    // Uses the account whose first attempt failed, which shows that a refusal does not block a
    // later try.
    Reply ok = h.call("account_set_password",
        R"({"accountId":")" + account + R"(","password":)" + core::json::json_string(m_env.at("LP_IMAP_PASSWORD")) + "}");
    EXPECT_EQ(ok, resolved("null"));
    // The command was given the id in capitals. Reading the credential back under the lower-case
    // id proves that it was stored under the canonical key.
    std::string canonical = account;
    std::transform(canonical.begin(), canonical.end(), canonical.begin(),
        [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    auto stored = credentials::credential_get(h.state().pgp->credentials(), canonical);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->view(), m_env.at("LP_IMAP_PASSWORD"));
}

// The message has a text body and one attachment of four bytes. AAEC/w== decodes to 0, 1, 2 and
// 255, which includes a zero byte and one that is not valid UTF-8, so handling the content as text
// would damage it.
TEST_F(CommandsIntegration, AttachmentGetAndSave)
{
    std::string account = add_account();
    std::string name = folder(*m_main, "attach");
    std::string message = "From: Alice <alice@example.org>\r\nTo: lumen@example.org\r\nSubject: att\r\n"
                          "Message-ID: <" + unique_name("att") + "@lp>\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                          "--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                          "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                          "AAEC/w==\r\n--b1--\r\n";
    auto uid = m_main->save(name, message);
    // The arguments common to the calls below; each adds its own index, and the saves a
    // destination too.
    const std::string where = R"(,"expectedUidValidity":)" + std::to_string(m_main->uid_validity(name)) + R"(,"uid":)"
        + std::to_string(uid);
    EXPECT_EQ(h.call("attachment_get", args(account, name, where + R"(,"index":0)")),
        resolved(R"({"filename":"data.bin","mime_type":"application/octet-stream","bytes":[0,1,2,255],"inline":false,"content_id":null})"));
    // The index counts attachments from 0 and leaves out the text body, so 1 is already past the
    // end.
    EXPECT_FALSE(h.call("attachment_get", args(account, name, where + R"(,"index":1)")).ok);

    // The destination exists and is longer than the attachment, so leftover bytes would show if
    // the file were not cut. Its name differs from data.bin, which the reply must still give. The
    // braces around the stream close it before the command runs.
    auto path = h.dir() / "saved-under-another-name";
    { std::ofstream(path) << "old contents, longer than the attachment"; }
    EXPECT_EQ(h.call("attachment_save",
                  args(account, name, where + R"(,"index":0,"destination":)" + core::json::json_string(path.string()))),
        resolved("\"data.bin\""));
    std::ifstream in(path, std::ios::binary);
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length is given because the literal begins with a zero byte, where a plain C string
    // would end at once.
    EXPECT_EQ(saved, std::string("\x00\x01\x02\xff", 4));
    std::filesystem::remove(path);

    // The parent directory does not exist and is not created; the reply carries both a diagnostic
    // and a message for the user.
    Reply failed = h.call("attachment_save",
        args(account, name,
            where + R"(,"index":0,"destination":)" + core::json::json_string((h.dir() / "no-such-dir" / "f").string())));
    EXPECT_EQ(diagnostic(failed), "attachment.write_failed");
    EXPECT_EQ(nlohmann::json::parse(failed.json)["message"], "That file could not be written. Check the folder and try again.");
}

// With no rules set the messages are still counted as examined, and each of the other counters
// stays 0.
TEST_F(CommandsIntegration, RulesRunWithNoRulesOnlyExamines)
{
    std::string account = add_account();
    std::string name = folder(*m_main, "rules");
    for (int i = 0; i < 3; ++i)
        m_main->save(name, simple_message("r", "<" + unique_name("rr") + "@lp>"));
    EXPECT_EQ(h.call("rules_run", args(account, name, "")),
        resolved(R"({"examined":3,"matched":0,"markedRead":0,"flagged":0,"moved":0,"trashed":0,"snoozed":0,"skippedNoTrash":0,"skippedUnknownFolder":0})"));
}

// Runs the same rule twice over a folder larger than one run examines. Each subject contains the
// word the rule looks for, so matched equals examined and the limit shows in both counters.
TEST_F(CommandsIntegration, RulesRunExaminesTheNewest200Of350)
{
    std::string account = add_account();
    std::string name = folder(*m_main, "rules350");
    // One doveadm save per message, but one shell for all of them.
    auto dir = h.dir() / "r350";
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 350; ++i)
        std::ofstream(dir / std::to_string(i), std::ios::binary)
            << simple_message("report " + std::to_string(i), "<" + unique_name("r350") + "@lp>");
    // The numeric sort saves the files as 0, 1, 2 and so on; a plain listing would put 10 before 2
    // and upset the order by age. The loop stops at the first save that fails.
    mailops::testing::shell("for f in $(ls " + dir.string() + " | sort -n); do doveadm -c '" + m_env.at("LP_DOVECOT_CONF")
        + "' save -u lumen -m '" + name + "' < " + dir.string() + "/$f || exit 1; done");
    // Stops here if a save failed, as the counters below would otherwise be measured on a smaller
    // folder.
    ASSERT_EQ(m_main->messages(name), 350U);
    // stop_processing has no effect with a single rule, but the rule id must be a fresh UUID.
    std::string rules = R"({"rules":{"rules":[{"id":")" + core::uuid_v4()
        + R"(","name":"read reports","enabled":true,"condition":{"SubjectContains":"report"},"actions":["MarkRead"],)"
          R"("stop_processing":false}]}})";
    ASSERT_TRUE(h.call("rules_set", rules).ok);
    EXPECT_EQ(h.call("rules_run", args(account, name, "")),
        resolved(R"({"examined":200,"matched":200,"markedRead":200,"flagged":0,"moved":0,"trashed":0,"snoozed":0,"skippedNoTrash":0,"skippedUnknownFolder":0})"));
    // The second run matches 200 again but marks none, because those messages are already read.
    // Had it gone on to the 150 older ones, markedRead would not be 0.
    EXPECT_EQ(h.call("rules_run", args(account, name, "")),
        resolved(R"({"examined":200,"matched":200,"markedRead":0,"flagged":0,"moved":0,"trashed":0,"snoozed":0,"skippedNoTrash":0,"skippedUnknownFolder":0})"));
}

} // namespace
} // namespace commands
