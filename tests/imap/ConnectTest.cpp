// Byte-exact conversations of the connection procedure: greeting, STARTTLS, LOGIN, XOAUTH2,
// capabilities and ENABLE, against the scripted peer.
#include "FakePeer.h"
#include "TestPki.h"

#include "imap/Transport.h"

#include <asio/ssl/stream.hpp>

#include "imap/Texts.h"

#include <gtest/gtest.h>

namespace imap {
namespace {

using namespace imap::testing;
using policy::ConnectionSecurity;

// Takes the result type T from the awaitable that f returns, since FakePeer::run cannot deduce T
// from a plain lambda. The call blocks until the peer's io_context has no work left, so by then
// both the script and the client coroutine have ended.
template<typename F> auto converse(FakePeer& peer, std::vector<Step> script, F&& f)
{
    using T = typename std::invoke_result_t<F>::value_type;
    return peer.run<T>(std::move(script), std::function<asio::awaitable<T>()>(std::forward<F>(f)));
}

// Shared settings for the conversations. The default user name reappears in the expected LOGIN
// lines and inside the base64 text of the XOAUTH2 tests, so changing it means changing those bytes
// too. The port is not dialled in tests that go through connect(), which hand over one end of a
// socket pair.
ImapConfig config(policy::TlsMode mode, std::string user = "lumen")
{
    ImapConfig c;
    c.host = "127.0.0.1";
    c.port = 143;
    c.tls = mode;
    c.username = std::move(user);
    c.connect_timeout = std::chrono::seconds(5);
    return c;
}

// Runs one scripted connection and returns the client's result. The lambda captures credential and
// cfg by reference, which holds because converse does not return before the coroutine is done.
core::Result<ImapSession> connect(FakePeer& peer, std::vector<Step> script, ConnectionSecurity security,
    ImapCredential credential = PasswordCredential { "secret" }, ImapConfig cfg = {})
{
    // An empty host marks a configuration the caller did not give, and the whole of it is replaced
    // by one whose TLS mode fits the security argument. A test that wants its own timeout must
    // therefore start from config(), or its value is lost here.
    if (cfg.host.empty())
        cfg = config(security == ConnectionSecurity::StartTls ? policy::TlsMode::StartTlsRequired
                                                              : policy::TlsMode::PlaintextLocalhostOnly);
    return converse(peer, std::move(script), [&]() -> asio::awaitable<core::Result<ImapSession>> {
        // Starts at the greeting on a stream that is already connected. Taking the client end
        // moves the socket out of the peer, so each FakePeer serves a single connect().
        co_return co_await imap_connect_stream(
            peer.take_client_stream(), security, cfg, std::move(credential), policy::TlsContextFactory());
    });
}

// Reads the diagnostic as the key that names the failed step. A missing diagnostic becomes an
// empty string, so a comparison fails with a readable message instead of touching an empty
// optional.
std::string connect_key_of(const core::MailError& e)
{
    return e.diagnostic.value_or("");
}

TEST(ConnectConversation, plaintext_login_takes_capabilities_from_the_ok)
{
    FakePeer peer;
    // The password holds one quote and one backslash, and each gains a backslash inside the quoted
    // string: ten characters become twelve on the wire.
    auto s = connect(peer,
        { server_replies("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n"),
            client_sends("A0001 LOGIN \"lumen\" \"pa\\\"ss\\\\word\"\r\n"),
            server_replies("A0001 OK [CAPABILITY IMAP4rev1 MOVE UIDPLUS] Logged in\r\n"), expect_silence() },
        ConnectionSecurity::LocalPlaintext, PasswordCredential { "pa\"ss\\word" });
    ASSERT_TRUE(s) << connect_key_of(s.error());
    // Names are compared in upper case, so IMAP4rev1 is found as IMAP4REV1. AUTH=PLAIN from the
    // greeting is absent because the list in the LOGIN completion replaces the earlier one, and
    // the silence step proves that no CAPABILITY command was needed.
    EXPECT_EQ(s->capabilities.all, (std::set<std::string> { "IMAP4REV1", "MOVE", "UIDPLUS" }));
    EXPECT_TRUE(s->capabilities.move);
    EXPECT_TRUE(s->capabilities.uidplus);
    EXPECT_FALSE(s->selected);
    EXPECT_FALSE(s->closed);
}

TEST(ConnectConversation, a_limit_too_large_for_the_clock_means_no_limit)
{
    FakePeer peer;
    auto cfg = config(policy::TlsMode::PlaintextLocalhostOnly);
    // Adding this duration to the current time would overflow the clock and could give a deadline
    // in the past, which would end the connection at once. The login below has to succeed
    // regardless.
    cfg.connect_timeout = Duration::max();
    auto s = connect(peer,
        { server_replies("* OK ready\r\n"), client_sends("A0001 LOGIN \"lumen\" \"secret\"\r\n"),
            server_replies("A0001 OK [CAPABILITY IMAP4rev1] hi\r\n"), expect_silence() },
        ConnectionSecurity::LocalPlaintext, PasswordCredential { "secret" }, cfg);
    ASSERT_TRUE(s) << connect_key_of(s.error());
    // The session keeps the value as given, not a clamped one.
    EXPECT_EQ(s->connect_timeout, Duration::max());
}

TEST(ConnectConversation, ok_without_capabilities_is_followed_by_capability_with_the_next_tag)
{
    FakePeer peer;
    // The untagged CAPABILITY line that comes before the LOGIN completion does not count as an
    // answer; without a list in the tagged OK itself, the client still asks under A0002.
    auto s = connect(peer,
        { server_replies("* OK ready\r\n"), client_sends("A0001 LOGIN \"lumen\" \"secret\"\r\n"),
            server_replies("* CAPABILITY IGNORED\r\nA0001 OK Logged in\r\n"), client_sends("A0002 CAPABILITY\r\n"),
            server_replies("* CAPABILITY IMAP4rev1 IDLE\r\n* CAPABILITY SORT\r\nA0002 OK done\r\n"), expect_silence() },
        ConnectionSecurity::LocalPlaintext);
    ASSERT_TRUE(s) << connect_key_of(s.error());
    // The two CAPABILITY lines of one answer are merged, and IGNORED from the login phase has left
    // no trace.
    EXPECT_EQ(s->capabilities.all, (std::set<std::string> { "IDLE", "IMAP4REV1", "SORT" }));
}

TEST(ConnectConversation, utf8_accept_is_used_only_after_enable_succeeds)
{
    FakePeer peer;
    // Advertising UTF8=ACCEPT is not enough to use it: the client first sends ENABLE and waits for
    // the tagged completion, and only then is the flag expected to be set.
    auto s = connect(peer,
        { server_replies("* OK ready\r\n"), client_sends("A0001 LOGIN \"lumen\" \"secret\"\r\n"),
            server_replies("A0001 OK [CAPABILITY IMAP4rev1 ENABLE UTF8=ACCEPT] hi\r\n"),
            client_sends("A0002 ENABLE UTF8=ACCEPT\r\n"),
            server_replies("* ENABLED UTF8=ACCEPT\r\nA0002 OK Enabled\r\n"), expect_silence() },
        ConnectionSecurity::LocalPlaintext);
    ASSERT_TRUE(s) << connect_key_of(s.error());
    EXPECT_TRUE(s->capabilities.utf8_accept);
}

TEST(ConnectConversation, refused_enable_leaves_names_ascii_only)
{
    FakePeer peer;
    // UTF8=ACCEPT on its own, without ENABLE in the list, already makes the client try the
    // command. The NO clears the flag although the server had advertised the feature, and the
    // connection goes on, because the login itself has succeeded.
    auto s = connect(peer,
        { server_replies("* OK ready\r\n"), client_sends("A0001 LOGIN \"lumen\" \"secret\"\r\n"),
            server_replies("A0001 OK [CAPABILITY IMAP4rev1 UTF8=ACCEPT] hi\r\n"),
            client_sends("A0002 ENABLE UTF8=ACCEPT\r\n"), server_replies("A0002 NO not today\r\n"), expect_silence() },
        ConnectionSecurity::LocalPlaintext);
    ASSERT_TRUE(s) << connect_key_of(s.error());
    EXPECT_FALSE(s->capabilities.utf8_accept);
    EXPECT_FALSE(s->closed);
}

TEST(ConnectConversation, starttls_not_advertised_in_greeting_sends_nothing)
{
    FakePeer peer;
    // The greeting carries a capability list without STARTTLS, so the client can decide from it
    // alone and has no reason to send a query.
    auto s = connect(peer, { server_replies("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n"), expect_silence() },
        ConnectionSecurity::StartTls);
    ASSERT_FALSE(s);
    EXPECT_EQ(connect_key_of(s.error()), "transport.starttls_not_advertised");
    EXPECT_EQ(s.error().code, core::ErrorCode::TlsDowngradeRefused);
    // Not a single byte may leave the client, neither a STARTTLS attempt nor a LOGIN in clear
    // text.
    EXPECT_EQ(peer.received(), "");
}

TEST(ConnectConversation, greeting_without_capabilities_asks_with_the_raw_tag)
{
    FakePeer peer;
    // Before the upgrade the capability query uses its own tag, PX0001. The EXISTS line and the
    // completion tagged A0001 must not end the exchange; it ends at PX0001, and as the list
    // gathered by then lacks STARTTLS, the upgrade is refused.
    auto s = connect(peer,
        { server_replies("* OK ready\r\n"), client_sends("PX0001 CAPABILITY\r\n"),
            server_replies("* 3 EXISTS\r\nA0001 OK other\r\n* CAPABILITY IMAP4rev1\r\nPX0001 OK done\r\n"),
            expect_silence() },
        ConnectionSecurity::StartTls);
    ASSERT_FALSE(s);
    EXPECT_EQ(connect_key_of(s.error()), "transport.starttls_not_advertised");
}

TEST(ConnectConversation, raw_capability_refused)
{
    FakePeer peer;
    auto s = connect(peer,
        { server_replies("* OK ready\r\n"), client_sends("PX0001 CAPABILITY\r\n"), server_replies("PX0001 NO\r\n") },
        ConnectionSecurity::StartTls);
    ASSERT_FALSE(s);
    // A refused query keeps its own key, apart from the one for a server that answered with a list
    // lacking STARTTLS.
    EXPECT_EQ(connect_key_of(s.error()), "imap.capability.refused");
}

TEST(ConnectConversation, starttls_refused_never_sends_the_password)
{
    FakePeer peer;
    // STARTTLS itself goes out as A0001, the first number of the ordinary tag sequence. After the
    // NO the silence step fails the test if a LOGIN follows on the unencrypted connection.
    auto s = connect(peer,
        { server_replies("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n"), client_sends("A0001 STARTTLS\r\n"),
            server_replies("A0001 NO not now\r\n"), expect_silence() },
        ConnectionSecurity::StartTls);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, core::ErrorCode::TlsDowngradeRefused);
    EXPECT_EQ(connect_key_of(s.error()), "imap.starttls.refused");
}

// The script checks just the first two bytes of the client's hello, 0x16 for a handshake record
// and 0x03 for the major version, because the rest of the hello differs from run to run.
TEST(ConnectConversation, bytes_injected_after_starttls_are_never_read_as_imap)
{
    FakePeer peer;
    // The server (or someone on the path) appends a fake completion and capability list after
    // the STARTTLS answer; the client must go straight into the TLS handshake.
    auto s = connect(peer,
        { server_replies("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n"), client_sends("A0001 STARTTLS\r\n"),
            server_replies("A0001 OK Begin TLS\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] x\r\nPX0001 OK\r\n"),
            client_sends_prefix("\x16\x03"), server_closes() },
        ConnectionSecurity::StartTls);
    ASSERT_FALSE(s);
    // Only the start of the key is fixed: what matters is that the failure belongs to the TLS
    // step, not which error ends the handshake.
    EXPECT_TRUE(connect_key_of(s.error()).starts_with("imap.tls.")) << connect_key_of(s.error());
    EXPECT_EQ(peer.received().find("LOGIN"), std::string::npos);
    EXPECT_EQ(peer.received().find("PX0001", 10), std::string::npos);
}

// Here the plain text arrives after the client's hello, where the TLS library expects a record.
// Its first byte, an asterisk (0x2A), is no TLS record type, so the failure is reported as a peer
// that does not speak TLS.
TEST(ConnectConversation, bytes_injected_into_the_handshake_are_named_as_not_tls)
{
    FakePeer peer;
    auto s = connect(peer,
        { server_replies("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n"), client_sends("A0001 STARTTLS\r\n"),
            server_replies("A0001 OK Begin TLS\r\n"), client_sends_prefix("\x16\x03"),
            server_replies("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n") },
        ConnectionSecurity::StartTls);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, core::ErrorCode::TlsDowngradeRefused);
    EXPECT_EQ(connect_key_of(s.error()), "tls.not_tls");
}

// One server answer to STARTTLS and the key it must lead to. The name becomes part of the test
// name, so it must be unique within the table and made of letters, digits and underscores.
struct StartTlsAnswerCase {
    const char* name;
    const char* answer;
    const char* key;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct. The other case types below do the same.
void PrintTo(const StartTlsAnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

// Every answer but a tagged OK ends the connection before any credential, and at once: the
// connect deadline below is far longer than the test may take.
const StartTlsAnswerCase k_starttls_answers[] = {
    { "no", "A0001 NO not now\r\n", "imap.starttls.refused" },
    { "bad", "A0001 BAD unknown command\r\n", "imap.starttls.refused" },
    { "continuation", "+ go on\r\n", "imap.starttls.unexpected_response" },
    { "untagged", "* OK still thinking\r\n", "imap.starttls.unexpected_response" },
    { "other_tag", "A0002 OK Begin TLS\r\n", "imap.starttls.unexpected_response" },
    { "ok_run_together", "A0001 OKbegin\r\n", "imap.starttls.unexpected_response" },
    { "tagged_preauth", "A0001 PREAUTH hello\r\n", "imap.starttls.unexpected_response" },
};

// The cases fall into two groups: a tagged NO or BAD is a refusal, while anything that is not a
// proper completion of A0001 is unexpected. In "A0001 OKbegin" the status word is OKbegin rather
// than OK, so it belongs to the second group.
class StartTlsAnswers : public ::testing::TestWithParam<StartTlsAnswerCase> { };

TEST_P(StartTlsAnswers, refuse_the_upgrade_at_once)
{
    FakePeer peer;
    auto cfg = config(policy::TlsMode::StartTlsRequired);
    cfg.connect_timeout = std::chrono::seconds(60);
    auto started = std::chrono::steady_clock::now();
    auto s = connect(peer,
        { server_replies("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n"), client_sends("A0001 STARTTLS\r\n"),
            server_replies(GetParam().answer), expect_silence() },
        ConnectionSecurity::StartTls, PasswordCredential { "secret" }, cfg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, core::ErrorCode::TlsDowngradeRefused);
    EXPECT_EQ(connect_key_of(s.error()), GetParam().key);
    // A client that skipped the continuation, the untagged line or the foreign tag and kept
    // waiting for A0001 would sit until the 60-second deadline, so the time limit catches what the
    // key alone would not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(ConnectConversation, StartTlsAnswers, ::testing::ValuesIn(k_starttls_answers),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The TLS handshake against a test server over a socket pair: each certificate verdict keeps its
// own key, a peer that answers with bytes that are not TLS gets the non-certificate key.
struct TlsVerdictCase {
    const char* name;
    // Leaf presents a certificate issued by verdict_ca, SelfSigned one that signs itself, and
    // NotTls answers the hello in plain text.
    enum class Server { Leaf, SelfSigned, NotTls } server;
    testpki::LeafOptions leaf;
    const char* key; ///< nullptr: the handshake succeeds
};

void PrintTo(const TlsVerdictCase& c, std::ostream* os)
{
    *os << c.name;
}

// Built on first use and then shared. The server's leaf and the client's trust anchor must come
// from this same object; a new CA per call would turn the valid case into an untrusted one.
const testpki::TestCa& verdict_ca()
{
    static const testpki::TestCa ca("IMAP Verdict CA");
    return ca;
}

// The validity limits are offsets in seconds, 86400 to the day: the expired certificate ran from
// two days ago until yesterday, and the one not yet valid starts tomorrow. In wrong_name the
// loopback address is left out, so the host the client asks for matches nothing.
const TlsVerdictCase k_tls_verdicts[] = {
    { "valid", TlsVerdictCase::Server::Leaf, { {}, { "127.0.0.1" } }, nullptr },
    { "expired", TlsVerdictCase::Server::Leaf, { {}, { "127.0.0.1" }, -2 * 86400, -86400 }, "tls.expired" },
    { "not_yet_valid", TlsVerdictCase::Server::Leaf, { {}, { "127.0.0.1" }, 86400, 2 * 86400 },
        "tls.not_yet_valid" },
    { "wrong_name", TlsVerdictCase::Server::Leaf, { { "other.test" }, {} }, "tls.hostname_mismatch" },
    { "untrusted", TlsVerdictCase::Server::SelfSigned, { {}, { "127.0.0.1" } }, "tls.untrusted_root" },
    { "not_tls", TlsVerdictCase::Server::NotTls, {}, "tls.not_tls" },
};

class TlsVerdicts : public ::testing::TestWithParam<TlsVerdictCase> { };

TEST_P(TlsVerdicts, keep_the_certificate_verdict)
{
    const auto& c = GetParam();
    // Declared before the sockets so that it is destroyed after them, as they depend on it.
    asio::io_context io;
    asio::local::stream_protocol::socket client(io);
    asio::local::stream_protocol::socket server(io);
    asio::local::connect_pair(client, server);
    // Stays null for NotTls, and that is what later makes serve() take the plain-text branch.
    std::shared_ptr<asio::ssl::context> context;
    if (c.server == TlsVerdictCase::Server::Leaf)
        context = testpki::server_context(verdict_ca().issue(c.leaf));
    else if (c.server == TlsVerdictCase::Server::SelfSigned)
        context = testpki::server_context(testpki::self_signed(c.leaf));
    // The TLS stream holds only a reference to the server socket, so client_side can still close
    // that socket directly.
    std::optional<asio::ssl::stream<asio::local::stream_protocol::socket&>> tls;
    if (context)
        tls.emplace(server, *context);
    auto serve = [&]() -> asio::awaitable<void> {
        // The server's own errors are dropped on purpose: when the client rejects the certificate
        // this side fails as well, and the test judges only the client's verdict.
        std::error_code ec;
        if (tls) {
            co_await tls->async_handshake(
                asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            // Waits for five bytes, the length of a TLS record header, so that the plain text is
            // sent once the client has begun its handshake.
            char hello[5];
            co_await asio::async_read(server, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
            co_await asio::async_write(server, asio::buffer(std::string_view("* OK [CAPABILITY IMAP4rev1] x\r\n")),
                asio::redirect_error(asio::use_awaitable, ec));
        }
    };
    // Filled when the client coroutine reaches its end, so an empty value means the handshake call
    // never returned.
    std::optional<core::Result<std::unique_ptr<policy::ByteStream>>> result;
    auto client_side = [&]() -> asio::awaitable<void> {
        // Named arguments: g++ 12 mishandles temporaries inside a co_await expression.
        auto stream = policy::make_plain_stream(std::move(client));
        std::string host = "127.0.0.1";
        // The test CA is handed over as trust anchor. The leaf certificates chain to it, whereas
        // the self-signed one does not and ends as an untrusted root.
        policy::TlsContextFactory anchors(policy::TrustAnchors { verdict_ca().certificate_pem() });
        auto handshake = co_await imap_tls_handshake(std::move(stream), host, std::chrono::seconds(5), anchors);
        result.emplace(std::move(handshake));
        // Ends whatever the server side is still waiting for. Without it a handshake abandoned by
        // the client could leave an operation pending, and io.run() would not return.
        server.close();
    };
    // A coroutine made from a lambda reaches its captures through the lambda object, so serve and
    // client_side must stay named locals that outlive io.run(). Both run on this one thread and
    // take turns at each co_await.
    asio::co_spawn(io, serve(), asio::detached);
    asio::co_spawn(io, client_side(), asio::detached);
    io.run();
    ASSERT_TRUE(result.has_value());
    if (!c.key) {
        ASSERT_TRUE(*result) << connect_key_of(result->error());
        return;
    }
    ASSERT_FALSE(*result);
    // An answer that is not TLS counts as a refused downgrade; the four certificate failures share
    // one code and can be told apart only by the key.
    EXPECT_EQ(result->error().code,
        c.server == TlsVerdictCase::Server::NotTls ? core::ErrorCode::TlsDowngradeRefused
                                                   : core::ErrorCode::TlsValidationFailed);
    EXPECT_EQ(connect_key_of(result->error()), c.key);
}

INSTANTIATE_TEST_SUITE_P(ConnectConversation, TlsVerdicts, ::testing::ValuesIn(k_tls_verdicts),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct GreetingCase {
    const char* name;
    // Holds a whole script rather than one answer, because the closed case hangs up without
    // replying.
    std::vector<Step> script;
    core::ErrorCode code;
    const char* key;
};

void PrintTo(const GreetingCase& c, std::ostream* os)
{
    *os << c.name;
}

// PREAUTH has a code of its own because such a server declares the client already logged in,
// leaving no place for the configured credential. The rest count as an unavailable server, with a
// lost connection keyed apart from a line that is no greeting.
const std::vector<GreetingCase> k_greetings = {
    { "preauth", { server_replies("* PREAUTH hi\r\n"), expect_silence() }, core::ErrorCode::AccountConfigurationInvalid,
        "imap.greeting.preauth_unsupported" },
    { "bye", { server_replies("* BYE busy\r\n"), expect_silence() }, core::ErrorCode::ImapUnavailable,
        "imap.greeting.not_a_greeting" },
    { "untagged_no", { server_replies("* NO busy\r\n") }, core::ErrorCode::ImapUnavailable,
        "imap.greeting.not_a_greeting" },
    { "tagged", { server_replies("A1 OK hi\r\n") }, core::ErrorCode::ImapUnavailable, "imap.greeting.not_a_greeting" },
    { "garbage", { server_replies("HTTP/1.1 400\r\n") }, core::ErrorCode::ImapUnavailable,
        "imap.greeting.not_a_greeting" },
    { "closed", { server_closes() }, core::ErrorCode::ImapUnavailable, "imap.greeting.connection_lost" },
};

class Greetings : public ::testing::TestWithParam<GreetingCase> { };

TEST_P(Greetings, are_refused)
{
    FakePeer peer;
    auto s = connect(peer, GetParam().script, ConnectionSecurity::LocalPlaintext);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, GetParam().code);
    EXPECT_EQ(connect_key_of(s.error()), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(ConnectConversation, Greetings, ::testing::ValuesIn(k_greetings),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ConnectConversation, silent_server_times_out_in_the_greeting)
{
    FakePeer peer;
    auto cfg = config(policy::TlsMode::PlaintextLocalhostOnly);
    cfg.connect_timeout = std::chrono::milliseconds(100);
    // With an empty script the server coroutine ends at once, but its socket stays open inside the
    // peer. The client therefore meets silence, not a closed connection, which would give the
    // connection_lost key instead.
    auto s = connect(peer, {}, ConnectionSecurity::LocalPlaintext, PasswordCredential { "x" }, cfg);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, core::ErrorCode::NetworkUnavailable);
    EXPECT_EQ(connect_key_of(s.error()), "imap.greeting.timeout");
    // The network is up; the server is silent.
    EXPECT_EQ(s.error().message, "The mail server did not answer in time.");
}

TEST(ConnectConversation, password_with_line_feed_is_refused_before_sending)
{
    FakePeer peer;
    // A quoted string cannot carry a line feed: sent as it is, it would end the LOGIN line early
    // and the remainder would reach the server as a command of its own.
    auto s = connect(peer, { server_replies("* OK ready\r\n"), expect_silence() }, ConnectionSecurity::LocalPlaintext,
        PasswordCredential { "a\nA0002 DELETE INBOX" });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, core::ErrorCode::PolicyViolation);
    EXPECT_EQ(connect_key_of(s.error()), "imap.login.argument_rejected");
    // The argument is checked before anything is written, so not even the beginning of the LOGIN
    // line goes out.
    EXPECT_EQ(peer.received(), "");
}

struct RefusalCase {
    const char* name;
    std::string completion;
    core::ErrorCode code;
    const char* key;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

// Three of the answers are a tagged NO and share one key; the server's wording alone selects the
// code, and a NO without text falls back to AuthenticationFailed. BAD is no verdict on the
// password and gets both another code and another key.
const std::vector<RefusalCase> k_refusals = {
    { "app_password", "A0001 NO [AUTHENTICATIONFAILED] Application-specific password required\r\n",
        core::ErrorCode::AppPasswordRequired, "imap.login.refused" },
    { "imap_disabled", "A0001 NO IMAP access is disabled for your account\r\n",
        core::ErrorCode::MailAccessDisabledByProvider, "imap.login.refused" },
    { "bare_no", "A0001 NO\r\n", core::ErrorCode::AuthenticationFailed, "imap.login.refused" },
    { "bad", "A0001 BAD what\r\n", core::ErrorCode::MailboxStateInvalid, "imap.login.rejected_as_malformed" },
};

class LoginRefusals : public ::testing::TestWithParam<RefusalCase> { };

TEST_P(LoginRefusals, map_to_codes)
{
    FakePeer peer;
    auto s = connect(peer,
        { server_replies("* OK ready\r\n"), client_sends("A0001 LOGIN \"lumen\" \"secret\"\r\n"),
            server_replies(GetParam().completion), expect_silence() },
        ConnectionSecurity::LocalPlaintext);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, GetParam().code);
    EXPECT_EQ(connect_key_of(s.error()), GetParam().key);
    // A malformed-request answer names the step; a refusal keeps the text of the code it chose.
    const auto own = imap::phase_text(GetParam().code, "login", ".rejected_as_malformed");
    // True only for the BAD case, and only if a text exists for this step. For the three NO cases
    // the diagnostic ends in ".refused", so the message must be the default one of the chosen
    // code, whatever phase_text returned.
    const bool told = s.error().diagnostic && s.error().diagnostic->ends_with(".rejected_as_malformed") && own;
    EXPECT_EQ(s.error().message, told ? *own : std::string(core::default_message(GetParam().code)));
}

INSTANTIATE_TEST_SUITE_P(ConnectConversation, LoginRefusals, ::testing::ValuesIn(k_refusals),
    [](const auto& p) { return std::string(p.param.name); });

// The second continuation carries the server's error details, and the tagged NO follows only after
// the client has answered it. Without the empty line each side would wait for the other.
TEST(ConnectConversation, xoauth2_answers_a_second_continuation_with_an_empty_line)
{
    FakePeer peer;
    // base64 of "user=lumen\x01auth=Bearer tok\x01\x01".
    auto s = connect(peer,
        { server_replies("* OK ready\r\n"), client_sends("A0001 AUTHENTICATE XOAUTH2\r\n"), server_replies("+ \r\n"),
            client_sends("dXNlcj1sdW1lbgFhdXRoPUJlYXJlciB0b2sBAQ==\r\n"),
            server_replies("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"), client_sends("\r\n"),
            server_replies("A0001 NO SASL authentication failed\r\n"), expect_silence() },
        ConnectionSecurity::LocalPlaintext, OAuth2Credential { "tok" });
    ASSERT_FALSE(s);
    // The same tagged NO that means AuthenticationFailed after a LOGIN is reported as OAuthFailed
    // when a token was used.
    EXPECT_EQ(s.error().code, core::ErrorCode::OAuthFailed);
    EXPECT_EQ(connect_key_of(s.error()), "imap.authenticate.refused");
}

TEST(ConnectConversation, xoauth2_success_asks_for_capabilities)
{
    FakePeer peer;
    // Two differences from the LOGIN path: a bare plus sign without a trailing space is accepted
    // as a continuation, and the list inside the tagged OK is not relied on, so CAPABILITY follows
    // under A0002.
    auto s = connect(peer,
        { server_replies("* OK ready\r\n"), client_sends("A0001 AUTHENTICATE XOAUTH2\r\n"), server_replies("+\r\n"),
            client_sends("dXNlcj1sdW1lbgFhdXRoPUJlYXJlciB0b2sBAQ==\r\n"),
            server_replies("A0001 OK [CAPABILITY IMAP4rev1] ok\r\n"), client_sends("A0002 CAPABILITY\r\n"),
            server_replies("* CAPABILITY IMAP4rev1 MOVE\r\nA0002 OK\r\n"), expect_silence() },
        ConnectionSecurity::LocalPlaintext, OAuth2Credential { "tok" });
    ASSERT_TRUE(s) << connect_key_of(s.error());
    // MOVE appears only in the second list, which shows that the answer to A0002 is the one in
    // use.
    EXPECT_TRUE(s->capabilities.move);
}

TEST(ConnectConversation, xoauth2_continuation_that_is_not_base64_is_unparseable)
{
    FakePeer peer;
    // The space and the exclamation mark lie outside the base64 alphabet. The client stops there,
    // and the silence step checks that the token is not sent after an unreadable continuation.
    auto s = connect(peer,
        { server_replies("* OK ready\r\n"), client_sends("A0001 AUTHENTICATE XOAUTH2\r\n"),
            server_replies("+ not base64!\r\n"), expect_silence() },
        ConnectionSecurity::LocalPlaintext, OAuth2Credential { "tok" });
    ASSERT_FALSE(s);
    EXPECT_EQ(connect_key_of(s.error()), "imap.authenticate.response_unparseable");
}

// Calls imap_connect directly and without a peer, because the rule under test applies before a
// connection exists, a stage that connect() skips.
TEST(ConnectConversation, plaintext_to_another_computer_is_refused_before_any_socket)
{
    asio::io_context io;
    std::optional<core::Result<ImapSession>> out;
    auto cfg = config(policy::TlsMode::PlaintextLocalhostOnly);
    // An address in a private network is still another computer; the plaintext mode admits only
    // the local one.
    cfg.host = "10.0.0.1";
    ImapCredential credential = PasswordCredential { "x" };
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await imap_connect(cfg, credential); }, asio::detached);
    io.run();
    // The outer optional tells whether the coroutine finished, the inner result whether it failed;
    // both must hold before error() may be read.
    ASSERT_TRUE(out && !*out);
    EXPECT_EQ(connect_key_of(out->error()), "transport.plaintext_to_non_loopback");
}

} // namespace
} // namespace imap
