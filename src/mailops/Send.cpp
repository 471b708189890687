// Module mail_ops, sending: one submission decides success; the draft clean-up and the Sent copy
// that follow an accepted message only ever add warnings.
#include "mailops/Outgoing.h"

#include "core/Ascii.h"
#include "core/Log.h"
#include "imap/Commands.h"
#include "mailops/FolderRoles.h"
#include "mime/Address.h"
#include "pgpmime/Entity.h"
#include "smtp/Config.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace mailops {

SmtpTarget::SmtpTarget(
    std::string host_, std::string username_, core::SecretString secret_, std::uint16_t port_, policy::TlsMode tls_)
    : host(std::move(host_))
    , username(std::move(username_))
    , secret(std::move(secret_))
    , port(port_)
    , tls(tls_)
{
}

core::Result<smtp::SmtpClientConfig> smtp_config_from_target(const SmtpTarget& target)
{
    auto config = smtp::smtp_config_from_account(
        { target.host, target.port, target.tls, target.username }, std::string(target.secret.view()));
    if (config)
        config->tls_factory = target.tls_factory;
    return config;
}

namespace {

constexpr std::string_view k_send_target = "penumbrix_mail_desktop::mail_ops";

// The first folder the server marks \Sent; none when it marks none.
std::optional<std::string> sent_folder_of(const std::vector<imap::ListedMailbox>& listed)
{
    return folder_roles_of(listed).sent;
}

// The message's own Message-ID, without angle brackets; none when its header has none.
std::optional<std::string> own_message_id(std::string_view bytes)
{
    auto split = pgpmime::split_header_body(bytes);
    if (!split)
        return std::nullopt;
    auto fields = pgpmime::parse_header_block(split->first);
    if (!fields)
        return std::nullopt;
    for (const auto& field : *fields)
        if (core::ascii_iequals(field.name, "Message-ID"))
            return mime::normalize_message_id(field.value);
    return std::nullopt;
}

// Whether the Sent folder already holds a message with this message's Message-ID: an earlier run
// appended it and was stopped before it could note so. A look that fails answers no, so the copy
// is appended (a second copy is better than none).
asio::awaitable<bool> sent_copy_present(imap::ImapSession& session, std::string sent, const std::string& bytes)
{
    auto id = own_message_id(bytes);
    if (!id)
        co_return false;
    auto selected = co_await imap::imap_select(session, std::move(sent));
    if (!selected) {
        core::log_warn(
            k_send_target, "send.sent_copy_look_failed", { { "error", core::mail_error_debug(selected.error()) } });
        co_return false;
    }
    if (selected->exists == 0)
        co_return false;
    auto found = co_await imap::imap_uid_search_header(session, "Message-ID", "<" + *id + ">");
    if (!found) {
        core::log_warn(k_send_target, "send.sent_copy_look_failed", { { "error", core::mail_error_debug(found.error()) } });
        co_return false;
    }
    co_return !found->empty();
}

// The Sent copy: the first folder the server marks \Sent gets exactly the submitted bytes, \Seen.
// A memo that already knows there is no Sent folder answers without a connection. A name the memo
// or the login's remembered roles give is used without a LIST; refused, it is listed again once. With
// `look_first` (a copy tried again after an interrupted run) a copy already there is kept and
// none is appended. A session opened beforehand (`early`) is used in place of a new one.
asio::awaitable<void> save_sent_copy(const PreparedMessage& message, const ImapTarget& imap, SendReport& report,
    SentFolderMemo* memo, bool look_first, std::optional<core::Result<imap::ImapSession>> early)
{
    static constexpr std::string_view k_no_sent = k_no_sent_folder_warning;
    static constexpr std::string_view k_not_saved = "Mail was accepted, but the Sent copy could not be saved: ";
    if (memo && memo->name && !*memo->name) {
        if (early && *early)
            (void)co_await imap::imap_logout(**early);
        report.warnings.emplace_back(k_no_sent);
        co_return;
    }
    // An if, not a conditional expression around the co_await (g++ 12 destroys its operands twice).
    core::Result<imap::ImapSession> opened;
    if (early) {
        opened = std::move(*early);
    } else {
        auto fresh = co_await open_imap_session(imap);
        opened = std::move(fresh);
    }
    if (!opened) {
        report.warnings.push_back(std::string(k_not_saved) + core::mail_error_display(opened.error()));
        co_return;
    }
    imap::ImapSession session = std::move(*opened);
    // The run's memo first, then the roles the login's last listing found; a LIST only when
    // neither knows a Sent folder.
    std::optional<std::string> sent;
    bool remembered = false;
    if (memo && memo->name) {
        sent = **memo->name;
        remembered = true;
    } else if (auto known = remembered_folder_roles(imap); known && known->sent) {
        sent = known->sent;
        remembered = true;
    } else {
        auto listed = co_await list_folders(session, imap);
        if (!listed) {
            report.warnings.push_back(std::string(k_not_saved) + core::mail_error_display(listed.error()));
            co_return; // the session is dropped without LOGOUT
        }
        sent = sent_folder_of(*listed);
        if (memo)
            memo->name = sent;
    }
    if (!sent) {
        auto dropped = co_await imap::imap_logout(session);
        (void)dropped;
        report.warnings.emplace_back(k_no_sent);
        co_return;
    }
    if (look_first && co_await sent_copy_present(session, *sent, message.message_bytes)) {
        auto dropped = co_await imap::imap_logout(session);
        (void)dropped;
        report.sent_copy_saved = true;
        co_return;
    }
    core::Flags flags;
    flags.seen = true;
    std::string sent_name = *sent;
    auto appended = co_await imap::imap_append(session, std::move(sent_name), flags, message.message_bytes);
    if (!appended && remembered && appended.error().code == core::ErrorCode::MailboxStateInvalid) {
        // The server refused the remembered name (renamed or removed meanwhile): the folders are
        // listed again and the copy tried once more under the name the listing gives.
        forget_folder_roles(imap);
        if (memo)
            memo->name.reset();
        auto listed = co_await list_folders(session, imap);
        if (listed) {
            sent = sent_folder_of(*listed);
            if (memo)
                memo->name = sent;
            if (!sent) {
                auto dropped = co_await imap::imap_logout(session);
                (void)dropped;
                report.warnings.emplace_back(k_no_sent);
                co_return;
            }
            std::string again = *sent;
            appended = co_await imap::imap_append(session, std::move(again), flags, message.message_bytes);
        }
    }
    if (!appended) {
        if (memo)
            memo->name.reset();
        forget_folder_roles(imap);
        report.warnings.push_back(std::string(k_not_saved) + core::mail_error_display(appended.error()));
        co_return;
    }
    auto dropped = co_await imap::imap_logout(session);
    (void)dropped;
    report.sent_copy_saved = true;
}

} // namespace

asio::awaitable<void> finish_after_acceptance(const PreparedMessage& message, ImapTarget imap, SendReport& report,
    SentFolderMemo* sent_folder, SentCopyAttempt attempt, std::optional<core::Result<imap::ImapSession>> sent_session)
{
    if (message.previous_draft && message.previous_draft->uid_validity != 0 && message.previous_draft->uid != 0) {
        // Named locals, not temporaries, go into co_await expressions (g++ 12 destroys those twice).
        ImapTarget draft_target = imap;
        MailboxRef draft_folder { message.previous_draft->mailbox, message.previous_draft->uid_validity };
        std::uint32_t draft_uid = message.previous_draft->uid;
        auto removed
            = co_await delete_message_on_server(std::move(draft_target), std::move(draft_folder), draft_uid);
        if (!removed)
            report.warnings.push_back(
                "Sent successfully, but draft cleanup failed: " + core::mail_error_display(removed.error()));
    }
    std::size_t before = report.warnings.size();
    co_await save_sent_copy(
        message, imap, report, sent_folder, attempt == SentCopyAttempt::Again, std::move(sent_session));
    report.sent_copy_final = report.sent_copy_saved
        || (report.warnings.size() > before && report.warnings.back() == k_no_sent_folder_warning);
}

asio::awaitable<core::Result<SendReport>> send_one_message(PreparedMessage message, SmtpTarget smtp_target,
    ImapTarget imap, HandoverHook before_final_dot, SentFolderMemo* sent_folder, SubmittedHook submitted_hook)
{
    SendReport report;
    report.encryption = message.encryption;
    auto config = smtp_config_from_target(smtp_target);
    if (!config)
        co_return std::unexpected(std::move(config).error());
    std::string sender = message.envelope_sender;
    std::vector<std::string> recipients = message.envelope_recipients;
    std::span<const char> bytes(message.message_bytes.data(), message.message_bytes.size());
    // The Sent copy's session connects and logs in while the submission runs; it is used only once
    // the server took the message, and logged out unused otherwise.
    const bool copy_follows = !message.delivered_before && !(sent_folder && sent_folder->name && !*sent_folder->name);
    core::Result<smtp::SmtpSubmitReport> submitted;
    std::optional<core::Result<imap::ImapSession>> sent_session;
    if (copy_follows) {
        using namespace asio::experimental::awaitable_operators;
        // Named locals, not temporaries, go into co_await expressions (g++ 12 destroys those twice).
        auto submission = smtp::smtp_submit(
            *config, std::move(sender), std::move(recipients), bytes, std::move(before_final_dot));
        auto login = open_imap_session(imap);
        auto both = co_await (std::move(submission) && std::move(login));
        submitted = std::move(std::get<0>(both));
        sent_session = std::move(std::get<1>(both));
    } else {
        submitted = co_await smtp::smtp_submit(
            *config, std::move(sender), std::move(recipients), bytes, std::move(before_final_dot));
    }
    if (submitted) {
        report.data_accepted = submitted->data_accepted;
        report.data_refusal = submitted->data_refusal;
        report.recipients.reserve(submitted->recipients.size());
        for (auto& result : submitted->recipients)
            report.recipients.push_back(
                { std::move(result.recipient), result.accepted, result.code, std::move(result.detail) });
        report.warnings = message.warnings;
        // The server's answer is final here: the caller records it before QUIT and the IMAP steps,
        // so nothing that follows can make a delivered message look unsent.
        if (submitted_hook)
            submitted_hook(report);
    }
    const bool finish = submitted && report.data_accepted && !message.delivered_before;
    if (!finish) {
        if (sent_session && *sent_session)
            (void)co_await imap::imap_logout(**sent_session);
        auto quit = co_await smtp::smtp_quit(*config);
        (void)quit;
        if (!submitted)
            co_return std::unexpected(std::move(submitted).error());
        co_return std::move(report);
    }
    {
        // QUIT's answer changes nothing now: it runs beside the draft clean-up and the Sent copy.
        using namespace asio::experimental::awaitable_operators;
        auto quit = smtp::smtp_quit(*config);
        auto after = finish_after_acceptance(
            message, std::move(imap), report, sent_folder, SentCopyAttempt::First, std::move(sent_session));
        (void)co_await (std::move(quit) && std::move(after));
    }
    co_return std::move(report);
}

asio::awaitable<core::Result<void>> probe_smtp_login(SmtpTarget target)
{
    auto config = smtp_config_from_target(target);
    if (!config)
        co_return std::unexpected(std::move(config).error());
    auto connected = co_await smtp::smtp_connect(*config);
    if (!connected)
        co_return std::unexpected(std::move(connected).error());
    co_return co_await smtp::smtp_quit(*config);
}

} // namespace mailops
