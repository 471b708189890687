// Module rule_runner, evaluation: which enabled rules hold for each listed message and what their
// actions add up to. Patterns are folded once per run and each message's fields once per message
// (only the fields some enabled rule reads).
#include "core/Utf8.h"
#include "mailops/RuleRunner.h"
#include "mime/Address.h"

namespace mailops {

namespace {

using Kind = store::RuleCondition::Kind;

// Starts with nothing needed; note_fields switches fields on and fold_summary reads the result to
// decide which texts to parse and fold.
struct FieldUse {
    bool sender = false;
    bool recipients = false;
    bool subject = false;
};

// Flags are only ever set, so one FieldUse can be passed through several rules and ends up as the
// union of their needs.
void note_fields(const store::RuleCondition& condition, FieldUse& use)
{
    switch (condition.kind) {
    case Kind::SenderContains:
        use.sender = true;
        break;
    case Kind::RecipientContains:
        use.recipients = true;
        break;
    case Kind::SubjectContains:
        use.subject = true;
        break;
    // Attachment and size tests need no folded text, and All, Any and Not add needs only through
    // their children, visited below.
    default:
        break;
    }
    for (const auto& child : condition.children)
        note_fields(child, use);
}

// Removes every quote at either end, not just one pair; quotes inside the text stay. The result is
// a view into the caller's text and must not outlive it.
std::string_view strip_quotes(std::string_view text)
{
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return text;
}

// Builds the view that conditions are matched against. A text field that no enabled rule reads
// keeps its default, so the view is only good for the rules that use was gathered from.
store::FoldedMessage fold_summary(const MessageSummary& summary, const FieldUse& use)
{
    store::FoldedMessage out;
    // A sender that does not parse as an address leaves the field at its default instead of
    // failing the message.
    if (use.sender && summary.from)
        if (auto sender = parse_display_address(*summary.from))
            out.sender = store::fold_rule_text(sender->canonical_display);
    if (use.recipients)
        for (const auto& text : summary.to)
            if (auto address = parse_display_address(text))
                out.recipients.push_back(store::fold_rule_text(address->canonical_display));
    if (use.subject && summary.subject)
        out.subject = store::fold_rule_text(*summary.subject);
    out.has_attachments = summary.has_attachments;
    out.size_bytes = summary.size_bytes;
    return out;
}

// What the collected actions of one message add up to.
struct Collected {
    // Counts every action added, even one without effect such as a snooze already past; plan_rules
    // uses it to tell whether anything was asked for.
    std::size_t count = 0;
    bool remove = false;
    bool mark_read = false;
    bool flag = false;
    std::optional<core::UuidBytes> move_to;
    std::optional<std::int64_t> snooze_at;

    // Merges actions in the order they arrive. Delete, read and flag are simple switches; for
    // folder and snooze the first usable value wins, so earlier rules take precedence over later
    // ones.
    void add(const store::RuleAction& action, std::int64_t now)
    {
        ++count;
        switch (action.kind) {
        case store::RuleAction::Kind::Delete:
            remove = true;
            break;
        case store::RuleAction::Kind::MoveTo:
            if (!move_to)
                move_to = action.mailbox_id;
            break;
        case store::RuleAction::Kind::MarkRead:
            mark_read = true;
            break;
        case store::RuleAction::Kind::Flag:
            flag = true;
            break;
        case store::RuleAction::Kind::SnoozeUntil:
            // A time that has passed is ignored and does not block a later one: with now at 1000,
            // actions for 900, 2000 and 3000 give 2000.
            if (!snooze_at && action.at > now)
                snooze_at = action.at;
            break;
        }
    }
};

// Flags and destination are settled separately, so a message bound for Trash or another folder
// still gets its flag update.
void place(RulePlan& plan, const MessageSummary& summary, const Collected& c)
{
    const bool seen = summary.seen || c.mark_read;
    const bool flagged = summary.flagged || c.flag;
    // Rules can set flags but not clear them. A message already read that gets MarkRead and Flag
    // is planned as seen and flagged, adding 0 to marked_read and 1 to flagged. If nothing
    // changes, no update is planned.
    if (seen != summary.seen || flagged != summary.flagged) {
        // The answered flag is carried over unchanged so that the planned state is complete.
        plan.flag_updates[summary.uid] = PlannedFlags { seen, flagged, summary.answered };
        plan.marked_read += seen != summary.seen ? 1 : 0;
        plan.flagged += flagged != summary.flagged ? 1 : 0;
    }
    // At most one destination is chosen: Trash beats a move and a move beats a snooze, whatever
    // order the actions came in.
    if (c.remove)
        plan.trash.push_back(summary.uid);
    else if (c.move_to)
        plan.moves[*c.move_to].push_back(summary.uid);
    else if (c.snooze_at)
        plan.snoozes.push_back(PlannedSnooze { summary.uid, *c.snooze_at });
}

} // namespace

std::optional<core::MailboxAddress> parse_display_address(std::string_view text)
{
    auto trimmed = core::trim_unicode_white_space(text);
    std::optional<std::string> name;
    std::string_view address = trimmed;
    // Searching from the end lets a quoted name contain brackets: in "Smith <x>" <a@b> the last
    // pair encloses a@b. Without a proper pair the whole text is tried as the address.
    auto open = trimmed.rfind('<');
    auto close = trimmed.rfind('>');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        // The outer spaces go first so that the quotes are at the ends, then the quotes, then any
        // spaces that were inside them.
        auto before
            = core::trim_unicode_white_space(strip_quotes(core::trim_unicode_white_space(trimmed.substr(0, open))));
        if (!before.empty())
            name = std::string(before);
        // For Ann <a@b> the brackets are at 4 and 8, so three characters from position 5 are
        // taken.
        address = core::trim_unicode_white_space(trimmed.substr(open + 1, close - open - 1));
    }
    auto parts = mime::parse_address(address);
    if (!parts)
        return std::nullopt;
    return core::mailbox_address_new(std::move(name), std::move(parts->first), std::move(parts->second));
}

// Prepares the enabled rules once, then runs each message through them in list order. That order
// matters, because it decides which folder or snooze wins and which rules a stop cuts off.
RulePlan plan_rules(const std::vector<store::MailRule>& rules, const std::vector<MessageSummary>& summaries,
    const core::UuidBytes& account_id, std::int64_t now)
{
    // The account id only labels the rule view; no condition reads it.
    (void)account_id;
    struct Enabled {
        // Points into the caller's rules, which stay in place for the whole call; the struct does
        // not leave this function.
        const store::MailRule* rule;
        store::FoldedCondition condition;
    };
    std::vector<Enabled> enabled;
    FieldUse use;
    for (const auto& rule : rules) {
        if (!rule.enabled)
            continue;
        enabled.push_back(Enabled { &rule, store::fold_condition(rule.condition) });
        note_fields(rule.condition, use);
    }
    RulePlan plan;
    for (const auto& summary : summaries) {
        if (summary.deleted || summary.unreadable)
            continue;
        const auto view = fold_summary(summary, use);
        Collected collected;
        for (const auto& [rule, condition] : enabled) {
            if (!store::rule_condition_matches(condition, view))
                continue;
            for (const auto& action : rule->actions)
                collected.add(action, now);
            // Reached only when the rule matched, and after its own actions were collected: it
            // holds back later rules for this message alone.
            if (rule->stop_processing)
                break;
        }
        // A match whose rules carry no actions is not counted. Otherwise matched goes up by one
        // per message, however many rules held.
        if (collected.count == 0)
            continue;
        ++plan.matched;
        place(plan, summary, collected);
    }
    return plan;
}

} // namespace mailops
