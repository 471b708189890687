// Task commands around one account's servers: the archive folder's name from a fresh listing,
// a password change proven against IMAP and then SMTP before it is stored, and a run of the rule
// set over a folder's newest messages.
#include "commands/Bodies.h"

#include "accounts/AccountGate.h"
#include "core/Ascii.h"
#include "core/Json.h"
#include "imap/Commands.h"
#include "mailops/AccountView.h"
#include "mailops/FolderRoles.h"
#include "mailops/Outgoing.h"
#include "mailops/RuleRunner.h"

#include <chrono>

namespace commands::bodies {

namespace {

constexpr std::uint32_t k_rules_run_listing = 200;

} // namespace

std::optional<std::string> choose_archive_mailbox(const std::vector<imap::ListedMailbox>& listing)
{
    for (const auto& entry : listing)
        if (entry.special_use == imap::SpecialUse::Archive)
            return entry.name;
    for (const auto& entry : listing)
        if (core::ascii_iequals(entry.name, "archive"))
            return entry.name;
    return std::nullopt;
}

asio::awaitable<BodyResult> mailbox_archive_name(CommandContext& c)
{
    auto account = account_with_password(c, c.text(0));
    if (!account)
        co_return std::unexpected(account.error());
    auto target = account->imap_target();
    auto session = co_await mailops::open_imap_session(target);
    if (!session)
        co_return std::unexpected(session.error());
    auto listing = co_await mailops::list_folders(*session, target);
    auto logged_out = co_await imap::imap_logout(*session);
    (void)logged_out; // the listing is the answer whatever LOGOUT gave
    if (!listing)
        co_return std::unexpected(listing.error());
    auto name = choose_archive_mailbox(*listing);
    co_return name ? core::json::json_string(*name) : std::string("null");
}

asio::awaitable<BodyResult> account_set_password(CommandContext& c)
{
    auto view = account_view_for(c, c.text(0));
    if (!view)
        co_return std::unexpected(view.error());
    const core::SecretString& password = c.secret(1);
    auto imap_ok = co_await mailops::probe_imap_login(
        mailops::imap_target_from_account(*view, password, c.state->tls));
    if (!imap_ok)
        co_return std::unexpected(imap_ok.error());
    mailops::SmtpTarget smtp(view->smtp_host, view->username, password, view->smtp_port,
        static_cast<policy::TlsMode>(view->smtp_tls));
    smtp.tls_factory = c.state->tls;
    auto smtp_ok = co_await mailops::probe_smtp_login(std::move(smtp));
    if (!smtp_ok)
        co_return std::unexpected(smtp_ok.error());
    // Stored under the canonical id, so every reader finds it whatever form the caller sent; and
    // only while the account is held and still there, so a removal never leaves it behind.
    auto held = accounts::hold_existing_account(*c.state->accounts, view->id);
    if (!held)
        co_return std::unexpected(held.error());
    if (auto stored = credentials::credential_set(c.state->pgp->credentials(), view->id, password); !stored)
        co_return std::unexpected(stored.error());
    co_return std::string("null");
}

asio::awaitable<BodyResult> rules_run(CommandContext& c)
{
    auto account = account_with_password(c, c.text(0));
    if (!account)
        co_return std::unexpected(account.error());
    auto id = accounts::parse_account_id(account->view.id);
    if (!id)
        co_return std::unexpected(id.error());
    const std::string& mailbox = c.text(1);
    auto target = account->imap_target();
    auto summaries = co_await mailops::list_messages_from_server(target, mailbox, k_rules_run_listing);
    if (!summaries)
        co_return std::unexpected(summaries.error());
    auto set = c.state->rule_stores.rules->load();
    if (!set)
        co_return std::unexpected(set.error());
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    auto plan = mailops::plan_rules(set->rules, *summaries, *id, now.count());
    mailops::RuleRunContext context;
    context.mailboxes = c.state->mailboxes.get();
    context.prefs = &c.state->snooze_prefs;
    context.rules = c.state->rule_stores.rules.get();
    context.account_id = account->view.id;
    context.target = std::move(target);
    context.mailbox = mailbox;
    auto report = co_await mailops::apply_rule_plan(std::move(plan), std::move(context), std::move(*summaries));
    if (!report)
        co_return std::unexpected(report.error());
    co_return mailops::rules_run_report_to_json(*report);
}

} // namespace commands::bodies
