// Removing an account with all its mail, side by side with notmuch removing the same messages
// from its index. The generated corpus (Corpus.h) is stored once through message_cache_remember
// into one folder per account of an encrypted store and indexed once by `notmuch new`; every run
// works on a fresh copy of the store file and of the notmuch database, made (and synced to the disk)
// outside the timed part.
// Ours: AccountStore::remove (one immediate transaction and the checkpoint after it). Peer:
// libnotmuch removing the account's files in one atomic section, closing included (that is where
// Xapian commits). Cases: a lone account of 5,000 and of 20,000 messages (LP_BENCH_REMOVE_MESSAGES
// replaces 20,000, a quarter of it the smaller count), and one of two accounts whose mail was stored
// interleaved: an equal share (20,000 of 40,000), the larger (20,000 of 25,000) and the smaller
// (5,000 of 25,000). Goals: 20,000 of 40,000 under 5 s, and each shared case within 1.5x the lone
// account of the same size.
#include "Corpus.h"
#include "../support/SideBySide.h"

#include "mailops/Caches.h"
#include "store/Accounts.h"
#include "store/Db.h"
#include "store/Mailboxes.h"

#include <notmuch.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

class RemoveSetup {
public:
    RemoveSetup(std::uint32_t count, std::uint32_t kept, bool with_peer = true)
        : m_dir(fs::temp_directory_path() / ("lp-remove-bench-" + std::to_string(std::random_device {}())))
        , m_count(count)
    {
        fs::create_directories(m_dir / "maildir" / "cur");
        fs::create_directories(m_dir / "maildir" / "new");
        fs::create_directories(m_dir / "maildir" / "tmp");
        fs::create_directories(m_dir / "template");
        {
            auto opened = store::database_open_with_db_key(m_dir / "template", m_key);
            if (!opened)
                throw std::runtime_error("store did not open");
            store::Database db = *opened;
            {
                auto lock = db.lock();
                sqlite3_exec(lock.handle(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
            }
            store::MailboxStore mailboxes(db, m_root);
            store::MessageStore messages(db, m_root);
            auto add_account = [&] {
                const auto account = core::uuid_v4_bytes();
                auto lock = db.lock();
                std::string sql = "INSERT INTO accounts (id, display_name_sealed, email_address_sealed, "
                                  "provider_type, imap_config_sealed, smtp_config_sealed, sync_policy, "
                                  "attachment_policy, remote_content_policy, draft_policy, encryption_policy, "
                                  "created_at, updated_at) VALUES ('"
                    + core::uuid_format(account) + "', x'01', x'01', 'Generic', x'01', x'01', '', '', '', '', '', 0, 0);";
                sqlite3_exec(lock.handle(), sql.c_str(), nullptr, nullptr, nullptr);
                return account;
            };
            auto add_folder = [&](const core::UuidBytes& account) {
                store::Mailbox m;
                m.id = core::uuid_v4_bytes();
                m.account_id = account;
                m.remote_identifier = "INBOX";
                m.display_name = "INBOX";
                return mailboxes.upsert(m).value();
            };
            m_account = add_account();
            const auto folder = add_folder(m_account);
            const auto other = kept > 0 ? add_account() : core::UuidBytes {};
            const auto other_folder = kept > 0 ? add_folder(other) : core::UuidBytes {};
            // The two accounts' mail arrives interleaved, as two accounts syncing side by side
            // store it, so their rows share the table's and the index's pages.
            bench_corpus::Corpus corpus(3);
            std::uint32_t stored = 0;
            std::uint32_t stored_kept = 0;
            const std::uint64_t total = static_cast<std::uint64_t>(count) + kept;
            for (std::uint64_t n = 0; n < total; ++n) {
                const bool removed_side = stored_kept >= kept
                    || (stored < count && stored * static_cast<std::uint64_t>(kept) <= stored_kept * static_cast<std::uint64_t>(count));
                std::string raw = corpus.next();
                auto parsed = mime::parse_message(std::string_view(raw));
                if (!parsed)
                    throw std::runtime_error("corpus message did not parse");
                const std::uint32_t uid = (removed_side ? stored : stored_kept) + 1;
                mailops::message_cache_remember(messages, removed_side ? m_account : other,
                    removed_side ? folder : other_folder, uid, *parsed, {}, false, 1700000000 + static_cast<std::int64_t>(n));
                const std::string name = removed_side ? std::to_string(uid) + ".bench:2," : "k" + std::to_string(uid) + ".bench:2,";
                std::ofstream out(m_dir / "maildir" / "cur" / name, std::ios::binary);
                out << raw;
                (removed_side ? stored : stored_kept) += 1;
            }
            auto lock = db.lock();
            sqlite3_exec(lock.handle(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        }
        if (!with_peer)
            return;
        std::ofstream rc(m_dir / "notmuchrc");
        rc << "[database]\npath=" << (m_dir / "maildir").string()
           << "\n[user]\nname=Bench\nprimary_email=bench@example.org\n[new]\ntags=\n[maildir]\nsynchronize_flags=false\n";
        rc.close();
        shell("NOTMUCH_CONFIG='" + (m_dir / "notmuchrc").string() + "' notmuch new --quiet >/dev/null 2>&1");
        fs::rename(m_dir / "maildir" / ".notmuch", m_dir / "notmuch-template");
    }
    ~RemoveSetup()
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    double ours()
    {
        const fs::path run = m_dir / "run-store";
        fs::remove_all(run);
        fs::copy(m_dir / "template", run, fs::copy_options::recursive);
        // The copy reaches the disk before the clock starts: the removal's own sync would otherwise
        // wait for the copy's gigabyte as well.
        ::sync();
        auto opened = store::database_open_with_db_key(run, m_key);
        if (!opened)
            throw std::runtime_error("store copy did not open");
        double seconds = 0;
        {
            store::AccountStore accounts(*opened, m_root);
            auto start = Clock::now();
            auto removed = accounts.remove(m_account);
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (!removed || !*removed)
                throw std::runtime_error("account was not removed");
        }
        *opened = store::Database {};
        fs::remove_all(run);
        return seconds;
    }

    double peer()
    {
        const fs::path db_dir = m_dir / "maildir" / ".notmuch";
        fs::remove_all(db_dir);
        fs::copy(m_dir / "notmuch-template", db_dir, fs::copy_options::recursive);
        ::sync();
        notmuch_database_t* nm = nullptr;
        char* error = nullptr;
        if (notmuch_database_open_with_config((m_dir / "maildir").c_str(), NOTMUCH_DATABASE_MODE_READ_WRITE,
                (m_dir / "notmuchrc").c_str(), nullptr, &nm, &error)
            != NOTMUCH_STATUS_SUCCESS)
            throw std::runtime_error(std::string("notmuch open: ") + (error ? error : ""));
        std::vector<std::string> files;
        files.reserve(m_count);
        for (std::uint32_t i = 0; i < m_count; ++i)
            files.push_back((m_dir / "maildir" / "cur" / (std::to_string(i + 1) + ".bench:2,")).string());
        auto start = Clock::now();
        notmuch_database_begin_atomic(nm);
        for (const auto& file : files)
            notmuch_database_remove_message(nm, file.c_str());
        notmuch_database_end_atomic(nm);
        notmuch_database_destroy(nm);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        fs::remove_all(db_dir);
        return seconds;
    }

private:
    fs::path m_dir;
    std::uint32_t m_count;
    crypto::Key32 m_key = crypto::Key32::random();
    crypto::Key32 m_root = crypto::Key32::random();
    core::UuidBytes m_account {};
};


struct Case {
    const char* name;
    std::uint32_t removed;
    std::uint32_t kept;
};

} // namespace

int main()
{
    const char* large = std::getenv("LP_BENCH_REMOVE_MESSAGES");
    const std::uint32_t big = large ? static_cast<std::uint32_t>(std::stoul(large)) : 20'000;
    const std::uint32_t small = std::max<std::uint32_t>(1, big / 4);
    // notmuch takes minutes per run at these sizes: LP_BENCH_REMOVE_ONLY_LARGE skips the cases
    // of the small count, LP_BENCH_REMOVE_NO_PEER times ours alone, LP_BENCH_REMOVE_ROUNDS sets
    // the runs (5) and LP_BENCH_REMOVE_CASES picks cases by number (e.g. "023").
    const bool only_large = std::getenv("LP_BENCH_REMOVE_ONLY_LARGE") != nullptr;
    const bool no_peer = std::getenv("LP_BENCH_REMOVE_NO_PEER") != nullptr;
    int rounds = 5;
    if (const char* text = std::getenv("LP_BENCH_REMOVE_ROUNDS"))
        rounds = std::max(1, std::stoi(text));
    const std::string picked = std::getenv("LP_BENCH_REMOVE_CASES") ? std::getenv("LP_BENCH_REMOVE_CASES") : "";
    // The lone accounts first: each shared case is set beside the lone removal of its size.
    const Case cases[] = {
        { "lone account", small, 0 },
        { "lone account", big, 0 },
        { "one of two, equal share", big, big },
        { "one of two, the larger", big, small },
        { "one of two, the smaller", small, big },
    };
    std::vector<std::pair<std::uint32_t, double>> lone;
    std::vector<double> per_message;
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        if (!picked.empty() && picked.find(static_cast<char>('0' + index)) == std::string::npos)
            continue;
        if (only_large && c.removed != big)
            continue;
        RemoveSetup setup(c.removed, c.kept, !no_peer);
        const std::string name = "account removal, " + std::string(c.name) + ", " + std::to_string(c.removed) + " of "
            + std::to_string(c.removed + c.kept);
        bench_support::Spread ours;
        if (no_peer) {
            std::vector<double> runs;
            for (int i = 0; i < rounds; ++i)
                runs.push_back(setup.ours());
            ours = bench_support::spread(runs);
            std::printf("%-56s ours %9.3f/%9.3f/%9.3f ms  (peer not run)\n", name.c_str(), ours.min * 1e3,
                ours.median * 1e3, ours.max * 1e3);
        } else {
            ours = bench_support::side_by_side(name, "notmuch", rounds, [&] { return setup.ours(); },
                [&] { return setup.peer(); }).ours;
        }
        if (c.kept == 0) {
            lone.emplace_back(c.removed, ours.median);
            per_message.push_back(ours.median / c.removed);
        } else {
            for (const auto& [size, seconds] : lone)
                if (size == c.removed)
                    std::printf("%-56s %.2f x the lone account of %u (goal <= 1.50: %s)\n", name.c_str(),
                        ours.median / seconds, size, ours.median / seconds <= 1.5 ? "met" : "NOT MET");
        }
        if (c.removed == big && c.kept == big)
            std::printf("%-56s ours median %.3f s (goal < 5 s for 20,000 of 40,000: %s)\n", name.c_str(), ours.median,
                ours.median < 5.0 ? "met" : "NOT MET");
    }
    if (per_message.size() == 2)
        std::printf("%-56s %.2f (1.00 is linear)\n", "account removal, per-message cost large/small lone",
            per_message[1] / per_message[0]);
    return 0;
}
