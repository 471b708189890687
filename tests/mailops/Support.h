// Helpers of the mail-operation tests: a fresh encrypted store with one account, the test Dovecot
// coordinates, doveadm for planting and checking server state, and a runner for one coroutine.
#pragma once

#include "mailops/ChangeStore.h"
#include "mailops/MailOps.h"
#include "store/Db.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mailops::testing {

/// Runs one coroutine to its end on a fresh io_context.
template<typename F> auto run_io(F&& f)
{
    using T = typename std::invoke_result_t<F>::value_type;
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await f()); }, asio::detached);
    io.run();
    return std::move(*out);
}

std::string key_of(const core::MailError& e);

/// "mail.db" in a scratch folder, its three stores and one account row.
class TestStore {
public:
    TestStore();
    ~TestStore();
    TestStore(const TestStore&) = delete;
    TestStore& operator=(const TestStore&) = delete;

    MailStores stores() { return MailStores { m_mailboxes.get(), m_messages.get(), m_changes.get() }; }
    store::MailboxStore& mailboxes() { return *m_mailboxes; }
    store::MessageStore& messages() { return *m_messages; }
    store::ChangeQueueStore& changes() { return *m_changes; }
    store::Database& db() { return m_db; }
    const core::UuidBytes& account_id() const { return m_account; }
    std::string account_text() const { return core::uuid_format(m_account); }

    /// A folder row for the remote name, with the given UIDVALIDITY and last UID.
    store::Mailbox plant_folder(std::string name, std::optional<std::uint32_t> uid_validity = std::nullopt,
        std::optional<std::uint32_t> last_uid = std::nullopt);
    /// The first column of the first row as text ("" when none, "NULL" for NULL).
    std::string scalar(const std::string& sql);
    void exec(const std::string& sql);

private:
    std::filesystem::path m_dir;
    store::Database m_db;
    std::unique_ptr<store::MailboxStore> m_mailboxes;
    std::unique_ptr<store::MessageStore> m_messages;
    std::unique_ptr<store::ChangeQueueStore> m_changes;
    core::UuidBytes m_account {};
};

/// Coordinates of the shared test servers; empty when they are not running.
std::map<std::string, std::string> server_env();
/// GTEST_SKIP unless the servers run (a failure under CI=true).
#define MAILOPS_REQUIRE_SERVERS(env)                                                                                   \
    do {                                                                                                               \
        if (!(env).contains("LP_IMAP_PORT")) {                                                                         \
            const char* ci_ = std::getenv("CI");                                                                       \
            if (ci_ && std::string(ci_) == "true")                                                                     \
                FAIL() << "Dovecot is not running (scripts/test-servers start)";                                       \
            GTEST_SKIP() << "Dovecot test server not running";                                                         \
        }                                                                                                              \
    } while (0)

/// Runs a shell command; its standard output (the test fails on a non-zero status unless allowed).
std::string shell(const std::string& command, bool allow_failure = false);

/// A Dovecot of the test's own (home, ports; test user "lumen"), started and stopped at will through
/// scripts/servers.d/dovecot.sh. `switches` are variable settings for the script (for example
/// "LP_DOVECOT_NO_TRASH=1"); the IMAP port is drawn from [port_base, port_base + 2000), below the
/// system's ephemeral range so no outgoing connection holds it.
class PrivateDovecot {
public:
    explicit PrivateDovecot(std::string name, std::string switches = "", std::uint16_t port_base = 20000);
    ~PrivateDovecot();
    PrivateDovecot(const PrivateDovecot&) = delete;
    PrivateDovecot& operator=(const PrivateDovecot&) = delete;

    void start() { script("private-start", true); }
    void stop() { script("private-stop", false); }
    void kill() { script("private-kill", false); }
    std::uint16_t port() const { return m_port; }
    /// The instance's configuration file (empty when the start failed).
    const std::string& conf() const { return m_conf; }
    /// LP_IMAP_USER, LP_IMAP_PASSWORD and LP_IMAP_PORT of the instance.
    std::map<std::string, std::string> env() const;

private:
    std::string script(const char* action, bool with_ports);

    std::string m_name;
    std::string m_switches;
    std::filesystem::path m_dir;
    std::uint16_t m_port;
    std::string m_conf;
};

/// A Cyrus IMAP server of the test's own (scripts/servers.d/cyrus.sh; test user "lumen", folders at
/// the top level), plaintext on a port drawn from [24000, 26000). `running()` is false when it
/// could not be started (Cyrus not installed).
class PrivateCyrus {
public:
    explicit PrivateCyrus(std::string name);
    ~PrivateCyrus();
    PrivateCyrus(const PrivateCyrus&) = delete;
    PrivateCyrus& operator=(const PrivateCyrus&) = delete;

    bool running() const { return m_running; }
    /// What starting it printed (for a test that cannot go on without it).
    const std::string& start_output() const { return m_output; }
    /// LP_IMAP_USER, LP_IMAP_PASSWORD and LP_IMAP_PORT of the instance.
    std::map<std::string, std::string> env() const;

private:
    std::string m_name;
    std::filesystem::path m_dir;
    std::uint16_t m_port;
    bool m_running = false;
    std::string m_output;
};

/// One IMAP command (CREATE, DELETE) in a session of its own; true when it was answered OK.
bool imap_command(const ImapTarget& target, const std::string& command);
/// The folder's UIDVALIDITY as SELECT reports it (0 when the SELECT failed).
std::uint32_t imap_uid_validity(const ImapTarget& target, const std::string& folder);

/// doveadm of one instance, for the test user.
class Doveadm {
public:
    explicit Doveadm(std::string conf)
        : m_conf(std::move(conf))
    {
    }
    std::string run(const std::string& args, bool allow_failure = false) const;
    void create(const std::string& mailbox) const;
    void remove(const std::string& mailbox) const;
    /// Appends the message; returns its UID.
    std::uint32_t save(const std::string& mailbox, const std::string& message) const;
    /// The flags of one UID as doveadm prints them ("" when the message is not there).
    std::string flags(const std::string& mailbox, std::uint32_t uid) const;
    std::uint32_t uid_validity(const std::string& mailbox) const;
    std::uint32_t messages(const std::string& mailbox) const;

private:
    std::string m_conf;
};

/// A unique folder name for this test run.
std::string unique_name(std::string_view stem);
/// A small message with the given subject and Message-ID (CRLF line ends).
std::string simple_message(const std::string& subject, const std::string& message_id, const std::string& body = "hello");

MailAccount plaintext_account(const std::map<std::string, std::string>& env, const TestStore& store,
    const char* port_key = "LP_IMAP_PORT");
ImapTarget plaintext_target(const std::map<std::string, std::string>& env, const char* port_key = "LP_IMAP_PORT");

/// Appends message(0) .. message(count - 1) to the folder in one IMAP session, in order (so a new
/// folder holds them as UIDs 1..count); false when the session or an APPEND failed.
bool append_messages(const ImapTarget& target, const std::string& folder, std::uint32_t count,
    const std::function<std::string(std::uint32_t)>& message);

/// How a test reaches a shared Dovecot: plaintext on loopback, TLS from the first byte (the
/// instance's IMAPS port) or STARTTLS on the plaintext port. TLS trusts the test servers' CA.
enum class Wire : std::uint8_t { Plaintext, ImplicitTls, StartTls };
inline constexpr Wire k_all_wires[] = { Wire::Plaintext, Wire::ImplicitTls, Wire::StartTls };
/// "plaintext", "implicit_tls" or "starttls" (for parameter names).
std::string wire_name(Wire wire);
/// A TLS client context factory trusting only the test servers' CA (LP_CA_PEM).
policy::TlsContextFactory test_ca_factory(const std::map<std::string, std::string>& env);
/// The account or target over the wire; port_key names the instance's plaintext port.
MailAccount account_over(Wire wire, const std::map<std::string, std::string>& env, const TestStore& store,
    const char* port_key = "LP_IMAP_PORT");
ImapTarget target_over(Wire wire, const std::map<std::string, std::string>& env, const char* port_key = "LP_IMAP_PORT");

/// A fresh folder under the system's temporary directory.
std::filesystem::path scratch_dir(std::string_view stem);
std::string file_text(const std::filesystem::path& path);
/// Starts a program with its standard output in a file; returns its pid (0 on failure).
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& out);
/// Waits for the process; its exit status, or -signal when a signal ended it.
int reap(pid_t pid);
/// True once the path exists, false when the limit passes first.
bool wait_for(const std::filesystem::path& path, std::chrono::milliseconds limit);

/// A private Exim 4 on its own port, configuration, spool and mail folder (started by root with -C):
/// its recipient ACL refuses "reject-..." with 550 "No such recipient", defers "twice-..." with
/// 451 "Try again later" on its first two tries and accepts everything else; accepted mail lands
/// in mail_dir() as one file per delivery. SMTP without TLS, any AUTH PLAIN accepted.
class PrivateExim {
public:
    static constexpr const char* k_exim = "/usr/sbin/exim4";
    /// Empty when it can start here; otherwise why not (not installed, not root).
    static std::string unavailable();
    /// Starts the daemon and waits until it takes connections; false (with the log) when it did not.
    bool start(std::string& why);
    ~PrivateExim();
    std::uint16_t port() const { return m_port; }
    std::filesystem::path mail_dir() const { return m_dir / "mail"; }
    std::string log() const;

private:
    std::filesystem::path m_dir;
    pid_t m_pid = 0;
    std::uint16_t m_port = 0;
};

} // namespace mailops::testing
