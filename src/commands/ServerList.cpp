// The folder list, the message list and the folder synchronisation commands. The two lists first
// replay the account's queued offline changes (nothing else replays them while background sync
// is off), answer from the store when the server is passingly unreachable, and the inbox listing
// runs the mail rules on new mail, one rules step per account and folder at a time.
#include "commands/ServerReads.h"

#include "commands/ServerFrame.h"

#include "core/Ascii.h"
#include "core/Log.h"
#include "core/Try.h"
#include "core/Uuid.h"
#include "imap/Commands.h"
#include "mailops/AccountView.h"
#include "mailops/ChangeStore.h"
#include "mailops/FolderRoles.h"
#include "mailops/RuleRunner.h"
#include "mailops/Snooze.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

namespace commands {

namespace {

constexpr std::string_view k_target = "penumbrix_mail_desktop::commands";

bool passing(const core::MailError& error)
{
    return error.retryable == core::RetryClass::Transient || error.retryable == core::RetryClass::AfterDelay;
}

mailops::MailStores mail_stores(app::AppState& state)
{
    return mailops::MailStores { state.mailboxes.get(), state.messages.get(), &state.change_queue };
}

// The replay of queued offline changes, only when the account has some; its failures are logged
// by the replay and never change the command's answer.
asio::awaitable<void> replay_queued_changes(app::AppState& state, const AccountContext& account)
{
    if (mailops::load_pending_changes(state.change_queue, account.id).empty())
        co_return;
    auto applied = co_await mailops::replay_pending_changes(
        mail_stores(state), account.view, account.password_copy(), account.tls, state.events);
    if (applied > 0)
        core::log_info(k_target, "commands.offline_changes_replayed", { { "applied", std::to_string(applied) } });
}

std::string_view special_use_name(imap::SpecialUse use)
{
    static constexpr std::array<std::string_view, 8> k_names { "Inbox", "Sent", "Drafts", "Archive", "Trash", "Junk",
        "AllMail", "Custom" };
    return k_names.at(static_cast<std::size_t>(use));
}

std::string mailbox_items_json(const std::vector<mailops::CachedMailbox>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        out += fmt::format(R"({{"name":{},"special_use":{},"delimiter":{}}})", core::json::json_string(items[i].name),
            core::json::json_string(items[i].special_use),
            items[i].delimiter ? core::json::json_string(*items[i].delimiter) : std::string("null"));
    }
    out.push_back(']');
    return out;
}

asio::awaitable<core::Result<std::vector<imap::ListedMailbox>>> list_on_server(const AccountContext& account)
{
    // The listing also refreshes the login's remembered folder roles.
    auto target = account.imap_target();
    auto session = co_await mailops::open_imap_session(target);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto listed = co_await mailops::list_folders(*session, target);
    (void)co_await imap::imap_logout(*session);
    co_return listed;
}

// The accounts and folders whose rules step is running: a second listing skips the step instead
// of waiting, so the rules never act twice on the same new mail.
class RulesSteps {
public:
    static bool claim(const std::string& key)
    {
        std::lock_guard hold(s_mutex);
        return s_running.insert(key).second;
    }
    static void release(const std::string& key)
    {
        std::lock_guard hold(s_mutex);
        s_running.erase(key);
    }

private:
    static inline std::mutex s_mutex;
    static inline std::set<std::string> s_running;
};

struct RulesClaim {
    std::string key;
    bool held = false;
    explicit RulesClaim(std::string k)
        : key(std::move(k))
        , held(RulesSteps::claim(key))
    {
    }
    RulesClaim(const RulesClaim&) = delete;
    RulesClaim& operator=(const RulesClaim&) = delete;
    ~RulesClaim()
    {
        if (held)
            RulesSteps::release(key);
    }
};

// The rules step of an inbox listing; the listing is replaced by a second one when the rules
// changed something. Never fails the command.
asio::awaitable<void> run_inbox_rules(app::AppState& state, const AccountContext& account, const std::string& mailbox,
    std::uint32_t limit, std::vector<mailops::MessageSummary>& listing)
{
    const std::string canonical = core::uuid_format(account.id);
    RulesClaim claim(canonical + ":" + mailbox);
    if (!claim.held) {
        core::log_info(k_target, "messages_list.rules_step_already_running");
        co_return;
    }
    mailops::RuleRunContext context;
    context.mailboxes = state.mailboxes.get();
    context.prefs = &state.prefs;
    context.rules = state.rule_stores.rules.get();
    context.account_id = canonical;
    context.target = account.imap_target();
    context.mailbox = mailbox;
    auto report = co_await mailops::run_rules_on_new_mail(std::move(context), listing);
    if (!report) {
        core::log_warn(k_target, "messages_list.rules_failed", { { "error", core::mail_error_debug(report.error()) } });
        co_return;
    }
    if (report->marked_read + report->flagged + report->moved + report->trashed + report->snoozed == 0)
        co_return;
    core::log_info(k_target, "messages_list.rules_applied",
        { { "moved", std::to_string(report->moved) }, { "trashed", std::to_string(report->trashed) } });
    auto again = co_await mailops::list_messages_from_server(
        account.imap_target(), mailbox, limit);
    if (again)
        listing = std::move(*again);
}

// The stored messages of the folder, or nothing (no folder row, a read failure, none stored).
std::vector<mailops::MessageSummary> stored_listing(
    app::AppState& state, const store::Uuid& account_id, const std::string& mailbox, std::uint32_t limit)
{
    auto row = mailops::mailbox_cache_resolve(*state.mailboxes, account_id, mailbox);
    if (!row)
        return {};
    auto messages = state.messages->list_summaries(row->id, limit);
    if (!messages) {
        core::log_warn(
            k_target, "messages_list.cache_read_failed", { { "error", core::mail_error_debug(messages.error()) } });
        return {};
    }
    std::vector<mailops::MessageSummary> out;
    out.reserve(messages->size());
    for (auto& m : *messages)
        out.push_back(mailops::summary_from_cached_row(std::move(m), row->uid_validity.value_or(0)));
    return out;
}

} // namespace

asio::awaitable<BodyResult> mailboxes_list(CommandContext& c)
{
    auto account = account_preamble(c, c.text(0), StaleHint::OnPassword);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    co_await replay_queued_changes(*c.state, *account);
    auto listed = co_await list_on_server(*account);
    if (listed) {
        std::vector<mailops::CachedMailbox> items;
        items.reserve(listed->size());
        for (const auto& entry : *listed)
            items.push_back({ entry.name, std::string(special_use_name(entry.special_use)),
                entry.delimiter ? std::optional<std::string>(std::string(1, *entry.delimiter)) : std::nullopt });
        (void)mailops::mailbox_cache_remember(
            *c.state->mailboxes, account->id, *listed, static_cast<std::int64_t>(mailops::unix_now_secs()));
        co_return mailbox_items_json(items);
    }
    if (passing(listed.error())) {
        auto stored = mailops::mailbox_cache_list(*c.state->mailboxes, account->id);
        if (stored && !stored->empty()) {
            core::log_info(k_target, "commands.mailboxes_list.served_from_cache");
            co_return mailbox_items_json(*stored);
        }
    }
    co_return std::unexpected(mailops::explain_stale_server_settings(account->view, std::move(listed.error())));
}

asio::awaitable<BodyResult> messages_list(CommandContext& c)
{
    auto account = account_preamble(c, c.text(0), StaleHint::OnPassword);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    const std::string mailbox = mailbox_or_inbox(c.opt_text(1));
    const std::uint32_t limit = clamped_limit(c.opt_u32(2), k_default_list_limit);
    co_await replay_queued_changes(*c.state, *account);
    auto listed = co_await mailops::list_messages_from_server(
        account->imap_target(), mailbox, limit);
    std::vector<mailops::MessageSummary> summaries;
    if (listed) {
        summaries = std::move(*listed);
        if (core::ascii_iequals(mailbox, "inbox"))
            co_await run_inbox_rules(*c.state, *account, mailbox, limit, summaries);
    } else {
        if (passing(listed.error()))
            summaries = stored_listing(*c.state, account->id, mailbox, limit);
        if (summaries.empty())
            co_return std::unexpected(mailops::explain_stale_server_settings(account->view, std::move(listed.error())));
        core::log_info(k_target, "messages_list.served_from_cache", { { "mailbox", mailbox } });
    }
    summaries = mailops::hide_snoozed_messages(c.state->prefs, core::uuid_format(account->id), mailbox,
        std::move(summaries), static_cast<std::int64_t>(mailops::unix_now_secs()));
    co_return json_message_summary(summaries);
}

asio::awaitable<BodyResult> mailbox_sync(CommandContext& c)
{
    auto account = account_preamble(c, c.text(0), StaleHint::OnPassword);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    std::string mailbox = mailbox_or_inbox(c.opt_text(1));
    const std::uint32_t limit = clamped_limit(c.opt_u32(2), k_default_sync_limit);
    auto report = co_await mailops::sync_mailbox(
        account->password_copy(), mail_stores(*c.state), account->view, std::move(mailbox), limit, account->tls);
    if (!report) {
        // The folder row went with its account while the pass ran: say so, not that the folder is odd.
        if (report.error().diagnostic == store::mailbox_not_found_error().diagnostic) {
            if (auto still = c.state->accounts->get(account->id); !still)
                co_return std::unexpected(std::move(still).error());
        }
        co_return std::unexpected(std::move(report.error()));
    }
    co_return fmt::format(R"({{"stored":{},"skippedEncrypted":{},"uidValidityChanged":{},"lastUid":{}}})",
        report->stored, report->skipped_encrypted, report->uid_validity_changed ? "true" : "false",
        report->last_uid ? std::to_string(*report->last_uid) : std::string("null"));
}

} // namespace commands
