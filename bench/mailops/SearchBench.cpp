// Local search side by side with notmuch: the same generated corpus (Corpus.h; LP_BENCH_SEARCH_MESSAGES
// messages when set, a comma-separated list, else 1,000, 5,000, 10,000 and 20,000, and 100,000 with
// LP_BENCH_SEARCH_LARGE) stored through message_cache_remember into one folder of a fresh
// encrypted store, its index tidied as the sync tidies it, and written to a maildir indexed by
// `notmuch new`. 200 queries of seven kinds (common word, rare word, two words, a hyphenated term,
// sender, date range, sender plus word), newest first, 50 hits with subject and sender read: ours
// message_cache_search in process, the peer libnotmuch in process with the same query. For each
// size and query kind the p50 and the p95 of ours and of notmuch, ours and the peer alternating
// query by query. LP_BENCH_SEARCH_KINDS (query kind numbers 0-6, e.g. "456") runs only those kinds
// and LP_BENCH_SEARCH_ROUNDS sets the number of runs (5), for profiling one road.
#include "Corpus.h"
#include "../support/SideBySide.h"

#include "mailops/Caches.h"
#include "store/Db.h"
#include "store/Search.h"

#include <notmuch.h>
#include <sqlite3.h>

#include <algorithm>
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

struct Query {
    int kind = 0;
    std::string ours_text;
    mailops::SearchFilters filters;
    std::string notmuch;
};

std::size_t g_sink = 0;

void shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

class SearchSetup {
public:
    explicit SearchSetup(std::uint32_t n)
        : m_dir(fs::temp_directory_path() / ("lp-mo-search-" + std::to_string(std::random_device {}())))
    {
        fs::create_directories(m_dir / "maildir" / "cur");
        fs::create_directories(m_dir / "maildir" / "new");
        fs::create_directories(m_dir / "maildir" / "tmp");
        fs::create_directories(m_dir / "store");
        auto opened = store::database_open_with_db_key(m_dir / "store", crypto::Key32::random());
        if (!opened)
            throw std::runtime_error("store did not open");
        m_db = *opened;
        {
            // Set-up only: the stored rows are the same, the commits just skip the flush.
            auto lock = m_db.lock();
            sqlite3_exec(lock.handle(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
        }
        auto root = crypto::Key32::random();
        m_mailboxes = std::make_unique<store::MailboxStore>(m_db, root);
        m_messages = std::make_unique<store::MessageStore>(m_db, root);
        m_account = core::uuid_v4_bytes();
        {
            auto lock = m_db.lock();
            std::string sql = "INSERT INTO accounts (id, display_name_sealed, email_address_sealed, provider_type, "
                              "imap_config_sealed, smtp_config_sealed, sync_policy, attachment_policy, "
                              "remote_content_policy, draft_policy, encryption_policy, created_at, updated_at) VALUES ('"
                + core::uuid_format(m_account) + "', x'01', x'01', 'Generic', x'01', x'01', '', '', '', '', '', 0, 0);";
            sqlite3_exec(lock.handle(), sql.c_str(), nullptr, nullptr, nullptr);
        }
        store::Mailbox m;
        m.id = core::uuid_v4_bytes();
        m.account_id = m_account;
        m.remote_identifier = "INBOX";
        m.display_name = "INBOX";
        m_folder = m_mailboxes->upsert(m).value();
        bench_corpus::Corpus corpus(7);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string raw = corpus.next();
            auto parsed = mime::parse_message(std::string_view(raw));
            if (!parsed)
                continue;
            // The received time is the Date header, so both sides order and filter by the same instant.
            const std::int64_t when = parsed->date ? parsed->date->to_unix() : 0;
            m_first = i == 0 ? when : std::min(m_first, when);
            m_last = std::max(m_last, when);
            mailops::message_cache_remember(*m_messages, m_account, m_folder, i + 1, *parsed, {}, false, when);
            std::ofstream out(m_dir / "maildir" / "cur" / (std::to_string(i + 1) + ".bench:2,"), std::ios::binary);
            out << raw;
        }
        // The index as the sync leaves it: the pass that catches the folder up tidies, and later
        // passes that write go on with what a tidy's bound left.
        for (int pass = 0; pass < 100; ++pass)
            if (!store::tidy_search_index(m_db, m_account).value_or(false))
                break;
        std::ofstream rc(m_dir / "notmuchrc");
        rc << "[database]\npath=" << (m_dir / "maildir").string() << "\n[user]\nname=Bench\nprimary_email=bench@example.org\n"
           << "[new]\ntags=\n[maildir]\nsynchronize_flags=false\n";
        rc.close();
        shell("NOTMUCH_CONFIG='" + (m_dir / "notmuchrc").string() + "' notmuch new --quiet >/dev/null 2>&1");
        // Both sides' files written back before any timing, so no write-back runs beside a query.
        shell("sync");
        char* error = nullptr;
        if (notmuch_database_open_with_config((m_dir / "maildir").c_str(), NOTMUCH_DATABASE_MODE_READ_ONLY,
                (m_dir / "notmuchrc").c_str(), nullptr, &m_notmuch, &error)
            != NOTMUCH_STATUS_SUCCESS)
            throw std::runtime_error(std::string("notmuch open: ") + (error ? error : ""));
        make_queries();
    }
    ~SearchSetup()
    {
        notmuch_database_destroy(m_notmuch);
        m_messages.reset();
        m_mailboxes.reset();
        m_db = store::Database {};
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    double ours(const Query& q)
    {
        auto start = Clock::now();
        auto hits = mailops::message_cache_search(*m_messages, m_account, m_folder, 1, q.ours_text, q.filters, 50);
        std::size_t read = 0;
        for (const auto& s : hits.value())
            read += s.subject.value_or("").size() + s.from.value_or("").size();
        g_sink += read;
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    double peer(const Query& q)
    {
        auto start = Clock::now();
        notmuch_query_t* query = notmuch_query_create(m_notmuch, q.notmuch.c_str());
        notmuch_query_set_sort(query, NOTMUCH_SORT_NEWEST_FIRST);
        notmuch_messages_t* messages = nullptr;
        std::size_t read = 0;
        if (notmuch_query_search_messages(query, &messages) == NOTMUCH_STATUS_SUCCESS) {
            for (int i = 0; i < 50 && notmuch_messages_valid(messages); ++i, notmuch_messages_move_to_next(messages)) {
                notmuch_message_t* m = notmuch_messages_get(messages);
                const char* subject = notmuch_message_get_header(m, "subject");
                const char* from = notmuch_message_get_header(m, "from");
                read += (subject ? std::string_view(subject).size() : 0) + (from ? std::string_view(from).size() : 0);
                notmuch_message_destroy(m);
            }
        }
        notmuch_query_destroy(query);
        g_sink += read;
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    const std::vector<Query>& queries() const { return m_queries; }
    fs::path notmuch_config() const { return m_dir / "notmuchrc"; }

private:
    void make_queries()
    {
        // Words drawn from the same generator, so common ones (short syllables) and rare ones
        // (long compounds) both occur in the index.
        std::mt19937_64 rng(5);
        bench_corpus::Corpus words(11);
        const char* senders[] = { "anna", "meyer", "okafor", "grace", "pavel", "tanaka", "rossi" };
        const char* common[] = { "ka", "lo", "mer", "ti", "san", "dor", "vel" };
        const char* rare[] = { "quinzelport", "pradrament", "stogition", "dracuver", "shiexmon" };
        for (int i = 0; i < 200; ++i) {
            Query q;
            q.kind = i % 7;
            const std::int64_t span = std::max<std::int64_t>(1, m_last - m_first);
            switch (i % 7) {
            case 0:
                q.ours_text = common[rng() % 7];
                q.notmuch = q.ours_text;
                break;
            case 1:
                q.ours_text = rare[rng() % 5];
                q.notmuch = q.ours_text;
                break;
            case 2:
                q.ours_text = std::string(common[rng() % 7]) + " " + common[rng() % 7] + "mer";
                q.notmuch = q.ours_text;
                break;
            case 3:
                q.ours_text = std::string(common[rng() % 7]) + "-" + common[rng() % 7];
                q.notmuch = q.ours_text;
                break;
            case 4: {
                std::string who = senders[rng() % 7];
                q.filters.sender = who;
                q.notmuch = "from:" + who;
                break;
            }
            case 5: {
                const std::int64_t from = m_first + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(span));
                const std::int64_t to = from + span / 20;
                q.filters.date_from = from;
                q.filters.date_to = to;
                q.notmuch = "date:@" + std::to_string(from) + "..@" + std::to_string(to);
                break;
            }
            default: {
                std::string who = senders[rng() % 7];
                q.ours_text = common[rng() % 7];
                q.filters.sender = who;
                q.notmuch = "from:" + who + " and " + q.ours_text;
                break;
            }
            }
            m_queries.push_back(std::move(q));
        }
    }

    fs::path m_dir;
    store::Database m_db;
    std::unique_ptr<store::MailboxStore> m_mailboxes;
    std::unique_ptr<store::MessageStore> m_messages;
    core::UuidBytes m_account {};
    core::UuidBytes m_folder {};
    std::int64_t m_first = 0;
    std::int64_t m_last = 0;
    notmuch_database_t* m_notmuch = nullptr;
    std::vector<Query> m_queries;
};

const char* const k_kind_names[7] = { "common word", "rare word", "two words", "hyphenated term", "sender",
    "date range", "sender and word" };

} // namespace

// For each store size and each query kind: 5 runs, each run the kind's queries once on ours and
// once on notmuch, pair by pair; the p50 and the p95 of each run's queries are the figures (their
// median over the runs), each printed beside notmuch's with the goal of at most notmuch's time.
int main()
{
    std::vector<std::uint32_t> sizes { 1'000, 5'000, 10'000, 20'000 };
    if (std::getenv("LP_BENCH_SEARCH_LARGE") != nullptr)
        sizes.push_back(100'000);
    if (const char* count = std::getenv("LP_BENCH_SEARCH_MESSAGES")) {
        sizes.clear();
        for (std::string list = count; !list.empty();) {
            const auto comma = list.find(',');
            sizes.push_back(static_cast<std::uint32_t>(std::stoul(list.substr(0, comma))));
            list = comma == std::string::npos ? "" : list.substr(comma + 1);
        }
    }
    bool wanted[7] = { true, true, true, true, true, true, true };
    if (const char* kinds = std::getenv("LP_BENCH_SEARCH_KINDS")) {
        std::fill(std::begin(wanted), std::end(wanted), false);
        for (const char* c = kinds; *c; ++c)
            if (*c >= '0' && *c <= '6')
                wanted[*c - '0'] = true;
    }
    int rounds = 5;
    if (const char* count = std::getenv("LP_BENCH_SEARCH_ROUNDS"))
        rounds = std::max(1, std::stoi(count));
    for (std::uint32_t n : sizes) {
        SearchSetup setup(n);
        for (int kind = 0; kind < 7; ++kind) {
            if (!wanted[kind])
                continue;
            std::vector<const Query*> queries;
            for (const auto& q : setup.queries())
                if (q.kind == kind)
                    queries.push_back(&q);
            for (const Query* q : queries) {
                (void)setup.ours(*q);
                (void)setup.peer(*q);
            }
            // Each query on both sides back to back (which side first alternates query by query
            // and round by round), so a stretch of a busy host slows both sides of a pair alike.
            std::vector<double> ours_p50, peer_p50, ours_p95, peer_p95;
            for (int round = 0; round < rounds; ++round) {
                std::vector<double> ours_times;
                std::vector<double> peer_times;
                for (std::size_t i = 0; i < queries.size(); ++i) {
                    if ((i + static_cast<std::size_t>(round)) % 2 == 0) {
                        ours_times.push_back(setup.ours(*queries[i]));
                        peer_times.push_back(setup.peer(*queries[i]));
                    } else {
                        peer_times.push_back(setup.peer(*queries[i]));
                        ours_times.push_back(setup.ours(*queries[i]));
                    }
                }
                ours_p50.push_back(bench_support::percentile(ours_times, 0.5));
                peer_p50.push_back(bench_support::percentile(peer_times, 0.5));
                ours_p95.push_back(bench_support::percentile(ours_times, 0.95));
                peer_p95.push_back(bench_support::percentile(peer_times, 0.95));
            }
            const std::string name = "local search, " + std::to_string(n) + ", " + k_kind_names[kind];
            auto compare = [](const std::vector<double>& ours, const std::vector<double>& peer) {
                bench_support::Comparison c { bench_support::spread(ours), bench_support::spread(peer), 0 };
                c.ratio = c.peer.median > 0 ? c.ours.median / c.peer.median : 0;
                return c;
            };
            bench_support::print_comparison(name + ", p95", "notmuch", compare(ours_p95, peer_p95), 1.0);
            const bench_support::Comparison p50 = compare(ours_p50, peer_p50);
            bench_support::print_comparison(name + ", p50", "notmuch", p50, 1.0);
        }
    }
    return 0;
}
