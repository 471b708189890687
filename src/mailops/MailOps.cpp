// Module mail_ops: the session runner and folder guard, the Trash look-up, the login probe, the
// stale-server hint, and the single-message and bulk changes by UID. Every folder-bound operation
// checks what needs no server first, then connects, selects with the guard, acts, and sends LOGOUT
// whatever happened (its result dropped).
#include "mailops/MailOps.h"
#include "mailops/Texts.h"

#include "core/Ascii.h"
#include "core/Try.h"
#include "core/Utf8.h"
#include "core/Wipe.h"
#include "imap/Commands.h"
#include "imap/Store.h"
#include "imap/Transport.h"
#include "mailops/Runner.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace mailops {

ImapTarget::ImapTarget(
    std::string host_, std::string username_, core::SecretString secret_, std::uint16_t port_, policy::TlsMode tls_)
    : host(std::move(host_))
    , username(std::move(username_))
    , secret(std::move(secret_))
    , port(port_)
    , tls(tls_)
{
}

ImapTarget imap_target_from_account(const MailAccount& account, core::SecretString secret)
{
    // The login name is account.username; the e-mail address is not consulted. The constructor has
    // no parameter for the trust anchors, so they are copied in a second step; without it the
    // target would carry a default-constructed factory instead of the account's.
    ImapTarget target(account.imap_host, account.username, std::move(secret), account.imap_port, account.imap_tls);
    target.tls_factory = account.tls_factory;
    return target;
}

std::optional<std::string> non_blank_or_none(std::optional<std::string> text)
{
    if (!text || core::trim_unicode_white_space(*text).empty())
        return std::nullopt;
    return text;
}

std::uint64_t unix_now_secs()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast to an unsigned type would
    // turn into a huge time; -5 becomes 0 instead.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

bool same_mailbox_name(std::string_view a, std::string_view b)
{
    if (a == b)
        return true;
    // Only the whole name INBOX is folded: "inbox" equals "INBOX", while "inbox/Work" and
    // "INBOX/Work" stay different folders.
    return core::ascii_iequals(a, "INBOX") && core::ascii_iequals(b, "INBOX");
}

asio::awaitable<core::Result<imap::ImapSession>> open_imap_session(ImapTarget target)
{
    imap::ImapConfig config;
    config.host = target.host;
    config.username = target.username;
    config.connect_timeout = std::chrono::seconds(30);
    config.command_timeout = std::chrono::seconds(120);
    config.port = target.port;
    config.tls = target.tls;
    imap::PasswordCredential password;
    password.password = std::string(target.secret.view());
    imap::ImapCredential credential(std::move(password));
    // A moved-from std::string may still hold its characters, above all a short one kept inside
    // the object, so the source of the move is overwritten too.
    core::secure_wipe(password.password);
    auto session = co_await imap::imap_connect(std::move(config), std::move(credential), target.tls_factory);
    // The credential was moved into the call, yet its string may hold remains for the same reason.
    // The wipe does not look at the result, so a connect that returns an error passes through it
    // as well.
    std::visit([](auto& c) {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, imap::PasswordCredential>)
            core::secure_wipe(c.password);
        else
            core::secure_wipe(c.token);
    }, credential);
    co_return session;
}

// The guard runs after SELECT because the value to compare comes from the server's answer. Callers
// must not act by UID unless this succeeds, since a UID has meaning only together with its
// UIDVALIDITY: with 7 expected and 9 reported, UID 120 may now name a different message, and the
// result is UidValidityChanged.
asio::awaitable<core::Result<void>> select_expecting_uidvalidity(imap::ImapSession& session, MailboxRef folder)
{
    std::string name = folder.mailbox;
    auto selected = co_await imap::imap_select(session, std::move(name));
    if (!selected)
        co_return std::unexpected(std::move(selected.error()));
    constexpr auto k_state = core::ErrorCode::MailboxStateInvalid;
    if (!folder.expected_uid_validity)
        co_return std::unexpected(mailops::refusal(k_state, "expected uidvalidity missing; refresh before acting"));
    if (*folder.expected_uid_validity == 0)
        co_return std::unexpected(core::mail_error(k_state, "expected uidvalidity cannot be zero; refresh before acting"));
    if (*folder.expected_uid_validity != selected->uid_validity)
        co_return std::unexpected(mailops::refusal(core::ErrorCode::UidValidityChanged, "uidvalidity changed since the message list was fetched; refresh before acting"));
    co_return core::Result<void> {};
}

// Two passes, so a folder the server marks as \Trash wins over a merely matching name wherever it
// stands in the list: with an unmarked "Trash" first and a marked "Bin" second, "Bin" is returned.
// No match is a success holding an empty optional; only a failed listing is an error.
asio::awaitable<core::Result<std::optional<std::string>>> find_trash_mailbox(imap::ImapSession& session)
{
    auto listed = co_await imap::imap_list_mailboxes(session);
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    for (const auto& m : *listed)
        if (m.special_use == imap::SpecialUse::Trash)
            co_return std::optional<std::string>(m.name);
    for (const auto& m : *listed)
        if (core::ascii_iequals(m.name, "deleted items") || core::ascii_iequals(m.name, "trash"))
            co_return std::optional<std::string>(m.name);
    co_return std::optional<std::string> {};
}

asio::awaitable<core::Result<void>> probe_imap_login(ImapTarget target)
{
    auto session = co_await open_imap_session(target);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    co_return co_await imap::imap_logout(*session);
}

core::MailError explain_stale_server_settings(
    const MailAccount& account, core::MailError error, std::optional<std::string_view> preset_imap_host)
{
    // Host names compare without ASCII case and without a trailing root dot.
    auto bare = [](std::string_view host) {
        while (!host.empty() && host.back() == '.')
            host.remove_suffix(1);
        return host;
    };
    if (!preset_imap_host || core::ascii_iequals(bare(*preset_imap_host), bare(account.imap_host)))
        return error;
    std::string text = "This account is still set to " + account.imap_host + ", but the domain now uses "
        + std::string(*preset_imap_host) + ". Remove the account and add it again with the current server settings.";
    // Only the message is replaced, so code that branches on the error's code still sees the
    // original failure.
    error.message = core::truncate_with_ellipsis(std::move(text), 256);
    return error;
}

namespace {

core::Flags only_deleted()
{
    core::Flags flags;
    flags.deleted = true;
    return flags;
}

core::MailError blank_destination_error()
{
    return mailops::refusal(core::ErrorCode::MailboxStateInvalid, "destination mailbox is empty");
}

} // namespace

asio::awaitable<core::Result<void>> write_flag_update(imap::ImapSession& session, std::uint32_t uid, FlagUpdate update)
{
    // Each of the three flags goes into exactly one set. Seen and answered wanted, flagged not,
    // gives add = {seen, answered} and remove = {flagged}. Other flags are put into neither set.
    core::Flags add;
    core::Flags remove;
    (update.seen ? add : remove).seen = true;
    (update.flagged ? add : remove).flagged = true;
    (update.answered ? add : remove).answered = true;
    auto added = co_await imap::imap_store_flag_change_echoed(session, uid, imap::FlagChange::Add, add);
    if (!added)
        co_return std::unexpected(std::move(added.error()));
    auto removed = co_await imap::imap_store_flag_change_echoed(session, uid, imap::FlagChange::Remove, remove);
    if (!removed)
        co_return std::unexpected(std::move(removed.error()));
    // A server answers a STORE of a UID it does not have with a plain OK; so does Dovecot when
    // the flags were already as asked. Only then is the UID looked up.
    if (*added || *removed)
        co_return core::Result<void> {};
    // Reached only when neither STORE echoed the message. The look-up's result becomes the result
    // of the whole update, so it decides between "already as asked" and "gone".
    co_return co_await imap::imap_confirm_uid(session, uid, "store_flag_change");
}

asio::awaitable<core::Result<bool>> delete_message_on_server(ImapTarget target, MailboxRef folder, std::uint32_t uid)
{
    std::string source = folder.mailbox;
    // A lambda coroutine reads its captures through the closure object, not from its own frame.
    // Naming the closure keeps it in this function's frame until the awaited runner is done; the
    // other operations do the same.
    auto act = [uid, source](imap::ImapSession& session) -> asio::awaitable<core::Result<bool>> {
        auto trash = co_await find_trash_mailbox(session);
        if (!trash)
            co_return std::unexpected(std::move(trash.error()));
        const std::vector<std::uint32_t> one { uid };
        // IMAP names are case-sensitive except INBOX: "trash" beside "Trash" is another folder.
        if (!*trash || same_mailbox_name(**trash, source)) {
            // Without a Trash folder, or when the message already lies in it, there is nowhere to
            // move it, so it is marked \Deleted and expunged. A failed expunge does not fail the
            // deletion, because the confirmed mark is already on the server.
            auto marked
                = co_await imap::imap_store_flag_change_confirmed(session, uid, imap::FlagChange::Add, only_deleted());
            if (!marked)
                co_return std::unexpected(std::move(marked.error()));
            auto expunged = co_await imap::imap_uid_expunge(session, one);
            (void)expunged;
            co_return false;
        }
        auto moved = co_await imap::imap_move_message(session, uid, **trash);
        if (!moved)
            co_return std::unexpected(std::move(moved.error()));
        // With the MOVE extension the server takes the message out of the source itself. Without
        // it the source copy needs an expunge, whose failure is dropped because the message is in
        // Trash by then.
        if (!session.capabilities.move) {
            auto expunged = co_await imap::imap_uid_expunge(session, one);
            (void)expunged;
        }
        co_return true;
    };
    co_return co_await on_selected_folder<bool>(target, folder, act);
}

asio::awaitable<core::Result<void>> move_message_on_server(
    ImapTarget target, MailboxRef folder, std::uint32_t uid, std::string destination)
{
    // Trimming serves the test only; the name goes to the server as given, since blanks can be
    // part of a folder name.
    if (core::trim_unicode_white_space(destination).empty())
        co_return std::unexpected(blank_destination_error());
    // Moving a message into its own folder succeeds at once. No session is opened, so neither the
    // UID nor the UIDVALIDITY is checked on this path.
    if (same_mailbox_name(destination, folder.mailbox))
        co_return core::Result<void> {};
    auto act = [uid, destination](imap::ImapSession& session) -> asio::awaitable<core::Result<void>> {
        auto moved = co_await imap::imap_move_message(session, uid, destination);
        if (!moved)
            co_return std::unexpected(std::move(moved.error()));
        co_return core::Result<void> {};
    };
    co_return co_await on_selected_folder<void>(target, folder, act);
}

asio::awaitable<core::Result<void>> set_flags_on_server(
    ImapTarget target, MailboxRef folder, std::uint32_t uid, FlagUpdate update)
{
    auto act = [uid, update](imap::ImapSession& session) -> asio::awaitable<core::Result<void>> {
        co_return co_await write_flag_update(session, uid, update);
    };
    co_return co_await on_selected_folder<void>(target, folder, act);
}

core::Result<std::vector<std::uint32_t>> validate_bulk_selection(const std::vector<std::uint32_t>& uids)
{
    if (uids.empty())
        return std::unexpected(core::mail_error_with_message(
            core::mail_error(core::ErrorCode::MailboxStateInvalid, "bulk.empty_selection"),
            "Select at least one message."));
    // The limit is tested before duplicates are removed: 501 entries of one UID are refused
    // although they would shrink to one.
    if (uids.size() > k_bulk_limit)
        return std::unexpected(core::mail_error_with_message(
            core::mail_error(core::ErrorCode::PolicyViolation, "bulk.selection_limit"),
            "Select 500 messages or fewer at a time."));
    if (std::find(uids.begin(), uids.end(), 0u) != uids.end())
        return std::unexpected(mailops::refusal(core::ErrorCode::MailboxStateInvalid, "bulk.zero_uid"));
    std::vector<std::uint32_t> out = uids;
    // std::unique drops adjacent duplicates only, so the sort has to come first: {9, 4, 9} becomes
    // {4, 9, 9}, then {4, 9}.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

asio::awaitable<core::Result<std::uint64_t>> bulk_set_flags(
    ImapTarget target, MailboxRef folder, std::vector<std::pair<std::uint32_t, core::Flags>> updates)
{
    std::vector<std::uint32_t> uids;
    uids.reserve(updates.size());
    for (const auto& u : updates)
        uids.push_back(u.first);
    // Called for its checks alone; the list it returns is not used, as the map below yields the
    // same ascending UIDs without duplicates.
    auto selection = validate_bulk_selection(uids);
    if (!selection)
        co_return std::unexpected(std::move(selection.error()));
    std::map<std::uint32_t, FlagUpdate> wanted;
    // Assignment overwrites, so the last entry of a UID wins: 7 with seen, 3 with flagged, then 7
    // with nothing writes flagged to 3 and clears all three flags on 7. Deleted and draft in the
    // given flags have no effect.
    for (const auto& [uid, flags] : updates)
        wanted[uid] = FlagUpdate { flags.seen, flags.flagged, flags.answered };
    auto act = [&wanted](imap::ImapSession& session) -> asio::awaitable<core::Result<std::uint64_t>> {
        std::uint64_t written_count = 0;
        for (const auto& [uid, update] : wanted) {
            auto written = co_await write_flag_update(session, uid, update);
            // This test must stand before the general error return, or one vanished message would
            // end the run. With UIDs 3, 5 and 8 wanted and 5 gone, the count is 2.
            if (!written && imap::is_message_gone_error(written.error()))
                continue;
            // The result then carries the error and no count; flags written to earlier UIDs stay
            // on the server.
            if (!written)
                co_return std::unexpected(std::move(written.error()));
            ++written_count;
        }
        co_return written_count;
    };
    co_return co_await on_selected_folder<std::uint64_t>(target, folder, act);
}

asio::awaitable<core::Result<std::uint64_t>> bulk_move_messages(
    ImapTarget target, MailboxRef folder, std::vector<std::uint32_t> uids, std::string destination)
{
    auto selection = validate_bulk_selection(uids);
    if (!selection)
        co_return std::unexpected(std::move(selection.error()));
    if (core::trim_unicode_white_space(destination).empty())
        co_return std::unexpected(blank_destination_error());
    // The selection is validated first, so a bad one is refused even when source and destination
    // are the same folder. A good one reports 0 moved without connecting.
    if (same_mailbox_name(destination, folder.mailbox))
        co_return std::uint64_t { 0 };
    std::vector<std::uint32_t> ordered = std::move(*selection);
    auto act = [&ordered, &destination](imap::ImapSession& session) -> asio::awaitable<core::Result<std::uint64_t>> {
        std::uint64_t moved_count = 0;
        for (auto uid : ordered) {
            auto moved = co_await imap::imap_move_message(session, uid, destination);
            if (!moved && imap::is_message_gone_error(moved.error()))
                continue;
            if (!moved)
                co_return std::unexpected(std::move(moved.error()));
            ++moved_count;
        }
        co_return moved_count;
    };
    co_return co_await on_selected_folder<std::uint64_t>(target, folder, act);
}

} // namespace mailops
