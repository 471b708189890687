// Removing an account with all its mail, side by side with notmuch removing the same messages
// from its index. The generated corpus (Corpus.h) is stored once through message_cache_remember
// into one folder of an encrypted store and indexed once by `notmuch new`; every run works on a
// fresh copy of the store file and of the notmuch database, made outside the timed part. Ours:
// AccountStore::remove (one immediate transaction: the cascade over folders and messages and the
// search-row trigger). Peer: libnotmuch removing every file of the maildir in one atomic section,
// closing included (that is where Xapian commits). 5,000 and 20,000 messages (LP_BENCH_REMOVE_MESSAGES
// replaces the larger count); the goal is linear work, under 5 s for 20,000.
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
    explicit RemoveSetup(std::uint32_t count, bool with_peer = true)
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
            m_account = core::uuid_v4_bytes();
            {
                auto lock = db.lock();
                std::string sql = "INSERT INTO accounts (id, display_name_sealed, email_address_sealed, "
                                  "provider_type, imap_config_sealed, smtp_config_sealed, sync_policy, "
                                  "attachment_policy, remote_content_policy, draft_policy, encryption_policy, "
                                  "created_at, updated_at) VALUES ('"
                    + core::uuid_format(m_account) + "', x'01', x'01', 'Generic', x'01', x'01', '', '', '', '', '', 0, 0);";
                sqlite3_exec(lock.handle(), sql.c_str(), nullptr, nullptr, nullptr);
            }
            store::Mailbox m;
            m.id = core::uuid_v4_bytes();
            m.account_id = m_account;
            m.remote_identifier = "INBOX";
            m.display_name = "INBOX";
            const auto folder = mailboxes.upsert(m).value();
            bench_corpus::Corpus corpus(3);
            for (std::uint32_t i = 0; i < count; ++i) {
                std::string raw = corpus.next();
                auto parsed = mime::parse_message(std::string_view(raw));
                if (!parsed)
                    throw std::runtime_error("corpus message did not parse");
                mailops::message_cache_remember(messages, m_account, folder, i + 1, *parsed, {}, false, 1700000000 + i);
                std::ofstream out(m_dir / "maildir" / "cur" / (std::to_string(i + 1) + ".bench:2,"), std::ios::binary);
                out << raw;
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

} // namespace

int main()
{
    const char* large = std::getenv("LP_BENCH_REMOVE_MESSAGES");
    const std::uint32_t big = large ? static_cast<std::uint32_t>(std::stoul(large)) : 20'000;
    // notmuch takes minutes per run at these sizes: LP_BENCH_REMOVE_ONLY_LARGE skips the small
    // count, LP_BENCH_REMOVE_NO_PEER times ours alone (5 runs).
    const bool only_large = std::getenv("LP_BENCH_REMOVE_ONLY_LARGE") != nullptr;
    const bool no_peer = std::getenv("LP_BENCH_REMOVE_NO_PEER") != nullptr;
    std::vector<std::uint32_t> counts;
    if (!only_large)
        counts.push_back(5'000u);
    counts.push_back(big);
    std::vector<double> per_message;
    for (std::uint32_t count : counts) {
        RemoveSetup setup(count, !no_peer);
        const std::string name = "account removal, " + std::to_string(count) + " messages";
        bench_support::Spread ours;
        if (no_peer) {
            std::vector<double> runs;
            for (int i = 0; i < 5; ++i)
                runs.push_back(setup.ours());
            ours = bench_support::spread(runs);
            std::printf("%-44s ours %9.3f/%9.3f/%9.3f ms  (peer not run)\n", name.c_str(), ours.min * 1e3,
                ours.median * 1e3, ours.max * 1e3);
        } else {
            ours = bench_support::side_by_side(name, "notmuch", 5, [&] { return setup.ours(); },
                [&] { return setup.peer(); }).ours;
        }
        per_message.push_back(ours.median / count);
        if (count == big)
            std::printf("%-44s ours median %.3f s (goal < 5 s for 20,000: %s)\n", "account removal, large", ours.median,
                ours.median < 5.0 ? "met" : "NOT MET");
    }
    if (per_message.size() == 2)
        std::printf("%-44s %.2f (1.00 is linear)\n", "account removal, per-message cost large/small",
            per_message[1] / per_message[0]);
    return 0;
}
