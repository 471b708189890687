// TLS failures that are no certificate verdict, against real peers on loopback: the IMAP and the
// SMTP client report each with the same code, key and text, and the text names the cause.
#include "imap/Transport.h"
#include "smtp/Config.h"
#include "smtp/Transport.h"
#include "TestPki.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// posix_spawnp below hands this process's environment to the child. The declaration has to stay
// outside the unnamed namespace; inside it, the name would denote a separate variable instead of
// the one from the C library.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using core::ErrorCode;

// Created on first use and then shared by the whole test process. It must be one instance: it
// signs the server certificate in the TLS 1.1 cases and is also the trust anchor in
// connect_failure, and two separately made authorities would not match.
const testpki::TestCa& failure_ca()
{
    static const testpki::TestCa ca("TLS Failure CA");
    return ca;
}

// Reports whether something accepts connections on the loopback port. On loopback a port without a
// listener refuses at once, so the blocking connect suits a polling loop. The connection is closed
// again without sending a byte.
bool can_connect(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

/// `openssl s_server -www` on a port of its own, with a key pair written to a scratch folder.
class OpensslServer {
public:
    // Writes the key pair, then draws ports until a server answers. If no attempt succeeds the
    // object still exists, with port() returning 0, and it is up to the caller to check for that.
    OpensslServer(const testpki::KeyPair& pair, std::vector<std::string> options)
    {
        // Process id and random number together keep test processes running side by side, and
        // several servers within one process, out of each other's folders.
        m_dir = std::filesystem::temp_directory_path() / ("lp-tls-failure-" + std::to_string(::getpid()) + "-"
                                                             + std::to_string(std::random_device {}()));
        std::filesystem::create_directories(m_dir);
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // the file is complete before the server reads it.
        std::ofstream(m_dir / "cert.pem") << pair.certificate_pem;
        std::ofstream(m_dir / "key.pem") << pair.key_pem;
        std::mt19937 draw(std::random_device {}());
        // A pid of 0 means that no server has been adopted yet; it ends the loop on success and
        // also tells the destructor whether there is a process to stop.
        for (int attempt = 0; attempt < 20 && m_pid == 0; ++attempt) {
            // Gives a port from 22000 to 23999: a draw of 4501 leaves 501 after the division,
            // hence 22501.
            auto port = static_cast<std::uint16_t>(22000 + draw() % 2000);
            std::vector<std::string> args { "openssl", "s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                "-cert", (m_dir / "cert.pem").string(), "-key", (m_dir / "key.pem").string() };
            args.insert(args.end(), options.begin(), options.end());
            pid_t pid = start(args);
            if (pid == 0)
                continue;
            // Each attempt has its own 20 seconds, since a loaded machine may be slow to start the
            // process.
            auto until = std::chrono::steady_clock::now() + 20s;
            bool up = false;
            while (std::chrono::steady_clock::now() < until) {
                int status = 0;
                // With WNOHANG the call returns 0 while the child is still running. Getting the
                // pid back means that it has already exited, so there is no point in polling the
                // port any longer.
                if (::waitpid(pid, &status, WNOHANG) == pid)
                    break; // the port was taken: draw another
                if (can_connect(port)) {
                    up = true;
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            // Only a server that has accepted a connection is adopted; until then pid and port
            // remain local to the attempt.
            if (up) {
                m_pid = pid;
                m_port = port;
            } else {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    ~OpensslServer()
    {
        // Waiting after the signal collects the child, so no zombie is left and the server is gone
        // before its folder is removed.
        if (m_pid != 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::error_code ignored;
        // The overload with an error code is used because a destructor must not throw if the
        // folder cannot be removed.
        std::filesystem::remove_all(m_dir, ignored);
    }
    // The object owns a process and a folder; a copy would stop and delete them a second time.
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    // Starts the command with its output going to a log in the scratch folder. It returns the
    // child's pid, or 0 if it could not be started; 0 is free for this because no child ever has
    // it.
    pid_t start(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        // The array holds pointers into args and copies nothing, so args must outlive the spawn
        // call. The cast is needed only because the interface takes char* without const.
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // The argument list is ended by a null pointer, not by a count.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        auto log = (m_dir / "s_server.log").string();
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // File actions run in the order they were added: descriptor 1 must already point to the
        // log when it is duplicated to 2, or error output would still go to the test's own stream.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawnp returns the error number directly, so 0 is the success value here.
        return rc == 0 ? pid : 0;
    }

    std::filesystem::path m_dir;
    pid_t m_pid = 0;
    std::uint16_t m_port = 0;
};

/// A plaintext listener on a port the system chooses that runs one scripted conversation: each
/// step sends its text, then (when `await` is set) waits for that many bytes or a line.
class ScriptedPeer {
public:
    struct Step {
        std::string send;
        // Nothing goes straight to the next step, Line reads up to and including '\n', and Bytes
        // is satisfied by the first byte that arrives.
        enum class Wait { Nothing, Line, Bytes } wait = Wait::Nothing;
    };

    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once, even if the thread has not reached accept yet.
    explicit ScriptedPeer(std::vector<Step> script)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 4);
        // The address was bound with port 0; reading it back is the way to learn which port the
        // system chose.
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, because serve uses the listener. The thread holds a pointer to this
        // object, which is why the class cannot be copied and the destructor has to join.
        m_thread = std::thread([this, script = std::move(script)] { serve(script); });
    }
    // The order matters: shutting down the listener wakes a thread still blocked in accept,
    // shutting down the connection wakes one blocked in recv, and only after the join is the
    // listener closed, so the thread never works on a closed descriptor.
    ~ScriptedPeer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        if (int fd = m_connection.load(); fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    void serve(const std::vector<Step>& script)
    {
        int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        // Published so that the destructor, which runs on another thread, can interrupt a
        // conversation that is still waiting.
        m_connection = fd;
        for (const auto& step : script) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole test process.
            if (!step.send.empty() && ::send(fd, step.send.data(), step.send.size(), MSG_NOSIGNAL) < 0)
                break;
            if (step.wait == Step::Wait::Nothing)
                continue;
            char c = 0;
            bool open = true;
            // Reads byte by byte so that nothing beyond the awaited line is taken from the next
            // step. For "EHLO x\r\n" it runs eight times and stops at '\n'; with Bytes it stops
            // after one. The flag turns false when the client closes or the read fails.
            while ((open = ::recv(fd, &c, 1, 0) == 1) && step.wait == Step::Wait::Line && c != '\n') { }
            if (!open)
                break;
        }
        // Read on until the client closes.
        char sink[256];
        // Closing with unread input can make TCP reset the connection, and the client might then
        // lose the plaintext before seeing it. Draining first avoids that.
        while (::recv(fd, sink, sizeof sink, 0) > 0) { }
        // Cleared before the close, since the system may reuse the descriptor number at once and
        // the destructor would then shut down an unrelated socket.
        m_connection = -1;
        ::close(fd);
    }

    int m_listener = -1;
    std::atomic<int> m_connection { -1 };
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

enum class Protocol { Imap, Smtp };

// Makes one connection attempt with the chosen client and returns its error. An unexpected success
// is returned as an Internal error with the key test.connected, which matches no row, so the
// caller needs no separate branch for it.
core::MailError connect_failure(Protocol protocol, std::uint16_t port, policy::TlsMode mode)
{
    policy::TlsContextFactory anchors(policy::TrustAnchors { failure_ca().certificate_pem() });
    asio::io_context io;
    std::optional<core::MailError> failure;
    // Both live until io.run() returns.
    imap::ImapConfig imap_config;
    // Built for both protocols but checked and used only for SMTP, so that it outlives the
    // coroutine, which refers to it.
    auto smtp_config = smtp::smtp_config_from_account({ "127.0.0.1", port, mode, "lumen" }, "secret");
    if (protocol == Protocol::Imap) {
        auto& config = imap_config;
        config.host = "127.0.0.1";
        config.username = "lumen";
        config.port = port;
        config.tls = mode;
        config.connect_timeout = 20s;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // Named arguments: g++ 12 mishandles temporaries inside a co_await expression.
                imap::ImapCredential credential = imap::PasswordCredential { "secret" };
                auto session = co_await imap::imap_connect(config, credential, anchors);
                if (!session)
                    failure = session.error();
            },
            asio::detached);
    } else {
        auto& config = smtp_config;
        EXPECT_TRUE(config);
        if (!config)
            return core::mail_error(ErrorCode::Internal, "test.config");
        // Replaces the default trust with the test authority; without this the two clients would
        // not be judging certificates by the same anchors.
        config->tls_factory = anchors;
        config->timeout = 20s;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto connected = co_await smtp::smtp_connect(*config);
                if (!connected)
                    failure = connected.error();
            },
            asio::detached);
    }
    // Returns once the coroutine has finished. Everything runs on this thread, so failure can be
    // read afterwards without a lock.
    io.run();
    if (!failure)
        return core::mail_error(ErrorCode::Internal, "test.connected");
    return *failure;
}

struct FailureCase {
    const char* name;
    enum class Peer { Tls11Only, SelfSigned, PlaintextAnswer, PlaintextAfterGoAhead } peer;
    Protocol protocol;
    ErrorCode code;
    const char* key;
    const char* cause; ///< a phrase of the message
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Builds the server's side of the conversation for the two plaintext peers. The TLS peers never
// come here.
std::vector<ScriptedPeer::Step> plaintext_script(const FailureCase& c)
{
    using Wait = ScriptedPeer::Step::Wait;
    bool imap = c.protocol == Protocol::Imap;
    // The client is in implicit TLS mode and expects a handshake from the first byte, but gets an
    // ordinary greeting.
    if (c.peer == FailureCase::Peer::PlaintextAnswer)
        return { { imap ? "* OK [CAPABILITY IMAP4rev1] plaintext\r\n" : "220 plaintext ESMTP\r\n", Wait::Line } };
    // STARTTLS is accepted, then plaintext arrives where the server's TLS handshake should be.
    if (imap)
        return { { "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n", Wait::Line }, { "A0001 OK Begin TLS\r\n", Wait::Bytes },
            { "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n", Wait::Nothing } };
    // SMTP needs one step more than IMAP, whose greeting already lists STARTTLS. Waiting for a
    // byte after the go-ahead holds the last text back until the client has begun its handshake,
    // so it arrives in place of the server's answer and not along with the go-ahead line.
    return { { "220 ready ESMTP\r\n", Wait::Line }, { "250-peer\r\n250 STARTTLS\r\n", Wait::Line },
        { "220 go ahead\r\n", Wait::Bytes }, { "250-peer\r\n250 AUTH PLAIN\r\n", Wait::Nothing } };
}

// Rows come in pairs, one per protocol, with the same code, key and phrase. A new cause needs both
// rows, or the two clients could drift apart unnoticed.
const FailureCase k_failures[] = {
    { "imap_tls11_only", FailureCase::Peer::Tls11Only, Protocol::Imap, ErrorCode::TlsDowngradeRefused,
        "tls.protocol_version_refused", "older than TLS 1.2" },
    { "smtp_tls11_only", FailureCase::Peer::Tls11Only, Protocol::Smtp, ErrorCode::TlsDowngradeRefused,
        "tls.protocol_version_refused", "older than TLS 1.2" },
    { "imap_plaintext_answer", FailureCase::Peer::PlaintextAnswer, Protocol::Imap, ErrorCode::TlsDowngradeRefused,
        "tls.not_tls", "did not answer with an encrypted connection" },
    { "smtp_plaintext_answer", FailureCase::Peer::PlaintextAnswer, Protocol::Smtp, ErrorCode::TlsDowngradeRefused,
        "tls.not_tls", "did not answer with an encrypted connection" },
    { "imap_plaintext_after_starttls", FailureCase::Peer::PlaintextAfterGoAhead, Protocol::Imap,
        ErrorCode::TlsDowngradeRefused, "tls.not_tls", "did not answer with an encrypted connection" },
    { "smtp_plaintext_after_starttls", FailureCase::Peer::PlaintextAfterGoAhead, Protocol::Smtp,
        ErrorCode::TlsDowngradeRefused, "tls.not_tls", "did not answer with an encrypted connection" },
    { "imap_self_signed", FailureCase::Peer::SelfSigned, Protocol::Imap, ErrorCode::TlsValidationFailed,
        "tls.untrusted_root", "not signed by an authority LumenPost trusts" },
    { "smtp_self_signed", FailureCase::Peer::SelfSigned, Protocol::Smtp, ErrorCode::TlsValidationFailed,
        "tls.untrusted_root", "not signed by an authority LumenPost trusts" },
};

class TlsFailureIntegration : public ::testing::TestWithParam<FailureCase> { };

TEST_P(TlsFailureIntegration, name_the_cause_alike_for_imap_and_smtp)
{
    const auto& c = GetParam();
    // The certificate carries the address the clients connect to, so a name mismatch cannot hide
    // the failure being tested.
    testpki::LeafOptions leaf { {}, { "127.0.0.1" } };
    // Only one of the two is filled, depending on the case. They are declared outside the switch
    // so that the peer stays alive until the connection attempt is over.
    std::optional<OpensslServer> tls_server;
    std::optional<ScriptedPeer> plain_peer;
    auto mode = policy::TlsMode::Implicit;
    std::uint16_t port = 0;
    switch (c.peer) {
    case FailureCase::Peer::Tls11Only:
        // Security level 0 lets OpenSSL 3 speak TLS 1.1 at all.
        tls_server.emplace(failure_ca().issue(leaf), std::vector<std::string> { "-tls1_1", "-cipher", "ALL:@SECLEVEL=0" });
        port = tls_server->port();
        break;
    case FailureCase::Peer::SelfSigned:
        // This certificate is not issued by failure_ca, so its chain does not end at the trusted
        // anchor.
        tls_server.emplace(testpki::self_signed(leaf), std::vector<std::string> {});
        port = tls_server->port();
        break;
    case FailureCase::Peer::PlaintextAnswer:
        plain_peer.emplace(plaintext_script(c));
        port = plain_peer->port();
        break;
    case FailureCase::Peer::PlaintextAfterGoAhead:
        plain_peer.emplace(plaintext_script(c));
        port = plain_peer->port();
        // The other peers keep implicit TLS; only here does the handshake follow a conversation in
        // plaintext.
        mode = policy::TlsMode::StartTlsRequired;
        break;
    }
    // Catches an OpensslServer that ran out of attempts, for instance because the openssl program
    // is not installed, before it can be mistaken for a wrong TLS error.
    ASSERT_NE(port, 0) << "the peer did not start";
    auto error = connect_failure(c.protocol, port, mode);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.diagnostic.value_or(""), c.key);
    // Only a phrase is compared, so the rest of the wording may change as long as the cause is
    // still named.
    EXPECT_NE(error.message.find(c.cause), std::string::npos) << error.message;
}

INSTANTIATE_TEST_SUITE_P(TlsFailures, TlsFailureIntegration, ::testing::ValuesIn(k_failures),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
