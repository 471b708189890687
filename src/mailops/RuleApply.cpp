// Module rule_runner, application: a plan carried out for one folder through the bulk operations
// in a fixed order (flags, snoozes, moves by target, Trash), stopping at the first failure; and
// the run over new mail, which tracks each folder's highest planned UID in a preference.
#include "accounts/Accounts.h"
#include "core/Log.h"
#include "crypto/Hashes.h"
#include "imap/Commands.h"
#include "mailops/RuleRunner.h"
#include "mailops/Snooze.h"

#include <fmt/format.h>

namespace mailops {

namespace {

namespace json = core::json;

constexpr std::string_view k_log_target = "penumbrix_mail_desktop::rule_runner";

// Looks at the planned work and not at `matched`, so a plan whose rules matched but ask for
// nothing also counts as empty.
bool plan_is_empty(const RulePlan& plan)
{
    return plan.flag_updates.empty() && plan.moves.empty() && plan.trash.empty() && plan.snoozes.empty();
}

// The pointer refers into `summaries` and must not outlive it. Null means that the UID is not
// among them.
const MessageSummary* summary_of(const std::vector<MessageSummary>& summaries, std::uint32_t uid)
{
    for (const auto& s : summaries)
        if (s.uid == uid)
            return &s;
    return nullptr;
}

// Opens a session of its own just for the lookup. The outer result tells whether the lookup
// worked; an empty optional inside means the server has no Trash folder to offer, which the caller
// counts as skipped and not as a failure.
asio::awaitable<core::Result<std::optional<std::string>>> look_up_trash(const ImapTarget& target)
{
    auto opened = co_await open_imap_session(target);
    if (!opened)
        co_return std::unexpected(std::move(opened.error()));
    auto trash = co_await find_trash_mailbox(*opened);
    // The answer is already known, so a failed logout is ignored.
    auto dropped = co_await imap::imap_logout(*opened);
    (void)dropped;
    co_return trash;
}

core::Result<std::uint64_t> snooze_phase(const RulePlan& plan, const RuleRunContext& context,
    const std::vector<MessageSummary>& summaries, std::uint32_t uid_validity)
{
    // One time is taken for the whole batch, so all entries have the same creation time and are
    // checked against the same moment.
    const auto now = static_cast<std::int64_t>(unix_now_secs());
    std::vector<SnoozeEntry> entries;
    entries.reserve(plan.snoozes.size());
    for (const auto& planned : plan.snoozes) {
        SnoozeEntry entry { context.mailbox, uid_validity, planned.uid, planned.at, now, {}, {} };
        // Subject and sender are copied for display only; a UID without a summary is still
        // snoozed, with both left empty.
        if (const auto* s = summary_of(summaries, planned.uid)) {
            entry.subject = s->subject;
            entry.from = s->from;
        }
        entries.push_back(std::move(entry));
    }
    return validate_snooze(*context.prefs, context.account_id, entries, now);
}

// The member names must match those written by `mark_text`, or stored marks can no longer be read.
json::ReadResult<HighWaterMark> read_mark(std::string_view text)
{
    static const json::Record<HighWaterMark> record {
        json::member("uid_validity", &HighWaterMark::uid_validity),
        json::member("last_uid", &HighWaterMark::last_uid),
    };
    return json::read(text, record);
}

// Doubled braces are literal ones in the format string: validity 7 and UID 42 give
// {"uid_validity":7,"last_uid":42}. Only numbers are inserted, so nothing needs escaping.
std::string mark_text(const HighWaterMark& mark)
{
    return fmt::format("{{\"uid_validity\":{},\"last_uid\":{}}}", mark.uid_validity, mark.last_uid);
}

// The messages to plan for, and the mark to store once they have been handled.
struct NewMail {
    std::vector<MessageSummary> messages;
    std::optional<HighWaterMark> next;
};

// Picks the messages above the stored mark. With a mark at 40 and UIDs 38, 41 and 45, it picks 41
// and 45 and the next mark is 45.
NewMail choose_new_mail(const std::vector<MessageSummary>& summaries, const std::optional<HighWaterMark>& stored)
{
    // An empty listing says nothing about the folder's UIDs, so the old mark is kept.
    if (summaries.empty())
        return NewMail { {}, stored };
    std::uint32_t highest = 0;
    for (const auto& s : summaries)
        highest = std::max(highest, s.uid);
    const auto validity = summaries.front().uid_validity;
    // Without a mark, or when UIDVALIDITY changed and old UIDs mean nothing any more, the present
    // mail is only recorded as seen. Rules thus do not run over a whole existing folder; they
    // start with the next message above `highest`.
    if (!stored || stored->uid_validity != validity)
        return NewMail { {}, HighWaterMark { validity, highest } };
    NewMail out;
    for (const auto& s : summaries)
        if (s.uid > stored->last_uid)
            out.messages.push_back(s);
    // The mark never goes back under the same UIDVALIDITY. If it is 40 and the highest UID left is
    // 39, it stays at 40.
    out.next = HighWaterMark { validity, std::max(highest, stored->last_uid) };
    return out;
}

} // namespace

std::string rules_run_report_to_json(const RulesRunReport& r)
{
    return fmt::format("{{\"examined\":{},\"matched\":{},\"markedRead\":{},\"flagged\":{},\"moved\":{},"
                       "\"trashed\":{},\"snoozed\":{},\"skippedNoTrash\":{},\"skippedUnknownFolder\":{}}}",
        r.examined, r.matched, r.marked_read, r.flagged, r.moved, r.trashed, r.snoozed, r.skipped_no_trash,
        r.skipped_unknown_folder);
}

// The readable name is used when the preference store accepts it as a key; otherwise the folder
// name is replaced by its hash. The different prefix keeps the two forms apart. Changing either
// form would orphan stored marks, and each folder would start again as if it had none.
std::string rules_mark_name(const core::UuidBytes& account_id, std::string_view mailbox)
{
    const std::string id = core::uuid_format(account_id);
    std::string name = "rules_mark:" + id + ":" + std::string(mailbox);
    if (store::pref_row_key(name))
        return name;
    return "rules_mark_h:" + id + ":" + crypto::blake3_hex(mailbox);
}

// Takes its arguments by value, because the coroutine may be suspended while the caller goes on,
// and it moves UID lists out of the plan. An error returns no report, but steps finished before it
// are not undone.
asio::awaitable<core::Result<RulesRunReport>> apply_rule_plan(
    RulePlan plan, RuleRunContext context, std::vector<MessageSummary> summaries)
{
    RulesRunReport report;
    report.examined = summaries.size();
    report.matched = plan.matched;
    if (plan_is_empty(plan))
        co_return report;
    auto account = accounts::parse_account_id(context.account_id);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    // The expected UIDVALIDITY goes with each bulk operation, to tie the planned UIDs to the
    // folder state they were read from. Zero means unknown and is left out.
    MailboxRef folder { context.mailbox, std::nullopt };
    if (!summaries.empty() && summaries.front().uid_validity != 0)
        folder.expected_uid_validity = summaries.front().uid_validity;

    // Flags are written before the moves, because a moved message no longer has its UID in this
    // folder.
    if (!plan.flag_updates.empty()) {
        std::vector<std::pair<std::uint32_t, core::Flags>> updates;
        updates.reserve(plan.flag_updates.size());
        for (const auto& [uid, planned] : plan.flag_updates)
            updates.emplace_back(
                uid, core::Flags { planned.seen, planned.answered, planned.flagged, false, false, {} });
        auto written = co_await bulk_set_flags(context.target, folder, std::move(updates));
        if (!written)
            co_return std::unexpected(std::move(written.error()));
        // These counts come from the plan, while those for moves, Trash and snoozes come from the
        // operations' results.
        report.marked_read = plan.marked_read;
        report.flagged = plan.flagged;
    }

    // A snooze is stored with the UIDVALIDITY and cannot be identified later without it, so
    // snoozes are left out when it is unknown.
    if (!plan.snoozes.empty() && folder.expected_uid_validity) {
        auto snoozed = snooze_phase(plan, context, summaries, *folder.expected_uid_validity);
        if (!snoozed)
            co_return std::unexpected(std::move(snoozed.error()));
        report.snoozed = *snoozed;
    }

    for (auto& [target_id, uids] : plan.moves) {
        auto target = mailbox_cache_get(*context.mailboxes, target_id);
        // The target must be in the folder cache and belong to this account. Otherwise its
        // messages are counted as skipped and the remaining targets still run.
        if (!target || target->account_id != *account) {
            report.skipped_unknown_folder += uids.size();
            continue;
        }
        // A move into the folder the messages are already in is passed over without being counted.
        if (same_mailbox_name(target->remote_identifier, context.mailbox))
            continue;
        auto moved = co_await bulk_move_messages(context.target, folder, std::move(uids), target->remote_identifier);
        if (!moved)
            co_return std::unexpected(std::move(moved.error()));
        report.moved += *moved;
    }

    // Trash is looked up only when the plan needs it, which saves a connection on other runs.
    if (!plan.trash.empty()) {
        auto trash = co_await look_up_trash(context.target);
        if (!trash)
            co_return std::unexpected(std::move(trash.error()));
        if (!*trash) {
            report.skipped_no_trash += plan.trash.size();
        } else if (!same_mailbox_name(**trash, context.mailbox)) {
            auto moved = co_await bulk_move_messages(context.target, folder, std::move(plan.trash), **trash);
            if (!moved)
                co_return std::unexpected(std::move(moved.error()));
            report.trashed = *moved;
        }
    }
    co_return report;
}

asio::awaitable<core::Result<RulesRunReport>> run_rules_on_new_mail(
    RuleRunContext context, std::vector<MessageSummary> summaries)
{
    auto set = context.rules->load();
    if (!set)
        co_return std::unexpected(std::move(set.error()));
    // With no enabled rule the mark is neither read nor moved forward.
    if (std::ranges::none_of(set->rules, [](const store::MailRule& r) { return r.enabled; }))
        co_return RulesRunReport {};
    auto account = accounts::parse_account_id(context.account_id);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    const std::string mark_name = rules_mark_name(*account, context.mailbox);
    auto stored_text = store::get_pref(*context.prefs, mark_name);
    if (!stored_text)
        co_return std::unexpected(std::move(stored_text.error()));
    std::optional<HighWaterMark> stored;
    if (*stored_text) {
        // A mark that cannot be read is logged and then replaced as if there were none: failing
        // here would stop the rules of this folder for good.
        if (auto mark = read_mark(**stored_text); mark)
            stored = *mark;
        else
            core::log_error(k_log_target, "store.prefs.decode_failed", {});
    }
    auto chosen = choose_new_mail(summaries, stored);
    RulesRunReport report;
    const auto now = static_cast<std::int64_t>(unix_now_secs());
    if (!chosen.messages.empty()) {
        auto plan = plan_rules(set->rules, chosen.messages, *account, now);
        // `context` is copied, not moved, as it is needed again for saving the mark. The call gets
        // only the new messages, so `examined` counts those and not the whole listing.
        auto applied = co_await apply_rule_plan(std::move(plan), context, chosen.messages);
        if (!applied)
            co_return std::unexpected(std::move(applied.error()));
        report = *applied;
    }
    // The mark is saved only after the plan succeeded, so after a failure the same messages are
    // planned again on the next run. An unchanged mark is not written.
    if (chosen.next && chosen.next != stored)
        if (auto saved = store::set_pref(*context.prefs, mark_name, mark_text(*chosen.next), now); !saved)
            co_return std::unexpected(std::move(saved.error()));
    co_return report;
}

} // namespace mailops
