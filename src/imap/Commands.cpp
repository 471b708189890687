#include "imap/Commands.h"

#include "core/Ascii.h"
#include "core/Log.h"
#include "core/Try.h"
#include "imap/Store.h"
#include "imap/Texts.h"
#include "imap/Transport.h"

#include <algorithm>
#include <array>

namespace imap {

namespace {

constexpr auto k_state = core::ErrorCode::MailboxStateInvalid;
constexpr std::string_view k_commands_log_target = "penumbrix_mail_imap::store";

asio::awaitable<core::Result<CommandResponses>> run(ImapSession& session, std::string command, std::string_view phase)
{
    co_return co_await imap_run_command(session, std::move(command), session.connect_timeout, phase, k_state);
}

// A command that names a mailbox: NONEXISTENT or TRYCREATE says that mailbox is not there.
asio::awaitable<core::Result<CommandResponses>> run_naming_mailbox(
    ImapSession& session, std::string command, std::string_view phase)
{
    co_return co_await imap_run_mailbox_command(session, std::move(command), session.connect_timeout, phase, k_state);
}

std::unexpected<core::MailError> refuse(core::MailError error)
{
    core::log_warn(k_commands_log_target, error.diagnostic.value_or(""), {});
    return std::unexpected(std::move(error));
}

bool refused_in(const core::MailError& error, std::string_view phase)
{
    return error.diagnostic && *error.diagnostic == "imap." + std::string(phase) + ".refused";
}

// LIST "" of the name itself (RFC 3501 §6.3.8): false when the server lists no mailbox of that
// name (a \NonExistent entry of RFC 5258 does not count). The name may hold the wildcards % and *,
// so only an entry of exactly that name, or INBOX in any case for INBOX, answers.
asio::awaitable<core::Result<bool>> mailbox_listed(ImapSession& session, const std::string& name)
{
    auto listed = co_await run(session, "LIST \"\" " + quote_imap_string(name), "list");
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    const bool inbox = core::ascii_iequals(name, "INBOX");
    co_return std::ranges::any_of(listed->list_entries, [&](const ListedMailbox& entry) {
        const bool same = entry.name == name || (inbox && core::ascii_iequals(entry.name, "INBOX"));
        const bool placeholder = std::ranges::any_of(
            entry.attributes, [](const std::string& a) { return core::ascii_iequals(a, "\\NonExistent"); });
        return same && !placeholder;
    });
}

// A FETCH of the UID in the STORE's answer shows the message is there; without one (Dovecot sends
// none when the flags did not change) a UID FETCH asks.
asio::awaitable<core::Result<void>> confirm_stored(
    ImapSession& session, std::uint32_t uid, const CommandResponses& answer, std::string_view phase)
{
    if (fetches_answer_uid(answer.fetches, uid))
        co_return core::Result<void> {};
    co_return co_await imap_confirm_uid(session, uid, phase);
}

} // namespace

asio::awaitable<core::Result<std::vector<ListedMailbox>>> imap_list_mailboxes(ImapSession& session)
{
    CO_TRY(ensure_session_open(session));
    auto r1_ = co_await run(session, "LIST \"\" \"*\"", "list");
    if (!r1_)
        co_return std::unexpected(std::move(r1_.error()));
    auto responses = std::move(*r1_);
    drop_unselectable_mailboxes(responses.list_entries, session.capabilities.utf8_accept);
    co_return std::move(responses.list_entries);
}

asio::awaitable<core::Result<MailboxStatus>> imap_select(ImapSession& session, std::string name)
{
    CO_TRY(ensure_session_open(session));
    auto checked = CO_TRY(validate_mailbox_name(name, session.capabilities.utf8_accept));
    // Cleared before the command goes out: a SELECT that fails or is abandoned must not leave the
    // previous mailbox looking selected (RFC 3501 §6.3.1 deselects on a failed SELECT too).
    session.selected.reset();
    auto r2_ = co_await run_naming_mailbox(session, "SELECT " + quote_imap_string(checked), "select");
    if (!r2_) {
        // Dovecot refuses a SELECT of a mailbox that is gone without a response code: the LIST
        // of the name tells a mailbox deleted or renamed by another client from other refusals.
        if (refused_in(r2_.error(), "select")) {
            auto listed = co_await mailbox_listed(session, checked);
            if (listed && !*listed)
                co_return refuse(imap_mailbox_gone_error("select"));
        }
        co_return std::unexpected(std::move(r2_.error()));
    }
    auto responses = std::move(*r2_);
    if (!responses.uid_validity)
        co_return refuse(refusal(k_state, "imap.select.no_uidvalidity"));
    std::uint32_t validity = *responses.uid_validity;
    bool reset = false;
    auto [it, inserted] = session.uid_validities.try_emplace(checked, validity);
    if (!inserted && it->second != validity) {
        it->second = validity;
        reset = true;
    }
    session.selected = SelectedMailbox { checked, validity, reset, responses.read_only };
    co_return MailboxStatus { responses.highest_modseq, validity, responses.uid_next.value_or(0), responses.exists,
        responses.read_only };
}

asio::awaitable<core::Result<void>> imap_logout(ImapSession& session)
{
    if (session.closed)
        co_return core::Result<void> {};
    session.selected.reset();
    auto done = co_await run(session, "LOGOUT", "logout");
    session.closed = true;
    if (session.connection.stream)
        session.connection.stream->close();
    if (!done)
        co_return std::unexpected(std::move(done.error()));
    co_return core::Result<void> {};
}

asio::awaitable<core::Result<void>> imap_store_flags(ImapSession& session, std::uint32_t uid, Flags flags)
{
    CO_TRY(ensure_writable_selection(session));
    auto uid_text = CO_TRY(uid_to_string(uid));
    auto list = CO_TRY(flags_to_imap_list(flags));
    auto r3_ = co_await run(session, "UID STORE " + uid_text + " FLAGS (" + list + ")", "store_flags");
    if (!r3_)
        co_return std::unexpected(std::move(r3_.error()));
    co_return core::Result<void> {};
}

asio::awaitable<core::Result<void>> imap_store_flag_change(
    ImapSession& session, std::uint32_t uid, FlagChange change, Flags flags)
{
    CO_TRY(ensure_writable_selection(session));
    auto uid_text = CO_TRY(uid_to_string(uid));
    auto list = CO_TRY(flags_to_imap_list(flags));
    if (list.empty())
        co_return core::Result<void> {};
    const char* sign = change == FlagChange::Add ? " +FLAGS.SILENT (" : " -FLAGS.SILENT (";
    auto stored = co_await run(session, "UID STORE " + uid_text + sign + list + ")", "store_flag_change");
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    co_return core::Result<void> {};
}

asio::awaitable<core::Result<bool>> imap_store_flag_change_echoed(
    ImapSession& session, std::uint32_t uid, FlagChange change, Flags flags)
{
    CO_TRY(ensure_writable_selection(session));
    auto uid_text = CO_TRY(uid_to_string(uid));
    auto list = CO_TRY(flags_to_imap_list(flags));
    if (list.empty())
        co_return false;
    const char* sign = change == FlagChange::Add ? " +FLAGS (" : " -FLAGS (";
    auto stored = co_await run(session, "UID STORE " + uid_text + sign + list + ")", "store_flag_change");
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    co_return fetches_answer_uid(stored->fetches, uid);
}

asio::awaitable<core::Result<void>> imap_confirm_uid(ImapSession& session, std::uint32_t uid, std::string_view phase)
{
    CO_TRY(ensure_mailbox_selected(session));
    auto uid_text = CO_TRY(uid_to_string(uid));
    auto fetched = co_await run(session, "UID FETCH " + uid_text + " (UID)", "confirm_uid");
    if (!fetched)
        co_return std::unexpected(std::move(fetched.error()));
    if (!fetches_answer_uid(fetched->fetches, uid))
        co_return refuse(imap_message_gone_error(phase));
    co_return core::Result<void> {};
}

asio::awaitable<core::Result<void>> imap_store_flag_change_confirmed(
    ImapSession& session, std::uint32_t uid, FlagChange change, Flags flags)
{
    const bool named
        = flags.seen || flags.answered || flags.flagged || flags.deleted || flags.draft || !flags.keywords.empty();
    auto echoed = co_await imap_store_flag_change_echoed(session, uid, change, std::move(flags));
    if (!echoed)
        co_return std::unexpected(std::move(echoed.error()));
    if (*echoed || !named)
        co_return core::Result<void> {};
    co_return co_await imap_confirm_uid(session, uid, "store_flag_change");
}

asio::awaitable<core::Result<std::optional<std::uint32_t>>> imap_move_message(
    ImapSession& session, std::uint32_t uid, std::string destination)
{
    CO_TRY(ensure_writable_selection(session));
    auto uid_text = CO_TRY(uid_to_string(uid));
    auto name = CO_TRY(validate_mailbox_name(destination, session.capabilities.utf8_accept));
    auto quoted = quote_imap_string(name);
    if (session.capabilities.move) {
        auto r4_ = co_await run_naming_mailbox(session, "UID MOVE " + uid_text + " " + quoted, "move");
        if (!r4_)
            co_return std::unexpected(std::move(r4_.error()));
        auto moved = std::move(*r4_);
        // A MOVE reports what it moved with COPYUID (RFC 4315) and always with the source's
        // EXPUNGE (RFC 6851 §3.3); Dovecot answers a UID it does not have with a bare OK.
        if (!moved.assigned_uid && moved.expunged == 0)
            co_return refuse(imap_message_gone_error("move"));
        co_return moved.assigned_uid;
    }
    auto r5_ = co_await run_naming_mailbox(session, "UID COPY " + uid_text + " " + quoted, "copy");
    if (!r5_)
        co_return std::unexpected(std::move(r5_.error()));
    auto copied = std::move(*r5_);
    // Under UIDPLUS every copied message gets a COPYUID; without one nothing was copied.
    if (session.capabilities.uidplus && !copied.assigned_uid)
        co_return refuse(imap_message_gone_error("copy"));
    auto r6_ = co_await run(session, "UID STORE " + uid_text + " +FLAGS (\\Deleted)", "move_mark_deleted");
    if (!r6_)
        co_return std::unexpected(std::move(r6_.error()));
    if (!copied.assigned_uid) {
        auto present = co_await confirm_stored(session, uid, *r6_, "move_mark_deleted");
        if (!present)
            co_return std::unexpected(std::move(present.error()));
    }
    co_return copied.assigned_uid;
}

asio::awaitable<core::Result<void>> imap_uid_expunge(ImapSession& session, std::vector<std::uint32_t> uids)
{
    CO_TRY(ensure_writable_selection(session));
    if (uids.empty() || !session.capabilities.uidplus)
        co_return core::Result<void> {};
    std::string set;
    for (auto uid : uids) {
        if (uid == 0)
            co_return std::unexpected(refusal(core::ErrorCode::PolicyViolation, "imap.uid_set.zero"));
        if (!set.empty())
            set.push_back(',');
        set += std::to_string(uid);
    }
    auto r7_ = co_await run(session, "UID EXPUNGE " + set, "uid_expunge");
    if (!r7_)
        co_return std::unexpected(std::move(r7_.error()));
    co_return core::Result<void> {};
}

asio::awaitable<core::Result<std::optional<std::uint32_t>>> imap_append(
    ImapSession& session, std::string mailbox, Flags flags, std::string_view message)
{
    auto r8_ = co_await imap_append_outcome(session, std::move(mailbox), std::move(flags), message);
    if (!r8_)
        co_return std::unexpected(std::move(r8_.error()));
    auto outcome = std::move(*r8_);
    co_return outcome.uid;
}

asio::awaitable<core::Result<AppendOutcome>> imap_append_outcome(
    ImapSession& session, std::string mailbox, Flags flags, std::string_view message)
{
    constexpr std::string_view phase = "append";
    CO_TRY(ensure_session_open(session));
    auto name = CO_TRY(validate_mailbox_name(mailbox, session.capabilities.utf8_accept));
    auto list = CO_TRY(flags_to_imap_list(flags));
    if (message.empty())
        co_return std::unexpected(refusal(k_state, "imap.append.empty_message"));
    if (message.size() > k_max_message_bytes)
        co_return std::unexpected(
            refusal(core::ErrorCode::MimeLimitExceeded, "imap.append.over_max_message_bytes"));
    std::string command
        = "APPEND " + quote_imap_string(name) + " (" + list + ") {" + std::to_string(message.size()) + "}";

    ExchangeGuard guard(session);
    auto& c = session.connection;
    policy::StepDeadline deadline(*c.stream, session.connect_timeout);
    std::string tag = next_tag(c);
    core::Result<AppendOutcome> result;
    bool in_step = false;
    auto written = co_await write_bytes(c, tag + " " + command + "\r\n");
    if (!written)
        result = std::unexpected(map_imap_error(std::move(written.error()), phase, k_state));
    // Untagged data may come before the continuation (RFC 3501 §7): it is collected, and only a
    // completion of this command or a BYE ends the wait.
    CommandResponses early;
    std::uint32_t count = 0;
    while (result) {
        auto r = co_await read_response(c);
        if (!r) {
            result = std::unexpected(map_imap_error(std::move(r.error()), phase, k_state));
            break;
        }
        if (++count > k_max_responses_per_command) {
            result = std::unexpected(imap_key_error(k_state, phase, ".too_many_responses"));
            break;
        }
        if (std::holds_alternative<Continuation>(*r))
            break;
        auto* status = std::get_if<StatusResponse>(&*r);
        if (status && status->tag && *status->tag == tag) {
            in_step = true;
            // A NO gets the command's NO code, which for APPEND is the same MailboxStateInvalid.
            result = std::unexpected(refusal(k_state, "imap.append.no_continuation"));
            break;
        }
        if (status && !status->tag && status->status == Status::Bye) {
            result = std::unexpected(refusal(k_state, "imap.append.no_continuation"));
            break;
        }
        collect_untagged(early, std::move(*r));
    }
    if (result) {
        std::array<asio::const_buffer, 2> literal { asio::buffer(message.data(), message.size()),
            asio::buffer("\r\n", 2) };
        auto sent = co_await c.stream->write_all(literal);
        if (sent.error) {
            result = std::unexpected(imap_io_error(phase, sent.error));
        } else {
            auto done = co_await collect_to_completion(c, tag, phase, k_state);
            in_step = done.in_step;
            if (done.result)
                result = AppendOutcome { done.result->assigned_uid ? done.result->uid_validity : std::nullopt,
                    done.result->assigned_uid };
            else
                result = std::unexpected(std::move(done.result.error()));
        }
    }
    if (!in_step && deadline.expired())
        result = std::unexpected(imap_timeout_error(phase));
    if (in_step)
        guard.in_step();
    if (!result)
        co_return refuse(std::move(result.error()));
    co_return result;
}

namespace {

// UID SEARCH of `key` (e.g. "TEXT" or "HEADER Message-ID") and the checked text: quoted when the
// text is ASCII or the session accepts UTF-8, otherwise CHARSET UTF-8 with the text as a literal
// (quoted strings are 7-bit).
asio::awaitable<core::Result<std::vector<std::uint32_t>>> uid_search_for(
    ImapSession& session, std::string key, std::string_view query)
{
    constexpr std::string_view phase = "search";
    CO_TRY(ensure_mailbox_selected(session));
    auto text = CO_TRY(check_search_text(query));
    const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    core::Result<CommandResponses> found;
    if (ascii || session.capabilities.utf8_accept) {
        found = co_await imap_run_command(
            session, "UID SEARCH " + key + " " + quote_imap_string(text), session.command_timeout, phase, k_state);
    } else {
        found = co_await imap_run_command_with_literal(session, "UID SEARCH CHARSET UTF-8 " + key, std::string(text),
            std::string(), session.command_timeout, phase, k_state);
    }
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    co_return std::move(found->search_numbers);
}

} // namespace

asio::awaitable<core::Result<std::vector<std::uint32_t>>> imap_uid_search(ImapSession& session, std::string query)
{
    co_return co_await uid_search_for(session, "TEXT", query);
}

asio::awaitable<core::Result<std::vector<std::uint32_t>>> imap_uid_search_header(
    ImapSession& session, std::string field, std::string value)
{
    // A field name is an atom of letters, digits and hyphens (RFC 5322 allows more; none we ask for).
    const bool atom = !field.empty() && field.size() <= 76 && std::ranges::all_of(field, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!atom)
        co_return refuse(refusal(core::ErrorCode::PolicyViolation, "imap.search_header.field"));
    co_return co_await uid_search_for(session, "HEADER " + field, value);
}

} // namespace imap
