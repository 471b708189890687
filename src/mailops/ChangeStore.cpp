// The offline change queue: queuing after a failed command, loading an account's due changes and
// replaying them. Every flag change is queued as one SetFlag per user-settable flag (\Seen,
// \Flagged, \Answered) with the command's values, and the replay writes only that flag, so a
// change made offline is neither lost nor allowed to clear flags the user did not touch. The
// replay aims at the folder record's UIDVALIDITY; a message without a UID (cleared when the
// folder's UIDVALIDITY was reset) or a folder without one cannot be targeted. Flag writes are
// echoed (or the UID probed), so a change whose message the server shows to be gone is finished at
// once with a log line instead of being tried again on every pass.
#include "mailops/ChangeStore.h"
#include "mailops/Texts.h"

#include "core/Ascii.h"
#include "core/IdClaims.h"
#include "core/Log.h"
#include "core/Json.h"
#include "imap/Commands.h"
#include "imap/Store.h"
#include "mailops/Runner.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>
#include <set>

namespace mailops {

namespace {

constexpr std::string_view k_change_store_target = "penumbrix_mail_desktop::change_store";
constexpr std::string_view k_commands_target = "penumbrix_mail_desktop::commands";
constexpr std::string_view k_message_cache_target = "penumbrix_mail_desktop::message_cache";

std::string error_text(const core::MailError& error)
{
    return core::mail_error_debug(error);
}

// The accounts whose queue is being replayed. Two replays of one queue at once (the folder list
// and the message list that one Refresh starts, or a listing beside the background pass) would
// both apply the changes they loaded, and a move applied twice leaves two copies behind.
core::IdClaims<core::UuidBytes>& running_replays()
{
    static core::IdClaims<core::UuidBytes> replays;
    return replays;
}

/// Held while one replay of the account's queue runs; released however the replay ends.
class ReplayClaim {
public:
    explicit ReplayClaim(const core::UuidBytes& account)
        : m_account(account)
    {
    }
    ReplayClaim(const ReplayClaim&) = delete;
    ReplayClaim& operator=(const ReplayClaim&) = delete;
    ~ReplayClaim() { running_replays().release(m_account); }

private:
    core::UuidBytes m_account;
};

/// Waits until no other replay of the account runs and claims it. A caller that waited then
/// replays what is still due (usually nothing), so a listing still answers after the queue.
asio::awaitable<bool> claim_replay(const core::UuidBytes& account)
{
    if (running_replays().claim(account))
        co_return true;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!running_replays().claim(account)) {
        std::error_code ec;
        pause.expires_after(std::chrono::milliseconds(25));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return false;
    }
    co_return true;
}

core::MailError state_error(std::string diagnostic)
{
    return mailops::refusal(core::ErrorCode::MailboxStateInvalid, diagnostic);
}

struct ReplayTarget {
    MailboxRef folder;
    std::uint32_t uid = 0;
};

std::optional<core::UuidBytes> message_of(const core::LocalChange& change)
{
    return std::visit(
        [](const auto& c) -> std::optional<core::UuidBytes> {
            if constexpr (requires { c.message_id; })
                return c.message_id;
            else
                return std::nullopt;
        },
        change);
}

std::optional<ReplayTarget> resolve_target(MailStores stores, const core::LocalChange& change)
{
    auto message_id = message_of(change);
    if (!message_id)
        return std::nullopt;
    auto message = stores.messages->get(*message_id);
    if (!message) {
        core::log_debug(k_message_cache_target, "message_cache.get_missing", { { "error", error_text(message.error()) } });
        return std::nullopt;
    }
    if (!message->remote_uid)
        return std::nullopt;
    auto folder = mailbox_cache_get(*stores.mailboxes, message->mailbox_id);
    if (!folder || !folder->uid_validity)
        return std::nullopt;
    return ReplayTarget { MailboxRef { folder->remote_identifier, folder->uid_validity }, *message->remote_uid };
}

// The one named flag, added or removed.
std::optional<core::Flags> single_flag(std::string_view name)
{
    core::Flags flags;
    if (core::ascii_iequals(name, "\\Seen"))
        flags.seen = true;
    else if (core::ascii_iequals(name, "\\Flagged"))
        flags.flagged = true;
    else if (core::ascii_iequals(name, "\\Answered"))
        flags.answered = true;
    else
        return std::nullopt;
    return flags;
}

asio::awaitable<core::Result<void>> replay_set_flag(
    const ImapTarget& target, const ReplayTarget& at, const core::local_change::SetFlag& change)
{
    auto flag = single_flag(change.flag);
    if (!flag)
        co_return std::unexpected(state_error("change.kind_not_replayable"));
    const auto direction = change.value ? imap::FlagChange::Add : imap::FlagChange::Remove;
    const core::Flags flags = *flag;
    const std::uint32_t uid = at.uid;
    auto act = [uid, direction, flags](imap::ImapSession& session) -> asio::awaitable<core::Result<void>> {
        co_return co_await imap::imap_store_flag_change_confirmed(session, uid, direction, flags);
    };
    co_return co_await on_selected_folder<void>(target, at.folder, act);
}

asio::awaitable<core::Result<void>> replay_one(
    MailStores stores, const ImapTarget& target, const ReplayTarget& at, const core::LocalChange& change)
{
    if (const auto* set = std::get_if<core::local_change::SetFlag>(&change))
        co_return co_await replay_set_flag(target, at, *set);
    if (const auto* move = std::get_if<core::local_change::Move>(&change)) {
        auto destination = mailbox_cache_get(*stores.mailboxes, move->to_mailbox_id);
        if (!destination)
            co_return std::unexpected(state_error("change.destination_folder_unknown"));
        std::string name = destination->remote_identifier;
        co_return co_await move_message_on_server(target, at.folder, at.uid, std::move(name));
    }
    if (std::holds_alternative<core::local_change::Delete>(change)) {
        auto deleted = co_await delete_message_on_server(target, at.folder, at.uid);
        if (!deleted)
            co_return std::unexpected(std::move(deleted.error()));
        co_return core::Result<void> {};
    }
    co_return std::unexpected(state_error("change.kind_not_replayable"));
}

std::vector<core::LocalChange> changes_for(const store::Message& message, const QueuedIntent& intent,
    const std::optional<store::Mailbox>& destination)
{
    std::vector<core::LocalChange> out;
    if (const auto* flags = std::get_if<QueuedFlags>(&intent)) {
        out.push_back(core::local_change::SetFlag { message.id, "\\Seen", flags->update.seen });
        out.push_back(core::local_change::SetFlag { message.id, "\\Flagged", flags->update.flagged });
        out.push_back(core::local_change::SetFlag { message.id, "\\Answered", flags->update.answered });
    } else if (std::holds_alternative<QueuedMove>(intent)) {
        out.push_back(core::local_change::Move { message.id, destination->id });
    } else {
        out.push_back(core::local_change::Delete { message.id });
    }
    return out;
}

} // namespace

bool change_store_enqueue(store::ChangeQueueStore& changes, const core::UuidBytes& account_id,
    const core::LocalChange& change, std::int64_t created_at)
{
    auto inserted = store::insert_change(changes, account_id, change, created_at);
    if (!inserted) {
        core::log_warn(k_change_store_target, "change_store.enqueue_failed", { { "error", error_text(inserted.error()) } });
        return false;
    }
    return true;
}

std::vector<store::PendingChange> load_pending_changes(store::ChangeQueueStore& changes, const core::UuidBytes& account_id)
{
    auto loaded = store::pending_changes(changes, account_id, k_change_attempt_bound, k_change_load_limit);
    if (!loaded) {
        core::log_warn(k_change_store_target, "change_store.pending_failed", { { "error", error_text(loaded.error()) } });
        return {};
    }
    return std::move(*loaded);
}

core::Result<void> queue_change_for_replay(MailStores stores, std::string_view account_id, std::string_view mailbox,
    std::uint32_t uid, core::MailError failure, const QueuedIntent& intent)
{
    auto parsed_account = core::try_parse_uuid(account_id);
    std::optional<store::Mailbox> destination;
    if (const auto* move = std::get_if<QueuedMove>(&intent)) {
        if (!parsed_account)
            return std::unexpected(std::move(failure));
        destination = mailbox_cache_resolve(*stores.mailboxes, *parsed_account, move->destination);
        if (!destination)
            return std::unexpected(std::move(failure));
    }
    if (!core::is_retryable(failure) || !parsed_account)
        return std::unexpected(std::move(failure));
    auto folder = mailbox_cache_resolve(*stores.mailboxes, *parsed_account, mailbox);
    if (!folder)
        return std::unexpected(std::move(failure));
    auto message = message_cache_find_by_uid(*stores.messages, folder->id, uid);
    if (!message)
        return std::unexpected(std::move(failure));
    const auto now = static_cast<std::int64_t>(unix_now_secs());
    for (const auto& change : changes_for(*message, intent, destination))
        if (!change_store_enqueue(*stores.changes, *parsed_account, change, now))
            return std::unexpected(std::move(failure));
    core::log_info(k_commands_target, "commands.change_queued_for_replay");
    return {};
}

std::string change_failed_payload(std::string_view account_id, const core::LocalChange& change,
    const std::optional<std::string>& mailbox, std::optional<std::uint32_t> uid, const core::MailError& error)
{
    nlohmann::json payload;
    payload["account_id"] = std::string(account_id);
    payload["mailbox"] = mailbox ? nlohmann::json(*mailbox) : nlohmann::json(nullptr);
    payload["uid"] = uid ? nlohmann::json(*uid) : nlohmann::json(nullptr);
    payload["change"] = std::string(core::local_change_name(change));
    const auto* flag = std::get_if<core::local_change::SetFlag>(&change);
    payload["flag"] = flag ? nlohmann::json(flag->flag) : nlohmann::json(nullptr);
    payload["error"] = core::mail_error_to_value(error);
    return core::json::dump_json(payload).value_or("{}");
}

asio::awaitable<std::uint32_t> replay_pending_changes(
    MailStores stores, MailAccount account, std::string password, std::shared_ptr<EventSink> events)
{
    ImapTarget target = imap_target_from_account(account, core::SecretString(std::move(password)));
    auto account_id = core::try_parse_uuid(account.id);
    if (!account_id)
        co_return 0u;
    if (!co_await claim_replay(*account_id))
        co_return 0u;
    ReplayClaim claim(*account_id);
    std::uint32_t applied = 0;
    // A failure that brought the row to the attempt bound: the change is given up.
    auto record = [&](const store::PendingChange& pending, const std::optional<ReplayTarget>& at, const core::MailError& error) {
        auto recorded = store::record_change_failure(*stores.changes, pending.id, error);
        if (!recorded || *recorded < k_change_attempt_bound || !events)
            return;
        core::log_info(k_change_store_target, "change_store.change_given_up");
        events->emit(k_change_failed_event,
            change_failed_payload(account.id, pending.change, at ? std::optional(at->folder.mailbox) : std::nullopt,
                at ? std::optional(at->uid) : std::nullopt, error));
    };
    // The server showed the message is no longer there: no later attempt can apply the change, so
    // it is finished now (neither applied nor told to the window as a failure).
    auto drop_gone = [&](const store::PendingChange& pending) {
        core::log_info(k_change_store_target, "change_store.message_gone",
            { { "change", std::string(core::local_change_name(pending.change)) } });
        if (auto resolved = store::resolve_change(*stores.changes, pending.id); !resolved)
            core::log_warn(k_change_store_target, "change_store.resolve_failed", { { "error", error_text(resolved.error()) } });
    };
    for (const auto& pending : load_pending_changes(*stores.changes, *account_id)) {
        auto at = resolve_target(stores, pending.change);
        if (!at) {
            record(pending, at, state_error("change.target_not_resolvable"));
            continue;
        }
        auto outcome = co_await replay_one(stores, target, *at, pending.change);
        if (outcome) {
            ++applied;
            if (auto resolved = store::resolve_change(*stores.changes, pending.id); !resolved)
                core::log_warn(k_change_store_target, "change_store.resolve_failed", { { "error", error_text(resolved.error()) } });
            continue;
        }
        if (imap::is_message_gone_error(outcome.error())) {
            drop_gone(pending);
            continue;
        }
        record(pending, at, outcome.error());
        if (core::is_retryable(outcome.error()))
            break;
    }
    co_return applied;
}

} // namespace mailops
