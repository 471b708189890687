// Arming and disarming killed with SIGKILL at twenty moments each, against the real Secret Service
// on a private bus. A child process runs one arm or one disarm under strace, which kills it on
// entering its n-th call of a chosen system call (file writes, renames, flushes and removals, and
// the messages to the keyring); the moments are found in a traced run of the same child. After each
// kill a start settles the interrupted move, and then the lock is either armed with no clear copy of
// a passphrase in the keyring, or disarmed with every passphrase there.
#include "PgpTestSupport.h"

#include "../credentials/KeyringSession.h"
#include "accounts/AppLockAdmin.h"
#include "core/Hex.h"
#include "core/Uuid.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sys/wait.h>
#include <vector>

namespace accounts {
namespace {

using namespace accounts::testing;

constexpr std::string_view k_pin = "2468";
constexpr const char* k_traced_calls = "openat,rename,renameat2,unlink,unlinkat,fsync,fdatasync,sendmsg,sendto";

crypto::Key32 key_from_hex(std::string_view hex)
{
    std::array<std::uint8_t, 32> bytes {};
    EXPECT_TRUE(core::hex_decode(hex, bytes));
    return crypto::Key32(bytes);
}

// Run by the test below, inside strace: one arm or one disarm of the lock in the named folder. The
// moments to kill at are the calls after the removal of "kill-begin" (a file that does not exist).
TEST(AppLockKillChild, MoveOnce)
{
    const char* dir = std::getenv("LP_APPLOCK_KILL_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the child of AppLockKillIntegration";
    const fs::path folder(dir);
    const std::string op = std::getenv("LP_APPLOCK_KILL_OP");
    const std::string keys = std::getenv("LP_APPLOCK_KILL_KEYS");
    auto db = store::database_open_with_db_key(folder, key_from_hex(keys.substr(0, 64)));
    ASSERT_TRUE(db);
    store::AccountStore accounts(*db, key_from_hex(keys.substr(64, 64)));
    auto state = applock_load(folder, test_kdf());
    ASSERT_TRUE(state);
    credentials::CredentialStore keyring { credentials::secret_service_backend() };
    // The connection to the service is made before the moments start.
    (void)credentials::credential_get(keyring, "lp-kill-warm-up");
    if (op == "disarm") {
        ASSERT_TRUE(applock_unlock(**state, core::SecretString(k_pin), UnlockFactor::Pin));
    }
    ::unlink((folder / "kill-begin").c_str());
    bool done = op == "arm" ? applock_arm(**state, accounts, keyring, core::SecretString(k_pin)).has_value()
                            : applock_disarm(**state, keyring).has_value();
    std::fflush(stdout);
    std::_Exit(done ? 0 : 4);
}

// One traced call: the thread's ordinal of that call, from the thread's start.
struct Moment {
    std::string call;
    int ordinal = 0;
};

class AppLockKillIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        LP_REQUIRE_KEYRING();
        if (std::system("command -v strace >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "strace is not installed";
        m_dir = fs::temp_directory_path() / ("lp-applock-kill-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        auto db = store::database_open_with_db_key(m_dir, m_db_key);
        ASSERT_TRUE(db);
        m_db.emplace(std::move(*db));
        m_accounts.emplace(*m_db, m_root);
        for (int i = 0; i < 3; ++i) {
            store::Account account;
            account.id = core::uuid_v4_bytes();
            std::string user = "kill" + std::to_string(i);
            account.email_address = core::mailbox_address_new(std::nullopt, user, "example.org");
            account.imap = { "imap.example.org", 993, store::TlsMode::Implicit, user, store::AuthMethod::Password };
            account.smtp = { "smtp.example.org", 465, store::TlsMode::Implicit, user, store::AuthMethod::Password };
            account.credential_reference = store::uuid_text(account.id);
            ASSERT_TRUE(m_accounts->insert(account));
            const std::string id = store::uuid_text(account.id);
            m_passphrases[id] = "kill test passphrase " + std::to_string(i);
            ASSERT_TRUE(credentials::credential_set(
                m_keyring, credentials::pgp_passphrase_user(id), core::SecretString(m_passphrases[id])));
        }
    }
    void TearDown() override
    {
        for (const auto& [id, passphrase] : m_passphrases)
            credentials::credential_delete(m_keyring, credentials::pgp_passphrase_user(id));
        m_accounts.reset();
        m_db.reset();
        if (!m_dir.empty()) {
            fs::remove_all(m_dir);
            fs::remove(log_path());
        }
    }

    /// Runs the child under strace with `options`; true when the operation finished.
    bool run_child(const std::string& op, const std::string& options)
    {
        char self[4096] = {};
        EXPECT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
        const std::string keys = core::hex_encode(m_db_key.bytes()) + core::hex_encode(m_root.bytes());
        // LeakSanitizer cannot run under ptrace.
        std::string command = "ASAN_OPTIONS=detect_leaks=0 LP_APPLOCK_KILL_DIR='" + m_dir.string()
            + "' LP_APPLOCK_KILL_OP=" + op + " LP_APPLOCK_KILL_KEYS=" + keys + " strace -f -qq " + options + " "
            + self + " --gtest_filter=AppLockKillChild.MoveOnce >'" + log_path().string() + "' 2>&1";
        int status = std::system(command.c_str());
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    fs::path log_path() const { return m_dir.parent_path() / (m_dir.filename().string() + ".log"); }

    /// The traced calls of one uninterrupted run after its begin mark, each with its ordinal.
    std::vector<Moment> moments_of(const std::string& op)
    {
        const fs::path trace = m_dir.parent_path() / ("lp-applock-kill-trace-" + std::to_string(::getpid()));
        EXPECT_TRUE(run_child(op, std::string("-e trace=") + k_traced_calls + " -o '" + trace.string() + "'"))
            << read_file(log_path());
        std::istringstream lines(read_file(trace));
        fs::remove(trace);
        std::map<std::pair<std::string, std::string>, int> seen;
        std::vector<Moment> moments;
        bool begun = false;
        for (std::string line; std::getline(lines, line);) {
            // "<tid> <call>(..." or "<tid> <... <call> resumed>"; only entries count.
            auto blank = line.find(' ');
            auto start = line.find_first_not_of(' ', blank);
            auto paren = line.find('(');
            if (start == std::string::npos || paren == std::string::npos || paren < start
                || line.find(" resumed>") != std::string::npos)
                continue;
            const std::string tid = line.substr(0, blank);
            const std::string call = line.substr(start, paren - start);
            const int ordinal = ++seen[{ tid, call }];
            if (!begun) {
                begun = call.starts_with("unlink") && line.find("kill-begin") != std::string::npos;
                continue;
            }
            moments.push_back({ call, ordinal });
        }
        EXPECT_TRUE(begun);
        return moments;
    }

    /// Twenty moments spread over the whole operation (all of them when it has fewer).
    static std::vector<Moment> twenty_of(const std::vector<Moment>& all)
    {
        if (all.size() <= 20)
            return all;
        std::vector<Moment> picked;
        for (std::size_t i = 0; i < 20; ++i)
            picked.push_back(all[i * (all.size() - 1) / 19]);
        return picked;
    }

    /// What a start does before anything else uses the lock; the state it leaves.
    std::shared_ptr<AppLockState> restart()
    {
        auto loaded = applock_load(m_dir, test_kdf());
        EXPECT_TRUE(loaded);
        if (!loaded)
            return nullptr;
        auto settled = applock_finish_interrupted_move(**loaded, m_keyring);
        EXPECT_TRUE(settled) << settled.error().diagnostic.value_or("");
        EXPECT_FALSE(fs::exists(m_dir / k_applock_move_marker));
        return *loaded;
    }

    /// Armed with every passphrase only sealed, or disarmed with every passphrase in the keyring.
    /// Answers whether the lock is armed.
    bool expect_one_place(AppLockState& state)
    {
        const bool armed = state.acquire().armed();
        if (armed) {
            EXPECT_TRUE(applock_unlock(state, core::SecretString(k_pin), UnlockFactor::Pin));
        }
        for (const auto& [id, passphrase] : m_passphrases) {
            SCOPED_TRACE(id);
            auto clear = credentials::credential_get(m_keyring, credentials::pgp_passphrase_user(id));
            if (armed) {
                EXPECT_FALSE(clear) << "a clear copy beside the armed lock";
                auto sealed = pgp_passphrase_load(state, m_keyring, id);
                EXPECT_TRUE(sealed) << sealed.error().diagnostic.value_or("");
                EXPECT_EQ(sealed ? std::string(sealed->view()) : "", passphrase);
            } else {
                EXPECT_TRUE(clear) << "a passphrase lost by the disarmed lock";
                EXPECT_EQ(clear ? std::string(clear->view()) : "", passphrase);
            }
        }
        return armed;
    }

    /// Kills `op` at twenty moments; before each run the lock is brought to where `op` starts.
    /// Answers how many runs ended armed and disarmed.
    std::pair<int, int> kill_at_twenty_moments(const std::string& op)
    {
        const bool starts_armed = op == "disarm";
        bring_to(starts_armed);
        auto moments = twenty_of(moments_of(op));
        EXPECT_GE(moments.size(), 12u) << "the operation makes too few calls to kill it at";
        bring_to(starts_armed);
        int armed = 0;
        int disarmed = 0;
        for (const auto& moment : moments) {
            SCOPED_TRACE(op + " killed at " + moment.call + " #" + std::to_string(moment.ordinal));
            run_child(op,
                "-o /dev/null -e trace=" + moment.call + " -e inject=" + moment.call
                    + ":signal=KILL:when=" + std::to_string(moment.ordinal));
            auto state = restart();
            if (!state)
                return { armed, disarmed };
            (expect_one_place(*state) ? armed : disarmed) += 1;
            if (::testing::Test::HasFailure())
                return { armed, disarmed };
            bring_to(starts_armed);
        }
        std::printf("%s killed at %zu moments: %d armed, %d disarmed afterwards\n", op.c_str(), moments.size(), armed,
            disarmed);
        return { armed, disarmed };
    }

    /// Arms or disarms in this process when the lock is not already so.
    void bring_to(bool armed)
    {
        auto state = restart();
        ASSERT_TRUE(state);
        if (state->acquire().armed() == armed)
            return;
        if (armed) {
            ASSERT_TRUE(applock_arm(*state, *m_accounts, m_keyring, core::SecretString(k_pin)));
        } else {
            ASSERT_TRUE(applock_unlock(*state, core::SecretString(k_pin), UnlockFactor::Pin));
            ASSERT_TRUE(applock_disarm(*state, m_keyring));
        }
    }

    fs::path m_dir;
    crypto::Key32 m_db_key = crypto::Key32::random();
    crypto::Key32 m_root = crypto::Key32::random();
    std::optional<store::Database> m_db;
    std::optional<store::AccountStore> m_accounts;
    credentials::CredentialStore m_keyring { credentials::secret_service_backend() };
    std::map<std::string, std::string> m_passphrases;
};

TEST_F(AppLockKillIntegration, KilledDisarmLeavesEachPassphraseInOnePlace)
{
    auto [armed, disarmed] = kill_at_twenty_moments("disarm");
    EXPECT_GT(armed, 0) << "no kill came before the disarmed file";
    EXPECT_GT(disarmed, 0) << "no kill came after the disarmed file";
}

TEST_F(AppLockKillIntegration, KilledArmLeavesEachPassphraseInOnePlace)
{
    auto [armed, disarmed] = kill_at_twenty_moments("arm");
    EXPECT_GT(armed, 0) << "no kill came after the armed file";
    EXPECT_GT(disarmed, 0) << "no kill came before the armed file";
}

} // namespace
} // namespace accounts
