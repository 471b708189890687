// Byte-exact SMTP conversations against a scripted server on loopback.
#include "smtp/Config.h"
#include "smtp/Transport.h"

#include "FakePeer.h"
#include "TestPki.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace {

using fakepeer::Step;
using namespace std::chrono_literals;
using policy::TlsMode;

constexpr const char* k_greeting = "220 fake.test ESMTP\r\n";
constexpr const char* k_ehlo = "EHLO [127.0.0.1]\r\n";
// In a multi-line reply a hyphen after the code means that more lines follow, and a space marks
// the last one.
constexpr const char* k_ehlo_reply = "250-fake.test\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 100000\r\n";
// Must agree with the "user" and "pw" that start() passes; changing either there needs a new value
// here.
constexpr const char* k_auth_plain = "AUTH PLAIN AHVzZXIAcHc=\r\n";

// The usual opening of a script. A step pairs the bytes expected from the client with the peer's
// reply, and the empty first part lets the peer speak first, as an SMTP server does.
std::vector<Step> hello(std::string ehlo_reply = k_ehlo_reply)
{
    return { { "", k_greeting }, { k_ehlo, std::move(ehlo_reply) }, { k_auth_plain, "235 2.7.0 Authenticated\r\n" } };
}

// Takes the left side by value and appends to that copy, so a test can join an opening and a tail
// without touching either source.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs the client and the scripted peer on one io_context in one thread. A test calls start()
// first, since that fills config; connect, submit and quit then share the session kept in
// config.session.
class SmtpConversation : public testing::Test {
protected:
    void start(std::vector<Step> script, TlsMode mode = TlsMode::PlaintextLocalhostOnly,
        std::shared_ptr<asio::ssl::context> server_tls = nullptr)
    {
        // The peer comes before the config because its port is known only once it exists.
        peer = std::make_unique<fakepeer::FakePeer>(io, std::move(server_tls));
        auto built = smtp::smtp_config_from_account({ "127.0.0.1", peer->port(), mode, "user" }, "pw");
        ASSERT_TRUE(built);
        config = std::move(*built);
        // Bounds the steps of the conversation, so a script that leaves the client waiting fails
        // within seconds instead of hanging the run.
        config.timeout = 3s;
        peer->run(io, std::move(script));
    }

    core::Result<smtp::SmtpSubmitReport> submit(
        std::string sender, std::vector<std::string> recipients, std::string message)
    {
        // The message is passed on without a move, so this parameter keeps the text alive until
        // drive returns.
        return fakepeer::drive(io, smtp::smtp_submit(config, std::move(sender), std::move(recipients), message));
    }

    core::Result<void> connect() { return fakepeer::drive(io, smtp::smtp_connect(config)); }
    core::Result<void> quit() { return fakepeer::drive(io, smtp::smtp_quit(config)); }

    // Call it after the conversation. It turns the peer's recorded differences into test failures
    // without ending the test, so several can be reported together.
    void expect_script_followed()
    {
        for (const auto& m : peer->mismatches())
            ADD_FAILURE() << m;
    }

    // Declared first and therefore destroyed last, after the peer and any session left in config
    // that still use it.
    asio::io_context io;
    std::unique_ptr<fakepeer::FakePeer> peer;
    smtp::SmtpClientConfig config;
};

TEST_F(SmtpConversation, SubmitsWithPerRecipientOutcomesAndDotStuffing)
{
    // A leading dot is doubled at the start of a line, so ".first" goes out as "..first" and the
    // lone "." as "..". A bare line feed also starts a new line for this purpose, yet is sent
    // unchanged. The last line, "end", lacks a line break and gets one before the final dot.
    start(hello()
        + std::vector<Step> {
            { "MAIL FROM:<me@example.test>\r\n", "250 2.1.0 OK\r\n" },
            { "RCPT TO:<a@example.test>\r\n", "250 2.1.5 OK\r\n" },
            { "RCPT TO:<b@example.test>\r\n", "550-5.1.1 Mailbox   unavailable\r\n550 5.1.1 no such user\r\n" },
            { "RCPT TO:<a@example.test>\r\n", "250 2.1.5 OK\r\n" },
            { "DATA\r\n", "354 go ahead\r\n" },
            { "..first\r\nline\r\n..\r\nlone\n..lf\r\nend\r\n.\r\n", "250 2.0.0 queued\r\n" },
            { "QUIT\r\n", "221 2.0.0 bye\r\n" },
        });
    // The repeated address is sent twice and reported twice, so results can be matched to the
    // input by position.
    auto report = submit("me@example.test", { "a@example.test", "b@example.test", "a@example.test" },
        ".first\r\nline\r\n.\r\nlone\n.lf\r\nend");
    ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
    EXPECT_TRUE(report->data_accepted);
    ASSERT_EQ(report->recipients.size(), 3u);
    EXPECT_EQ(report->recipients[0], (smtp::SmtpRecipientResult { "a@example.test", true, 250, "OK" }));
    // The reply's two lines are joined with a space, the enhanced codes are cut off and the run of
    // blanks is reduced to one.
    EXPECT_EQ(report->recipients[1],
        (smtp::SmtpRecipientResult { "b@example.test", false, 550, "Mailbox unavailable no such user" }));
    EXPECT_TRUE(report->recipients[2].accepted);
    ASSERT_TRUE(config.session);
    EXPECT_EQ(config.session->advertised_size(), 100000u);
    // quit() also clears config.session, which the next line relies on.
    EXPECT_TRUE(quit());
    EXPECT_FALSE(config.session);
    expect_script_followed();
}

TEST_F(SmtpConversation, MessageEndingWithCrlfIsNotGivenAnExtraLine)
{
    // An empty sender must still be sent, as MAIL FROM:<>. The body already ends in CRLF, so just
    // the dot line follows; a second CRLF would add an empty line to the message.
    start(hello()
        + std::vector<Step> {
            { "MAIL FROM:<>\r\n", "250 OK\r\n" },
            { "RCPT TO:<a@example.test>\r\n", "250 OK\r\n" },
            { "DATA\r\n", "354 go ahead\r\n" },
            { "Subject: x\r\n\r\nbody\r\n.\r\n", "250 queued\r\n" },
        });
    auto report = submit("", { "a@example.test" }, "Subject: x\r\n\r\nbody\r\n");
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->data_accepted);
    expect_script_followed();
}

// One way for the DATA phase to end: either an error with the given key, or a report that carries
// the recipients and the refusing reply.
struct DataCase {
    const char* name;
    std::vector<Step> tail; ///< from DATA on
    const char* error_key; ///< nullptr: report with data_accepted false
    bool session_kept;
    std::uint16_t refusal_code = 0; ///< the refusing reply kept in the report
};

// googletest finds this through the type's namespace and prints the name in place of the struct's
// raw bytes, so it must stay in the same namespace as DataCase.
void PrintTo(const DataCase& c, std::ostream* os)
{
    *os << c.name;
}

// A 552 means too large whatever follows it, but a 554 does so only with 5.3.4; with 5.7.1 it is
// an ordinary refusal. A 250 in answer to DATA is a success code and still a refusal, because only
// 354 invites the body. After a readable refusal RSET keeps the session usable; after a lost or
// garbled reply nothing more is sent and the session is closed.
std::vector<DataCase> data_cases()
{
    const Step data { "DATA\r\n", "354 go\r\n" };
    const std::string body = "hello\r\n.\r\n";
    const Step rset_ok { "RSET\r\n", "250 OK\r\n" };
    return {
        { "final_552", { data, { body, "552 too big\r\n" }, rset_ok }, "smtp.data.rejected_for_size", true, 0 },
        { "final_554_534", { data, { body, "554 5.3.4 too big\r\n" }, rset_ok }, "smtp.data.rejected_for_size", true,
            0 },
        { "final_554_571", { data, { body, "554 5.7.1 spam\r\n" }, rset_ok }, nullptr, true, 554 },
        { "final_452_431", { data, { body, "452 4.3.1 full\r\n" }, rset_ok }, nullptr, true, 452 },
        { "data_answered_250", { { "DATA\r\n", "250 odd\r\n" }, rset_ok }, nullptr, true, 250 },
        { "data_answered_552", { { "DATA\r\n", "552 no room\r\n" }, rset_ok }, "smtp.data.rejected_for_size", true, 0 },
        { "rset_refused_closes", { data, { body, "554 5.7.1 spam\r\n" }, { "RSET\r\n", "500 what\r\n" } }, nullptr,
            false, 554 },
        { "drop_after_terminator", { data, { body, "<close>" } }, "smtp.data.unparseable_reply", false, 0 },
        { "garbage_final_reply", { data, { body, "hello there\r\n" } }, "smtp.data.unparseable_reply", false, 0 },
    };
}

// SmtpConversation already derives from testing::Test, so this adds only the parameter interface;
// TestWithParam would bring in a second Test base.
class SmtpDataOutcomeTest : public SmtpConversation, public testing::WithParamInterface<DataCase> { };

TEST_P(SmtpDataOutcomeTest, RefusalsAndFailures)
{
    const auto& c = GetParam();
    start(hello()
        + std::vector<Step> { { "MAIL FROM:<me@example.test>\r\n", "250 OK\r\n" },
            { "RCPT TO:<a@example.test>\r\n", "250 OK\r\n" } }
        + c.tail);
    auto report = submit("me@example.test", { "a@example.test" }, "hello");
    if (c.error_key) {
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().diagnostic, c.error_key);
    } else {
        ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
        EXPECT_FALSE(report->data_accepted);
        // The recipient results gathered before DATA are still reported when the message itself is
        // refused.
        EXPECT_EQ(report->recipients.size(), 1u);
        ASSERT_TRUE(report->data_refusal);
        EXPECT_EQ(report->data_refusal->code, c.refusal_code);
    }
    // Whether the session survives depends on the RSET: the row whose RSET is answered with 500
    // loses it although its report is the same.
    EXPECT_EQ(config.session.has_value(), c.session_kept);
    expect_script_followed();
    EXPECT_TRUE(peer->finished());
}

INSTANTIATE_TEST_SUITE_P(Table, SmtpDataOutcomeTest, testing::ValuesIn(data_cases()),
    [](const testing::TestParamInfo<DataCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(SmtpConversation, MailFromRefusals)
{
    // Both submissions share one connection. RSET after the first refusal clears the server's
    // state, so the second starts straight at MAIL FROM with no new greeting or sign-in.
    start(hello()
        + std::vector<Step> { { "MAIL FROM:<me@example.test>\r\n", "553 5.7.1 not yours\r\n" },
            { "RSET\r\n", "250 OK\r\n" }, { "MAIL FROM:<me@example.test>\r\n", "451 4.3.0 later\r\n" },
            { "RSET\r\n", "250 OK\r\n" } });
    auto permanent = submit("me@example.test", { "a@example.test" }, "x");
    ASSERT_FALSE(permanent);
    EXPECT_EQ(permanent.error().diagnostic, "smtp.mail_from.rejected_permanently");
    EXPECT_EQ(permanent.error().code, core::ErrorCode::AccountConfigurationInvalid);
    ASSERT_TRUE(config.session);
    auto temporary = submit("me@example.test", { "a@example.test" }, "x");
    ASSERT_FALSE(temporary);
    EXPECT_EQ(temporary.error().diagnostic, "smtp.mail_from.rejected_temporarily");
    // A 4xx refusal at this point comes before any message data was sent, so sending again cannot
    // deliver the message twice.
    EXPECT_TRUE(smtp::is_retry_safe_failure(temporary.error()));
    expect_script_followed();
}

TEST_F(SmtpConversation, NoAcceptedRecipientSendsRsetAndNoData)
{
    // One permanent and one temporary refusal leave nobody to deliver to. The outcome is a report
    // with both replies and not an error, and RSET ends the transaction.
    start(hello()
        + std::vector<Step> { { "MAIL FROM:<me@example.test>\r\n", "250 OK\r\n" },
            { "RCPT TO:<a@example.test>\r\n", "550 no\r\n" }, { "RCPT TO:<b@example.test>\r\n", "450 later\r\n" },
            { "RSET\r\n", "250 OK\r\n" } });
    auto report = submit("me@example.test", { "a@example.test", "b@example.test" }, "x");
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->data_accepted);
    ASSERT_EQ(report->recipients.size(), 2u);
    EXPECT_FALSE(report->recipients[0].accepted);
    EXPECT_EQ(report->recipients[1].code, 450);
    expect_script_followed();
    // Searches the raw bytes, so DATA is ruled out at any point of the conversation.
    EXPECT_EQ(peer->received().find("DATA"), std::string::npos);
}

TEST_F(SmtpConversation, AdvertisedSizeBoundsTheMessage)
{
    // The script holds a single MAIL FROM, which the second submission uses. The message of 1001
    // bytes must therefore be refused by the client itself, before it begins a transaction.
    start(hello("250-fake\r\n250-AUTH PLAIN\r\n250 SIZE 1000\r\n")
        + std::vector<Step> { { "MAIL FROM:<me@example.test>\r\n", "250 OK\r\n" },
            { "RCPT TO:<a@example.test>\r\n", "250 OK\r\n" }, { "DATA\r\n", "354 go\r\n" },
            { std::string(1000, 'x') + "\r\n.\r\n", "250 OK\r\n" } });
    auto too_large = submit("me@example.test", { "a@example.test" }, std::string(1001, 'x'));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().diagnostic, "smtp.size.exceeds_advertised_limit");
    EXPECT_EQ(too_large.error().message, "The outgoing server refused this message as too large.");
    ASSERT_TRUE(config.session);
    // Exactly 1000 bytes pass, so the limit is inclusive. The CRLF and dot line added on the wire
    // are not counted against it.
    auto exact = submit("me@example.test", { "a@example.test" }, std::string(1000, 'x'));
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->data_accepted);
    expect_script_followed();
}

TEST_F(SmtpConversation, SilentFinalReplyTimesOutAndCloses)
{
    start(hello()
        + std::vector<Step> { { "MAIL FROM:<me@example.test>\r\n", "250 OK\r\n" },
            { "RCPT TO:<a@example.test>\r\n", "250 OK\r\n" }, { "DATA\r\n", "354 go\r\n" },
            { "x\r\n.\r\n", "<silent>" } });
    // Connects first so that the session exists and its own command_timeout can be shortened;
    // submit then reuses that session.
    ASSERT_TRUE(connect());
    config.session->command_timeout = 300ms;
    auto report = submit("me@example.test", { "a@example.test" }, "x");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().diagnostic, "smtp.data.timeout");
    // The whole message and its final dot were sent, so the server may have accepted it, and a
    // retry could deliver it twice.
    EXPECT_FALSE(smtp::is_retry_safe_failure(report.error()));
    EXPECT_FALSE(config.session);
    // With no session left quit() succeeds and sends nothing, which the unchanged byte count
    // proves.
    std::size_t before = peer->received().size();
    EXPECT_TRUE(quit());
    EXPECT_EQ(peer->received().size(), before);
}

// The script covers the whole conversation from the greeting on. The code matters only when
// error_key is set, and with_credentials is false for a server used without signing in.
struct ConnectCase {
    const char* name;
    std::vector<Step> script;
    const char* error_key; ///< nullptr: connected
    core::ErrorCode code = core::ErrorCode::Internal;
    bool with_credentials = true;
};

void PrintTo(const ConnectCase& c, std::ostream* os)
{
    *os << c.name;
}

// Only 220 counts as a greeting; 250 and 221 are refused although they are success codes too. A
// 535 to PLAIN ends the sign-in at once, while 534 and 538 move on to LOGIN, and the last reply
// then picks the error code. In the two failing LOGIN rows the client sends nothing after the
// server's first prompt.
std::vector<ConnectCase> connect_cases()
{
    using core::ErrorCode;
    const Step greet { "", k_greeting };
    // Leaves out PLAIN, so the client goes to AUTH LOGIN directly.
    const std::string login_offer = "250-fake\r\n250 AUTH LOGIN\r\n";
    return {
        { "greeting_554", { { "", "554 go away\r\n" } }, "smtp.greeting.not_positive", ErrorCode::SmtpUnavailable },
        { "greeting_250_refused", { { "", "250 hi\r\n" } }, "smtp.greeting.not_positive", ErrorCode::SmtpUnavailable },
        { "greeting_221_refused", { { "", "221 bye\r\n" } }, "smtp.greeting.not_positive", ErrorCode::SmtpUnavailable },
        { "drop_at_connect", { { "", "<close>" } }, "smtp.greeting.unparseable_reply", ErrorCode::SmtpUnavailable },
        { "ehlo_refused", { greet, { k_ehlo, "502 no ehlo\r\n" } }, "smtp.ehlo.unexpected_reply",
            ErrorCode::SmtpUnavailable },
        { "plain_535_stops", { greet, { k_ehlo, k_ehlo_reply }, { k_auth_plain, "535 5.7.8 bad credentials\r\n" } },
            "smtp.auth.rejected", ErrorCode::AuthenticationFailed },
        { "plain_534_then_login_534",
            { greet, { k_ehlo, k_ehlo_reply }, { k_auth_plain, "534 5.7.9 app password\r\n" },
                { "AUTH LOGIN\r\n", "534 5.7.9 app password\r\n" } },
            "smtp.auth.rejected", ErrorCode::AppPasswordRequired },
        { "auth_538",
            { greet, { k_ehlo, k_ehlo_reply }, { k_auth_plain, "538 5.7.11 encryption required\r\n" },
                { "AUTH LOGIN\r\n", "538 5.7.11 encryption required\r\n" } },
            "smtp.auth.rejected", ErrorCode::PasswordSignInDisabled },
        { "login_flow",
            { greet, { k_ehlo, login_offer }, { "AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n" },
                { "dXNlcg==\r\n", "334 UGFzc3dvcmQ6\r\n" }, { "cHc=\r\n", "235 ok\r\n" } },
            nullptr },
        { "login_bare_password_word", { greet, { k_ehlo, login_offer }, { "AUTH LOGIN\r\n", "334 UGFzc3dvcmQ=\r\n" } },
            "smtp.auth.rejected", ErrorCode::AuthenticationFailed },
        { "login_bad_base64", { greet, { k_ehlo, login_offer }, { "AUTH LOGIN\r\n", "334 !!!!\r\n" } },
            "smtp.auth.rejected", ErrorCode::AuthenticationFailed },
        { "cram_md5_only", { greet, { k_ehlo, "250-fake\r\n250 AUTH CRAM-MD5\r\n" } },
            "smtp.auth.no_supported_mechanism", ErrorCode::PasswordSignInDisabled },
        { "no_auth_offered", { greet, { k_ehlo, "250 fake\r\n" } }, "smtp.auth.no_supported_mechanism",
            ErrorCode::PasswordSignInDisabled },
        { "no_credentials_no_auth", { greet, { k_ehlo, k_ehlo_reply } }, nullptr, {}, false },
    };
}

class SmtpConnectTest : public SmtpConversation, public testing::WithParamInterface<ConnectCase> { };

TEST_P(SmtpConnectTest, GreetingEhloAndAuth)
{
    const auto& c = GetParam();
    start(c.script);
    // start() fills in credentials, so they can be removed only after it. The client must then
    // send no AUTH, even though the server offers it.
    if (!c.with_credentials)
        config.credentials.reset();
    auto result = connect();
    if (c.error_key) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().diagnostic, c.error_key);
        EXPECT_EQ(result.error().code, c.code);
        // A failed connect must leave no half-open session, or the next call would take it for a
        // usable one.
        EXPECT_FALSE(config.session);
    } else {
        ASSERT_TRUE(result) << result.error().diagnostic.value_or("");
        ASSERT_TRUE(config.session);
        EXPECT_EQ(config.session->transport, smtp::SmtpSession::Transport::Plain);
    }
    expect_script_followed();
    EXPECT_TRUE(peer->finished());
    EXPECT_EQ(peer->received().find("pw"), std::string::npos); // never in clear
}

INSTANTIATE_TEST_SUITE_P(Table, SmtpConnectTest, testing::ValuesIn(connect_cases()),
    [](const testing::TestParamInfo<ConnectCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(SmtpConversation, ExistingSessionSendsNothing)
{
    start(hello());
    ASSERT_TRUE(connect());
    // The script ends after sign-in, and the unchanged byte count shows that the second connect
    // reuses the session instead of greeting again.
    std::size_t before = peer->received().size();
    ASSERT_TRUE(connect());
    EXPECT_EQ(peer->received().size(), before);
}

TEST_F(SmtpConversation, CancelledConnectEndsPromptlyWithoutSession)
{
    start({ { "", "<silent>" } });
    asio::cancellation_signal signal;
    // Stays empty unless the completion handler runs, so the check after io.run() tells a finished
    // connect from a loop that merely ran out of work.
    std::optional<core::Result<void>> result;
    // Started by hand and not through connect(), because the cancellation slot has to be bound to
    // the completion handler. The handler stops the loop, so work still pending on the silent peer
    // cannot hold up run().
    asio::co_spawn(io, smtp::smtp_connect(config),
        asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, core::Result<void> outcome) {
            result = std::move(outcome);
            io.stop();
        }));
    // The delay gives the client time to connect and wait for the greeting, so the cancellation
    // strikes a pending read.
    asio::steady_timer timer(io, 100ms);
    timer.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
    auto started = std::chrono::steady_clock::now();
    io.run();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    // Only the step is fixed, not the ending of the key that a cancelled read produces.
    EXPECT_TRUE(result->error().diagnostic.value_or("").starts_with("smtp.greeting."));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s); // well before the 3 s step limit
    EXPECT_FALSE(config.session);
}

TEST_F(SmtpConversation, QuitRefusedStillCloses)
{
    start(hello() + std::vector<Step> { { "QUIT\r\n", "500 no\r\n" } });
    ASSERT_TRUE(connect());
    auto result = quit();
    ASSERT_FALSE(result);
    // The refusal is reported, but the session is dropped all the same, so callers need not call
    // quit() again.
    EXPECT_EQ(result.error().diagnostic, "smtp.quit.unexpected_reply");
    EXPECT_FALSE(config.session);
}

// ---- STARTTLS and implicit TLS against the scripted peer ----

class SmtpTlsConversation : public SmtpConversation {
protected:
    // Shared by all tests of the suite, so the authority's key and certificate are made once; the
    // server certificates are issued per test.
    static inline testpki::TestCa s_ca { "SMTP Test CA" };

    void start_tls_peer(std::vector<Step> script, TlsMode mode, testpki::LeafOptions leaf = { {}, { "127.0.0.1" } })
    {
        start(std::move(script), mode, testpki::server_context(s_ca.issue(leaf)));
        // start() replaces the whole config, so the factory must be set after it. It trusts only
        // the test authority's certificate.
        config.tls_factory = policy::TlsContextFactory(policy::TrustAnchors { s_ca.certificate_pem() });
    }
};

TEST_F(SmtpTlsConversation, StartTlsDiscardsInjectedBytesAndUsesSecondEhlo)
{
    // The bytes after "220 go ahead" arrive in the clear, ahead of the handshake. If they were
    // kept, they would be taken for the answer to the second EHLO; that reply has no SIZE, so the
    // size would not be the 5000 sent inside TLS.
    start_tls_peer({ { "", k_greeting }, { k_ehlo, "250-fake\r\n250-STARTTLS\r\n250 SIZE 10\r\n" },
                       { "STARTTLS\r\n", "220 go ahead\r\n250-injected\r\n250 AUTH PLAIN\r\n" }, { "", "<tls>" },
                       { k_ehlo, "250-fake\r\n250-AUTH PLAIN\r\n250 SIZE 5000\r\n" }, { k_auth_plain, "235 ok\r\n" } },
        TlsMode::StartTlsRequired);
    auto result = connect();
    ASSERT_TRUE(result) << result.error().diagnostic.value_or("");
    EXPECT_EQ(config.session->transport, smtp::SmtpSession::Transport::Tls);
    EXPECT_EQ(config.session->advertised_size(), 5000u);
    expect_script_followed();
}

TEST_F(SmtpTlsConversation, SizeAdvertisedOnlyBeforeStartTlsIsForgotten)
{
    // The first EHLO offers SIZE 10 in the clear and the second offers none. What was learned
    // before TLS must be dropped, so the result is 0, meaning that no size was advertised.
    start_tls_peer({ { "", k_greeting }, { k_ehlo, "250-fake\r\n250-STARTTLS\r\n250 SIZE 10\r\n" },
                       { "STARTTLS\r\n", "220 go ahead\r\n" }, { "", "<tls>" },
                       { k_ehlo, "250-fake\r\n250 AUTH PLAIN\r\n" }, { k_auth_plain, "235 ok\r\n" } },
        TlsMode::StartTlsRequired);
    ASSERT_TRUE(connect());
    EXPECT_EQ(config.session->advertised_size(), 0u);
}

// leaf describes the certificate the peer presents, and mode decides whether TLS starts at once or
// after STARTTLS. A null error_key means that the connection must succeed.
struct TlsCase {
    const char* name;
    std::vector<Step> script;
    testpki::LeafOptions leaf;
    TlsMode mode;
    const char* error_key;
    core::ErrorCode code;
};

void PrintTo(const TlsCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<TlsCase> tls_cases()
{
    using core::ErrorCode;
    testpki::LeafOptions good { {}, { "127.0.0.1" } };
    // The two numbers are seconds, two days and one day before now, so the validity period ended
    // yesterday. Name and issuer are in order, which leaves the date as the one reason to fail.
    testpki::LeafOptions expired { {}, { "127.0.0.1" }, -2 * 86400, -86400 };
    // Carries a DNS name and no address, so it is validly issued but does not match 127.0.0.1.
    testpki::LeafOptions other_name { { "other.test" }, {} };
    const Step greet { "", k_greeting };
    // Offers AUTH next to STARTTLS, so a client willing to sign in before the upgrade would show
    // itself.
    const Step ehlo_starttls { k_ehlo, "250-fake\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n" };
    // Under StartTlsRequired a missing offer, any reply other than 220 and a dropped connection
    // are all treated as a refused downgrade, never as leave to go on in the clear. Certificate
    // problems have a code of their own, TlsValidationFailed.
    return {
        { "starttls_not_advertised", { greet, { k_ehlo, k_ehlo_reply } }, good, TlsMode::StartTlsRequired,
            "transport.starttls_not_advertised", ErrorCode::TlsDowngradeRefused },
        { "starttls_454", { greet, ehlo_starttls, { "STARTTLS\r\n", "454 4.7.0 not now\r\n" } }, good,
            TlsMode::StartTlsRequired, "smtp.starttls.advertised_but_refused", ErrorCode::TlsDowngradeRefused },
        { "starttls_250_is_no_go_ahead", { greet, ehlo_starttls, { "STARTTLS\r\n", "250 sure\r\n" } }, good,
            TlsMode::StartTlsRequired, "smtp.starttls.advertised_but_refused", ErrorCode::TlsDowngradeRefused },
        { "starttls_dropped", { greet, ehlo_starttls, { "STARTTLS\r\n", "<close>" } }, good, TlsMode::StartTlsRequired,
            "smtp.starttls.upgrade_incomplete", ErrorCode::TlsDowngradeRefused },
        { "starttls_expired", { greet, ehlo_starttls, { "STARTTLS\r\n", "220 go\r\n" }, { "", "<tls>" } }, expired,
            TlsMode::StartTlsRequired, "tls.expired", ErrorCode::TlsValidationFailed },
        { "implicit_wrong_name", { { "", "<tls>" } }, other_name, TlsMode::Implicit, "tls.hostname_mismatch",
            ErrorCode::TlsValidationFailed },
        { "implicit_ok", { { "", "<tls>" }, greet, { k_ehlo, k_ehlo_reply }, { k_auth_plain, "235 ok\r\n" } }, good,
            TlsMode::Implicit, nullptr, {} },
        { "implicit_against_plaintext_server", { greet }, good, TlsMode::Implicit, "tls.not_tls",
            ErrorCode::TlsDowngradeRefused },
    };
}

class SmtpTlsTest : public SmtpTlsConversation, public testing::WithParamInterface<TlsCase> { };

TEST_P(SmtpTlsTest, UpgradeAndVerdicts)
{
    const auto& c = GetParam();
    start_tls_peer(c.script, c.mode, c.leaf);
    auto result = connect();
    if (c.error_key) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().diagnostic, c.error_key);
        EXPECT_EQ(result.error().code, c.code);
        // On any failure no AUTH command may have reached the peer, so the password was not
        // offered over an unprotected link.
        EXPECT_EQ(peer->received().find("AUTH"), std::string::npos);
    } else {
        ASSERT_TRUE(result) << result.error().diagnostic.value_or("");
        EXPECT_EQ(config.session->transport, smtp::SmtpSession::Transport::Tls);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SmtpTlsTest, testing::ValuesIn(tls_cases()),
    [](const testing::TestParamInfo<TlsCase>& param_info) { return std::string(param_info.param.name); });

} // namespace

// Where the DATA phase ends decides what the error says and whether the message may go again:
// before the end-of-data line nothing can have been accepted; after it the server may have it.
struct InterruptionCase {
    const char* name;
    std::vector<Step> tail; ///< from DATA on
    // 5 stands for the text "hello", which the scripted body expects; any other size is filled
    // with x.
    std::size_t message_size;
    const char* key;
    bool retry_safe;
    std::string_view message;
    std::chrono::milliseconds timeout = 400ms;
};

void PrintTo(const InterruptionCase& c, std::ostream* os)
{
    *os << c.name;
}

// The point where the conversation breaks off sets the key: before the final dot it contains
// before_final_dot and a retry is allowed, afterwards it does not and the message warns of a
// possible delivery. The 8 MiB row relies on the message being too large to be written in one go
// before the peer closes, and has 20 s so that the time-out does not strike first.
std::vector<InterruptionCase> interruption_cases()
{
    const Step data { "DATA\r\n", "354 go\r\n" };
    const std::string body = "hello\r\n.\r\n";
    const std::string_view unavailable = "Could not reach the outgoing mail server.";
    return {
        { "closed_instead_of_354", { { "DATA\r\n", "<close>" } }, 5, "smtp.data.before_final_dot.unparseable_reply",
            true, unavailable },
        { "silent_instead_of_354", { { "DATA\r\n", "<silent>" } }, 5, "smtp.data.before_final_dot.timeout", true,
            smtp::k_timeout_message },
        // The server goes away while a large message is still being written.
        { "closed_while_writing", { data, { "", "<close>" } }, 8 * 1024 * 1024, "smtp.data.before_final_dot.io", true,
            unavailable, 20s },
        { "closed_after_dot", { data, { body, "<close>" } }, 5, "smtp.data.unparseable_reply", false,
            smtp::k_may_have_been_delivered_message },
        { "silent_after_dot", { data, { body, "<silent>" } }, 5, "smtp.data.timeout", false,
            smtp::k_may_have_been_delivered_message },
    };
}

class SmtpDataInterruptionTest : public SmtpConversation, public testing::WithParamInterface<InterruptionCase> { };

TEST_P(SmtpDataInterruptionTest, BeforeTheDotRetrySafeAfterItMayHaveBeenDelivered)
{
    const auto& c = GetParam();
    // Offers no SIZE here. With the usual limit of 100000 the 8388608-byte message would be
    // refused before DATA, and the interruption would not be reached.
    start(hello("250-fake.test\r\n250 AUTH PLAIN LOGIN\r\n")
        + std::vector<Step> { { "MAIL FROM:<me@example.test>\r\n", "250 OK\r\n" },
            { "RCPT TO:<a@example.test>\r\n", "250 OK\r\n" } }
        + c.tail);
    ASSERT_TRUE(connect());
    // Set on the session and not on config, since the session already exists and its own limit
    // governs the commands that follow.
    config.session->command_timeout = c.timeout;
    std::string message = c.message_size == 5 ? std::string("hello") : std::string(c.message_size, 'x');
    auto report = submit("me@example.test", { "a@example.test" }, message);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().diagnostic, c.key);
    EXPECT_EQ(report.error().code, core::ErrorCode::SmtpUnavailable);
    EXPECT_EQ(report.error().message, c.message);
    EXPECT_EQ(smtp::is_retry_safe_failure(report.error()), c.retry_safe);
    // In all these rows the state of the connection is unknown, so it cannot be reused for another
    // message.
    EXPECT_FALSE(config.session);
}

INSTANTIATE_TEST_SUITE_P(Table, SmtpDataInterruptionTest, testing::ValuesIn(interruption_cases()),
    [](const testing::TestParamInfo<InterruptionCase>& param_info) { return std::string(param_info.param.name); });

// Every step's deadline gives the time-out text, not the one for an unreachable server.
TEST_F(SmtpConversation, TimeoutsSayTheServerDidNotAnswerInTime)
{
    start({ { "", "<silent>" } });
    // Shortened on config this time, because the greeting is awaited before there is a session
    // with a limit of its own.
    config.timeout = 300ms;
    auto connected = connect();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().diagnostic, "smtp.greeting.timeout");
    EXPECT_EQ(connected.error().message, smtp::k_timeout_message);
    // Nothing of a message had been sent when the greeting failed to come, so trying again is
    // harmless.
    EXPECT_TRUE(smtp::is_retry_safe_failure(connected.error()));
    EXPECT_FALSE(smtp::is_retry_safe_failure(smtp::smtp_timeout_error("smtp.data.timeout")));
    // The key begins like a retry-safe one but continues with "ty" where a full stop belongs, so
    // the check must compare the whole segment and not just its first letters.
    EXPECT_FALSE(smtp::is_retry_safe_failure(smtp::smtp_timeout_error("smtp.data.before_final_dotty")));
}
