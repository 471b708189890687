// Bulk message commands: flags, move and delete over a selection of up to 500 UIDs of one folder,
// on one IMAP session, acting on the server only. The delete's own loop is here: a move to Trash
// (exact folder identity, INBOX in any case) or a \Deleted mark in place, passing over a message
// the server refuses or shows to be gone (not counted) but ending at a failure that leaves the
// session unusable.
#include "commands/Bodies.h"

#include "core/Json.h"
#include "imap/Commands.h"
#include "mailops/AccountView.h"

#include <fmt/format.h>

namespace commands::bodies {

namespace json = core::json;

namespace {

struct BulkFlagsInput {
    std::uint32_t uid = 0;
    bool seen = false;
    bool flagged = false;
    bool answered = false;
};

using FlagUpdates = std::vector<std::pair<std::uint32_t, core::Flags>>;

mailops::MailboxRef folder_ref(CommandContext& c, std::size_t expected_index)
{
    return mailops::MailboxRef { c.text(1), c.opt_u32(expected_index) };
}

asio::awaitable<core::Result<mailops::ImapTarget>> target_for(CommandContext& c)
{
    auto account = account_with_password(c, c.text(0));
    if (!account)
        co_return std::unexpected(account.error());
    co_return account->imap_target();
}

struct DeleteOutcome {
    std::uint64_t changed = 0;
    bool recoverable = false;
};

/// Step 6 of the delete on a selected session.
asio::awaitable<core::Result<DeleteOutcome>> delete_selection(
    imap::ImapSession& session, const std::string& mailbox, const std::vector<std::uint32_t>& selection)
{
    auto trash = co_await mailops::find_trash_mailbox(session);
    if (!trash)
        co_return std::unexpected(trash.error());
    DeleteOutcome outcome;
    std::vector<std::uint32_t> done;
    const bool to_trash = trash->has_value() && !mailops::same_mailbox_name(**trash, mailbox);
    outcome.recoverable = to_trash;
    for (auto uid : selection) {
        core::Result<void> step;
        if (to_trash) {
            auto moved = co_await imap::imap_move_message(session, uid, **trash);
            if (!moved)
                step = std::unexpected(moved.error());
        } else {
            core::Flags deleted;
            deleted.deleted = true;
            step = co_await imap::imap_store_flag_change_confirmed(session, uid, imap::FlagChange::Add, deleted);
        }
        if (!step) {
            // A refusal of one message is passed over; a session left out of step ends the run,
            // or moves never made would be reported as done.
            if (session.closed)
                co_return std::unexpected(step.error());
            continue;
        }
        ++outcome.changed;
        done.push_back(uid);
    }
    if ((!to_trash || !session.capabilities.move) && !done.empty()) {
        auto expunged = co_await imap::imap_uid_expunge(session, std::move(done));
        (void)expunged; // a failed expunge leaves the messages marked \Deleted; the count stands
    }
    co_return outcome;
}

} // namespace

std::expected<std::any, std::string> decode_bulk_flags(const json::Value& value)
{
    static const json::Record<BulkFlagsInput> s_update {
        {
            json::member("uid", &BulkFlagsInput::uid),
            json::member("seen", &BulkFlagsInput::seen),
            json::member("flagged", &BulkFlagsInput::flagged),
            json::member("answered", &BulkFlagsInput::answered),
        },
        json::Forms::ObjectOrArray,
    };
    auto list = json::list([](const json::Value& v) { return s_update(v); })(value);
    if (!list)
        return std::unexpected(json::read_error_text(list.error()));
    FlagUpdates updates;
    updates.reserve(list->size());
    for (const auto& u : *list) {
        core::Flags flags;
        flags.seen = u.seen;
        flags.flagged = u.flagged;
        flags.answered = u.answered;
        updates.emplace_back(u.uid, std::move(flags));
    }
    return std::any(std::move(updates));
}

asio::awaitable<BodyResult> messages_set_flags_bulk(CommandContext& c)
{
    auto target = co_await target_for(c);
    if (!target)
        co_return std::unexpected(target.error());
    auto count = co_await mailops::bulk_set_flags(std::move(*target), folder_ref(c, 3), c.record<FlagUpdates>(2));
    if (!count)
        co_return std::unexpected(count.error());
    co_return std::to_string(*count);
}

asio::awaitable<BodyResult> messages_move_bulk(CommandContext& c)
{
    auto target = co_await target_for(c);
    if (!target)
        co_return std::unexpected(target.error());
    auto count = co_await mailops::bulk_move_messages(std::move(*target), folder_ref(c, 4), c.uids(2), c.text(3));
    if (!count)
        co_return std::unexpected(count.error());
    co_return std::to_string(*count);
}

asio::awaitable<BodyResult> messages_delete_bulk(CommandContext& c)
{
    auto target = co_await target_for(c);
    if (!target)
        co_return std::unexpected(target.error());
    auto selection = mailops::validate_bulk_selection(c.uids(2));
    if (!selection)
        co_return std::unexpected(selection.error());
    auto session = co_await mailops::open_imap_session(std::move(*target));
    if (!session)
        co_return std::unexpected(session.error());
    core::Result<DeleteOutcome> outcome = std::unexpected(core::mail_error(core::ErrorCode::Internal, "bulk.not_run"));
    auto selected = co_await mailops::select_expecting_uidvalidity(*session, folder_ref(c, 3));
    if (selected)
        outcome = co_await delete_selection(*session, c.text(1), *selection);
    else
        outcome = std::unexpected(selected.error());
    auto logged_out = co_await imap::imap_logout(*session);
    (void)logged_out;
    if (!outcome)
        co_return std::unexpected(outcome.error());
    co_return fmt::format(R"({{"changed":{},"recoverable":{}}})", outcome->changed, outcome->recoverable);
}

} // namespace commands::bodies
