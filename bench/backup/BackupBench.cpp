// Backup export and restore of 10,000 messages (2 accounts, 6 folders, bodies 0.5-32 KB, half
// HTML; 500 contacts, 50 rules, 200 preferences), each run in a fresh child process at the real
// Argon2id parameters, beside the baselines: Argon2id alone, listing the same records plus writing
// and flushing a file of the archive's size (export), sanitising the same HTML plus writing the
// same records in one transaction (restore); and open_backup_archive against the Python peer.
#include "accounts/AppLock.h"
#include "accounts/PgpStore.h"
#include "backup/Backup.h"
#include "core/Address.h"
#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/Uuid.h"
#include "crypto/Aead.h"
#include "crypto/Hashes.h"
#include "mime/Sanitize.h"
#include "../../tests/credentials/FakeBackend.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
constexpr std::string_view k_pass = "benchmark passphrase";

struct Inst {
    Inst(fs::path dir, const crypto::Key32& db_key, const crypto::Key32& root)
    {
        fs::create_directories(dir);
        applock = std::make_shared<accounts::AppLockState>(
            dir / "applock.json", accounts::StoredLock {}, crypto::kdf_params_default());
        keys = std::move(*accounts::pgp_key_store_open(
            dir, applock, credentials::CredentialStore(std::make_shared<credentials::testing::FaultyBackend>())));
        db.emplace(std::move(*store::database_open_with_db_key(dir, db_key)));
        acc.emplace(*db, root);
        mb.emplace(*db, root);
        msg.emplace(*db, root);
        con.emplace(*db, root);
        rul.emplace(*db, root);
        pre.emplace(store::prefs_store_new(*db, root));
    }
    backup::BackupHandles handles() { return { *applock, *keys, *acc, *mb, *msg, *con, *rul, *pre }; }
    std::shared_ptr<accounts::AppLockState> applock;
    std::unique_ptr<accounts::PgpKeyStore> keys;
    std::optional<store::Database> db;
    std::optional<store::AccountStore> acc;
    std::optional<store::MailboxStore> mb;
    std::optional<store::MessageStore> msg;
    std::optional<store::ContactStore> con;
    std::optional<store::RuleStore> rul;
    std::optional<store::PrefsStore> pre;
};

// LP_BENCH_BACKUP_MESSAGES scales the store down on a loaded machine (10,000 by default).
int message_count()
{
    const char* text = std::getenv("LP_BENCH_BACKUP_MESSAGES");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 10000;
}

struct World {
    fs::path root = fs::temp_directory_path() / ("lp-bench-backup-" + std::to_string(::getpid()));
    crypto::Key32 db_key = crypto::Key32::random();
    crypto::Key32 root_key = crypto::Key32::random();
    fs::path file = root / "bench.lumenpostbackup";
    std::uint64_t archive_bytes = 0;
    int restores = 0;

    World()
    {
        core::log_install(core::log_filter_parse("off"), false);
        fs::remove_all(root);
        Inst source(root / "source", db_key, root_key);
        std::vector<store::Mailbox> folders;
        for (int a = 0; a < 2; ++a) {
            store::Account acc;
            acc.id = core::uuid_v4_bytes();
            acc.display_name = "Bench";
            acc.email_address = core::mailbox_address_new(std::nullopt, "u" + std::to_string(a), "example.org");
            acc.imap = { "imap.example.org", 993, store::TlsMode::Implicit, "u", store::AuthMethod::Password };
            acc.smtp = { "smtp.example.org", 465, store::TlsMode::Implicit, "u", store::AuthMethod::Password };
            acc.credential_reference = store::uuid_text(acc.id);
            acc.created_at = 1700000000 + a;
            (void)source.acc->insert(acc);
            for (int f = 0; f < 3; ++f) {
                store::Mailbox m;
                m.id = core::uuid_v4_bytes();
                m.account_id = acc.id;
                m.remote_identifier = "Folder" + std::to_string(f);
                m.display_name = m.remote_identifier;
                m.created_at = 1700000000 + f;
                (void)source.mb->upsert(m);
                folders.push_back(m);
            }
        }
        std::string html_unit = "<p>Hello <b>world</b> <a href=\"https://example.org/x\">link</a></p>\n";
        {
            auto lock = source.db->lock();
            auto tx = store::ImmediateTransaction::begin(lock);
            for (int i = 0, n = message_count(); i < n; ++i) {
                const auto& folder = folders[static_cast<std::size_t>(i) % folders.size()];
                store::Message m;
                m.id = core::uuid_v4_bytes();
                m.account_id = folder.account_id;
                m.mailbox_id = folder.id;
                m.remote_uid = static_cast<std::uint32_t>(i + 1);
                m.thread_id = core::uuid_v4_bytes();
                m.subject = "Subject " + std::to_string(i);
                m.sender = core::mailbox_address_new(std::nullopt, "s" + std::to_string(i % 50), "example.net");
                m.date_received = 1700000000 + i;
                const std::size_t size = 512 + (static_cast<std::size_t>(i) * 7919) % (32 * 1024 - 512);
                m.size_bytes = size;
                m.body_state = store::BodyState::Downloaded;
                store::MessageBody body;
                if (i % 2 == 0) {
                    std::string html;
                    while (html.size() < size)
                        html += html_unit;
                    body.sanitized_html = mime::sanitize_html(html)->html;
                    body.text = std::string(size / 4, 't');
                } else {
                    body.text = std::string(size, 't');
                }
                m.body = body;
                (void)source.msg->write_row(lock, m);
            }
            (void)tx->commit();
        }
        for (int c = 0; c < 500; ++c) {
            core::Contact contact;
            contact.id = core::uuid_v4_bytes();
            contact.display_name = "Contact " + std::to_string(c);
            contact.addresses = { core::mailbox_address_new(std::nullopt, "c" + std::to_string(c), "example.com") };
            (void)source.con->upsert(contact);
        }
        std::vector<store::MailRule> rules;
        for (int r = 0; r < 50; ++r) {
            store::MailRule rule;
            rule.id = core::uuid_v4_bytes();
            rule.name = "Rule " + std::to_string(r);
            rule.condition = store::RuleCondition::all({ store::RuleCondition::sender_contains("änder"),
                store::RuleCondition::negate(store::RuleCondition::subject_contains("x")) });
            rule.actions = { store::RuleAction { store::RuleAction::Kind::MarkRead, {}, 0 } };
            rules.push_back(rule);
        }
        (void)source.rul->save(rules, 1700000000);
        for (int p = 0; p < 200; ++p)
            (void)store::set_pref(*source.pre, "pref" + std::to_string(p), "value", 1700000000);
        auto counts = backup::backup_export(source.handles(), file, std::string(k_pass));
        if (!counts)
            std::abort();
        archive_bytes = fs::file_size(file);
    }
    ~World() { fs::remove_all(root); }
};

World& world()
{
    static World w;
    return w;
}

long max_rss_kib()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs fn in a fresh child; returns its seconds and its peak RSS growth (KiB) over the pipe.
std::pair<double, long> in_child(const std::function<void()>& fn)
{
    int fds[2];
    if (::pipe(fds) != 0)
        std::abort();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        long before = max_rss_kib();
        auto start = std::chrono::steady_clock::now();
        fn();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long grown = max_rss_kib() - before;
        (void)!::write(fds[1], &seconds, sizeof seconds);
        (void)!::write(fds[1], &grown, sizeof grown);
        ::_exit(0);
    }
    ::close(fds[1]);
    double seconds = 0;
    long grown = 0;
    (void)!::read(fds[0], &seconds, sizeof seconds);
    (void)!::read(fds[0], &grown, sizeof grown);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return { seconds, grown };
}

void report(benchmark::State& state, std::pair<double, long> run)
{
    state.SetIterationTime(run.first);
    state.counters["archive_MBps"] = benchmark::Counter(
        static_cast<double>(world().archive_bytes) / 1e6 / run.first, benchmark::Counter::kAvgIterations);
    state.counters["rss_growth_MiB"]
        = benchmark::Counter(static_cast<double>(run.second) / 1024.0, benchmark::Counter::kAvgIterations);
    state.counters["archive_MiB"] = static_cast<double>(world().archive_bytes) / 1048576.0;
}

void BM_Export(benchmark::State& state)
{
    auto& w = world();
    for (auto _ : state)
        report(state, in_child([&] {
            Inst source(w.root / "source", w.db_key, w.root_key);
            if (!backup::backup_export(source.handles(), w.root / "out.lumenpostbackup", std::string(k_pass)))
                std::abort();
        }));
}

void BM_ExportBaseline(benchmark::State& state)
{
    auto& w = world();
    for (auto _ : state)
        report(state, in_child([&] {
            crypto::Bytes salt(32, 1);
            (void)crypto::derive_kek_argon2id(crypto::as_bytes(k_pass), salt, crypto::kdf_params_default());
            Inst source(w.root / "source", w.db_key, w.root_key);
            auto accounts = source.acc->list();
            std::size_t n = 0;
            for (const auto& a : *accounts) {
                auto mailboxes = source.mb->list(a.id);
                for (const auto& m : *mailboxes)
                    n += source.msg->list(m.id, 100000)->size();
            }
            (void)source.con->list();
            (void)source.rul->load();
            (void)store::list_prefs(*source.pre);
            benchmark::DoNotOptimize(n);
            (void)core::write_file_durably(w.root / "same-size", std::string(w.archive_bytes, 'x'));
        }));
}

void BM_Restore(benchmark::State& state)
{
    auto& w = world();
    for (auto _ : state) {
        fs::path dir = w.root / ("restore" + std::to_string(w.restores++));
        report(state, in_child([&] {
            Inst target(dir, crypto::Key32::random(), crypto::Key32::random());
            if (!backup::restore_backup_archive(target.handles(), w.file, std::string(k_pass)))
                std::abort();
        }));
        fs::remove_all(dir);
    }
}

void BM_RestoreBaseline(benchmark::State& state)
{
    auto& w = world();
    auto opened = backup::open_backup_archive([&] {
        std::ifstream in(w.file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }(), k_pass);
    for (auto _ : state) {
        fs::path dir = w.root / ("base" + std::to_string(w.restores++));
        report(state, in_child([&] {
            crypto::Bytes salt(32, 1);
            (void)crypto::derive_kek_argon2id(crypto::as_bytes(k_pass), salt, crypto::kdf_params_default());
            auto payload = opened->payload;
            for (auto& m : payload.messages)
                if (m.body && m.body->sanitized_html)
                    m.body->sanitized_html = mime::sanitize_html(*m.body->sanitized_html)->html;
            Inst target(dir, crypto::Key32::random(), crypto::Key32::random());
            auto lock = target.db->lock();
            auto tx = store::ImmediateTransaction::begin(lock);
            for (const auto& a : payload.accounts)
                (void)target.acc->write_row(lock, a);
            for (const auto& m : payload.mailboxes)
                (void)target.mb->write_row(lock, m);
            for (const auto& m : payload.messages)
                (void)target.msg->write_row(lock, m);
            for (const auto& c : payload.contacts)
                (void)target.con->write_row(lock, c);
            (void)target.rul->write(lock, payload.rules.rules, 1);
            for (const auto& [k, v] : payload.prefs)
                (void)store::set_pref_locked(lock, *target.pre, k, v, 1);
            (void)tx->commit();
        }));
        fs::remove_all(dir);
    }
}

std::string file_text()
{
    std::ifstream in(world().file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void BM_OpenArchive(benchmark::State& state)
{
    const std::string text = file_text();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto opened = backup::open_backup_archive(text, k_pass);
        if (!opened)
            std::abort();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_OpenArchivePythonPeer(benchmark::State& state)
{
    const std::string label = crypto::to_hex(crypto::canonical_aad(std::initializer_list<crypto::AadPair> {}));
    const std::string command = "/usr/bin/python3 " + std::string(MAIL_SOURCE_DIR)
        + "/tests/backup/backup_peer.py open '" + world().file.string() + "' '" + std::string(k_pass) + "' " + label
        + " >/dev/null 2>&1";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("python peer failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// For scale only: the data folder packed with tar and zstd -1, and unpacked again.
void BM_TarZstd(benchmark::State& state)
{
    auto& w = world();
    const std::string command = "tar -C '" + w.root.string() + "' -cf - source | zstd -1 -q -f -o '"
        + (w.root / "source.tar.zst").string() + "'";
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("tar | zstd failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["tar_zst_MiB"] = static_cast<double>(fs::file_size(w.root / "source.tar.zst")) / 1048576.0;
}

void BM_TarZstdBack(benchmark::State& state)
{
    auto& w = world();
    const fs::path packed = w.root / "source.tar.zst";
    if (!fs::exists(packed)
        && std::system(("tar -C '" + w.root.string() + "' -cf - source | zstd -1 -q -f -o '" + packed.string() + "'")
                           .c_str())
            != 0) {
        state.SkipWithError("tar | zstd failed");
        return;
    }
    const fs::path out = w.root / "unpacked";
    for (auto _ : state) {
        fs::remove_all(out);
        fs::create_directories(out);
        const std::string command = "zstd -d -q -c '" + packed.string() + "' | tar -C '" + out.string() + "' -xf -";
        auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("zstd -d | tar failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    fs::remove_all(out);
}

void BM_Argon2idAlone(benchmark::State& state)
{
    crypto::Bytes salt(32, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto::derive_kek_argon2id(crypto::as_bytes(k_pass), salt, crypto::kdf_params_default()));
}

} // namespace

BENCHMARK(BM_Export)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportBaseline)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreBaseline)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenArchive)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenArchivePythonPeer)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarZstd)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarZstdBack)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Argon2idAlone)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
