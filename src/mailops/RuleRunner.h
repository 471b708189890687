// Module rule_runner: the save-time checks of a rule set, the command bodies that read and replace
// it, the plan of what the rules want done with a folder listing (pure: no server, store or
// clock), and its application through the bulk operations: flags, snoozes, moves, then Trash.
// New mail is tracked per folder by a high-water mark in the preferences.
#pragma once

#include "accounts/AppLock.h"
#include "core/Address.h"
#include "core/Error.h"
#include "mailops/Caches.h"
#include "mailops/MailOps.h"
#include "store/Prefs.h"
#include "store/Rules.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailops {

// ---- language and validation ----

/// The shape check of one condition tree (depth 0 for the root).
core::Result<void> validate_rule_condition(const store::RuleCondition& condition, std::size_t depth);
/// The whole save-time check sequence of `rules_set`; the first failure is returned.
core::Result<void> check_rule_set(const store::RuleSet& set, store::MailboxStore& mailboxes, std::int64_t now);
/// Reads the rules array of a parsed argument (form only; limits are check_rule_set's).
core::json::ReadResult<std::vector<store::MailRule>> deserialize_mail_rule(const core::json::Value& value);
/// Appends one condition tree in the compact JSON form.
void serialize_rule_condition(const store::RuleCondition& condition, std::string& out);

/// Body of "rules_get".
core::Result<store::RuleSet> rules_get(accounts::AppLockState& applock, store::RuleStore& rules);
/// Body of "rules_set" (the argument already read): checks, saves, answers the set read back.
core::Result<store::RuleSet> rules_set(accounts::AppLockState& applock, store::RuleStore& rules,
    store::MailboxStore& mailboxes, const store::RuleSet& set);

// ---- evaluation ----

struct PlannedFlags {
    bool seen = false;
    bool flagged = false;
    bool answered = false;

    bool operator==(const PlannedFlags&) const = default;
};

struct PlannedSnooze {
    std::uint32_t uid = 0;
    std::int64_t at = 0;

    bool operator==(const PlannedSnooze&) const = default;
};

/// Orders folder ids by their 16 bytes (the order of their lower-case text).
struct UuidLess {
    bool operator()(const core::UuidBytes& a, const core::UuidBytes& b) const { return a < b; }
};

struct RulePlan {
    std::vector<std::uint32_t> trash;
    std::vector<PlannedSnooze> snoozes;
    std::uint64_t matched = 0;
    std::map<std::uint32_t, PlannedFlags> flag_updates;
    std::uint64_t marked_read = 0;
    std::uint64_t flagged = 0;
    std::map<core::UuidBytes, std::vector<std::uint32_t>, UuidLess> moves;

    bool operator==(const RulePlan&) const = default;
};

/// "Name <a@b>", "\"Name\" <a@b>" or a bare address; none when no valid address is found.
std::optional<core::MailboxAddress> parse_display_address(std::string_view text);
/// What the enabled rules want done with the summaries. Pure; never fails.
RulePlan plan_rules(const std::vector<store::MailRule>& rules, const std::vector<MessageSummary>& summaries,
    const core::UuidBytes& account_id, std::int64_t now);

// ---- application ----

struct RulesRunReport {
    std::uint64_t examined = 0;
    std::uint64_t matched = 0;
    std::uint64_t marked_read = 0;
    std::uint64_t flagged = 0;
    std::uint64_t moved = 0;
    std::uint64_t trashed = 0;
    std::uint64_t snoozed = 0;
    std::uint64_t skipped_no_trash = 0;
    std::uint64_t skipped_unknown_folder = 0;

    bool operator==(const RulesRunReport&) const = default;
};

/// The report as compact JSON with the keys of the command reply.
std::string rules_run_report_to_json(const RulesRunReport& report);

/// What a run works on besides the plan.
struct RuleRunContext {
    store::MailboxStore* mailboxes = nullptr;
    const store::PrefsStore* prefs = nullptr;
    store::RuleStore* rules = nullptr;
    std::string account_id;
    ImapTarget target;
    /// The listed folder's name on the server.
    std::string mailbox;
};

struct HighWaterMark {
    std::uint32_t uid_validity = 0;
    std::uint32_t last_uid = 0;

    bool operator==(const HighWaterMark&) const = default;
};

/// "rules_mark:" + canonical id + ":" + folder, or "rules_mark_h:" + id + ":" + BLAKE3 hex of the
/// folder name when the plain name does not pass the preference name check.
std::string rules_mark_name(const core::UuidBytes& account_id, std::string_view mailbox);

/// Carries the plan out: flags, snoozes, moves by target, Trash; stops at the first failure.
/// Arguments are taken by value: the coroutine outlives its caller's temporaries.
asio::awaitable<core::Result<RulesRunReport>> apply_rule_plan(
    RulePlan plan, RuleRunContext context, std::vector<MessageSummary> summaries);
/// Plans and applies the rules over the messages listed above the folder's mark, then moves it.
asio::awaitable<core::Result<RulesRunReport>> run_rules_on_new_mail(
    RuleRunContext context, std::vector<MessageSummary> summaries);

} // namespace mailops
