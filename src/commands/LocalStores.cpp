// Commands over the local store: the account preamble the server commands share, rules editing,
// snoozes and backups. Each body runs on the serial executor and returns its reply's JSON.
#include "commands/Bodies.h"

#include "accounts/AccountGate.h"
#include "backup/Backup.h"
#include "core/Json.h"
#include "mailops/Caches.h"
#include "mailops/RuleRunner.h"
#include "mailops/Snooze.h"
#include "store/Rules.h"

#include <chrono>
#include <fmt/format.h>

namespace commands::bodies {

namespace json = core::json;

namespace {

// Wall-clock time cut to whole seconds since the epoch: 1700000000.9 becomes 1700000000.
std::int64_t now_secs()
{
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return secs.count();
}

// Hands out raw pointers into the application state, so the result must not outlive it; the bodies
// here build one per call.
mailops::SnoozeContext snooze_context(CommandContext& c)
{
    return mailops::SnoozeContext { c.state->applock.get(), c.state->accounts.get(), &c.state->snooze_prefs };
}

// Dereferences each store pointer, so all of them have to be set before a backup command runs.
backup::BackupHandles backup_handles(CommandContext& c)
{
    app::AppState& s = *c.state;
    return backup::BackupHandles { *s.applock, *s.pgp, *s.accounts, *s.mailboxes, *s.messages, *s.contacts,
        *s.rule_stores.rules, s.prefs };
}

// The std::any holds exactly T, and record<T>() must name that same type or the any_cast throws.
// rules_set, for example, must read store::RuleSet because that is what decode_rule_set stores.
template<typename T> std::expected<std::any, std::string> as_any(json::ReadResult<T> r)
{
    if (!r)
        return std::unexpected(json::read_error_text(r.error()));
    return std::any(std::move(*r));
}

} // namespace

core::Result<accounts::AccountView> account_view_for(CommandContext& c, std::string_view account_id)
{
    // A malformed id fails here with the parser's error, before the account store is asked.
    auto id = accounts::parse_account_id(account_id);
    if (!id)
        return std::unexpected(id.error());
    auto account = c.state->accounts->get(*id);
    if (!account)
        return std::unexpected(account.error());
    return accounts::account_view_from_record(*account);
}

core::Result<ResolvedAccount> account_with_password(CommandContext& c, std::string_view account_id)
{
    // The account is resolved first, so an unknown account gives its own error and the credential
    // store is not queried.
    auto view = account_view_for(c, account_id);
    if (!view)
        return std::unexpected(view.error());
    // The entry is keyed by the canonical id, whatever form of it the caller sent.
    auto password = credentials::credential_get(c.state->pgp->credentials(), view->id);
    if (!password)
        return std::unexpected(password.error());
    return ResolvedAccount { std::move(*view), std::move(*password), c.state->tls };
}

// ---- rules ----

std::expected<std::any, std::string> decode_rule_set(const json::Value& value)
{
    return as_any(store::read_rule_set(value));
}

BodyResult rules_set(CommandContext& c)
{
    auto saved = mailops::rules_set(
        *c.state->applock, *c.state->rule_stores.rules, *c.state->mailboxes, c.record<store::RuleSet>(0));
    if (!saved)
        return std::unexpected(saved.error());
    // Answers with the set that mailops::rules_set returned, not with the caller's input, so the
    // front end sees what the save reported.
    return store::rule_set_to_json(*saved);
}

BodyResult rules_folders(CommandContext& c)
{
    auto id = accounts::parse_account_id(c.text(0));
    if (!id)
        return std::unexpected(id.error());
    auto folders = mailops::mailbox_cache_list(*c.state->mailboxes, *id);
    if (!folders)
        return std::unexpected(folders.error());
    std::string out = "[";
    for (const auto& folder : *folders) {
        // A folder whose lookup yields nothing is left out and the rest of the list is still
        // returned.
        auto record = mailops::mailbox_cache_lookup(*c.state->mailboxes, *id, folder.name);
        if (!record)
            continue;
        // Tests the text rather than a loop index because folders can be skipped: if the first is
        // left out, `out` is still "[" and the second gets no leading comma.
        if (out.size() > 1)
            out.push_back(',');
        // The id is written unescaped since a formatted UUID holds nothing JSON must escape; a
        // folder name can, so it goes through json_string.
        out += fmt::format("{{\"id\":\"{}\",\"name\":{}}}", core::uuid_format(*record), json::json_string(folder.name));
    }
    out.push_back(']');
    return out;
}

// ---- snoozes ----

std::expected<std::any, std::string> decode_snooze_targets(const json::Value& value)
{
    // Built once, on the first call, with initialization that C++ makes thread-safe. Only `uid` is
    // required, and a target may be written as an object or in the array form.
    static const json::Record<mailops::SnoozeTargetWire> s_target {
        {
            json::member("uid", &mailops::SnoozeTargetWire::uid),
            json::optional_member("subject", &mailops::SnoozeTargetWire::subject),
            json::optional_member("from", &mailops::SnoozeTargetWire::from),
        },
        json::Forms::ObjectOrArrayPrefix,
    };
    return as_any(json::list([](const json::Value& v) { return s_target(v); })(value));
}

BodyResult messages_snooze(CommandContext& c)
{
    // Written while the account is held, so a removal never leaves its snoozed list behind.
    auto held = accounts::hold_existing_account(*c.state->accounts, c.text(0));
    if (!held)
        return std::unexpected(held.error());
    // `held` has to stay in scope until this call has returned. The reply is the bare count, so 3
    // snoozed messages answer 3.
    auto count = mailops::snooze_messages(snooze_context(c), c.text(0), c.text(1), c.u32(2),
        c.record<std::vector<mailops::SnoozeTargetWire>>(3), c.i64(4));
    if (!count)
        return std::unexpected(count.error());
    return std::to_string(*count);
}

BodyResult message_unsnooze(CommandContext& c)
{
    const std::string& account_id = c.text(0);
    const std::string& mailbox = c.text(1);
    const std::uint32_t uid_validity = c.u32(2);
    const std::uint32_t uid = c.u32(3);
    const std::int64_t now = now_secs();
    auto name = mailops::snooze_pref_name(account_id);
    if (!name)
        return std::unexpected(name.error());
    // The mutex is picked by the part of the name after its first colon: "x:42" gives "42", and a
    // name without a colon is used whole, since npos + 1 wraps to 0. It is held across load, erase
    // and save, so another holder of this mutex cannot change the list in between and have its
    // change overwritten.
    std::lock_guard lock(mailops::snooze_list_mutex(std::string_view(*name).substr(name->find(':') + 1)));
    auto list = mailops::load_snoozes(c.state->snooze_prefs, account_id);
    if (!list)
        return std::unexpected(list.error());
    // All three fields have to match, because an IMAP UID identifies a message only together with
    // its mailbox and UIDVALIDITY.
    auto removed = std::erase_if(*list, [&](const mailops::SnoozeEntry& e) {
        return e.mailbox == mailbox && e.uid_validity == uid_validity && e.uid == uid;
    });
    // Nothing matched, so the stored list is not rewritten. The reply is the JSON literal false,
    // not an error.
    if (removed == 0)
        return std::string("false");
    if (auto saved = mailops::save_snoozes(c.state->snooze_prefs, account_id, *list, now); !saved)
        return std::unexpected(saved.error());
    return std::string("true");
}

BodyResult snoozed_list(CommandContext& c)
{
    auto list = mailops::snoozed_list(snooze_context(c), c.text(0));
    if (!list)
        return std::unexpected(list.error());
    return mailops::snooze_list_to_json(*list);
}

// ---- backups ----

asio::awaitable<BodyResult> backup_export(CommandContext& c)
{
    std::string passphrase(c.secret(0).view());
    auto counts = backup::backup_export(backup_handles(c), std::filesystem::path(c.text(1)), std::move(passphrase));
    if (!counts)
        co_return std::unexpected(counts.error());
    // Doubled braces are literal ones in the format string, so the reply begins
    // {"accounts":2,"mailboxes":9 for 2 accounts and 9 mailboxes.
    co_return fmt::format(R"({{"accounts":{},"mailboxes":{},"messages":{},"contacts":{},"rules":{}}})", counts->accounts,
        counts->mailboxes, counts->messages, counts->contacts, counts->rules);
}

BodyResult backup_can_restore(CommandContext& c)
{
    auto empty = backup::backup_can_restore(backup_handles(c));
    if (!empty)
        return std::unexpected(empty.error());
    return std::string(*empty ? "true" : "false");
}

asio::awaitable<BodyResult> backup_restore(CommandContext& c)
{
    // The argument order is the reverse of backup_export: here the path is argument 0 and the
    // passphrase argument 1.
    std::string passphrase(c.secret(1).view());
    auto report = backup::restore_backup_archive(backup_handles(c), std::filesystem::path(c.text(0)), std::move(passphrase));
    if (!report)
        co_return std::unexpected(report.error());
    co_return backup::restore_report_to_json(*report);
}

} // namespace commands::bodies
