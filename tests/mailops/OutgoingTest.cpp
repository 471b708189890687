// Outgoing preparation (recipient lists, attachment files, the failure table, the policy's
// outcome) and sending one message against the aiosmtpd peer and Dovecot (Sent copy read back
// with doveadm).
#include "../accounts/PgpTestSupport.h"
#include "Support.h"

#include "accounts/PgpCommands.h"
#include "accounts/PgpStore.h"
#include "mailops/FolderRoles.h"
#include "mailops/OutboxDelivery.h"
#include "mailops/Outgoing.h"
#include "mime/Parse.h"
#include "openpgp/Cert.h"
#include "smtp/Config.h"

#include <fstream>
#include <gtest/gtest.h>

namespace mailops::testing {
namespace {

namespace fs = std::filesystem;

// Follows a message from what the user typed to what the servers hold. Recipient text is parsed,
// attachment paths are read within limits, prepare_outgoing_message applies the policy and yields
// an envelope with finished bytes, and send_one_message gives those to SMTP and then files a Sent
// copy over IMAP. The early tests need no server; the sending fixtures skip without one, and the
// last fixture prepares a protected message and sends it for real. Refusals are checked by code
// and diagnostic, and preparation tests also count saved key-store events, which a refused message
// must not add to.
struct RecipientCase {
    // Also used as the generated test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* text;
    std::vector<std::string> bare; // empty with ok=false: the list is refused
    bool ok;
};

// Carries no state: each case is one text with the bare addresses expected from it.
class RecipientLists : public ::testing::TestWithParam<RecipientCase> { };

TEST_P(RecipientLists, split_and_parse)
{
    const auto& c = GetParam();
    auto parsed = validate_recipients(c.text);
    if (!c.ok) {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code, core::ErrorCode::PolicyViolation);
        EXPECT_EQ(parsed.error().diagnostic.value_or(""), "compose.invalid_recipient");
        EXPECT_EQ(parsed.error().message, "One of the recipient addresses is not valid.");
        return;
    }
    ASSERT_TRUE(parsed) << parsed.error().diagnostic.value_or("");
    std::vector<std::string> bare;
    for (const auto& a : *parsed)
        bare.push_back(core::mailbox_address_bare(a));
    EXPECT_EQ(bare, c.bare);
}

INSTANTIATE_TEST_SUITE_P(Preparation, RecipientLists,
    ::testing::Values(RecipientCase { "separators", "a@x.org, ;b@y.org\n", { "a@x.org", "b@y.org" }, true },
        RecipientCase { "blank", "  \n ", {}, true },
        RecipientCase { "angle_only", "<a@x.org>", { "a@x.org" }, true },
        RecipientCase { "display_form", "Ann Example <a@x.org>; \"Doe, John\" <j@y.org>", { "a@x.org", "j@y.org" },
            true },
        RecipientCase { "comma_inside_quotes", "\"Last, First\" <f@x.org>", { "f@x.org" }, true },
        RecipientCase { "not_an_address", "a@x.org, nobody", {}, false },
        RecipientCase { "two_in_one_piece", "a@x.org b@y.org", {}, false },
        RecipientCase { "name_without_address", "Ann <>", {}, false },
        RecipientCase { "group", "team: a@x.org;", {}, false }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// One parsed value serves both uses: it keeps the display name for the header, while
// mailbox_address_bare strips it down to what SMTP takes as a recipient.
TEST(PreparationPure, display_name_goes_to_the_header_bare_address_to_the_envelope)
{
    auto parsed = validate_recipients("Ann Example <ann@x.org>");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0].display_name.value_or(""), "Ann Example");
    EXPECT_EQ(core::mailbox_address_bare((*parsed)[0]), "ann@x.org");
}

TEST(PreparationPure, content_types_by_extension)
{
    // Only the part after the last dot counts, in any letter case: "archive.tar.gz" is looked up
    // as gz. A leading dot, a trailing dot or no dot at all means no extension, and those names
    // get the generic binary type.
    const std::pair<const char*, const char*> cases[] = { { "a.PDF", "application/pdf" },
        { "archive.tar.gz", "application/gzip" }, { ".bashrc", "application/octet-stream" },
        { "name.", "application/octet-stream" }, { "noext", "application/octet-stream" },
        { "x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document" },
        { "k.asc", "application/pgp-keys" }, { "photo.JpEg", "image/jpeg" } };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(content_type_for_filename(name), type) << name;
}

// A scratch directory for each test, holding real files, because the code under test takes paths.
class AttachmentFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run side by side out of each other's files.
        m_dir = fs::temp_directory_path() / ("lp-attach-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        // The overload with an error code does not throw, so a failed clean-up cannot hide the
        // result of the test.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    // Makes a file of a given size without writing its content: it is created empty, then
    // extended, and the added part reads as zeros. This keeps files at the size limit cheap.
    std::string sparse(const std::string& name, std::uint64_t size)
    {
        auto path = m_dir / name;
        { std::ofstream(path, std::ios::binary); }
        // The braces around the stream above have closed the file by now, so the resize works on a
        // file nobody holds open.
        fs::resize_file(path, size);
        return path.string();
    }
    fs::path m_dir;
};

TEST_F(AttachmentFiles, limits_and_failures)
{
    auto small = (m_dir / "Report.PDF").string();
    // The temporary stream is destroyed at the end of this statement, which flushes the eight
    // bytes before the file is read.
    std::ofstream(small, std::ios::binary) << "%PDF-1.4";
    auto read = attachments_from_paths({ small });
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].name, "Report.PDF");
    EXPECT_EQ((*read)[0].content_type, "application/pdf");
    EXPECT_EQ(std::string((*read)[0].bytes.begin(), (*read)[0].bytes.end()), "%PDF-1.4");

    // The limit is inclusive: a file of exactly k_max_attachment_bytes is read in full, and one
    // byte more is refused below.
    auto exact = attachments_from_paths({ sparse("exact.bin", k_max_attachment_bytes) });
    ASSERT_TRUE(exact);
    EXPECT_EQ((*exact)[0].bytes.size(), k_max_attachment_bytes);

    // The small file comes first and is readable, yet the call returns only the error: there is no
    // partial list.
    auto over = attachments_from_paths({ small, sparse("over.bin", k_max_attachment_bytes + 1) });
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, core::ErrorCode::AttachmentTooLarge);
    EXPECT_EQ(over.error().diagnostic.value_or(""), "compose.attachment_too_large");

    auto missing = attachments_from_paths({ (m_dir / "absent.txt").string() });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, core::ErrorCode::StorageFailure);
    EXPECT_EQ(missing.error().diagnostic.value_or(""), "compose.attachment_read_failed");
    EXPECT_EQ(missing.error().message, "That attachment could not be read. Check the file and try again.");

    // 513 paths of which none exists: refused on the count, before any file is opened.
    std::vector<std::string> many(513, (m_dir / "absent.txt").string());
    auto counted = attachments_from_paths(many);
    ASSERT_FALSE(counted);
    // The diagnostic shows the order of the checks: had a file been tried first, this would be the
    // read failure of the missing path.
    EXPECT_EQ(counted.error().diagnostic.value_or(""), "compose.attachment_count_exceeded");
    EXPECT_EQ(counted.error().message, "Too many attachments were selected.");
    // No paths is not an error; it gives an empty list.
    EXPECT_TRUE(attachments_from_paths({})->empty());
}

// A stored account with its key store; compose inputs are prepared against it.
class Preparation : public accounts::testing::AccountsFixture {
protected:
    // The base fixture has to come first, as it creates the stores that the account is added to.
    void SetUp() override
    {
        AccountsFixture::SetUp();
        m_account = add_account("me@lumen.test", "Me Myself");
    }
    // A small input that prepares successfully, so a test changes just the field it is about.
    // Clear is chosen because it needs no key for the recipient.
    ComposeInput clear_input(std::string to = "friend@lumen.test")
    {
        ComposeInput input;
        input.to = std::move(to);
        input.subject = "hello";
        input.body_text = "body";
        input.encryption = EncryptionPreference::Clear;
        return input;
    }
    // Counts how often the event name occurs in the key store's text. In these tests a successful
    // preparation adds one and a refused one adds none, which shows whether anything was saved.
    std::size_t saved_audits() const
    {
        std::string text = pgp_text();
        std::size_t count = 0;
        for (auto at = text.find("engine_state_saved"); at != std::string::npos;
             at = text.find("engine_state_saved", at + 1))
            ++count;
        return count;
    }
    accounts::AccountView m_account;
};

// Each row spoils one valid input and names the error that must come out. Rows with two faults fix
// the order of the checks: a missing To is reported before a bad Cc, and unsupported content
// before a bad To.
TEST_F(Preparation, failure_table)
{
    struct Case {
        const char* name;
        std::function<void(ComposeInput&)> change;
        core::ErrorCode code;
        const char* diagnostic;
        // Null where a row leaves the wording unchecked; code and diagnostic are compared for each
        // row.
        const char* message;
    };
    const std::string long_reason(300, 'r');
    const Case cases[] = {
        { "no_to_with_cc", [](ComposeInput& i) { i.to = " "; i.cc = "c@lumen.test"; },
            core::ErrorCode::PolicyViolation, "compose.no_recipients", "Add at least one recipient." },
        { "no_to_invalid_cc", [](ComposeInput& i) { i.to = ""; i.cc = "bad"; }, core::ErrorCode::PolicyViolation,
            "compose.no_recipients", "Add at least one recipient." },
        { "invalid_bcc", [](ComposeInput& i) { i.bcc = "x y"; }, core::ErrorCode::PolicyViolation,
            "compose.invalid_recipient", "One of the recipient addresses is not valid." },
        { "unsupported_before_recipients",
            [](ComposeInput& i) { i.has_unsupported_content = true; i.to = "bad"; },
            core::ErrorCode::PolicyViolation, "compose.unsupported_content",
            "This message contains incomplete or unsupported content. Sending is blocked to prevent data loss." },
        { "from_not_identity", [](ComposeInput& i) { i.from_address = "stranger@lumen.test"; },
            core::ErrorCode::PolicyViolation, "compose.from_not_an_identity", nullptr },
        { "missing_file", [](ComposeInput& i) { i.attachment_paths = { "/nonexistent/lp/file.txt" }; },
            core::ErrorCode::StorageFailure, "compose.attachment_read_failed", nullptr },
    };
    for (const auto& c : cases) {
        // A fresh input for each row, so that one row's change cannot leak into the next.
        auto input = clear_input();
        c.change(input);
        auto prepared = prepare_outgoing_message(*m_prefs, *m_store, m_account, input);
        ASSERT_FALSE(prepared) << c.name;
        EXPECT_EQ(prepared.error().code, c.code) << c.name;
        EXPECT_EQ(prepared.error().diagnostic.value_or(""), c.diagnostic) << c.name;
        if (c.message) {
            EXPECT_EQ(prepared.error().message, c.message) << c.name;
        }
    }
    auto input = clear_input();
    input.has_unsupported_content = true;
    input.unsupported_content_reason = long_reason;
    auto cut = prepare_outgoing_message(*m_prefs, *m_store, m_account, input);
    ASSERT_FALSE(cut);
    // The 300-character reason is cut to 256 characters and an ellipsis is added. In UTF-8 the
    // ellipsis takes three bytes, so the text is 259 bytes long.
    EXPECT_EQ(cut.error().message, std::string(256, 'r') + "\u2026");
    // The six rows and the long reason were all refused, and none of them left a saved event.
    EXPECT_EQ(saved_audits(), 0u);
}

// Prepares the same rich input twice, changing only the draft reference, and checks both the
// envelope and the built bytes.
TEST_F(Preparation, clear_message_envelope_bodies_attachments_and_draft)
{
    auto input = clear_input("Friend One <one@lumen.test>, two@lumen.test");
    input.cc = "cc@lumen.test";
    input.bcc = "hidden@lumen.test";
    input.body_text = "";
    input.body_html = "<p>html only</p>";
    input.existing_attachments = { { "pic.png", "image/png", { 1, 2, 3 }, true, std::nullopt },
        { "file.txt", "text/plain", { 'x' }, false, std::nullopt } };
    // The last number is the draft's UID. IMAP UIDs start at 1, so 0 identifies no message and the
    // reference is dropped; the second preparation below passes 9 and keeps it.
    input.previous_draft = DraftIdentityWire { "Drafts", 7, 0 };
    auto prepared = prepare_outgoing_message(*m_prefs, *m_store, m_account, input);
    ASSERT_TRUE(prepared) << prepared.error().diagnostic.value_or("");
    EXPECT_EQ(prepared->envelope_sender, "me@lumen.test");
    // Bare addresses in the order To, Cc, Bcc. The hidden recipient has to be in the envelope to
    // get the mail, while the bytes checked below carry no Bcc header that would reveal it.
    EXPECT_EQ(prepared->envelope_recipients,
        (std::vector<std::string> { "one@lumen.test", "two@lumen.test", "cc@lumen.test", "hidden@lumen.test" }));
    EXPECT_EQ(prepared->encryption.scheme, openpgp::ProtectionScheme::None);
    EXPECT_EQ(prepared->encryption.signature, openpgp::SignatureState::Absent);
    // The warnings are given twice, on the message and in its encryption summary, and the two
    // lists must agree.
    EXPECT_EQ(prepared->encryption.warnings, prepared->warnings);
    EXPECT_FALSE(prepared->warnings.empty());
    EXPECT_FALSE(prepared->previous_draft);
    const std::string& bytes = prepared->message_bytes;
    EXPECT_EQ(bytes.find("\r\nBcc:"), std::string::npos);
    EXPECT_NE(bytes.find("Friend One"), std::string::npos);
    EXPECT_NE(bytes.find("<pic.png>"), std::string::npos);
    // HTML-only body: the one text/plain part is the attachment, named UTF-8 as its bytes are.
    std::size_t plain_parts = 0;
    for (auto at = bytes.find("text/plain"); at != std::string::npos; at = bytes.find("text/plain", at + 1))
        ++plain_parts;
    EXPECT_EQ(plain_parts, 1u) << "HTML-only body expected";
    EXPECT_NE(bytes.find("text/plain; charset=\"utf-8\""), std::string::npos);
    EXPECT_EQ(saved_audits(), 1u);

    input.previous_draft = DraftIdentityWire { "Drafts", 7, 9 };
    auto with_draft = prepare_outgoing_message(*m_prefs, *m_store, m_account, input);
    ASSERT_TRUE(with_draft);
    EXPECT_EQ(with_draft->previous_draft, (DraftIdentity { "Drafts", 7, 9 }));
    // One event for each successful preparation: the count went from 0 to 1 and now to 2.
    EXPECT_EQ(saved_audits(), 2u);
}

// Goes the full round: parse a received message, use the shown sender text as typed input, prepare
// the reply and parse that again. A local part with a space is only valid inside quotes, so losing
// them at any step would break the address.
TEST_F(Preparation, reply_to_a_sender_with_a_quoted_local_part)
{
    // The reply's To is the sender as the reader shows it (canonical_display), bare or with a name.
    const auto received = mime::parse_message(std::string_view("From: <\"System Administrator\"@example.com>\r\n"
                                                               "Cc: Post Master <\"post master\"@example.org>\r\n"
                                                               "Subject: bounce\r\n\r\nbody\r\n"));
    ASSERT_TRUE(received);
    ASSERT_EQ(received->from.size(), 1u);
    ASSERT_EQ(received->cc.size(), 1u);
    auto input = clear_input(received->from.front().canonical_display);
    input.cc = received->cc.front().canonical_display;
    auto prepared = prepare_outgoing_message(*m_prefs, *m_store, m_account, input);
    ASSERT_TRUE(prepared) << prepared.error().diagnostic.value_or("");
    // The envelope keeps the quotes as well, since SMTP needs them for a local part that contains
    // a space.
    EXPECT_EQ(prepared->envelope_recipients,
        (std::vector<std::string> { "\"System Administrator\"@example.com", "\"post master\"@example.org" }));
    const auto sent = mime::parse_message(prepared->message_bytes);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->to.size(), 1u);
    ASSERT_EQ(sent->cc.size(), 1u);
    // Compares the parsed mailboxes and not the header text, so the reply may be folded or written
    // differently as long as it means the same address.
    EXPECT_EQ(sent->to.front(), received->from.front());
    EXPECT_EQ(sent->cc.front(), received->cc.front());
}

// WhenPossible leaves the choice open when the recipient's key is missing, and this test imports
// none. Preparation does not fall back to clear text by itself; it returns an error, so the caller
// has to settle the choice first.
TEST_F(Preparation, unresolved_decision_is_refused_without_audit)
{
    auto input = clear_input();
    input.encryption = EncryptionPreference::WhenPossible;
    auto prepared = prepare_outgoing_message(*m_prefs, *m_store, m_account, input);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().code, core::ErrorCode::PolicyViolation);
    EXPECT_EQ(prepared.error().diagnostic.value_or(""), "the send decision is unresolved; ask the user before sealing");
    EXPECT_EQ(saved_audits(), 0u);
}

// The scheme is reported as OpenPGP although nothing is encrypted; multipart/signed leaves the
// body readable and adds a detached signature.
TEST_F(Preparation, sign_only_is_signed_cleartext)
{
    auto input = clear_input();
    input.encryption = EncryptionPreference::SignOnly;
    auto prepared = prepare_outgoing_message(*m_prefs, *m_store, m_account, input);
    ASSERT_TRUE(prepared) << prepared.error().diagnostic.value_or("");
    EXPECT_EQ(prepared->encryption.scheme, openpgp::ProtectionScheme::OpenPgp);
    EXPECT_EQ(prepared->encryption.signature, openpgp::SignatureState::Valid);
    EXPECT_NE(prepared->message_bytes.find("multipart/signed"), std::string::npos);
}

// A correspondent whose key is Blocked stops every preference before anything is sealed or saved.
TEST_F(Preparation, blocked_recipient_stops_every_preference)
{
    // A real generated key is needed, since the import takes armored key text.
    auto cert = openpgp::generate_cert("blocked@lumen.test", openpgp::unix_now());
    ASSERT_TRUE(cert);
    ASSERT_TRUE(accounts::pgp_import_peer_key(
        *m_store, *m_accounts, { m_account.id, "blocked@lumen.test", *openpgp::armored_public(*cert) }));
    // Sets the trust directly in the store, for each correspondent of this account; the test has
    // imported only the one.
    ASSERT_TRUE(m_store->update([&](accounts::PersistedPgpStore& content) -> core::Result<void> {
        for (auto& account : content.accounts)
            if (account.account_id == m_account.id)
                for (auto& peer : account.peers)
                    peer.trust = core::TrustState::Blocked;
        return {};
    }));
    // Taken after the import and the trust change, so that whatever those saved is not counted
    // against the sends.
    const std::size_t audits = saved_audits();
    // Includes Clear and SignOnly, which need no recipient key: the block is about the person and
    // not about whether encryption is possible.
    for (auto preference : { EncryptionPreference::WhenPossible, EncryptionPreference::Required,
             EncryptionPreference::SignOnly, EncryptionPreference::Clear }) {
        // One blocked address among two is enough to stop the message for both.
        auto input = clear_input("Blocked One <blocked@lumen.test>, other@lumen.test");
        input.encryption = preference;
        auto prepared = prepare_outgoing_message(*m_prefs, *m_store, m_account, input);
        ASSERT_FALSE(prepared) << static_cast<int>(preference);
        EXPECT_EQ(prepared.error().code, core::ErrorCode::PolicyViolation);
        EXPECT_EQ(prepared.error().diagnostic.value_or(""), "a recipient is blocked; the send was stopped")
            << static_cast<int>(preference);
    }
    EXPECT_EQ(saved_audits(), audits);
}

// ----- sending one message -----

class SendIntegration : public ::testing::Test {
protected:
    // The doveadm helper is created last, once the environment is known to hold the settings it is
    // built from.
    void SetUp() override
    {
        m_env = server_env();
        MAILOPS_REQUIRE_SERVERS(m_env);
        if (!m_env.contains("LP_SMTP_STARTTLS_PORT"))
            GTEST_SKIP() << "SMTP peer not running";
        m_dove.emplace(m_env["LP_DOVECOT_CONF"]);
    }
    // The argument is the name of an environment entry that holds the port. The caller gets its
    // own copy, so a test can change the secret without affecting others.
    SmtpTarget smtp_target(const char* port_key = "LP_SMTP_STARTTLS_PORT",
        policy::TlsMode tls = policy::TlsMode::StartTlsRequired)
    {
        SmtpTarget target("127.0.0.1", m_env["LP_SMTP_USER"], core::SecretString(m_env["LP_SMTP_PASSWORD"]),
            static_cast<std::uint16_t>(std::stoi(m_env[port_key])), tls);
        // Trusts the CA from the test environment, which lets the STARTTLS connection verify the
        // server's certificate.
        target.tls_factory = policy::TlsContextFactory(policy::TrustAnchors { read_text(m_env["LP_CA_PEM"]) });
        return target;
    }
    static std::string read_text(const std::string& path) { return accounts::testing::read_file(path); }
    static std::string token()
    {
        static int counter = 0;
        return "lpsend-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-"
            + std::to_string(++counter);
    }
    // The body starts with a dot, which SMTP doubles on the wire and the receiver removes again;
    // the Sent copy must hold the plain form. The preset warning lets a test see that the report
    // carries it on and puts new ones after it.
    PreparedMessage message(const std::string& tok, std::vector<std::string> recipients)
    {
        PreparedMessage m;
        m.envelope_sender = "me@lumen.test";
        m.envelope_recipients = std::move(recipients);
        m.message_bytes = simple_message("send " + tok, "<" + tok + "@lp>", ".leading dot\r\n" + tok);
        m.warnings = { "policy warning" };
        return m;
    }
    // How many messages the SMTP peer stored that contain the token.
    std::size_t peer_holds(const std::string& tok)
    {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(m_env["LP_SMTP_MAIL_DIR"]))
            if (entry.path().extension() == ".eml" && read_text(entry.path().string()).find(tok) != std::string::npos)
                ++count;
        return count;
    }
    // Returns the flags and the text of the copy; a search without a match leaves the token out of
    // the output, which is how the tests notice a missing copy.
    std::string sent_copy(const std::string& tok)
    {
        return m_dove->run("fetch -u lumen 'flags text' mailbox Sent header Message-ID " + tok, true);
    }
    std::map<std::string, std::string> m_env;
    std::optional<Doveadm> m_dove;
};

// The whole success path: one of two recipients is accepted, the message is delivered to that one,
// a copy is filed as read, and the old draft is dealt with. A refused recipient does not turn the
// report into an error.
TEST_F(SendIntegration, accepted_message_gets_its_sent_copy_and_draft_removed)
{
    auto tok = token();
    auto draft_box = unique_name("drafts");
    m_dove->create(draft_box);
    auto draft_uid = m_dove->save(draft_box, simple_message("draft", "<d" + tok + "@lp>"));
    auto msg = message(tok, { "a@lumen.test", "reject-b@lumen.test" });
    // The folder's UIDVALIDITY goes with the UID because a UID names a message only for as long as
    // that value stays the same.
    msg.previous_draft = DraftIdentity { draft_box, m_dove->uid_validity(draft_box), draft_uid };
    auto report = run_io([&] { return send_one_message(msg, smtp_target(), plaintext_target(m_env)); });
    ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
    EXPECT_TRUE(report->data_accepted);
    EXPECT_TRUE(report->sent_copy_saved);
    ASSERT_EQ(report->recipients.size(), 2u);
    EXPECT_TRUE(report->recipients[0].accepted);
    EXPECT_FALSE(report->recipients[1].accepted);
    EXPECT_EQ(report->recipients[1].code, 550);
    EXPECT_EQ(report->warnings, std::vector<std::string> { "policy warning" });
    EXPECT_EQ(peer_holds(tok), 1u);
    auto copy = sent_copy(tok);
    EXPECT_NE(copy.find("\\Seen"), std::string::npos) << copy;
    EXPECT_NE(copy.find(".leading dot"), std::string::npos) << copy;
    EXPECT_EQ(m_dove->flags(draft_box, draft_uid), "");
    m_dove->remove(draft_box);
}

// Separates a refusal from a failure. When the server answered no, the caller gets a report with
// the reply in it; when the exchange could not be completed, it gets an error that can say whether
// trying again is harmless.
TEST_F(SendIntegration, refusals_and_failures)
{
    auto tok = token();
    // 5xx at DATA: reported, not an error; no IMAP work, the refusal carried.
    auto refused = run_io([&] {
        return send_one_message(message(tok, { "data-reject@lumen.test" }), smtp_target(), plaintext_target(m_env));
    });
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->data_accepted);
    EXPECT_FALSE(refused->sent_copy_saved);
    ASSERT_TRUE(refused->data_refusal);
    EXPECT_EQ(refused->data_refusal->code, 554);
    // No Sent copy is filed for a message the server refused.
    EXPECT_EQ(sent_copy(tok).find(tok), std::string::npos);

    // Dropped at connect: the submission's retry-safe error.
    auto dropped = run_io([&] {
        return send_one_message(message(tok, { "a@lumen.test" }),
            smtp_target("LP_SMTP_DROP_PORT", policy::TlsMode::PlaintextLocalhostOnly), plaintext_target(m_env));
    });
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(smtp::is_retry_safe_failure(dropped.error())) << dropped.error().diagnostic.value_or("");

    // Endpoint refused before any connection: plaintext to a host that is not this computer.
    SmtpTarget remote("mail.example.org", "u", core::SecretString("p"), 25, policy::TlsMode::PlaintextLocalhostOnly);
    auto endpoint = run_io([&] { return send_one_message(message(tok, { "a@lumen.test" }), remote, plaintext_target(m_env)); });
    ASSERT_FALSE(endpoint);

    // The hand-over mark cannot be written: the dot is kept back, nothing is delivered, retry-safe.
    auto hook_tok = token();
    // Shows that the callback was really reached, so the error below comes from it and not from an
    // earlier step.
    bool called = false;
    auto unmarked = run_io([&] {
        return send_one_message(message(hook_tok, { "a@lumen.test" }), smtp_target(), plaintext_target(m_env),
            [&]() -> core::Result<void> {
                called = true;
                // The mark has to be stored before the final dot. If the dot went first and the
                // process then died, a later run would take the message for unsent and send it a
                // second time.
                return std::unexpected(core::storage_failure("store.write_failed"));
            });
    });
    ASSERT_FALSE(unmarked);
    EXPECT_TRUE(called);
    EXPECT_EQ(unmarked.error().diagnostic.value_or(""), "smtp.handover.mark_failed");
    EXPECT_TRUE(smtp::is_retry_safe_failure(unmarked.error()));
    EXPECT_EQ(peer_holds(hook_tok), 0u);
}

// Once SMTP has accepted the message, an IMAP failure must not look like a failed send, or the
// caller would send it again. It is reported as a warning on a successful report.
TEST_F(SendIntegration, sent_copy_failure_is_a_warning)
{
    auto tok = token();
    auto bad_imap = plaintext_target(m_env);
    bad_imap.secret = core::SecretString("wrong-password");
    auto report = run_io([&] { return send_one_message(message(tok, { "a@lumen.test" }), smtp_target(), bad_imap); });
    ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
    EXPECT_TRUE(report->data_accepted);
    EXPECT_FALSE(report->sent_copy_saved);
    // The first is the warning that came with the message, the second the one about the Sent copy.
    ASSERT_EQ(report->warnings.size(), 2u);
    EXPECT_TRUE(report->warnings[1].starts_with("Mail was accepted, but the Sent copy could not be saved: ["))
        << report->warnings[1];
    EXPECT_EQ(peer_holds(tok), 1u);
}

// The Sent folder a send copies into: the one the login's last listing found, with no LIST (a
// folder the server does not mark \Sent can only be reached so); the listed one when nothing is
// remembered; and, when the remembered name is gone, the listed one after a second LIST, which
// is then remembered.
TEST_F(SendIntegration, sent_copy_goes_to_the_remembered_folder_else_to_the_listed_one)
{
    const auto target = plaintext_target(m_env);
    const auto own = unique_name("sent-kept");
    m_dove->create(own);
    // Builds the folder list a login would have produced, with one folder marked as Sent, so a
    // test can plant any name as the remembered one.
    auto marked_sent = [](const std::string& name) {
        imap::ListedMailbox m;
        m.name = name;
        m.special_use = imap::SpecialUse::Sent;
        return std::vector<imap::ListedMailbox> { m };
    };
    struct Case {
        const char* what;
        std::optional<std::string> remembered;
        std::string lands_in;
    };
    // In the first row the server does not mark the folder as Sent, so landing there proves that
    // the remembered name was used. The third name was never created, which forces the fallback.
    const std::vector<Case> cases {
        { "remembered and there", own, own },
        { "nothing remembered", std::nullopt, "Sent" },
        { "remembered but gone", unique_name("sent-gone"), "Sent" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // What is remembered outlives a send, so each row sets or clears it; otherwise the second
        // row would start with the folder of the first.
        if (c.remembered)
            remember_folder_roles(target, marked_sent(*c.remembered));
        else
            forget_folder_roles(target);
        auto tok = token();
        auto report = run_io([&] { return send_one_message(message(tok, { "a@lumen.test" }), smtp_target(), target); });
        ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
        EXPECT_TRUE(report->sent_copy_saved);
        // Falling back to the listed folder is not worth a warning: only the preset one is present
        // in each row.
        EXPECT_EQ(report->warnings, std::vector<std::string> { "policy warning" });
        auto copy = m_dove->run("fetch -u lumen text mailbox " + c.lands_in + " header Message-ID " + tok, true);
        EXPECT_NE(copy.find(tok), std::string::npos) << copy;
        auto roles = remembered_folder_roles(target);
        ASSERT_TRUE(roles);
        // Whatever was known before, the folder that took the copy is the remembered one
        // afterwards.
        EXPECT_EQ(roles->sent, c.lands_in);
    }
    // Clears the entry before the mailbox is removed, so no later test starts with a folder that
    // is gone.
    forget_folder_roles(target);
    m_dove->remove(own);
}

// Logs in without sending a message; the second half changes only the password, so that is what
// makes the probe fail.
TEST_F(SendIntegration, probe_login)
{
    EXPECT_TRUE(run_io([&] { return probe_smtp_login(smtp_target()); }));
    auto bad = smtp_target();
    bad.secret = core::SecretString("nope");
    EXPECT_FALSE(run_io([&] { return probe_smtp_login(bad); }));
}

// A protected message as the outbox stores it and as the Sent copy holds it: gpg and sqop, with
// the recipient's committed secret key, decrypt both and verify the account identity's signature.
class ProtectedSendIntegration : public Preparation {
protected:
    // The checks for servers and tools come before the base SetUp, so a skipped test creates no
    // account or keys.
    void SetUp() override
    {
        m_env = server_env();
        MAILOPS_REQUIRE_SERVERS(m_env);
        if (!m_env.contains("LP_SMTP_STARTTLS_PORT"))
            GTEST_SKIP() << "SMTP peer not running";
        if (std::system("command -v gpg >/dev/null && command -v sqop >/dev/null") != 0)
            GTEST_SKIP() << "gpg or sqop missing";
        Preparation::SetUp();
    }
    /// The armored PGP MESSAGE block of a PGP/MIME message.
    static std::string armored_payload(const std::string& message)
    {
        // Cuts from the first marker to the end of the last one; 25 is the length of the END
        // marker, which find() places at its start. If either marker is missing the result is
        // empty, and the test fails on that with the message text.
        auto begin = message.find("-----BEGIN PGP MESSAGE-----");
        auto end = message.find("-----END PGP MESSAGE-----");
        if (begin == std::string::npos || end == std::string::npos)
            return "";
        return message.substr(begin, end + 25 - begin) + "\n";
    }
    std::map<std::string, std::string> m_env;
};

// Prepares one encrypted message, takes it from the outbox and from the Sent folder, and opens
// both with two independent OpenPGP tools. This shows that neither storing nor sending altered the
// bytes in a way that breaks decryption or the signature.
TEST_F(ProtectedSendIntegration, outbox_bytes_and_sent_copy_open_with_gpg_and_sqop)
{
    const fs::path data = fs::path(MAIL_SOURCE_DIR) / "tests" / "data" / "pgp";
    ASSERT_TRUE(accounts::pgp_import_peer_key(*m_store, *m_accounts,
        { m_account.id, "bob@example.net", accounts::testing::read_file(data / "bob.pub.asc") }));
    // Marks the imported key as verified, naming it by its full fingerprint, before encryption is
    // demanded with Required.
    ASSERT_TRUE(accounts::pgp_verify_peer_key(
        *m_store, *m_accounts, { m_account.id, "FCE7A058B010C969065CD032543A7E132B6FBD94", "bob@example.net" }));
    auto input = clear_input("Bob Peer <bob@example.net>");
    input.encryption = EncryptionPreference::Required;
    std::string tok = "lpprot-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    input.subject = tok;
    input.body_text = "protected body " + tok;
    auto prepared = prepare_outgoing_message(*m_prefs, *m_store, m_account, input);
    ASSERT_TRUE(prepared) << prepared.error().diagnostic.value_or("");
    ASSERT_EQ(prepared->encryption.scheme, openpgp::ProtectionScheme::OpenPgp);
    EXPECT_EQ(prepared->message_bytes.find("protected body"), std::string::npos) << "the body is not in the clear";

    // The outbox keeps the bytes; a claim gives them back.
    store::OutboxStore outbox(*m_db, m_root);
    auto account_id = *core::try_parse_uuid(m_account.id);
    auto now = static_cast<std::int64_t>(unix_now_secs());
    // Created and due at the same moment, so the claim below, made with the same time, finds it.
    ASSERT_TRUE(enqueue_outbox_entry(outbox, account_id, *prepared, now, now));
    auto claimed = outbox.claim_next(account_id, now);
    // Two checks in one: the claim itself succeeded, and it returned an entry instead of finding
    // nothing due.
    ASSERT_TRUE(claimed && *claimed);
    const std::string outbox_bytes = (*claimed)->message;
    EXPECT_EQ(outbox_bytes, prepared->message_bytes);

    // The Sent copy in Dovecot.
    SmtpTarget smtp("127.0.0.1", m_env["LP_SMTP_USER"], core::SecretString(m_env["LP_SMTP_PASSWORD"]),
        static_cast<std::uint16_t>(std::stoi(m_env["LP_SMTP_STARTTLS_PORT"])), policy::TlsMode::StartTlsRequired);
    smtp.tls_factory = policy::TlsContextFactory(policy::TrustAnchors { accounts::testing::read_file(m_env["LP_CA_PEM"]) });
    // Sends the prepared message and not the claimed one; the two hold equal bytes, as just
    // checked.
    auto report = run_io([&] { return send_one_message(*prepared, smtp, plaintext_target(m_env)); });
    ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
    ASSERT_TRUE(report->sent_copy_saved);
    auto id_at = prepared->message_bytes.find("Message-ID: ");
    ASSERT_NE(id_at, std::string::npos);
    // Skips the 12 characters of "Message-ID: " and stops before the carriage return, which leaves
    // the id with its angle brackets for the search.
    std::string message_id = prepared->message_bytes.substr(id_at + 12, prepared->message_bytes.find('\r', id_at) - id_at - 12);
    Doveadm dove(m_env["LP_DOVECOT_CONF"]);
    std::string sent_copy = dove.run("fetch -u lumen text mailbox Sent header Message-ID '" + message_id + "'");

    auto engine = accounts::pgp_identity_ensure(*m_store, m_account);
    ASSERT_TRUE(engine && engine->engine.identity);
    // The signature must come from this key, so the fingerprint is what both tools' output is
    // searched for.
    const std::string sender_fingerprint = engine->engine.identity->fingerprint();
    fs::path dir = fs::temp_directory_path() / ("lp-prot-" + tok);
    fs::create_directories(dir / "gnupg");
    // gpg complains about a home directory that others can access, so it is limited to the owner.
    fs::permissions(dir / "gnupg", fs::perms::owner_all);
    std::ofstream(dir / "sender.pub.asc") << *openpgp::armored_public(*engine->engine.identity);
    // A private key ring keeps the user's own keys out of the test, and the trust model avoids a
    // question about unknown keys that batch mode could not answer.
    const std::string gpg = "gpg --batch --quiet --no-tty --trust-model always --homedir '" + (dir / "gnupg").string() + "' ";
    shell(gpg + "--import '" + (data / "bob.sec.asc").string() + "' '" + (dir / "sender.pub.asc").string() + "' 2>/dev/null");
    for (const auto& [name, copy] : { std::pair<std::string, std::string> { "outbox", outbox_bytes }, { "sent", sent_copy } }) {
        SCOPED_TRACE(name);
        std::string payload = armored_payload(copy);
        ASSERT_FALSE(payload.empty()) << copy.substr(0, 400);
        std::ofstream(dir / (name + ".asc")) << payload;
        // The opening quote is left unclosed on purpose: each use adds a suffix and the closing
        // quote, as in '/tmp/x/outbox.asc'.
        std::string base = "'" + (dir / name).string();
        shell(gpg + "--status-file " + base + ".status' --output " + base + ".gpg' --decrypt " + base + ".asc' 2>/dev/null");
        auto status = accounts::testing::read_file(dir / (name + ".status"));
        EXPECT_NE(status.find("[GNUPG:] DECRYPTION_OKAY"), std::string::npos) << status;
        // VALIDSIG is followed by the fingerprint of the signing key, so this line confirms who
        // signed and not only that some signature was good.
        EXPECT_NE(status.find("[GNUPG:] VALIDSIG " + sender_fingerprint), std::string::npos) << status;
        EXPECT_NE(accounts::testing::read_file(dir / (name + ".gpg")).find("protected body " + tok), std::string::npos);
        shell("sqop decrypt --verify-with '" + (dir / "sender.pub.asc").string() + "' --verifications-out " + base
            + ".ver' '" + (data / "bob.sec.asc").string() + "' < " + base + ".asc' > " + base + ".sqop' 2>/dev/null");
        // sqop writes a line with the signer's fingerprint for each signature it could verify, so
        // finding it here means the check passed.
        EXPECT_NE(accounts::testing::read_file(dir / (name + ".ver")).find(sender_fingerprint), std::string::npos);
        // Both tools must recover the same plaintext, byte for byte.
        EXPECT_EQ(accounts::testing::read_file(dir / (name + ".sqop")), accounts::testing::read_file(dir / (name + ".gpg")));
    }
    // gpg starts background processes that use this home directory; they are stopped before it is
    // deleted.
    shell("gpgconf --homedir '" + (dir / "gnupg").string() + "' --kill all >/dev/null 2>&1", true);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
} // namespace mailops::testing
