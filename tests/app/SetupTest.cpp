// Start-up: the master-key decisions over a failure-injecting credential store, and whole start-ups
// against a private Secret Service (gnome-keyring on its own session bus).
#include "app/Setup.h"
#include "policy/BuiltinRoots.h"

#include "FakeBackend.h"
#include "KeyringSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The tests exercise start-up at two levels: the master-key decision alone, over a fake credential
// store whose failures and calls can be controlled, and the full app_setup. Each test works in its
// own temporary folder, and the keyring tests share one keyring entry, "db:master", so their
// fixture deletes it before and after. A state has to be dropped before the same folder can be
// started again, because it holds the folder's lock. Two tests launch this same binary again with
// a filter and an extra environment variable built from environ, and read the child's verdict from
// its exit code.
extern char** environ;

namespace {

using credentials::testing::FaultyBackend;
using credentials::testing::Op;

// A file that cannot be opened gives an empty string, not an error, because iterators over a
// failed stream are at their end from the start.
std::string file_text(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

class SetupFolder : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps parallel runs apart and the test name keeps tests apart. For a
        // table test the name contains a slash, as in
        // "StartFailsAndNothingIsOverwritten/applock_empty", so the path gains a level and needs
        // create_directories.
        m_dir = std::filesystem::temp_directory_path()
            / ("lp-setup-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an earlier run could hold a database and
        // turn a first start into a later one.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path m_dir;
    // Declared before m_store, which is initialised from it; members are built in declaration
    // order. Tests keep this pointer to inject failures and to inspect what the store did.
    std::shared_ptr<FaultyBackend> m_backend = std::make_shared<FaultyBackend>();
    credentials::CredentialStore m_store { m_backend };
};

TEST_F(SetupFolder, FirstStartStoresTheKeyItReturnsAndTheSecondReusesIt)
{
    auto first = app::master_key_bootstrap(m_store, m_dir);
    ASSERT_TRUE(first) << first.error().message;
    auto entries = m_backend->entries();
    ASSERT_EQ(entries.count("db:master"), 1U);
    // 64 characters is what 32 bytes take in hex, at two digits a byte.
    EXPECT_EQ(entries["db:master"].size(), 64U);
    // Only the presence of "mail.db" matters to the key decision, so one byte will do. With it
    // there, the second call cannot pass as a first start and has to find the stored key.
    std::ofstream(m_dir / "mail.db") << "x";
    auto second = app::master_key_bootstrap(m_store, m_dir);
    ASSERT_TRUE(second);
    EXPECT_TRUE(crypto::key32_ct_eq(*first, *second));
    EXPECT_EQ(m_backend->entries(), entries);
    // Equal entries would not reveal a rewrite of the same value; the count does. The one write is
    // that of the first call.
    EXPECT_EQ(m_backend->calls(Op::Write), 1);
}

// A newly made key could not open the database already there, and storing it would hide that the
// right one is lost. So an absent entry leads to a new key only when there is no database.
TEST_F(SetupFolder, MissingKeyBesideADatabaseWritesNothing)
{
    std::ofstream(m_dir / "mail.db") << "x";
    auto key = app::master_key_bootstrap(m_store, m_dir);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, core::ErrorCode::StorageFailure);
    EXPECT_EQ(key.error().message,
        "The database key is missing from the system keyring, but a LumenPost database already exists. "
        "Nothing was changed.");
    EXPECT_EQ(key.error().diagnostic, "credentials.db_master_missing_for_existing_db");
    EXPECT_EQ(m_backend->calls(Op::Write), 0);
    EXPECT_EQ(file_text(m_dir / "mail.db"), "x");
}

// A lookup below a plain file fails for another reason than "not found". Taking every failed
// lookup for an absent database would create a key beside a database that may well exist.
TEST_F(SetupFolder, UnexaminableDatabaseIsNoFirstStart)
{
    std::ofstream(m_dir / "file") << "x";
    auto key = app::master_key_bootstrap(m_store, m_dir / "file"); // stat fails with ENOTDIR
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, core::ErrorCode::StorageFailure);
    EXPECT_EQ(m_backend->calls(Op::Write), 0);
}

// The folder holds no database, so the read failure alone stands between this call and a first
// start. If it were taken for "no entry", a new key could replace one that is merely out of reach.
TEST_F(SetupFolder, LockedKeyringIsAReadFailureNotAFirstStart)
{
    m_backend->fail(Op::Read, "db:master", credentials::BackendFailure::Failed);
    auto key = app::master_key_bootstrap(m_store, m_dir);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().diagnostic, "credentials.db_master_get_failed");
    EXPECT_EQ(m_backend->calls(Op::Write), 0);
}

// There is no database here either, so the refusal comes from the entry itself. It is neither
// overwritten nor removed.
TEST_F(SetupFolder, MalformedEntryIsLeftAsItWas)
{
    ASSERT_TRUE(m_backend->write("db:master", core::SecretString("not hex")));
    auto key = app::master_key_bootstrap(m_store, m_dir);
    ASSERT_FALSE(key);
    EXPECT_EQ(m_backend->entries().at("db:master"), "not hex");
    EXPECT_EQ(m_backend->calls(Op::Remove), 0);
}

// The store accepts the entry but the read-back finds none: the entry is removed again.
class ReadBackBackend : public FaultyBackend {
public:
    // The first read reaches the real fake, which is empty, so the bootstrap goes on to store a
    // key. The second read is the check after storing, and it fails with m_kind whatever was
    // stored.
    std::expected<core::SecretString, credentials::BackendError> read(std::string_view user) override
    {
        if (++m_reads == 1)
            return FaultyBackend::read(user);
        return std::unexpected(credentials::BackendError { m_kind, "injected" });
    }
    credentials::BackendFailure m_kind = credentials::BackendFailure::NoEntry;
    // Counts reads of every user, not just "db:master", so the backend suits one bootstrap only
    // and each test needs a fresh one.
    int m_reads = 0;
};

// If the unverified entry stayed behind, the next start would find it and take it for an
// established key.
TEST_F(SetupFolder, ReadBackWithoutEntryRollsTheStoreBack)
{
    auto backend = std::make_shared<ReadBackBackend>();
    credentials::CredentialStore store(backend);
    auto key = app::master_key_bootstrap(store, m_dir);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "The database key could not be read back after storing it.");
    EXPECT_EQ(key.error().diagnostic, "credentials.db_master_verify_read_failed");
    EXPECT_TRUE(backend->entries().empty());
}

// Whole start-ups against the private Secret Service.
// The start-up in a process of its own (the built-in roots are decoded once per process): it
// makes no connection, so it leaves the roots undecoded; the first uses, from eight threads at
// once, decode them once and all see the same anchors. Ends with 0 when all of that held.
TEST(SetupChild, RootsOnFirstUse)
{
    const char* dir = std::getenv("LP_SETUP_ROOTS_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the child of StartUpLeavesTheRootsForTheFirstConnection";
    // The in-memory store lets this child run without a keyring.
    credentials::CredentialStore store { std::make_shared<FaultyBackend>() };
    auto state = app::app_setup(dir, store);
    int status = !state ? 1 : policy::builtin_roots_decoded() ? 2 : 0;
    if (state) {
        // Each thread writes only its own slot and the vector is not resized meanwhile, so the
        // counts need no lock; the joins make them visible here.
        std::vector<std::size_t> counts(8);
        std::vector<std::thread> threads;
        for (auto& count : counts)
            threads.emplace_back([&state, &count] { count = (*state)->tls.anchor_count(); });
        for (auto& t : threads)
            t.join();
        // Checked only while status is 0, so an earlier verdict of 2 is kept. All eight counts
        // have to equal the first, and the floor of 100 rules out eight threads agreeing on an
        // empty or partial set.
        if (status == 0 && (!policy::builtin_roots_decoded() || counts[0] < 100
                || std::ranges::count(counts, counts[0]) != 8))
            status = 3;
        app::app_state_drop(std::move(*state));
    }
    // _Exit neither flushes stdio nor runs destructors, hence the flush here and the explicit drop
    // above. It also bypasses the test runner's own exit code, so the parent receives exactly this
    // status.
    std::fflush(stdout);
    std::_Exit(status);
}

TEST_F(SetupFolder, StartUpLeavesTheRootsForTheFirstConnection)
{
    std::string env_dir = "LP_SETUP_ROOTS_DIR=" + (m_dir / "data").string();
    std::vector<char*> env;
    // The array borrows its pointers from environ and env_dir, so both must stay unchanged until
    // the spawn has returned. The closing null marks its end.
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    env.push_back(env_dir.data());
    env.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The filter limits the child to the one helper test; without it the child would run this test
    // too and spawn further children.
    std::string filter = "--gtest_filter=SetupChild.RootsOnFirstUse";
    char* argv[] = { self.data(), filter.data(), nullptr };
    pid_t child = 0;
    // posix_spawn returns the error number itself instead of setting errno, so 0 is the only
    // success.
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this has to hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: start-up failed, 2: roots decoded at start-up, 3: first use wrong";
}

class SetupE2e : public SetupFolder {
protected:
    void SetUp() override
    {
        LP_REQUIRE_KEYRING();
        SetupFolder::SetUp();
        // The result is ignored, since the entry may well not exist. An entry left by another test
        // would belong to a different database and spoil the first start.
        credentials::credential_delete(m_keyring, "db:master");
    }
    void TearDown() override
    {
        credentials::credential_delete(m_keyring, "db:master");
        SetupFolder::TearDown();
    }
    // Tests of this fixture pass this store to app_setup; the inherited m_store still points at
    // the in-memory fake.
    credentials::CredentialStore m_keyring { credentials::secret_service_backend() };
};

TEST_F(SetupE2e, FirstStartCreatesKeyAndDatabaseSecondReusesThem)
{
    {
        auto state = app::app_setup(m_dir, m_keyring);
        ASSERT_TRUE(state) << state.error().text();
        app::app_state_drop(std::move(*state));
    }
    auto entry = credentials::credential_get(m_keyring, "db:master");
    ASSERT_TRUE(entry);
    std::string first_entry(entry->view());
    // An unencrypted SQLite file begins with this text, so its absence shows that the database is
    // not stored in the clear.
    EXPECT_FALSE(file_text(m_dir / "mail.db").starts_with("SQLite format 3"));
    auto state = app::app_setup(m_dir, m_keyring);
    ASSERT_TRUE(state) << state.error().text();
    app::app_state_drop(std::move(*state));
    // The comparison needs the copy made above: an entry replaced by the second start would differ
    // from it.
    EXPECT_EQ(credentials::credential_get(m_keyring, "db:master")->view(), first_entry);
}

struct FailureRow {
    const char* name;
    const char* file;
    bool folder; // make it a folder instead of a file
    const char* content;
    const char* diagnostic;
};

class SetupE2eFailure : public SetupE2e, public testing::WithParamInterface<FailureRow> { };

// A complete start comes first, so the key and database are good and the planted file is the only
// thing that can fail the second start.
TEST_P(SetupE2eFailure, StartFailsAndNothingIsOverwritten)
{
    const auto& row = GetParam();
    {
        auto state = app::app_setup(m_dir, m_keyring);
        ASSERT_TRUE(state) << state.error().text();
        app::app_state_drop(std::move(*state));
    }
    // A folder in place of the file makes reading fail, while a file with bad text is read and
    // then fails in parsing. The rows expect different diagnostics for the two.
    if (row.folder)
        std::filesystem::create_directories(m_dir / row.file);
    else
        std::ofstream(m_dir / row.file) << row.content;
    std::string database = file_text(m_dir / "mail.db");
    auto state = app::app_setup(m_dir, m_keyring);
    ASSERT_FALSE(state);
    ASSERT_TRUE(state.error().error);
    EXPECT_EQ(state.error().error->diagnostic, row.diagnostic);
    EXPECT_EQ(file_text(m_dir / "mail.db"), database);
    if (!row.folder) {
        EXPECT_EQ(file_text(m_dir / row.file), row.content);
    }
}

// A missing file is fine, as the first start shows, but an empty "applock.json" is an error: it
// must not pass for "no lock set". The trailing " x" follows a complete JSON object, so the parser
// has to reject leftovers, not stop at the closing brace.
const FailureRow k_failure_rows[] = {
    { "applock_empty", "applock.json", false, "", "applock.parse_failed" },
    { "applock_folder", "applock.json", true, "", "applock.read_failed" },
    { "pgp_folder", "pgp.json", true, "", "pgp.read_failed" },
    { "pgp_trailing_text", "pgp.json", false, "{\"version\":1,\"accounts\":{}} x", "pgp.parse_failed" },
    { "settings_folder", "settings.json", true, "", "settings.read_failed" },
};

// The suffix becomes part of the test name, where only letters, digits and underscores are
// allowed; row names must keep to that and be unique.
INSTANTIATE_TEST_SUITE_P(Table, SetupE2eFailure, testing::ValuesIn(k_failure_rows),
    [](const testing::TestParamInfo<FailureRow>& param_info) { return std::string(param_info.param.name); });

TEST_F(SetupE2e, KeyMissingBesideTheDatabaseLeavesBothAlone)
{
    {
        auto state = app::app_setup(m_dir, m_keyring);
        ASSERT_TRUE(state) << state.error().text();
        app::app_state_drop(std::move(*state));
    }
    credentials::credential_delete(m_keyring, "db:master");
    std::string database = file_text(m_dir / "mail.db");
    auto state = app::app_setup(m_dir, m_keyring);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().error->diagnostic, "credentials.db_master_missing_for_existing_db");
    // The 14 letters of the code and two brackets make 16 characters.
    EXPECT_EQ(state.error().text().substr(0, 16), "[StorageFailure]");
    EXPECT_FALSE(credentials::credential_get(m_keyring, "db:master"));
    EXPECT_EQ(file_text(m_dir / "mail.db"), database);
}

// The data folder is made 0700 (also an existing one is tightened), locked for the state's life,
// and a second start on it meanwhile fails at once, before the keyring or the folder is touched.
TEST_F(SetupE2e, SecondStartOnALockedFolderFailsAtOnceAndTouchesNothing)
{
    ::chmod(m_dir.c_str(), 0755);
    std::ofstream(m_dir / "applock.json.tmp") << "{}";
    auto state = app::app_setup(m_dir, m_keyring);
    ASSERT_TRUE(state) << state.error().text();
    struct stat info { };
    ASSERT_EQ(::stat(m_dir.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so 0755 must
    // have become exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700U);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "applock.json.tmp")) << "stale temporaries go at start";

    // Planted again while the first state holds the lock. A start that cleaned up before taking
    // the lock would delete it, and with it a file the running instance might be writing.
    std::ofstream(m_dir / "applock.json.tmp") << "{}";
    auto second = app::app_setup(m_dir, m_keyring);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().error->diagnostic, "app.data_dir_in_use");
    EXPECT_EQ(second.error().text(), "[StorageFailure] LumenPost is already running with this data folder.");
    EXPECT_TRUE(std::filesystem::exists(m_dir / "applock.json.tmp")) << "the running instance's files are its own";

    app::app_state_drop(std::move(*state));
    auto third = app::app_setup(m_dir, m_keyring);
    ASSERT_TRUE(third) << "the lock goes with the state: " << third.error().text();
    app::app_state_drop(std::move(*third));
}

// A data folder that is a link (kept on another disk) starts like any other; a link inside it, in
// place of the lock file, is refused with the reason and touches nothing.
TEST_F(SetupE2e, LinkedDataFolderStartsAndALinkedLockFileIsRefusedInWords)
{
    std::filesystem::create_directories(m_dir / "disk" / "data");
    std::filesystem::create_directory_symlink(m_dir / "disk" / "data", m_dir / "data");
    // The first round creates the data through the link and the second reopens it, so both kinds
    // of start are covered.
    for (int start = 0; start < 2; ++start) {
        auto state = app::app_setup(m_dir / "data", m_keyring);
        ASSERT_TRUE(state) << state.error().text();
        app::app_state_drop(std::move(*state));
    }
    EXPECT_TRUE(std::filesystem::exists(m_dir / "disk" / "data" / "mail.db"));

    // The lock file outlives the state that held it, and a symbolic link cannot be created over an
    // existing name, so it has to go first.
    std::filesystem::remove(m_dir / "disk" / "data" / "lumenpost.lock");
    std::ofstream(m_dir / "elsewhere") << "";
    std::filesystem::create_symlink(m_dir / "elsewhere", m_dir / "disk" / "data" / "lumenpost.lock");
    const std::string database = file_text(m_dir / "disk" / "data" / "mail.db");
    auto refused = app::app_setup(m_dir / "data", m_keyring);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error->diagnostic, "app.data_dir_link_refused");
    EXPECT_EQ(refused.error().text(),
        "[StorageFailure] \"lumenpost.lock\" in the data folder is a symbolic link. LumenPost follows a link to the "
        "data folder itself but none inside it; remove the link and start again.");
    EXPECT_EQ(file_text(m_dir / "disk" / "data" / "mail.db"), database);
}

// An identity whose account never reached the store (a restore killed while it applied its
// keyring) is forgotten at the next start, with its stored passphrase.
TEST_F(SetupE2e, StartForgetsIdentitiesOfNoAccount)
{
    const std::string orphan = "0b7f9c52-3d1e-4a6b-9c8d-2f1e0a9b8c7d";
    {
        auto state = app::app_setup(m_dir, m_keyring);
        ASSERT_TRUE(state) << state.error().text();
        // No account with this id is ever inserted, so the entry is an orphan from the moment it
        // is stored. Its passphrase is set separately below, because the cleanup has to reach both
        // places.
        auto added = (*state)->pgp->update([&](accounts::PersistedPgpStore& content) -> core::Result<void> {
            content.accounts.push_back({ orphan, "sealed secret key", {} });
            return {};
        });
        ASSERT_TRUE(added) << added.error().message;
        ASSERT_TRUE(credentials::credential_set(
            m_keyring, credentials::pgp_passphrase_user(orphan), core::SecretString(std::string("passphrase"))));
        app::app_state_drop(std::move(*state));
    }
    auto state = app::app_setup(m_dir, m_keyring);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_FALSE((*state)->pgp->find_account(orphan).has_value());
    EXPECT_FALSE(credentials::credential_get(m_keyring, credentials::pgp_passphrase_user(orphan)));
    app::app_state_drop(std::move(*state));
    // The keyring outlives the test folder and the fixture clears only "db:master", so a
    // passphrase that survived a failed expectation is removed here.
    credentials::credential_delete(m_keyring, credentials::pgp_passphrase_user(orphan));
}

// One start in a process of its own, for the test below: waits for the "go" file, then runs the
// start-up on the folder and ends with 0 (started), 3 (folder in use) or 1.
TEST(SetupChild, OneStart)
{
    const char* dir = std::getenv("LP_SETUP_CHILD_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the child of TwoFirstStartsAtOnce";
    std::filesystem::path folder(dir);
    // The limit keeps a child from waiting forever if its parent dies before writing "go"; after
    // it the child simply goes on to start.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The signal file lies beside the data folder, not in it, so the start still finds an
    // untouched folder. The short sleep lets both children wake almost together.
    while (!std::filesystem::exists(folder.parent_path() / "go") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    credentials::CredentialStore keyring { credentials::secret_service_backend() };
    auto state = app::app_setup(folder, keyring);
    int status = 0;
    if (!state)
        status = state.error().error && state.error().error->diagnostic == "app.data_dir_in_use" ? 3 : 1;
    else
        app::app_state_drop(std::move(*state));
    std::fflush(stdout);
    std::_Exit(status);
}

// Two first starts at once on an empty folder, 20 rounds against the real keyring: always one key
// in the keyring, one database, and the folder opens afterwards with that key.
TEST_F(SetupE2e, TwoFirstStartsAtOnceLeaveOneKeyThatOpensTheDatabase)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        credentials::credential_delete(m_keyring, "db:master");
        auto base = m_dir / ("round-" + std::to_string(round));
        auto folder = base / "data";
        // Only the parent folder is made; creating "data" is left to the children, so that step is
        // part of the race.
        std::filesystem::create_directories(base);
        std::string env_dir = "LP_SETUP_CHILD_DIR=" + folder.string();
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e)
            env.push_back(*e);
        env.push_back(env_dir.data());
        env.push_back(nullptr);
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=SetupChild.OneStart";
        char* argv[] = { self.data(), filter.data(), nullptr };
        pid_t children[2] {};
        for (auto& child : children)
            ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
        // Written once both children exist, so neither gets ahead by being spawned first.
        std::ofstream(base / "go") << "";
        int started = 0;
        for (auto child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << "exit " << WEXITSTATUS(status);
            started += WEXITSTATUS(status) == 0 ? 1 : 0;
        }
        // Exits 0 and 3 mean the starts overlapped; 0 and 0 mean one had finished before the other
        // took the lock. Both are fine, but 3 and 3 would mean that each turned the other away.
        EXPECT_GE(started, 1);
        // The search prints a line starting with "[/" for each item found, and grep counts those
        // lines. --all is needed, as a duplicate would otherwise stay out of sight.
        std::string search = "secret-tool search --all service com.penumbrix.mail user db:master 2>/dev/null "
                             "| grep -c '^\\[/' > '"
            + (base / "count").string() + "'";
        std::system(search.c_str());
        EXPECT_EQ(file_text(base / "count"), "1\n") << "exactly one key in the keyring";
        EXPECT_TRUE(std::filesystem::exists(folder / "mail.db"));
        // Both children have been waited for, so the lock is free, and this start succeeds only if
        // the remaining key is the one the database was made with.
        auto state = app::app_setup(folder, m_keyring);
        ASSERT_TRUE(state) << "the database opens with the key: " << state.error().text();
        app::app_state_drop(std::move(*state));
    }
}

} // namespace
