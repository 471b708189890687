// Submissions against the aiosmtpd test server started by scripts/servers.d/smtp.sh. Skipped when
// the server is not running, except under CI=true, where that is a failure.
#include "../support/ServerEnv.h"
#include "smtp/Config.h"
#include "smtp/Transport.h"

#include "FakePeer.h"

#include <gtest/gtest.h>

#include <asio/strand.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using policy::TlsMode;

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool port_open(std::uint16_t port)
{
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.connect({ asio::ip::make_address("127.0.0.1"), port }, error);
    return !error;
}

class SmtpIntegration : public testing::Test {
protected:
    void SetUp() override
    {
        env = lumenpost::testing::read_server_env();
        bool ready = env.contains("LP_SMTP_STARTTLS_PORT")
            && port_open(static_cast<std::uint16_t>(std::stoi(env["LP_SMTP_STARTTLS_PORT"])));
        if (!ready) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << "SMTP test server not running (scripts/servers.d/smtp.sh start)";
            GTEST_SKIP() << "SMTP test server not running (scripts/servers.d/smtp.sh start)";
        }
        ca_pem = read_file(env["LP_CA_PEM"]);
    }

    std::uint16_t port(const std::string& name) { return static_cast<std::uint16_t>(std::stoi(env[name])); }

    smtp::SmtpClientConfig config_for(const std::string& host, const std::string& port_name, TlsMode mode,
        const std::string& user = "", const std::string& password = "")
    {
        auto built
            = smtp::smtp_config_from_account({ host, port(port_name), mode, user.empty() ? env["LP_SMTP_USER"] : user },
                password.empty() ? env["LP_SMTP_PASSWORD"] : password);
        EXPECT_TRUE(built);
        built->timeout = 20s;
        built->tls_factory = policy::TlsContextFactory(policy::TrustAnchors { ca_pem });
        return std::move(*built);
    }

    core::Result<smtp::SmtpSubmitReport> submit(
        smtp::SmtpClientConfig& config, std::vector<std::string> recipients, const std::string& message)
    {
        asio::io_context io;
        auto report
            = fakepeer::drive(io, smtp::smtp_submit(config, "sender@lumen.test", std::move(recipients), message));
        auto quit = fakepeer::drive(io, smtp::smtp_quit(config));
        (void)quit;
        return report;
    }

    // The stored message whose bytes contain the token, if the server kept one.
    std::optional<std::string> stored_message(const std::string& token)
    {
        for (const auto& entry : std::filesystem::directory_iterator(env["LP_SMTP_MAIL_DIR"])) {
            if (entry.path().extension() != ".eml")
                continue;
            std::string bytes = read_file(entry.path());
            if (bytes.find(token) != std::string::npos)
                return bytes;
        }
        return std::nullopt;
    }

    static std::string token()
    {
        static int counter = 0;
        return "lp-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-"
            + std::to_string(++counter);
    }

    std::map<std::string, std::string> env;
    std::string ca_pem;
};

TEST_F(SmtpIntegration, StartTlsSubmissionKeepsBytesAndRecipientOutcomes)
{
    auto config = config_for("127.0.0.1", "LP_SMTP_STARTTLS_PORT", TlsMode::StartTlsRequired);
    std::string id = token();
    std::string message = "Subject: " + id + "\r\n\r\n.leading dot\r\n.\r\n..two\r\nlast line\r\n";
    auto report = submit(config, { "ok@lumen.test", "reject@lumen.test", "defer@lumen.test" }, message);
    ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
    EXPECT_TRUE(report->data_accepted);
    ASSERT_EQ(report->recipients.size(), 3u);
    EXPECT_TRUE(report->recipients[0].accepted);
    EXPECT_EQ(report->recipients[1].code, 550);
    EXPECT_EQ(report->recipients[1].detail, "Mailbox unavailable");
    EXPECT_EQ(report->recipients[2].code, 450);
    EXPECT_EQ(stored_message(id), message);
}

TEST_F(SmtpIntegration, ImplicitTlsAndLocalPlaintextSubmit)
{
    auto implicit = config_for("127.0.0.1", "LP_SMTP_IMPLICIT_PORT", TlsMode::Implicit);
    std::string first = token();
    auto report = submit(implicit, { "ok@lumen.test" }, "Subject: " + first + "\r\n\r\nbody");
    ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
    EXPECT_TRUE(report->data_accepted);
    EXPECT_EQ(stored_message(first), "Subject: " + first + "\r\n\r\nbody\r\n");

    auto plain = config_for("localhost", "LP_SMTP_STARTTLS_PORT", TlsMode::PlaintextLocalhostOnly);
    std::string second = token();
    auto plain_report = submit(plain, { "ok@lumen.test" }, "Subject: " + second + "\r\n\r\nbody\r\n");
    ASSERT_TRUE(plain_report) << plain_report.error().diagnostic.value_or("");
    EXPECT_TRUE(plain_report->data_accepted);
}

struct RefusalCase {
    const char* name;
    std::string port_name;
    TlsMode mode;
    std::string user;
    std::string password;
    std::vector<std::string> recipients;
    const char* key; ///< nullptr: a report with data_accepted false
    core::ErrorCode code = core::ErrorCode::Internal;
    std::uint16_t refusal_code = 0;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<RefusalCase> refusal_cases()
{
    using core::ErrorCode;
    const std::vector<std::string> ok { "ok@lumen.test" };
    return {
        { "no_starttls_offered", "LP_SMTP_NOTLS_PORT", TlsMode::StartTlsRequired, "", "", ok,
            "transport.starttls_not_advertised", ErrorCode::TlsDowngradeRefused },
        { "wrong_password", "LP_SMTP_STARTTLS_PORT", TlsMode::StartTlsRequired, "lumen", "wrong", ok,
            "smtp.auth.rejected", ErrorCode::AuthenticationFailed },
        { "app_password_required", "LP_SMTP_IMPLICIT_PORT", TlsMode::Implicit, "apppass", "x", ok, "smtp.auth.rejected",
            ErrorCode::AppPasswordRequired },
        { "dropped_at_connect", "LP_SMTP_DROP_PORT", TlsMode::PlaintextLocalhostOnly, "", "", ok,
            "smtp.greeting.unparseable_reply", ErrorCode::SmtpUnavailable },
        { "data_refused", "LP_SMTP_STARTTLS_PORT", TlsMode::StartTlsRequired, "", "", { "data-reject@lumen.test" },
            nullptr, {}, 554 },
        { "data_deferred", "LP_SMTP_STARTTLS_PORT", TlsMode::StartTlsRequired, "", "", { "data-defer@lumen.test" },
            nullptr, {}, 451 },
        { "data_too_large", "LP_SMTP_STARTTLS_PORT", TlsMode::StartTlsRequired, "", "", { "data-toolarge@lumen.test" },
            "smtp.data.rejected_for_size", ErrorCode::MimeLimitExceeded },
        { "dropped_mid_data", "LP_SMTP_STARTTLS_PORT", TlsMode::StartTlsRequired, "", "", { "data-drop@lumen.test" },
            "smtp.data.unparseable_reply", ErrorCode::SmtpUnavailable },
    };
}

class SmtpIntegrationRefusal : public SmtpIntegration, public testing::WithParamInterface<RefusalCase> { };

TEST_P(SmtpIntegrationRefusal, Reports)
{
    const auto& c = GetParam();
    auto config = config_for("127.0.0.1", c.port_name, c.mode, c.user, c.password);
    auto report = submit(config, c.recipients, "Subject: refusal\r\n\r\nbody\r\n");
    if (c.key) {
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().diagnostic, c.key);
        EXPECT_EQ(report.error().code, c.code);
    } else {
        ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
        EXPECT_FALSE(report->data_accepted);
        EXPECT_TRUE(report->recipients.at(0).accepted);
        ASSERT_TRUE(report->data_refusal);
        EXPECT_EQ(report->data_refusal->code, c.refusal_code);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SmtpIntegrationRefusal, testing::ValuesIn(refusal_cases()),
    [](const testing::TestParamInfo<RefusalCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(SmtpIntegration, DovecotSubmissionRelaysToTheTestServer)
{
    if (!env.contains("LP_SUBMISSION_PORT") || !port_open(port("LP_SUBMISSION_PORT"))) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true")
            FAIL() << "Dovecot submission not running (scripts/servers.d/dovecot.sh start)";
        GTEST_SKIP() << "Dovecot submission not running";
    }
    auto config = config_for(
        "127.0.0.1", "LP_SUBMISSION_PORT", TlsMode::StartTlsRequired, env["LP_IMAP_USER"], env["LP_IMAP_PASSWORD"]);
    std::string id = token();
    std::string message = "Subject: " + id + "\r\n\r\n.dot first\r\nbody\r\n";
    auto report = submit(config, { "ok@lumen.test", "reject@lumen.test" }, message);
    ASSERT_TRUE(report) << report.error().diagnostic.value_or("");
    EXPECT_TRUE(report->data_accepted);
    ASSERT_EQ(report->recipients.size(), 2u);
    EXPECT_TRUE(report->recipients[0].accepted);
    EXPECT_FALSE(report->recipients[1].accepted);
    auto stored = stored_message(id);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->find(".dot first\r\nbody\r\n"), std::string::npos);

    auto wrong = config_for("127.0.0.1", "LP_SUBMISSION_PORT", TlsMode::StartTlsRequired, env["LP_IMAP_USER"], "nope");
    auto refused = submit(wrong, { "ok@lumen.test" }, message);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic, "smtp.auth.rejected");
}

asio::awaitable<void> submit_and_quit(smtp::SmtpClientConfig& config, std::string subject, std::atomic<int>& delivered)
{
    std::string message = "Subject: " + subject + "\r\n\r\nbody\r\n";
    std::vector<std::string> recipients { "ok@lumen.test" };
    auto report = co_await smtp::smtp_submit(config, "s@lumen.test", std::move(recipients), message);
    if (report && report->data_accepted)
        ++delivered;
    auto quit = co_await smtp::smtp_quit(config);
    (void)quit;
}

TEST_F(SmtpIntegration, ParallelSubmissionsOnASharedMultiThreadedContext)
{
    asio::io_context io(3);
    constexpr int k_sessions = 6;
    std::vector<smtp::SmtpClientConfig> configs;
    for (int i = 0; i < k_sessions; ++i)
        configs.push_back(config_for("127.0.0.1", i % 2 ? "LP_SMTP_IMPLICIT_PORT" : "LP_SMTP_STARTTLS_PORT",
            i % 2 ? TlsMode::Implicit : TlsMode::StartTlsRequired));
    std::string id = token();
    std::atomic<int> delivered = 0;
    for (int i = 0; i < k_sessions; ++i) {
        auto strand = asio::make_strand(io);
        asio::co_spawn(strand,
            submit_and_quit(configs[static_cast<std::size_t>(i)], id + "-" + std::to_string(i), delivered),
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(delivered.load(), k_sessions);
}

TEST_F(SmtpIntegration, BuiltinRootsDoNotTrustTheTestCa)
{
    auto config = config_for("127.0.0.1", "LP_SMTP_IMPLICIT_PORT", TlsMode::Implicit);
    config.tls_factory = policy::TlsContextFactory();
    auto report = submit(config, { "ok@lumen.test" }, "x");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().diagnostic, "tls.untrusted_root");
}

} // namespace
