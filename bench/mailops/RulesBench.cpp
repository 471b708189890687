// plan_rules side by side with a Python peer (rules_peer.py) that computes the same plan from the
// same input: 100,000 generated summaries (non-ASCII subjects and names, quoted and bare senders,
// texts that are no address, 1 % deleted and 1 % unreadable) and 50 generated rules (nested All,
// Any and Not up to depth 4, non-ASCII patterns, every action kind, some disabled or stopping).
// Before timing, the two plans are compared as JSON text and the run fails if they differ. The
// peer times its own planning (file reading excluded). Ours and the peer alternate run by run
// (five runs); min/median/max and the ratio of medians are printed.
#include "../support/SideBySide.h"
#include "mailops/RuleRunner.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using store::RuleAction;
using RC = store::RuleCondition;
// One fixed clock for both sides: document() hands it to the peer, main() passes it to plan_rules,
// and action() sets snooze times around it, so the machine's time never enters a plan.
constexpr std::int64_t k_now = 1'800'000'000;

// Subjects and rule patterns draw from this same list, so a generated pattern really does occur in
// some of the generated subjects.
const std::array<const char*, 16> k_words { "Rechnung", "ΛΟΓΑΡΙΑΣΜΌΣ", "straße", "Ärger", "invoice", "Meeting", "ÉTÉ",
    "προσφορά", "ΤΌΣΟΣ", "report", "İstanbul", "newsletter", "Überweisung", "déjà", "offer", "urgent" };
// The empty last entry makes address() produce a sender with nothing but a space before the angle
// bracket. leaf() picks from the first six only, so an empty name never becomes a pattern.
const std::array<const char*, 8> k_names { "Anna Müller", "ΟΔΥΣΣΕΥΣ", "\"Dr. Émile\"", "Bob", "Zoë Ångström", "billing",
    "Ιωάννης", "" };
const std::array<const char*, 6> k_domains { "example.org", "Shop.Example.COM", "mail.test", "bank.example",
    "news.example.net", "ithaca.example" };

// Generates everything from one seeded engine, so the order of draws is part of the data: one more
// pick() anywhere changes all that is generated after it. The folders come first because action()
// picks from them, then the rules, then the summaries.
class Corpus {
public:
    Corpus()
        : m_rng(20261216)
    {
        for (std::uint8_t i = 0; i < 5; ++i) {
            core::UuidBytes id {};
            // First bytes run 0x50, 0x40, 0x30, 0x20, 0x10, so the ids sort in the reverse of the
            // order in which they were created.
            id[0] = static_cast<std::uint8_t>(0x10 * (5 - i));
            id[15] = i;
            m_folders.push_back(id);
        }
        for (int i = 0; i < 50; ++i)
            m_rules.push_back(make_rule(i));
        for (std::uint32_t uid = 1; uid <= 100'000; ++uid)
            m_summaries.push_back(make_summary(uid));
    }
    const std::vector<store::MailRule>& rules() const { return m_rules; }
    const std::vector<mailops::MessageSummary>& summaries() const { return m_summaries; }

    std::string document() const
    {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& s : m_summaries) {
            nlohmann::json o;
            o["uid"] = s.uid;
            // A missing subject or sender goes out as null, which keeps it distinct from an empty
            // string.
            o["subject"] = s.subject ? nlohmann::json(*s.subject) : nlohmann::json(nullptr);
            o["from"] = s.from ? nlohmann::json(*s.from) : nlohmann::json(nullptr);
            o["to"] = s.to;
            for (auto [key, value] : { std::pair { "seen", s.seen }, { "flagged", s.flagged },
                     { "answered", s.answered }, { "deleted", s.deleted }, { "unreadable", s.unreadable },
                     { "has_attachments", s.has_attachments } })
                o[key] = value;
            o["size_bytes"] = s.size_bytes;
            list.push_back(std::move(o));
        }
        // The rules are already JSON text and are spliced in as they are. Doubled braces are fmt's
        // escape for a single one.
        return fmt::format(R"({{"now":{},"rules":{},"summaries":{}}})", k_now,
            store::rule_set_to_json(store::RuleSet { m_rules }), list.dump());
    }

private:
    // Returns 0 to n - 1. n must be at least 1, since n - 1 wraps around for 0. The standard
    // leaves the distribution's algorithm to the library, so another standard library may build
    // another corpus from the same seed.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_rng); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    std::string word() { return k_words[pick(k_words.size())]; }
    std::string address()
    {
        // The three parts are drawn before the switch, even for the forms that leave them out.
        // Cases 3 and 4 both fall to the default, so two in five texts have a name and an angle
        // address.
        std::string local = std::string("user") + std::to_string(pick(300));
        std::string bare = local + "@" + k_domains[pick(k_domains.size())];
        std::string name = k_names[pick(k_names.size())];
        switch (pick(5)) {
        case 0:
            return bare;
        case 1:
            return "<" + bare + ">";
        case 2:
            return "Group: undisclosed;";
        default:
            return name + " <" + bare + ">";
        }
    }

    RC leaf()
    {
        switch (pick(6)) {
        case 0:
            // substr counts bytes, not characters: "Zoë Ångström" gives "Zoë" because ë takes two.
            // The six names used here all cut at a character boundary; a new one should too, or
            // the pattern ends in half a character.
            return RC::sender_contains(chance(50) ? word() : std::string(k_names[pick(6)]).substr(0, 4));
        case 1:
            // "user1" occurs in 111 of the 300 local parts: user1, user10 to user19 and user100 to
            // user199.
            return RC::recipient_contains(chance(50) ? std::string("user1") : std::string(k_domains[pick(6)]));
        case 2:
        case 3:
            return RC::subject_contains(word());
        case 4:
            return RC::has_attachment();
        default:
            // Limits stop at 199,999 while sizes reach 299,999, so each limit has possible sizes
            // on both sides or at least above it.
            return RC::larger_than(pick(200'000));
        }
    }
    // The root has depth 0 and each operator adds one, so depth 4 must be a leaf and the recursion
    // ends. Above that, 35 % are leaves. All and Any get one to four children, never none.
    RC condition(int depth)
    {
        if (depth >= 4 || chance(35))
            return leaf();
        switch (pick(3)) {
        case 0:
            return RC::negate(condition(depth + 1));
        case 1: {
            std::vector<RC> children;
            for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i)
                children.push_back(condition(depth + 1));
            return RC::all(std::move(children));
        }
        default: {
            std::vector<RC> children;
            for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i)
                children.push_back(condition(depth + 1));
            return RC::any(std::move(children));
        }
        }
    }
    RuleAction action()
    {
        using K = RuleAction::Kind;
        switch (pick(6)) {
        case 0:
            return { K::MoveTo, m_folders[pick(m_folders.size())], 0 };
        case 1:
            return { K::MarkRead, {}, 0 };
        case 2:
            return { K::Flag, {}, 0 };
        case 3:
            return { K::Delete, {}, 0 };
        default:
            // Runs from k_now - 3600 (pick gives 0) to k_now + 3599 (pick gives 7199), so about
            // half of the snooze times already lie in the past.
            return { K::SnoozeUntil, {}, k_now + static_cast<std::int64_t>(pick(7200)) - 3600 };
        }
    }
    store::MailRule make_rule(int i)
    {
        store::MailRule r;
        // The id does not come from m_rng, so the seed does not determine it.
        r.id = core::uuid_v4_bytes();
        r.name = "rule " + std::to_string(i);
        r.enabled = !chance(10);
        r.condition = condition(0);
        // One to three independent draws, so a rule may repeat an action or combine a move with a
        // delete.
        for (std::size_t a = 0, n = 1 + pick(3); a < n; ++a)
            r.actions.push_back(action());
        r.stop_processing = chance(20);
        return r;
    }
    mailops::MessageSummary make_summary(std::uint32_t uid)
    {
        mailops::MessageSummary s;
        s.uid = uid;
        s.uid_validity = 7;
        if (!chance(3))
            s.subject = word() + " " + std::to_string(uid) + " " + word() + (chance(30) ? " ΕΞΟΔΟΣ" : "");
        // One in twenty of the senders present is a plain name without an address.
        if (!chance(3))
            s.from = chance(5) ? std::string("Ann Example") : address();
        for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i)
            s.to.push_back(address());
        s.seen = chance(50);
        s.flagged = chance(10);
        s.answered = chance(10);
        s.deleted = chance(1);
        s.unreadable = chance(1);
        s.size_bytes = pick(300'000);
        s.has_attachments = chance(20);
        return s;
    }

    std::mt19937_64 m_rng;
    std::vector<core::UuidBytes> m_folders;
    std::vector<store::MailRule> m_rules;
    std::vector<mailops::MessageSummary> m_summaries;
};

// Turns a plan into the exact text the peer prints. The comparison is byte by byte, so the order
// of list entries, the member order and the compact form without spaces all count. The final text
// is put together by hand because nlohmann::json sorts object keys by name.
std::string plan_text(const mailops::RulePlan& plan)
{
    nlohmann::json out = nlohmann::json::object();
    out["trash"] = plan.trash;
    // Starts as an array so that a plan without entries prints [] and not null.
    nlohmann::json snoozes = nlohmann::json::array();
    for (const auto& s : plan.snoozes)
        snoozes.push_back({ s.uid, s.at });
    out["snoozes"] = snoozes;
    out["matched"] = plan.matched;
    nlohmann::json flags = nlohmann::json::array();
    for (const auto& [uid, f] : plan.flag_updates)
        flags.push_back({ uid, f.seen, f.flagged, f.answered });
    out["flag_updates"] = flags;
    out["marked_read"] = plan.marked_read;
    out["flagged"] = plan.flagged;
    nlohmann::json moves = nlohmann::json::array();
    for (const auto& [id, uids] : plan.moves)
        moves.push_back({ core::uuid_format(id), uids });
    out["moves"] = moves;
    // Members in the peer's order.
    return fmt::format(R"({{"trash":{},"snoozes":{},"matched":{},"flag_updates":{},"marked_read":{},"flagged":{},)"
                       R"("moves":{}}})",
        out["trash"].dump(), out["snoozes"].dump(), plan.matched, out["flag_updates"].dump(), plan.marked_read,
        plan.flagged, out["moves"].dump());
}

struct Setup {
    Setup()
        : path(fs::temp_directory_path() / ("lp-rules-bench-" + std::to_string(std::random_device {}()) + ".json"))
    {
        // The temporary stream closes at the end of this statement, so the whole document is
        // written before peer() can start a reader.
        std::ofstream(path) << corpus.document();
    }
    ~Setup()
    {
        // With an error code, a failed removal is ignored and does not throw out of the
        // destructor.
        std::error_code ec;
        fs::remove(path, ec);
    }
    // Runs the peer: its planning seconds and its plan text.
    std::pair<double, std::string> peer() const
    {
        const std::string command
            = std::string("/usr/bin/python3 ") + MAIL_SOURCE_DIR + "/bench/mailops/rules_peer.py " + path.string();
        std::FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            throw std::runtime_error("peer did not start");
        std::string output;
        std::array<char, 65536> buffer {};
        // Reads to the end of the pipe before pclose, so the peer can finish writing a plan larger
        // than the pipe's buffer.
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
            output.append(buffer.data(), n);
        if (pclose(pipe) != 0)
            throw std::runtime_error("peer failed");
        // The first line is the seconds, the rest the plan: "0.41\n{...}\n" gives 0.41 and
        // "{...}". Trailing newlines go because plan_text() ends without one.
        auto newline = output.find('\n');
        auto plan = output.substr(newline + 1);
        while (!plan.empty() && plan.back() == '\n')
            plan.pop_back();
        return { std::stod(output.substr(0, newline)), plan };
    }

    // Members are built in declaration order, so the corpus is complete before the constructor
    // body writes it to path.
    Corpus corpus;
    fs::path path;
};

} // namespace

int main()
{
    Setup setup;
    auto ours = plan_text(mailops::plan_rules(setup.corpus.rules(), setup.corpus.summaries(), {}, k_now));
    auto theirs = setup.peer().second;
    if (ours != theirs) {
        // Shows the first 400 bytes of each plan, so a difference further on is reported but not
        // visible here.
        std::fprintf(stderr, "plans differ:\nours   %s\ntheirs %s\n", ours.substr(0, 400).c_str(),
            theirs.substr(0, 400).c_str());
        return 1;
    }
    std::fprintf(stderr, "plans equal (%zu bytes)\n", ours.size());
    bench_support::side_by_side("plan_rules, 100,000 summaries and 50 rules", "python", 5,
        [&] {
            auto start = std::chrono::steady_clock::now();
            auto plan = mailops::plan_rules(setup.corpus.rules(), setup.corpus.summaries(), {}, k_now);
            // Keeps the compiler from dropping a result nobody reads. The end time is taken before
            // plan is destroyed, so freeing it is not counted.
            benchmark::DoNotOptimize(plan);
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        },
        [&] { return setup.peer().first; });
    return 0;
}
