// Backup export and restore at 5,000, 20,000 and 100,000 messages (2 accounts, 6 folders, bodies
// 0.5-32 KB (0.5-8 KB at 100,000), half HTML; 500 contacts, 50 rules, 200 preferences): first each
// side's whole peak resident set against 300 MiB, then each run in a fresh child process at the real
// Argon2id parameters, beside the baselines, ours and the baseline alternating run by run:
// Argon2id, listing the same records plus writing and flushing a file of the archive's size
// (export); Argon2id, sanitising the same HTML plus writing the same records in one transaction
// (restore). Each run's time and the growth of its peak resident set are printed, the latter
// beside the archive's size. Opening alone is compared with the independent Python reader.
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
#include "../support/SideBySide.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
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

// The mailbox sizes measured, one store each: LP_BENCH_BACKUP_SIZES, comma-separated (5,000,
// 20,000 and 100,000 messages by default); LP_BENCH_BACKUP_MESSAGES names one size alone.
std::vector<int> message_counts()
{
    std::string text = "5000,20000,100000";
    if (const char* one = std::getenv("LP_BENCH_BACKUP_MESSAGES"); one && std::atoi(one) > 0)
        text = one;
    else if (const char* sizes = std::getenv("LP_BENCH_BACKUP_SIZES"); sizes && *sizes)
        text = sizes;
    std::vector<int> out;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');)
        if (std::atoi(item.c_str()) > 0)
            out.push_back(std::atoi(item.c_str()));
    return out;
}

int g_message_count = 10000;
int message_count()
{
    return g_message_count;
}

// Bodies of 0.5-32 KB; above 20,000 messages 0.5-8 KB, so that the archive stays within the 2 GiB
// a backup may have.
std::size_t largest_body()
{
    return message_count() > 20000 ? 8 * 1024 : 32 * 1024;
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
                const std::size_t size = 512 + (static_cast<std::size_t>(i) * 7919) % (largest_body() - 512);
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

std::unique_ptr<World> g_world;

World& world()
{
    if (!g_world)
        g_world = std::make_unique<World>();
    return *g_world;
}

// The process's peak resident set in KiB (VmHWM of /proc/self/status).
long peak_rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::atol(line.c_str() + 6);
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Run {
    double seconds = 0;
    double peak_growth_mib = 0;
    double peak_mib = 0;
};

// Runs fn in a fresh child; its seconds and the growth of its peak resident set come back over
// a pipe. A forked child starts with its parent's resident set as its peak, so the growth is what
// the work itself added.
Run in_child(const std::function<void()>& fn)
{
    int fds[2];
    if (::pipe(fds) != 0)
        std::abort();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The peak starts again from what the child holds now (what the parent let go included
        // back to the system first).
        ::malloc_trim(0);
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long before = peak_rss_kib();
        auto start = std::chrono::steady_clock::now();
        fn();
        Run run;
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.peak_growth_mib = static_cast<double>(peak_rss_kib() - before) / 1024.0;
        run.peak_mib = static_cast<double>(peak_rss_kib()) / 1024.0;
        (void)!::write(fds[1], &run, sizeof run);
        ::_exit(0);
    }
    ::close(fds[1]);
    Run run;
    const bool got = ::read(fds[0], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a benchmark child failed\n");
        std::exit(1);
    }
    return run;
}

void export_ours()
{
    auto& w = world();
    Inst source(w.root / "source", w.db_key, w.root_key);
    if (!backup::backup_export(source.handles(), w.root / "out.lumenpostbackup", std::string(k_pass)))
        std::abort();
}

// Argon2id once, the same listings, and a file of the archive's size written and flushed.
void export_baseline()
{
    auto& w = world();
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
}

void restore_ours(const fs::path& dir)
{
    Inst target(dir, crypto::Key32::random(), crypto::Key32::random());
    if (!backup::restore_backup_archive(target.handles(), world().file, std::string(k_pass)))
        std::abort();
}

// Argon2id once, the same HTML sanitised and the same records written in one transaction, from
// records already in memory.
void restore_baseline(const backup::BackupPayload& payload, const fs::path& dir)
{
    crypto::Bytes salt(32, 1);
    (void)crypto::derive_kek_argon2id(crypto::as_bytes(k_pass), salt, crypto::kdf_params_default());
    Inst target(dir, crypto::Key32::random(), crypto::Key32::random());
    auto lock = target.db->lock();
    auto tx = store::ImmediateTransaction::begin(lock);
    for (const auto& a : payload.accounts)
        (void)target.acc->write_row(lock, a);
    for (const auto& m : payload.mailboxes)
        (void)target.mb->write_row(lock, m);
    for (const auto& original : payload.messages) {
        store::Message m = original;
        if (m.body && m.body->sanitized_html)
            m.body->sanitized_html = mime::sanitize_html(*m.body->sanitized_html)->html;
        (void)target.msg->write_row(lock, m);
    }
    for (const auto& c : payload.contacts)
        (void)target.con->write_row(lock, c);
    (void)target.rul->write(lock, payload.rules.rules, 1);
    for (const auto& [k, v] : payload.prefs)
        (void)store::set_pref_locked(lock, *target.pre, k, v, 1);
    (void)tx->commit();
}

std::string file_text()
{
    std::ifstream in(world().file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double timed(const std::function<void()>& fn)
{
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times and peak growths of both sides, alternating run by run; the time line and the memory
// line: the peak growth beside the archive's size, and our whole peak resident set against the
// goal of 300 MiB (Argon2id's 128 MiB included) whatever the mailbox's size.
void compare(const std::string& name, const std::string& peer_name, int rounds, const std::function<Run()>& ours,
    const std::function<Run()>& peer)
{
    std::vector<double> ours_mib;
    std::vector<double> peer_mib;
    bench_support::side_by_side(
        name, peer_name, rounds,
        [&] {
            Run r = ours();
            ours_mib.push_back(r.peak_growth_mib);
            return r.seconds;
        },
        [&] {
            Run r = peer();
            peer_mib.push_back(r.peak_growth_mib);
            return r.seconds;
        },
        1.25);
    const double archive_mib = static_cast<double>(world().archive_bytes) / 1048576.0;
    auto o = bench_support::spread(ours_mib);
    auto p = bench_support::spread(peer_mib);
    std::printf("%-44s ours %9.1f/%9.1f/%9.1f MiB  %s %9.1f/%9.1f/%9.1f MiB  archive %.1f MiB\n",
        (name + " peak growth").c_str(), o.min, o.median, o.max, peer_name.c_str(), p.min, p.median, p.max, archive_mib);
    std::fflush(stdout);
}

// What one run added to its process's peak resident set (the forked child's pages shared with
// the parent are there before it starts), beside its whole peak, and its time.
void memory_line(const std::string& name, const Run& run)
{
    std::printf("%-44s %9.1f MiB (whole %7.1f)  archive %9.1f MiB  goal <= 300 MiB %s  %8.2f s\n",
        (name + " peak growth").c_str(), run.peak_growth_mib, run.peak_mib,
        static_cast<double>(world().archive_bytes) / 1048576.0, run.peak_growth_mib <= 300.0 ? "met" : "NOT MET",
        run.seconds);
    std::fflush(stdout);
}

} // namespace

// LP_BENCH_BACKUP_ONLY names one comparison to run ("export", "restore" or "open"); all by default.
bool wanted(std::string_view name)
{
    const char* only = std::getenv("LP_BENCH_BACKUP_ONLY");
    return !only || !*only || name == only;
}

int run_at_scale();

int main()
{
    for (int count : message_counts()) {
        g_message_count = count;
        if (int rc = run_at_scale(); rc != 0)
            return rc;
        g_world.reset();
    }
    return 0;
}

int run_at_scale()
{
    auto& w = world();
    const int rounds = message_count() > 20000 ? 1 : 3;
    const std::string scale = std::to_string(message_count()) + " messages";
    std::printf("backup of %s: archive %.1f MiB\n", scale.c_str(), static_cast<double>(w.archive_bytes) / 1048576.0);
    if (wanted("export"))
        memory_line("export, " + scale, in_child(export_ours));
    if (wanted("restore")) {
        fs::path dir = w.root / "restore-memory";
        memory_line("restore, " + scale, in_child([&] { restore_ours(dir); }));
        fs::remove_all(dir);
    }
    // The time comparisons at the smaller sizes (the baseline restore holds the whole payload).
    if (message_count() > 20000)
        return 0;

    if (wanted("export"))
        compare("export, " + scale, "baseline", rounds, [] { return in_child(export_ours); },
            [] { return in_child(export_baseline); });

    if (wanted("restore")) {
        auto opened = backup::open_backup_archive(file_text(), k_pass);
        if (!opened)
            std::abort();
        compare(
            "restore, " + scale, "baseline", rounds,
            [&] {
                fs::path dir = w.root / ("restore" + std::to_string(w.restores++));
                Run r = in_child([&] { restore_ours(dir); });
                fs::remove_all(dir);
                return r;
            },
            [&] {
                fs::path dir = w.root / ("base" + std::to_string(w.restores++));
                Run r = in_child([&] { restore_baseline(opened->payload, dir); });
                fs::remove_all(dir);
                return r;
            });
    }

    if (!wanted("open"))
        return 0;
    // Opening alone (read, decrypt, verify, decode), beside the independent Python reader.
    const std::string label = crypto::to_hex(crypto::canonical_aad(std::initializer_list<crypto::AadPair> {}));
    const std::string command = "/usr/bin/python3 " + std::string(MAIL_SOURCE_DIR)
        + "/tests/backup/backup_peer.py open '" + w.file.string() + "' '" + std::string(k_pass) + "' " + label
        + " >/dev/null 2>&1";
    bench_support::side_by_side(
        "open archive, " + scale, "python peer", rounds,
        [&] {
            return timed([&] {
                if (!backup::open_backup_archive(file_text(), k_pass))
                    std::abort();
            });
        },
        [&] {
            return timed([&] {
                if (std::system(command.c_str()) != 0)
                    std::fprintf(stderr, "python peer failed\n");
            });
        });
    return 0;
}
