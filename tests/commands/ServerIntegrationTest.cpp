// Server commands end to end through the dispatcher against the shared Dovecot and SMTP peer:
// account set-up (IMAP probed first, nothing stored on failure), opening plain, signed, encrypted
// and Autocrypt messages (seen added with its other flags kept, one audit record per learned
// key and none for an unchanged one, the UIDVALIDITY guard), and the single-message changes on
// the full and the MOVE/UIDPLUS-less Dovecot, each checked with doveadm.
#include "../credentials/KeyringSession.h"
#include "ServerSupport.h"
#include "commands/ServerCommands.h"

#include <nlohmann/json.hpp>

namespace commands::testing {
namespace {

// Used for error replies as well as results, since both are JSON objects. Malformed text gives a
// discarded value instead of throwing here.
nlohmann::json parsed(const Reply& r)
{
    return nlohmann::json::parse(r.json, nullptr, false);
}

// Accounts are added through the account_add command itself, so every test that adds one also
// passes the connection probes. Messages are planted and inspected with doveadm, outside the
// commands under test.
class ServerCommandsIntegration : public ::testing::Test {
protected:
    ServerCommandsIntegration()
        : backend(std::make_shared<credentials::testing::FaultyBackend>())
        , h(backend)
    {
        h.register_state();
    }

    void SetUp() override
    {
        MAILOPS_REQUIRE_SERVERS(env);
        // Comes after the environment check because at() throws when the key is absent.
        dove.emplace(env.at("LP_DOVECOT_CONF"));
    }
    // gtest calls this even after a skipped SetUp. The list is then empty, so the unset dove is
    // not touched.
    void TearDown() override
    {
        for (const auto& f : folders)
            dove->remove(f);
    }

    // The argument names an environment variable and not a port, so callers choose a server by its
    // key.
    std::string add_account(const char* port_key = "LP_IMAP_PORT")
    {
        Reply r = h.call("account_add", setup_input(env, env.at(port_key), env.at("LP_SMTP_NOTLS_PORT")));
        // EXPECT and not ASSERT, because the function returns a value.
        EXPECT_TRUE(r.ok) << r;
        return id_of(r);
    }

    // Only folders on the main Dovecot are recorded, because TearDown removes them through dove,
    // which is bound to that server. With another conf the caller has to remove the folder.
    std::string folder(std::string_view stem, const std::string& conf = {})
    {
        std::string name = unique_name(stem);
        Doveadm d(conf.empty() ? env.at("LP_DOVECOT_CONF") : conf);
        d.create(name);
        if (conf.empty())
            folders.push_back(name);
        return name;
    }

    // The mailbox is spliced in unescaped, which suits the generated folder names. The extra text
    // must be empty or begin with a comma.
    Reply get(const std::string& account, const std::string& mailbox, std::uint32_t uid, std::string extra = "")
    {
        return h.call("message_get",
            adder_payload(account, ",\"mailbox\":\"" + mailbox + "\",\"uid\":" + std::to_string(uid) + extra));
    }

    std::map<std::string, std::string> env = server_env();
    std::optional<Doveadm> dove;
    std::vector<std::string> folders;
    std::shared_ptr<credentials::testing::FaultyBackend> backend;
    Harness h;
};

TEST_F(ServerCommandsIntegration, AccountAddProbesImapBeforeSmtpAndStoresNothingOnFailure)
{
    // The state before any attempt; compared once after both refusals, it covers them together.
    const std::string before = h.snapshot();
    // Both servers would refuse: the IMAP refusal answers, so IMAP went first.
    Reply both = h.call("account_add", setup_input(env, env.at("LP_IMAP_PORT"), env.at("LP_SMTP_DROP_PORT"), "wrong"));
    ASSERT_FALSE(both.ok);
    EXPECT_EQ(parsed(both)["code"], "AuthenticationFailed") << both;
    // Finding the prefix at position 0 is a starts-with test: the diagnostic names the protocol
    // that failed.
    EXPECT_EQ(diagnostic(both).rfind("imap.", 0), 0U) << both;
    EXPECT_EQ(both.json.find("wrong"), std::string::npos) << "the password reached the reply";

    // With the right password IMAP passes, so this time the SMTP failure is what answers.
    Reply smtp_down = h.call("account_add", setup_input(env, env.at("LP_IMAP_PORT"), env.at("LP_SMTP_DROP_PORT")));
    ASSERT_FALSE(smtp_down.ok);
    EXPECT_EQ(diagnostic(smtp_down).rfind("smtp.", 0), 0U) << smtp_down;
    EXPECT_EQ(h.snapshot(), before);

    Reply added = h.call("account_add", setup_input(env, env.at("LP_IMAP_PORT"), env.at("LP_SMTP_NOTLS_PORT")));
    ASSERT_TRUE(added.ok) << added;
    std::string id = id_of(added);
    // Compared as exact text, which fixes the order of the members, the ports as bare numbers, and
    // the absence of the password.
    EXPECT_EQ(added.json,
        R"({"id":")" + id + R"(","display_name":"Lumen","email_address":"lumen@example.org","imap_host":"127.0.0.1",)"
            R"("imap_port":)" + env.at("LP_IMAP_PORT") + R"(,"imap_tls":"plaintext_localhost_only","smtp_host":"127.0.0.1",)"
            R"("smtp_port":)" + env.at("LP_SMTP_NOTLS_PORT") + R"(,"smtp_tls":"plaintext_localhost_only","username":"lumen"})");
    EXPECT_EQ(core::try_parse_uuid(id).has_value(), true);
    // Parsing and formatting the id again gives the same text, so the reply already carries the
    // canonical form that the password is filed under.
    EXPECT_EQ(core::uuid_format(*core::try_parse_uuid(id)), id);
    EXPECT_EQ(backend->entries().at(id), "lumen-pass");
    EXPECT_EQ(h.call("accounts_list").json, "[" + added.json + "]");
}

// Has its own harness over the Secret Service backend in place of the fixture's test backend, so
// what is written can be read back with secret-tool.
TEST(ServerKeyringIntegration, AccountAddWritesTheSecretServiceEntryOnlyAfterBothProbes)
{
    LP_REQUIRE_KEYRING();
    auto env = server_env();
    MAILOPS_REQUIRE_SERVERS(env);
    Harness h(credentials::secret_service_backend());
    h.register_state();
    // Counts the stored entries by their user attribute lines, reading both output streams. grep
    // exits with status 1 when the count is 0, and "|| true" keeps that from looking like a failed
    // command.
    auto entries = [] { return shell("secret-tool search --all service com.penumbrix.mail 2>&1 | grep -c '^attribute.user' || true", true); };
    const std::string before = entries();
    Reply refused = h.call("account_add", setup_input(env, env.at("LP_IMAP_PORT"), env.at("LP_SMTP_NOTLS_PORT"), "wrong"));
    EXPECT_FALSE(refused.ok);
    Reply smtp_down = h.call("account_add", setup_input(env, env.at("LP_IMAP_PORT"), env.at("LP_SMTP_DROP_PORT")));
    EXPECT_FALSE(smtp_down.ok);
    // One comparison after two refusals: one by IMAP for a wrong password, one by SMTP after IMAP
    // had accepted.
    EXPECT_EQ(entries(), before);
    Reply added = h.call("account_add", setup_input(env, env.at("LP_IMAP_PORT"), env.at("LP_SMTP_NOTLS_PORT")));
    ASSERT_TRUE(added.ok) << added;
    const std::string id = id_of(added);
    EXPECT_EQ(shell("secret-tool lookup service com.penumbrix.mail user " + id), "lumen-pass");
    // The entry was written outside the harness's own state, so the test ends by removing the
    // account through the command.
    EXPECT_EQ(h.call("account_remove", R"({"accountId":")" + id + "\"}"), resolved("null"));
}

// The login name is separate from the address, so the account can still log in, and what refuses
// it is the account store. That comes late enough for a password to have been saved.
TEST_F(ServerCommandsIntegration, AccountAddWithoutAtSignRemovesThePasswordAgain)
{
    std::string input = setup_input(env, env.at("LP_IMAP_PORT"), env.at("LP_SMTP_NOTLS_PORT"));
    // Both texts are 17 characters long, so only the @ changes and the rest of the payload stays
    // as it was.
    input.replace(input.find("lumen@example.org"), 17, "lumen.example.org");
    const std::string before = h.snapshot();
    Reply r = h.call("account_add", input);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(diagnostic(r), "store.accounts.legacy_bad_address");
    EXPECT_EQ(parsed(r)["message"], "A stored account has an address without an @.");
    // The snapshot must match the one from before the call, so the refused account leaves nothing
    // behind.
    EXPECT_EQ(h.snapshot(), before);
}

// The account over plaintext, or IMAP over implicit TLS or STARTTLS with SMTP over STARTTLS, the
// application state trusting the test CA.
class ServerCommandsWireIntegration : public ServerCommandsIntegration,
                                      public ::testing::WithParamInterface<mailops::testing::Wire> {
protected:
    // Plaintext returns early and leaves the state's TLS settings alone; the other two wires need
    // the test CA first.
    std::string add_wire_account()
    {
        using mailops::testing::Wire;
        const Wire wire = GetParam();
        if (wire == Wire::Plaintext)
            return add_account();
        // Set before account_add, because the probes inside that command already make TLS
        // connections.
        h.state().tls = mailops::testing::test_ca_factory(env);
        const bool implicit = wire == Wire::ImplicitTls;
        // Implicit TLS has an IMAP port of its own, while STARTTLS begins on the same port as
        // plaintext. SMTP uses STARTTLS in both cases.
        Reply r = h.call("account_add",
            setup_input(env, env.at(implicit ? "LP_IMAPS_PORT" : "LP_IMAP_PORT"), env.at("LP_SMTP_STARTTLS_PORT"),
                "lumen-pass", "lumen", implicit ? "implicit" : "start_tls_required", "start_tls_required"));
        EXPECT_TRUE(r.ok) << r;
        return id_of(r);
    }
};

TEST_P(ServerCommandsWireIntegration, OpeningAddsSeenAloneAndCachesTheMessage)
{
    std::string account = add_wire_account();
    std::string name = folder("get");
    std::uint32_t uid = dove->save(name, simple_message("Plain one", "<plain1@lp>", "hello there"));
    // One system flag and one custom keyword are set beforehand: if opening replaced the flags
    // instead of adding \Seen, both would be lost.
    dove->run("flags add -u lumen '\\Answered $Later' mailbox " + name + " uid " + std::to_string(uid));
    // Done before the first open, as the row count below expects the message to be stored under
    // this folder.
    plant_folder(h.state(), account, name);
    const std::uint32_t validity = dove->uid_validity(name);

    // A list fetched under another UIDVALIDITY opens nothing and marks nothing.
    Reply stale = get(account, name, uid, ",\"expectedUidValidity\":" + std::to_string(validity + 1));
    // The caller's value is one too high, so the UID might mean another message. The command has
    // to stop before it reads or marks anything, which the unchanged flags confirm.
    ASSERT_FALSE(stale.ok);
    EXPECT_EQ(parsed(stale)["code"], "UidValidityChanged");
    EXPECT_EQ(diagnostic(stale), "uidvalidity changed since the message list was fetched; refresh before acting");
    EXPECT_EQ(dove->flags(name, uid), "\\Answered $Later");

    Reply r = get(account, name, uid, ",\"expectedUidValidity\":" + std::to_string(validity));
    ASSERT_TRUE(r.ok) << r;
    auto v = parsed(r);
    EXPECT_EQ(v["subject"], "Plain one");
    EXPECT_EQ(v["from"], "Alice <alice@example.org>");
    EXPECT_EQ(v["to"], nlohmann::json::array({ "Bob <bob@example.org>" }));
    EXPECT_EQ(v["text"], "hello there\r\n");
    EXPECT_EQ(v["uid_validity"], validity);
    EXPECT_EQ(v["flagged"], false);
    EXPECT_EQ(v["encryption"]["scheme"], "None");
    EXPECT_EQ(v["pgp_key_change"], nullptr);
    EXPECT_EQ(dove->flags(name, uid), "\\Answered \\Seen $Later");
    // One row after a refused and a successful open: the refused one stored nothing.
    EXPECT_EQ(scalar(h.state(), "SELECT COUNT(*) FROM messages"), "1");

    // Absent expectedUidValidity: as before; a missing UID fails after the logout.
    EXPECT_TRUE(get(account, name, uid).ok);
    // No message has this UID in the new folder, so the body size fetch gets no answer for it.
    Reply missing = get(account, name, uid + 50);
    EXPECT_EQ(diagnostic(missing), "imap.fetch_body_size.uid_not_returned") << missing;
}

// An opening of a message the store already holds as it is writes nothing (its first storing's
// times stay); one whose flags changed on the server is written again.
TEST_F(ServerCommandsIntegration, OpeningAgainRewritesTheCachedRowOnlyWhenItChanged)
{
    std::string account = add_account();
    std::string name = folder("again");
    std::uint32_t uid = dove->save(name, simple_message("Twice", "<twice1@lp>", "read me twice"));
    plant_folder(h.state(), account, name);
    // Joins the two times and the star into one text, so a single comparison covers all three.
    const std::string row = "SELECT updated_at || ' ' || date_received || ' ' || flag_flagged FROM messages";

    ASSERT_TRUE(get(account, name, uid).ok);
    EXPECT_EQ(scalar(h.state(), "SELECT COUNT(*) FROM messages"), "1");
    (void)scalar(h.state(), "UPDATE messages SET updated_at = 1, date_received = 1");
    Reply again = get(account, name, uid);
    ASSERT_TRUE(again.ok) << again;
    EXPECT_EQ(parsed(again)["text"], "read me twice\r\n");
    // The 1 values were planted by the UPDATE above and would be overwritten by any fresh storing,
    // whatever the clock says. "1 1 0" therefore means both times were left alone and the message
    // is not starred.
    EXPECT_EQ(scalar(h.state(), row), "1 1 0") << "an unchanged message was written again";

    // The flag is changed behind the application's back, so the next open has to notice the
    // difference from the stored row.
    dove->run("flags add -u lumen '\\Flagged' mailbox " + name + " uid " + std::to_string(uid));
    Reply flagged = get(account, name, uid);
    ASSERT_TRUE(flagged.ok) << flagged;
    EXPECT_EQ(parsed(flagged)["flagged"], true);
    EXPECT_NE(scalar(h.state(), "SELECT updated_at FROM messages"), "1");
    EXPECT_EQ(scalar(h.state(), "SELECT flag_flagged FROM messages"), "1");
    // Still one row: the change updated the stored message and did not add a second one.
    EXPECT_EQ(scalar(h.state(), "SELECT COUNT(*) FROM messages"), "1");
}

// A star set from the reader reaches the stored row too, so a list read from the store (as when
// the server cannot be reached) shows it; removing it does the same.
TEST_F(ServerCommandsIntegration, StarringAMessageUpdatesItsStoredRow)
{
    std::string account = add_account();
    std::string name = folder("star");
    std::uint32_t uid = dove->save(name, simple_message("Star me", "<starme@lp>", "shine"));
    plant_folder(h.state(), account, name);
    // Opening comes first because it creates the stored row that the flag changes are meant to
    // update.
    ASSERT_TRUE(get(account, name, uid).ok);
    const std::string validity = std::to_string(dove->uid_validity(name));
    // Each call sends all three flags, not just the star. Seen stays true so that the opened state
    // is not undone.
    auto set = [&](bool flagged) {
        return h.call("message_set_flags",
            adder_payload(account, ",\"mailbox\":\"" + name + "\",\"uid\":" + std::to_string(uid)
                    + ",\"seen\":true,\"flagged\":" + (flagged ? "true" : "false")
                    + ",\"answered\":false,\"expectedUidValidity\":" + validity));
    };
    // Reads the star, the seen flag and the row count together: "1 1 1" is a starred, seen, single
    // row.
    const std::string row = "SELECT flag_flagged || ' ' || flag_seen || ' ' || COUNT(*) FROM messages";
    EXPECT_EQ(scalar(h.state(), "SELECT flag_flagged FROM messages"), "0");
    EXPECT_EQ(set(true), resolved("null"));
    EXPECT_EQ(scalar(h.state(), row), "1 1 1");
    // Follows the route a stored list would take: folder name to folder id, then the cached row,
    // then the summary made from it.
    auto folder_id = mailops::mailbox_cache_lookup(*h.state().mailboxes, *core::try_parse_uuid(account), name);
    ASSERT_TRUE(folder_id);
    auto stored = mailops::message_cache_find_by_uid(*h.state().messages, *folder_id, uid);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->flags.flagged);
    // The row is moved into the summary, so stored must not be read after this.
    EXPECT_TRUE(mailops::summary_from_cached_row(std::move(*stored), 0).flagged);
    EXPECT_EQ(set(false), resolved("null"));
    EXPECT_EQ(scalar(h.state(), row), "0 1 1");
}

// A 43 MB attachment (about 58 MB of message once encoded, under the 64 MiB bound) comes down in
// pipelined chunks and opens; a download that fails says so before its cause.
TEST_F(ServerCommandsIntegration, ALargeAttachmentOpensAndAFailedDownloadSaysSo)
{
    std::string account = add_account();
    std::string name = folder("large");
    // This is 57 times 754386. At 78 bytes for each encoded line with its line end, the attachment
    // takes 58842108 bytes in the message, between the two bounds asserted below.
    constexpr std::size_t k_attachment_bytes = 43'000'002;
    std::string message = "From: Alice <alice@example.org>\r\nTo: lumen@example.org\r\nSubject: Large attachment\r\n"
                          "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <large1@lp>\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\nThe file is attached.\r\n--b1\r\n"
                          "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                          "Content-Disposition: attachment; filename=\"large.bin\"\r\n\r\n";
    // 57 bytes of 0x00..0x38 repeated encode to the same 76-character line each time.
    const std::string line = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n";
    // A whole number of 57-byte groups means that every line is full and none needs padding, so
    // the decoded size is exact.
    static_assert(k_attachment_bytes % 57 == 0);
    // Reserving once avoids repeated copying of a buffer this large. The 16 spare bytes cover the
    // 8 of the closing boundary.
    message.reserve(message.size() + k_attachment_bytes / 57 * line.size() + 16);
    for (std::size_t i = 0; i < k_attachment_bytes / 57; ++i)
        message += line;
    message += "--b1--\r\n";
    ASSERT_GT(message.size(), 58'000'000U);
    ASSERT_LT(message.size(), 64U * 1024U * 1024U);
    std::uint32_t uid = dove->save(name, message);
    message.clear();
    plant_folder(h.state(), account, name);

    Reply r = get(account, name, uid);
    // A successful reply can be very long, so a failure prints only its first 600 characters.
    ASSERT_TRUE(r.ok) << r.json.substr(0, 600);
    auto v = parsed(r);
    EXPECT_EQ(v["subject"], "Large attachment");
    // There is no line end here because the CRLF before a MIME boundary belongs to the boundary
    // and not to the part.
    EXPECT_EQ(v["text"], "The file is attached.");
    ASSERT_EQ(v["attachments"].size(), 1U) << v["attachments"];
    EXPECT_EQ(v["attachments"][0]["filename"], "large.bin");
    // The size reported is that of the decoded attachment, not of the base64 text.
    EXPECT_EQ(v["attachments"][0]["size_bytes"], k_attachment_bytes);
    EXPECT_EQ(dove->flags(name, uid), "\\Seen");

    // The message gone from the folder: the text names the download, then the cause.
    dove->run("expunge -u lumen mailbox " + name + " uid " + std::to_string(uid));
    // The earlier open does not help: the message is asked for again from the server, which no
    // longer has it.
    Reply gone = get(account, name, uid);
    ASSERT_FALSE(gone.ok);
    EXPECT_EQ(parsed(gone)["code"], "MailboxStateInvalid") << gone;
    EXPECT_EQ(parsed(gone)["message"], "The message could not be downloaded: the server did not send it. It may have "
                                       "been moved or deleted by another program; press Refresh and try again.")
        << gone;
}

TEST_F(ServerCommandsIntegration, AutocryptKeyIsLearnedOnceAndAnUnchangedOfferSavesNothing)
{
    Gpg gpg;
    std::string account = add_account();
    std::string name = folder("autocrypt");
    // The header text is spliced between two header lines and so has to bring its own line end.
    std::string message = "From: Peer <peer@example.org>\r\nTo: lumen@example.org\r\nSubject: Keys\r\n"
                          "Date: Tue, 15 Dec 2026 10:00:00 +0100\r\nMessage-ID: <ac1@lp>\r\n"
        + gpg.autocrypt_header() + "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nmy key\r\n";
    std::uint32_t uid = dove->save(name, message);
    // Where the key state is saved; the test reads the file directly to see whether a command
    // wrote to it.
    const auto pgp_json = h.dir() / "pgp.json";

    Reply first = get(account, name, uid);
    ASSERT_TRUE(first.ok) << first;
    auto v = parsed(first);
    // 10:00 at +0100 is 09:00 UTC, so the zone offset has to be subtracted for this number to come
    // out.
    EXPECT_EQ(v["date_unix"], 1797325200);
    EXPECT_EQ(v["learned_pgp_key"], gpg.peer_fingerprint());
    ASSERT_TRUE(v["pgp_key_change"].is_string()) << first;
    // A sentence a person reads, naming the address and the key; never the program's own form.
    const std::string change = v["pgp_key_change"].get<std::string>();
    // Only the beginning is compared, because the text goes on with the time of first sight, which
    // differs from run to run.
    EXPECT_EQ(change.rfind("A new key was learned for peer@example.org from this message: fingerprint "
                  + openpgp::grouped_fingerprint(gpg.peer_fingerprint()) + ", first seen ",
                  0),
        0U)
        << change;
    EXPECT_EQ(change.find("KeyRecord"), std::string::npos) << change;
    const std::string after_first = read_file(pgp_json);
    // One audit record for the learned key. The second open must leave the file the same byte for
    // byte, which rules out a new record and a rewritten time alike.
    EXPECT_EQ(count_of(after_first, "engine_state_saved"), 1U);

    Reply again = get(account, name, uid);
    ASSERT_TRUE(again.ok) << again;
    EXPECT_EQ(parsed(again)["pgp_key_change"], nullptr) << "the same key again says nothing";
    EXPECT_EQ(read_file(pgp_json), after_first) << "an unchanged key was saved again";
}

TEST_F(ServerCommandsIntegration, SignedAndEncryptedMessagesOpenWithTheAccountKey)
{
    Gpg gpg;
    std::string account = add_account();
    std::string name = folder("pgp");
    plant_folder(h.state(), account, name);
    // The account's own key has to exist before the messages are built, because the sealed one is
    // encrypted to its public half.
    auto view = accounts::account_view_from_record(*h.state().accounts->get(*core::try_parse_uuid(account)));
    auto engine = accounts::pgp_identity_ensure(*h.state().pgp, view);
    ASSERT_TRUE(engine && engine->engine.identity);
    auto armored = openpgp::armored_public(*engine->engine.identity);
    ASSERT_TRUE(armored);

    // What gets encrypted is a whole MIME part with its own header, so the type and charset of the
    // text are known only after decryption.
    const std::string inner = "Content-Type: text/plain; charset=utf-8\r\n\r\nsecret words\r\n";
    // The standard two-part layout: a short control part with the version, then the ciphertext as
    // the second part.
    const std::string enc = "From: Peer <peer@example.org>\r\nTo: lumen@example.org\r\nSubject: Sealed\r\n"
                            "Message-ID: <enc1@lp>\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"b1\"\r\n\r\n"
                            "--b1\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
                            "--b1\r\nContent-Type: application/octet-stream\r\n\r\n"
        + gpg.encrypt_to(*armored, inner) + "\r\n--b1--\r\n";
    std::uint32_t enc_uid = dove->save(name, enc);

    // The signature covers exactly these bytes, final CRLF included. The message below adds
    // another CRLF before the boundary, and that one belongs to the boundary, so the signed bytes
    // arrive unchanged.
    const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\nsigned words\r\n";
    const std::string sig = "From: Peer <peer@example.org>\r\nTo: lumen@example.org\r\nSubject: Signed\r\n"
                            "Message-ID: <sig1@lp>\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
                            "boundary=\"s1\"\r\n\r\n--s1\r\n"
        + part + "\r\n--s1\r\nContent-Type: application/pgp-signature\r\n\r\n" + gpg.detach_sign(part)
        + "\r\n--s1--\r\n";
    std::uint32_t sig_uid = dove->save(name, sig);

    Reply opened = get(account, name, enc_uid);
    ASSERT_TRUE(opened.ok) << opened;
    auto v = parsed(opened);
    EXPECT_EQ(v["encryption"]["scheme"], "OpenPgp");
    EXPECT_EQ(v["encryption"]["body_encrypted"], true);
    EXPECT_EQ(v["text"], "secret words\r\n");
    // An encrypted body is never cached.
    EXPECT_EQ(scalar(h.state(), "SELECT COUNT(*) FROM messages"), "0");

    // Opened after the row count above, so a row stored for this message cannot disturb that
    // check.
    Reply signed_reply = get(account, name, sig_uid);
    ASSERT_TRUE(signed_reply.ok) << signed_reply;
    auto s = parsed(signed_reply);
    EXPECT_EQ(s["encryption"]["body_encrypted"], false);
    // Checks only that a signature was noticed, not what was concluded about it.
    EXPECT_NE(s["encryption"]["signature"], "Absent") << signed_reply;
    EXPECT_EQ(s["text"], "signed words\r\n");
    EXPECT_EQ(dove->flags(name, sig_uid), "\\Seen");
}

INSTANTIATE_TEST_SUITE_P(Wires, ServerCommandsWireIntegration, ::testing::ValuesIn(mailops::testing::k_all_wires),
    [](const ::testing::TestParamInfo<mailops::testing::Wire>& p) { return mailops::testing::wire_name(p.param); });

// The port and the conf must belong to the same server: commands go through the first, and doveadm
// checks the result through the second.
struct ChangePort {
    const char* name;
    const char* port_key;
    const char* conf_key;
};

class ServerChangesIntegration : public ServerCommandsIntegration, public ::testing::WithParamInterface<ChangePort> { };

// Three messages each get one change: a is flagged, b is moved and c is deleted. The same steps
// run on both servers, and only what stays behind in the source folder differs.
TEST_P(ServerChangesIntegration, FlagsMoveAndDeleteReachTheServer)
{
    Doveadm d(env.at(GetParam().conf_key));
    std::string account = add_account(GetParam().port_key);
    std::string name = unique_name("chg");
    std::string dest = unique_name("chg-dest");
    // Both folders live on the server under test, which may not be the one TearDown cleans, so
    // they are removed by hand at the end.
    d.create(name);
    d.create(dest);
    std::uint32_t a = d.save(name, simple_message("a", "<chg-a@lp>"));
    std::uint32_t b = d.save(name, simple_message("b", "<chg-b@lp>"));
    std::uint32_t c = d.save(name, simple_message("c", "<chg-c@lp>"));
    // A custom keyword that the flag command knows nothing about; it must still be there after the
    // change.
    d.run("flags add -u lumen '$Keep' mailbox " + name + " uid " + std::to_string(a));
    const std::string validity = std::to_string(d.uid_validity(name));
    auto at = [&](std::uint32_t uid) { return ",\"mailbox\":\"" + name + "\",\"uid\":" + std::to_string(uid); };

    EXPECT_EQ(h.call("message_set_flags",
                  adder_payload(account, at(a) + R"(,"seen":true,"flagged":true,"answered":false,"expectedUidValidity":)" + validity)),
        resolved("null"));
    EXPECT_EQ(d.flags(name, a), "\\Flagged \\Seen $Keep");
    // Without the UIDVALIDITY of the caller's list the server refuses, and nothing is queued.
    Reply unguarded = h.call("message_set_flags", adder_payload(account, at(a) + R"(,"seen":false,"flagged":false,"answered":false)"));
    EXPECT_EQ(diagnostic(unguarded), "expected uidvalidity missing; refresh before acting");
    // An empty queue shows that the refusal was final and was not put aside for a later try.
    EXPECT_EQ(scalar(h.state(), "SELECT COUNT(*) FROM change_queue"), "0");

    EXPECT_EQ(h.call("message_move",
                  adder_payload(account, at(b) + ",\"toMailbox\":\"" + dest + "\",\"expectedUidValidity\":" + validity)),
        resolved("null"));
    EXPECT_EQ(d.messages(dest), 1U);

    // True here means recoverable: this server has a Trash folder and the message goes there.
    EXPECT_EQ(h.call("message_delete", adder_payload(account, at(c) + ",\"expectedUidValidity\":" + validity)),
        resolved("true"));
    // Without UIDPLUS the moved original stays marked \Deleted until the folder is expunged.
    const bool plus = std::string(GetParam().name) == "full";
    EXPECT_EQ(d.flags(name, c), plus ? "" : "\\Deleted");
    // Three messages were saved. With UIDPLUS the moved and the deleted ones are gone and 1 is
    // left; without it both stay, marked \Deleted, and the count is still 3.
    EXPECT_EQ(d.messages(name), plus ? 1U : 3U);
    // Trash is shared with other tests, so the message is looked up by its Message-ID and not by a
    // count, and only that one is expunged afterwards.
    EXPECT_NE(d.run("search -u lumen mailbox Trash header message-id '<chg-c@lp>'"), "");
    d.run("expunge -u lumen mailbox Trash header message-id '<chg-c@lp>'", true);
    d.remove(name);
    d.remove(dest);
}

INSTANTIATE_TEST_SUITE_P(Dovecots, ServerChangesIntegration,
    ::testing::Values(ChangePort { "full", "LP_IMAP_PORT", "LP_DOVECOT_CONF" },
        ChangePort { "no_move_uidplus", "LP_IMAP_NOEXT_PORT", "LP_DOVECOT_NOEXT_CONF" }),
    [](const ::testing::TestParamInfo<ChangePort>& p) { return std::string(p.param.name); });

} // namespace
} // namespace commands::testing
