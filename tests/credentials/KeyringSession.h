// A private Secret Service for the tests: a session bus of its own (dbus-run-session) with
// gnome-keyring's secrets component, HOME and the XDG folders in a temporary folder, the "login"
// collection created and unlocked with a fixed password. The process's DBUS_SESSION_BUS_ADDRESS
// points at it, so libsecret and secret-tool both talk to it. Suites that use it are named
// *Integration*; without the programs they skip, under CI=true they fail.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace credentials::testing {

class KeyringSession {
public:
    static KeyringSession& instance()
    {
        static KeyringSession s_session;
        return s_session;
    }

    /// Starts the session once per process; false (with the reason) when it cannot run here.
    bool ensure(std::string& why)
    {
        if (m_started)
            return true;
        if (!m_failure.empty()) {
            why = m_failure;
            return false;
        }
        m_failure = start();
        why = m_failure;
        m_started = m_failure.empty();
        return m_started;
    }

    /// Locks the "login" collection through the service (as a screen lock would). It cannot be
    /// unlocked again without a prompter, so a test that locks it runs last in its program.
    bool lock_collection()
    {
        return run("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                   "--method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" "
                   ">/dev/null")
            == 0;
    }
    static int run(const std::string& command) { return std::system(command.c_str()); }

    ~KeyringSession()
    {
        if (m_hold_fd >= 0)
            ::close(m_hold_fd);
        if (m_session_pid > 0)
            ::waitpid(m_session_pid, nullptr, 0);
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }

private:
    static constexpr const char* k_password = "lumenpost-test-keyring";

    KeyringSession() = default;

    std::string env_prefix() const
    {
        return "env HOME='" + m_dir.string() + "' XDG_DATA_HOME='" + (m_dir / "data").string() + "' XDG_RUNTIME_DIR='"
            + (m_dir / "run").string() + "'";
    }

    std::string start()
    {
        for (const char* tool : { "dbus-run-session", "gnome-keyring-daemon", "gdbus", "secret-tool" }) {
            if (run(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0)
                return std::string(tool) + " is not installed";
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "lp-keyring-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return "cannot make a temporary folder";
        m_dir = pattern;
        std::filesystem::create_directories(m_dir / "data");
        std::filesystem::create_directories(m_dir / "run");
        ::chmod((m_dir / "run").c_str(), 0700);
        int out[2];
        int hold[2];
        if (::pipe(out) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
            return "pipe failed";
        // The inner shell starts the keyring on the new bus, prints the bus address,
        // and then waits on a pipe from this process: the session ends when the pipe closes, also
        // when this process dies.
        std::string script = "printf '%s' '" + std::string(k_password) + "' | " + env_prefix()
            + " gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1 || exit 3; "
              "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null";
        m_session_pid = ::fork();
        if (m_session_pid == 0) {
            ::dup2(hold[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, STDERR_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script.c_str(),
                static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(hold[0]);
        m_hold_fd = hold[1];
        std::FILE* in = ::fdopen(out[0], "r");
        char line[1024];
        std::string address;
        if (std::fgets(line, sizeof line, in))
            address = line;
        std::fclose(in);
        while (!address.empty() && (address.back() == '\n'))
            address.pop_back();
        if (address.empty())
            return "the keyring session did not start";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // A first store creates and unlocks the "login" collection as the default one. On a busy
        // machine the daemon may still be registering on the bus: try for a few seconds.
        bool stored = false;
        for (int attempt = 0; attempt < 25 && !stored; ++attempt) {
            stored = run("printf x | secret-tool store --label=warmup service lp-warmup user warmup 2>/dev/null") == 0;
            if (!stored)
                ::usleep(200000);
        }
        if (!stored)
            return "secret-tool cannot store into the test keyring";
        run("secret-tool clear service lp-warmup user warmup 2>/dev/null");
        return {};
    }

    bool m_started = false;
    std::string m_failure;
    std::filesystem::path m_dir;
    pid_t m_session_pid = -1;
    int m_hold_fd = -1;
};

/// In SetUp: starts the session or skips (fails under CI=true).
#define LP_REQUIRE_KEYRING()                                                                                           \
    do {                                                                                                               \
        std::string lp_keyring_why;                                                                                    \
        if (!::credentials::testing::KeyringSession::instance().ensure(lp_keyring_why)) {                            \
            const char* lp_ci = std::getenv("CI");                                                                     \
            if (lp_ci && std::string(lp_ci) == "true")                                                                 \
                FAIL() << "keyring session: " << lp_keyring_why;                                                       \
            GTEST_SKIP() << "keyring session: " << lp_keyring_why;                                                     \
        }                                                                                                              \
    } while (0)

} // namespace credentials::testing
