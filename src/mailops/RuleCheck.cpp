// Module rule_runner, the rule set as the user saves it: the shape check of a condition tree, the
// save-time check sequence and the bodies of "rules_get" and "rules_set".
#include "accounts/Accounts.h"
#include "core/Utf8.h"
#include "mailops/RuleRunner.h"

#include <set>

namespace mailops {

namespace {

using Kind = store::RuleCondition::Kind;

constexpr std::size_t k_max_rules = 200;
// Depth starts at 0 for the root and a node at depth 4 still passes, so a tree may be five levels
// deep.
constexpr std::size_t k_max_condition_depth = 4;
constexpr std::size_t k_max_children = 20;
// Measured in UTF-8 bytes, unlike the name limit, which counts characters: 250 two-byte letters
// already fill it.
constexpr std::size_t k_max_pattern_bytes = 500;
constexpr std::size_t k_max_name_chars = 100;
constexpr std::size_t k_max_actions = 10;
// Seconds: 366 days of 86400, so a date one calendar year ahead fits even across a leap day.
constexpr std::int64_t k_max_snooze_ahead = 31622400;

core::MailError refuse(std::string message, std::string key)
{
    return core::policy_violation_error(std::move(message), std::move(key));
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). "é" is stored as C3 A9: C3
// is counted and A9 is not, giving 1. A combining accent counts as a character of its own.
std::size_t scalar_count(std::string_view text)
{
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

// Checks what a rule does, after its condition has passed. Folder ids are looked up in the local
// mailbox cache, so no server is asked.
core::Result<void> check_actions(const store::MailRule& rule, store::MailboxStore& mailboxes, std::int64_t now)
{
    if (rule.actions.empty() || rule.actions.size() > k_max_actions)
        return std::unexpected(refuse("Each rule needs at least one action.", "rules.no_action"));
    for (const auto& action : rule.actions) {
        if (action.kind == store::RuleAction::Kind::MoveTo && !mailbox_cache_get(mailboxes, action.mailbox_id))
            return std::unexpected(refuse("A rule files into a folder LumenPost does not know. Open that account's "
                                          "folders and choose it again.",
                "rules.unknown_folder"));
        if (action.kind == store::RuleAction::Kind::SnoozeUntil) {
            // Near the top of the 64-bit range the sum below would overflow, which is undefined
            // for signed integers. The upper limit is then skipped, since no representable time
            // lies further ahead than it allows.
            const bool limit_fits = now <= INT64_MAX - k_max_snooze_ahead;
            // The lower bound is exclusive and the upper one inclusive: with now at 1000, 1000 is
            // refused, 1001 passes, 31623400 passes and 31623401 is refused.
            if (action.at <= now || (limit_fits && action.at > now + k_max_snooze_ahead))
                return std::unexpected(refuse("A rule's snooze time must be in the next year.", "rules.bad_snooze"));
        }
    }
    return {};
}

} // namespace

// Walks the tree depth first and returns the first failure. Callers pass 0 for the root; each
// level of recursion adds one.
core::Result<void> validate_rule_condition(const store::RuleCondition& condition, std::size_t depth)
{
    // Tested before the children are visited, so the recursion ends at depth 5 however deep the
    // given tree goes.
    if (depth > k_max_condition_depth)
        return std::unexpected(refuse("That rule is nested too deeply.", "rules.too_deep"));
    switch (condition.kind) {
    case Kind::SenderContains:
    case Kind::RecipientContains:
    case Kind::SubjectContains: {
        // Trimming serves the measurement only: a pattern of nothing but white space counts as
        // empty, while the condition itself is const and keeps its outer spaces.
        auto trimmed = core::trim_unicode_white_space(condition.text);
        if (trimmed.empty() || trimmed.size() > k_max_pattern_bytes)
            return std::unexpected(refuse("Each condition needs some text to look for.", "rules.empty_condition"));
        return {};
    }
    case Kind::HasAttachment:
    case Kind::LargerThan:
        return {};
    case Kind::All:
    case Kind::Any:
        if (condition.children.empty() || condition.children.size() > k_max_children)
            return std::unexpected(refuse("A rule needs between one and twenty conditions.", "rules.condition_count"));
        break;
    case Kind::Not:
        break;
    }
    for (const auto& child : condition.children)
        if (auto checked = validate_rule_condition(child, depth + 1); !checked)
            return checked;
    return {};
}

// Stops at the first failing rule, and within a rule goes id, name, condition, actions. With
// several mistakes in a set, that order decides which message the user sees.
core::Result<void> check_rule_set(const store::RuleSet& set, store::MailboxStore& mailboxes, std::int64_t now)
{
    if (set.rules.size() > k_max_rules)
        return std::unexpected(refuse("That is more rules than LumenPost keeps.", "rules.too_many"));
    std::set<core::UuidBytes> seen;
    for (const auto& rule : set.rules) {
        // insert reports false in its second member when the id is already there, so the later of
        // two equal ids triggers the refusal.
        if (!seen.insert(rule.id).second)
            return std::unexpected(refuse("Two rules share an id.", "rules.duplicate_id"));
        auto name = core::trim_unicode_white_space(rule.name);
        if (name.empty() || scalar_count(name) > k_max_name_chars)
            return std::unexpected(refuse("Give each rule a name of up to 100 characters.", "rules.bad_name"));
        if (auto checked = validate_rule_condition(rule.condition, 0); !checked)
            return checked;
        if (auto checked = check_actions(rule, mailboxes, now); !checked)
            return checked;
    }
    return {};
}

core::json::ReadResult<std::vector<store::MailRule>> deserialize_mail_rule(const core::json::Value& value)
{
    return store::read_rule_list(value);
}

void serialize_rule_condition(const store::RuleCondition& condition, std::string& out)
{
    // The set writer is the one JSON writer of rules; cut the condition out of a one-rule set.
    store::MailRule rule;
    // The other members keep their defaults. The cut below relies on that: the rule must be
    // written with an empty action list and stop_processing false.
    rule.condition = condition;
    std::string text = store::rule_set_to_json(store::RuleSet { { rule } });
    constexpr std::string_view k_open = "\"condition\":";
    // Must match the writer's tail byte for byte. Only its length is used, so a change to the key
    // order or the defaults in the writer has to be made here too.
    constexpr std::string_view k_close = ",\"actions\":[],\"stop_processing\":false}]}";
    auto start = text.find(k_open) + k_open.size();
    // The length is the whole text less everything up to the condition and less the 40-byte tail.
    // Appending keeps what the caller already has in out.
    out.append(text, start, text.size() - start - k_close.size());
}

core::Result<store::RuleSet> rules_get(accounts::AppLockState& applock, store::RuleStore& rules)
{
    if (!accounts::applock_is_unlocked(applock))
        return std::unexpected(accounts::applock_locked_error());
    return rules.load();
}

core::Result<store::RuleSet> rules_set(
    accounts::AppLockState& applock, store::RuleStore& rules, store::MailboxStore& mailboxes, const store::RuleSet& set)
{
    // The lock is tested before anything else, so a locked app neither validates nor writes a rule
    // set.
    if (!accounts::applock_is_unlocked(applock))
        return std::unexpected(accounts::applock_locked_error());
    // Nothing is written until the whole set has passed, so a refused set leaves the stored rules
    // as they were.
    if (auto checked = check_rule_set(set, mailboxes, static_cast<std::int64_t>(unix_now_secs())); !checked)
        return std::unexpected(checked.error());
    if (auto saved = rules.save(set.rules, static_cast<std::int64_t>(unix_now_secs())); !saved)
        return std::unexpected(saved.error());
    // The reply is what the store now holds, not the argument. An error from this load comes after
    // the save succeeded, so it does not mean the old rules are still in place.
    return rules.load();
}

} // namespace mailops
