// Against the test Dovecot instances started by scripts/servers.d/dovecot.sh (ports, user and test
// CA in /tmp/lumenpost-servers/env). Skipped when that file is missing, except under CI=true.
#include "../support/ServerEnv.h"
#include "imap/Commands.h"
#include "imap/Fetch.h"
#include "imap/Transport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace imap {
namespace {

// A file that cannot be opened gives an empty string and no error.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One io_context per test: a session's socket belongs to the context it was opened on.
asio::io_context* g_io = nullptr;

// Runs one coroutine to its end on the current test's context and returns its value, so test
// bodies read as plain sequential code. Capturing f by reference works because run() blocks until
// the coroutine is done.
template<typename F> auto run_io(F&& f)
{
    using T = typename std::invoke_result_t<F>::value_type;
    // An optional, so T needs no default constructor.
    std::optional<T> out;
    asio::co_spawn(
        *g_io, [&]() -> asio::awaitable<void> { out.emplace(co_await f()); }, asio::detached);
    // Once run() has returned for lack of work the context counts as stopped, and another run()
    // would return at once, leaving out empty. Each call therefore restarts it first.
    g_io->restart();
    g_io->run();
    // Moved out, so results that cannot be copied can be returned too.
    return std::move(*out);
}

// Used only as the text of a failed assertion: the stable key first, then the wording shown to
// users.
std::string integration_key_of(const core::MailError& e)
{
    return e.diagnostic.value_or("") + " " + core::mail_error_display(e);
}

// Reads the server environment, builds TLS contexts that trust the test CA, and owns the context
// that run_io drives. Sessions are locals of the test bodies, so they are destroyed before the
// fixture's members.
class ImapIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GoogleTest builds a new fixture object for each test, so the pointer must be set again
        // each time, before the first run_io.
        g_io = &m_io;
        m_env = lumenpost::testing::read_server_env();
        // This one key stands for the whole environment: without the file the map does not contain
        // it.
        if (!m_env.contains("LP_IMAPS_PORT")) {
            // Only the exact value "true" turns the skip into a failure. Both FAIL and GTEST_SKIP
            // return from SetUp, and the test body then does not run.
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << "Dovecot is not running (scripts/servers.d/dovecot.sh start)";
            GTEST_SKIP() << "Dovecot test server not running";
        }
        // Replaces the default-built factory, which does not know the test CA.
        m_tls = policy::TlsContextFactory(policy::TrustAnchors { read_file(m_env["LP_CA_PEM"]) });
    }

    // The port key picks the server instance and the mode picks how TLS is used; the two must fit
    // each other, for example LP_IMAPS_PORT with Implicit.
    ImapConfig config(const char* port_key, policy::TlsMode mode, std::string host = "127.0.0.1")
    {
        ImapConfig c;
        c.host = std::move(host);
        // A key absent from the map reads as an empty string, on which std::stoi throws, so the
        // test fails here and not at the connection.
        c.port = static_cast<std::uint16_t>(std::stoi(m_env[port_key]));
        c.tls = mode;
        c.username = m_env["LP_IMAP_USER"];
        c.connect_timeout = std::chrono::seconds(10);
        c.command_timeout = std::chrono::seconds(30);
        return c;
    }

    ImapCredential password() { return PasswordCredential { m_env["LP_IMAP_PASSWORD"] }; }

    // Connects with the right password unless a test passes another credential. The default is
    // nullopt because a default argument cannot call the member function password().
    core::Result<ImapSession> connect(ImapConfig cfg, std::optional<ImapCredential> credential = std::nullopt)
    {
        ImapCredential cred = credential ? *credential : password();
        return run_io([&]() { return imap_connect(cfg, cred, m_tls); });
    }

    // Messages moved by earlier runs stay in Trash, so each run needs a subject of its own to find
    // its message again.
    static std::string unique_subject()
    {
        return "lumenpost-it-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    }

    // Not const: operator[] is used for the lookups, and it inserts an empty value for an unknown
    // key.
    std::map<std::string, std::string> m_env;
    policy::TlsContextFactory m_tls;
    asio::io_context m_io;
};

TEST_F(ImapIntegration, implicit_tls_login_list_and_logout)
{
    auto s = connect(config("LP_IMAPS_PORT", policy::TlsMode::Implicit));
    ASSERT_TRUE(s) << integration_key_of(s.error());
    // Looked up in upper case although servers commonly write IMAP4rev1: the names in this set are
    // stored folded.
    EXPECT_TRUE(s->capabilities.all.contains("IMAP4REV1"));
    auto boxes = run_io([&]() { return imap_list_mailboxes(*s); });
    ASSERT_TRUE(boxes) << integration_key_of(boxes.error());
    bool inbox = false, sent = false;
    // Flags are gathered over the whole list, so neither the order nor additional mailboxes
    // matter. Sent must match by name and by special use in the same entry.
    for (auto& b : *boxes) {
        inbox |= b.special_use == SpecialUse::Inbox;
        sent |= b.name == "Sent" && b.special_use == SpecialUse::Sent;
    }
    EXPECT_TRUE(inbox);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(run_io([&]() { return imap_logout(*s); }));
    // Logout succeeds and also marks the session closed, so it cannot be used for further
    // commands.
    EXPECT_TRUE(s->closed);
}

TEST_F(ImapIntegration, starttls_upgrade_and_login)
{
    auto s = connect(config("LP_IMAP_PORT", policy::TlsMode::StartTlsRequired));
    ASSERT_TRUE(s) << integration_key_of(s.error());
    EXPECT_TRUE(s->connection.stream->is_encrypted());
    // Capabilities read before the upgrade do not hold after it. STARTTLS missing here shows that
    // the list was replaced once TLS was up.
    EXPECT_FALSE(s->capabilities.starttls);
    EXPECT_TRUE(run_io([&]() { return imap_logout(*s); }));
}

TEST_F(ImapIntegration, plaintext_to_localhost_logs_in)
{
    // The host is written in mixed case on purpose: the check that admits plaintext for localhost
    // has to ignore case.
    auto s = connect(config("LP_IMAP_PORT", policy::TlsMode::PlaintextLocalhostOnly, "LocalHost"));
    ASSERT_TRUE(s) << integration_key_of(s.error());
    EXPECT_FALSE(s->connection.stream->is_encrypted());
    EXPECT_TRUE(run_io([&]() { return imap_logout(*s); }));
}

TEST_F(ImapIntegration, test_ca_is_not_a_builtin_root)
{
    auto cfg = config("LP_IMAPS_PORT", policy::TlsMode::Implicit);
    ImapCredential cred = password();
    // Calls imap_connect without m_tls, and so not through connect(), to get the default trust
    // anchors. The certificate that the other tests accept must then be refused.
    auto s = run_io([&]() { return imap_connect(cfg, cred); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, core::ErrorCode::TlsValidationFailed);
    // The code alone would also fit other certificate faults; the diagnostic pins the cause to the
    // unknown root.
    EXPECT_EQ(s.error().diagnostic, "tls.untrusted_root");
}

TEST_F(ImapIntegration, wrong_password_is_refused)
{
    // The connection and TLS succeed as in the first test, so the failure can come from the login
    // alone.
    auto s = connect(config("LP_IMAPS_PORT", policy::TlsMode::Implicit), PasswordCredential { "not-the-password" });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, core::ErrorCode::AuthenticationFailed);
    EXPECT_EQ(s.error().diagnostic, "imap.login.refused");
}

// Appends a message, finds it by its subject in the metadata, reads it back in chunks, changes
// its flags and moves it; the effects are checked through the server.
void round_trip(ImapIntegration& t, ImapSession& s, const std::string& subject, bool expect_move_capability)
{
    (void)t;
    // Checks that the server is the one the caller meant, since the later expectations branch on
    // this flag.
    EXPECT_EQ(s.capabilities.move, expect_move_capability);
    // Dovecot stores CR LF line ends, so the message uses them too and comes back byte for byte.
    std::string body;
    // Each line adds 78 bytes, so the loop ends after 8,975 lines with 700,050 bytes.
    while (body.size() < 700'000)
        body += std::string(76, 'b') + "\r\n";
    std::string message = "From: it@example.org\r\nSubject: " + subject + "\r\n\r\n" + body;
    Flags flags;
    // Set at APPEND so that the later flag change can be seen to remove it.
    flags.seen = true;
    auto appended = run_io([&]() { return imap_append_outcome(s, "Archive", flags, message); });
    ASSERT_TRUE(appended) << integration_key_of(appended.error());

    auto status = run_io([&]() { return imap_select(s, "Archive"); });
    ASSERT_TRUE(status) << integration_key_of(status.error());
    // The UID of an appended message is reported through UIDPLUS. Its UIDVALIDITY must equal that
    // of the SELECT, otherwise the UID would belong to another generation of the folder.
    if (s.capabilities.uidplus) {
        ASSERT_TRUE(appended->uid);
        EXPECT_EQ(appended->uid_validity, status->uid_validity);
    }
    // Reads the folder from UID 1 without an upper bound, because the message's UID is not known
    // on a server without UIDPLUS.
    auto metadata = run_io([&]() { return imap_fetch_metadata(s, 1, std::nullopt); });
    ASSERT_TRUE(metadata) << integration_key_of(metadata.error());
    std::optional<FetchedMetadata> mine;
    for (auto& m : *metadata) {
        if (m.header.find(subject) != std::string::npos)
            mine = m;
    }
    ASSERT_TRUE(mine);
    EXPECT_TRUE(mine->flags.seen);
    EXPECT_EQ(mine->size, message.size());
    // The header includes the blank line that ends it, which the comparison of sizes and bodies
    // would not show.
    EXPECT_TRUE(mine->header.ends_with("\r\n\r\n"));
    EXPECT_TRUE(mine->internal_date);

    auto fetched = run_io([&]() { return imap_fetch_body(s, mine->uid); });
    ASSERT_TRUE(fetched) << integration_key_of(fetched.error());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 700,000 bytes.
    EXPECT_TRUE(*fetched == message);

    // The new set does not name \Seen. The store replaces the flags and does not add to them, so
    // \Seen must be gone afterwards.
    Flags changed;
    changed.flagged = true;
    changed.keywords = { "$LumenTest" };
    auto stored = run_io([&]() { return imap_store_flags(s, mine->uid, changed); });
    ASSERT_TRUE(stored) << integration_key_of(stored.error());
    auto after = run_io([&]() { return imap_fetch_metadata(s, mine->uid, mine->uid); });
    ASSERT_TRUE(after && after->size() == 1);
    EXPECT_FALSE(after->front().flags.seen);
    EXPECT_TRUE(after->front().flags.flagged);
    EXPECT_EQ(after->front().flags.keywords, (std::vector<std::string> { "$LumenTest" }));

    auto moved = run_io([&]() { return imap_move_message(s, mine->uid, "Trash"); });
    ASSERT_TRUE(moved) << integration_key_of(moved.error());
    // Called on both paths: it must succeed when MOVE has already taken the message away, and also
    // when the server has no UIDPLUS.
    auto expunged = run_io([&]() { return imap_uid_expunge(s, { mine->uid }); });
    ASSERT_TRUE(expunged) << integration_key_of(expunged.error());
    auto left = run_io([&]() { return imap_fetch_metadata(s, mine->uid, mine->uid); });
    ASSERT_TRUE(left) << integration_key_of(left.error());
    // Without MOVE the source stays, marked deleted (nothing expunges it without UIDPLUS).
    if (expect_move_capability) {
        EXPECT_TRUE(left->empty());
    } else {
        ASSERT_EQ(left->size(), 1u);
        EXPECT_TRUE(left->front().flags.deleted);
        // A plain EXPUNGE removes every message marked \Deleted in the selected folder, here
        // Archive, so the copy does not pile up over repeated runs.
        auto cleared = run_io([&]() {
            return imap_run_command(s, "EXPUNGE", s.connect_timeout, "expunge", core::ErrorCode::MailboxStateInvalid);
        });
        EXPECT_TRUE(cleared);
    }

    auto trash = run_io([&]() { return imap_select(s, "Trash"); });
    ASSERT_TRUE(trash) << integration_key_of(trash.error());
    // The message has a new UID in Trash, so it is looked for by subject again.
    auto in_trash = run_io([&]() { return imap_fetch_metadata(s, 1, std::nullopt); });
    ASSERT_TRUE(in_trash);
    bool found = false;
    for (auto& m : *in_trash)
        found |= m.header.find(subject) != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_TRUE(run_io([&]() { return imap_logout(s); }));
}

TEST_F(ImapIntegration, append_select_fetch_store_move)
{
    auto s = connect(config("LP_IMAPS_PORT", policy::TlsMode::Implicit));
    ASSERT_TRUE(s) << integration_key_of(s.error());
    round_trip(*this, *s, unique_subject(), true);
}

TEST_F(ImapIntegration, without_move_and_uidplus_falls_back_to_copy)
{
    // This instance offers neither MOVE nor UIDPLUS, so round_trip goes through COPY and the
    // \Deleted mark.
    auto s = connect(config("LP_IMAPS_NOEXT_PORT", policy::TlsMode::Implicit));
    ASSERT_TRUE(s) << integration_key_of(s.error());
    EXPECT_FALSE(s->capabilities.uidplus);
    round_trip(*this, *s, unique_subject(), false);
}

TEST_F(ImapIntegration, select_of_a_missing_folder_is_refused_and_session_stays_usable)
{
    auto s = connect(config("LP_IMAPS_PORT", policy::TlsMode::Implicit));
    ASSERT_TRUE(s) << integration_key_of(s.error());
    auto missing = run_io([&]() { return imap_select(*s, "Does/Not/Exist"); });
    ASSERT_FALSE(missing);
    // Dovecot's bare NO, told apart by the LIST of the name.
    EXPECT_EQ(missing.error().diagnostic, "imap.select.mailbox_nonexistent");
    EXPECT_EQ(missing.error().message, "This folder no longer exists on the server.");
    // A second SELECT works only if the answers to the refused SELECT and to the LIST after it
    // have been read completely.
    EXPECT_TRUE(run_io([&]() { return imap_select(*s, "INBOX"); }));
    EXPECT_TRUE(run_io([&]() { return imap_logout(*s); }));
}

} // namespace
} // namespace imap

namespace imap {
namespace {

// Large bodies read back whole from Dovecot, which answers pipelined chunk requests with all the
// data first and the completions after it (every time on plaintext loopback). Each size is
// fetched `runs` times from a folder the test creates and deletes.
void fetch_large_bodies(ImapIntegration& t, ImapSession& s, int runs)
{
    (void)t;
    // A failed ASSERT returns before the DELETE and leaves the folder behind; the clock value
    // keeps the next run from colliding with it.
    const std::string folder = "lp-bodies-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    auto created = run_io([&]() {
        return imap_run_command(s, "CREATE \"" + folder + "\"", s.command_timeout, "create",
            core::ErrorCode::MailboxStateInvalid);
    });
    ASSERT_TRUE(created) << integration_key_of(created.error());
    for (std::size_t size : { std::size_t { 600'000 }, std::size_t { 5'000'000 }, std::size_t { 50'000'000 } }) {
        std::string message = "From: it@example.org\r\nSubject: size " + std::to_string(size) + "\r\n\r\n";
        // Each line takes 74 bytes and is added while more than 80 are free, so 7 to 80 bytes
        // remain when the loop ends.
        for (std::size_t line = 0; message.size() + 80 < size; ++line) {
            std::string number = std::to_string(line);
            // The line number makes every line different, so a chunk that is lost, repeated or out
            // of place changes the comparison.
            message += number + std::string(72 - number.size(), 'x') + "\r\n";
        }
        // Fills up to the exact size. At least 7 bytes are left, so taking 2 off for the line end
        // cannot wrap below zero.
        message += std::string(size - message.size() - 2, 'y') + "\r\n";
        ASSERT_EQ(message.size(), size);
        auto appended = run_io([&]() { return imap_append_outcome(s, folder, {}, message); });
        ASSERT_TRUE(appended) << integration_key_of(appended.error());
        // The fetches below use this UID, so the function needs a server with UIDPLUS.
        ASSERT_TRUE(appended->uid);
        // Selected after the APPEND and again for each size, so that the session's view of the
        // folder includes the new message.
        auto selected = run_io([&]() { return imap_select(s, folder); });
        ASSERT_TRUE(selected) << integration_key_of(selected.error());
        for (int run = 0; run < runs; ++run) {
            auto fetched = run_io([&]() { return imap_fetch_body(s, *appended->uid); });
            ASSERT_TRUE(fetched) << size << " bytes, run " << run << ": " << integration_key_of(fetched.error());
            // Names the size and run instead of printing up to 50 MB of content.
            ASSERT_TRUE(*fetched == message) << size << " bytes, run " << run;
        }
    }
    // Leaves the folder before deleting it, so the session does not have a deleted mailbox
    // selected.
    ASSERT_TRUE(run_io([&]() { return imap_select(s, "INBOX"); }));
    auto deleted = run_io([&]() {
        return imap_run_command(s, "DELETE \"" + folder + "\"", s.command_timeout, "delete",
            core::ErrorCode::MailboxStateInvalid);
    });
    EXPECT_TRUE(deleted) << integration_key_of(deleted.error());
    EXPECT_TRUE(run_io([&]() { return imap_logout(s); }));
}

TEST_F(ImapIntegration, large_bodies_over_plaintext_loopback)
{
    auto s = connect(config("LP_IMAP_PORT", policy::TlsMode::PlaintextLocalhostOnly));
    ASSERT_TRUE(s) << integration_key_of(s.error());
    fetch_large_bodies(*this, *s, 1);
}

TEST_F(ImapIntegration, large_bodies_over_implicit_tls)
{
    auto s = connect(config("LP_IMAPS_PORT", policy::TlsMode::Implicit));
    ASSERT_TRUE(s) << integration_key_of(s.error());
    fetch_large_bodies(*this, *s, 1);
}

// Twenty runs of each size: the slow label.
class ImapSlow : public ImapIntegration { };

TEST_F(ImapSlow, large_bodies_twenty_times_over_plaintext_loopback)
{
    auto s = connect(config("LP_IMAP_PORT", policy::TlsMode::PlaintextLocalhostOnly));
    ASSERT_TRUE(s) << integration_key_of(s.error());
    // Three sizes twenty times each make 60 fetches and about 1.1 GB of body data, against 55.6 MB
    // for a single round.
    fetch_large_bodies(*this, *s, 20);
}

} // namespace
} // namespace imap
