// Server commands that deliver or store composed mail: outbox_send_now (the account's delivery
// run now), message_send (prepare, submit, outbox after a retry-safe failure, contacts) and
// message_save_draft (the Drafts folder on the server, the replaced copy removed).
#include "commands/Bodies.h"
#include "commands/Texts.h"
#include "commands/ServerCommands.h"

#include "accounts/AccountGate.h"
#include "accounts/Identities.h"
#include "commands/LookAlikes.h"
#include "commands/Protection.h"
#include "commands/ServerFrame.h"
#include "core/Ascii.h"
#include "core/Json.h"
#include "core/Log.h"
#include "core/Utf8.h"
#include "imap/Commands.h"
#include "mailops/AccountView.h"
#include "mailops/FolderRoles.h"
#include "mailops/OutboxDelivery.h"
#include "mime/Address.h"
#include "mime/Build.h"
#include "smtp/Config.h"

namespace commands::server {

namespace json = core::json;

namespace {

constexpr std::string_view k_server_send_target = "penumbrix_mail_desktop::commands";

std::string optional_json(const std::optional<std::uint32_t>& value)
{
    return value ? std::to_string(*value) : std::string("null");
}

mailops::SmtpTarget smtp_target_of(const AccountContext& account)
{
    const accounts::AccountView& view = account.view;
    mailops::SmtpTarget target(view.smtp_host, view.username, account.password, view.smtp_port,
        static_cast<policy::TlsMode>(view.smtp_tls));
    target.tls_factory = account.tls;
    return target;
}

core::MailError queued_error(core::MailError error)
{
    error.message = "The message could not be sent and is waiting in the outbox. It has not been delivered yet.";
    error.diagnostic = "compose.queued_after_transient_failure";
    return error;
}

core::MailError draft_unsupported_error(const mailops::ComposeInput& compose)
{
    auto error = core::mail_error(core::ErrorCode::PolicyViolation, "draft.unsupported_content");
    error.message = core::truncate_with_ellipsis(compose.unsupported_content_reason.value_or(
                                                     "This draft contains incomplete or unsupported content. Saving "
                                                     "is blocked to prevent data loss."),
        256);
    return error;
}

/// The draft as the builder takes it; nothing of the compose's protection is used.
core::Result<mime::OutgoingMessage> draft_message(const core::MailboxAddress& from, const mailops::ComposeInput& compose)
{
    mime::OutgoingMessage message;
    message.from = from;
    message.to = TRY(mailops::validate_recipients(compose.to));
    message.cc = TRY(mailops::validate_recipients(compose.cc));
    message.bcc = TRY(mailops::validate_recipients(compose.bcc));
    message.subject = compose.subject;
    if (!(compose.body_text.empty() && compose.body_html))
        message.body_text = compose.body_text;
    message.body_html = compose.body_html;
    message.attachments = TRY(mailops::attachments_from_paths(compose.attachment_paths));
    for (const auto& carried : compose.existing_attachments) {
        if (!carried.inline_ && !carried.content_id)
            message.attachments.push_back({ carried.filename, carried.mime_type, carried.bytes });
        else
            message.inline_parts.push_back(
                { carried.content_id.value_or(carried.filename), carried.mime_type, carried.bytes });
    }
    return message;
}

/// The replaced copy goes to Trash, or is deleted in place; every failure ends the step quietly.
asio::awaitable<void> remove_previous_draft(imap::ImapSession& session, const mailops::DraftIdentityWire& previous)
{
    auto selected = co_await imap::imap_select(session, previous.mailbox);
    if (!selected || previous.uid_validity == 0 || previous.uid_validity != selected->uid_validity)
        co_return;
    auto trash = co_await mailops::find_trash_mailbox(session);
    const std::vector<std::uint32_t> one { previous.uid };
    if (trash && *trash && !core::ascii_iequals(**trash, previous.mailbox)) {
        auto moved = co_await imap::imap_move_message(session, previous.uid, **trash);
        if (moved && !session.capabilities.move && session.capabilities.uidplus)
            (void)co_await imap::imap_uid_expunge(session, one);
        co_return;
    }
    core::Flags deleted;
    deleted.deleted = true;
    auto marked = co_await imap::imap_store_flags(session, previous.uid, deleted);
    if (marked && session.capabilities.uidplus)
        (void)co_await imap::imap_uid_expunge(session, one);
}

struct SavedDraft {
    std::string mailbox;
    std::optional<std::uint32_t> uid_validity;
    std::optional<std::uint32_t> uid;
};

// The Drafts folder the login's last listing found is used without a LIST; refused, the folders
// are listed again and the draft tried once more under the name the listing gives.
asio::awaitable<core::Result<SavedDraft>> save_on_session(imap::ImapSession& session, const mailops::ImapTarget& target,
    const std::string& bytes, const mailops::ComposeInput& compose)
{
    std::optional<std::string> folder;
    auto known = mailops::remembered_folder_roles(target);
    const bool remembered = known && known->drafts;
    if (remembered) {
        folder = known->drafts;
    } else {
        auto listed = co_await mailops::list_folders(session, target);
        if (!listed)
            co_return std::unexpected(std::move(listed.error()));
        folder = mailops::folder_roles_of(*listed).drafts;
    }
    core::Flags flags;
    flags.seen = true;
    flags.draft = true;
    core::Result<imap::AppendOutcome> appended = imap::AppendOutcome {};
    if (folder)
        appended = co_await imap::imap_append_outcome(session, *folder, flags, bytes);
    if (folder && !appended && remembered && appended.error().code == core::ErrorCode::MailboxStateInvalid) {
        mailops::forget_folder_roles(target);
        auto listed = co_await mailops::list_folders(session, target);
        if (!listed)
            co_return std::unexpected(std::move(listed.error()));
        folder = mailops::folder_roles_of(*listed).drafts;
        if (folder)
            appended = co_await imap::imap_append_outcome(session, *folder, flags, bytes);
    }
    if (!folder) {
        auto error = core::mail_error(core::ErrorCode::MailboxStateInvalid, "draft.no_drafts_mailbox");
        error.message = "This account has no Drafts folder to save into.";
        co_return std::unexpected(std::move(error));
    }
    if (!appended) {
        mailops::forget_folder_roles(target);
        co_return std::unexpected(std::move(appended.error()));
    }
    SavedDraft saved { *folder, appended->uid_validity, appended->uid };
    if (!saved.uid_validity) {
        if (auto selected = co_await imap::imap_select(session, *folder); selected)
            saved.uid_validity = selected->uid_validity;
    }
    if (compose.previous_draft && compose.previous_draft->uid != 0)
        co_await remove_previous_draft(session, *compose.previous_draft);
    co_return saved;
}

// The preparation (which may create the account's OpenPGP identity and saves its key state) runs
// while the account is held and known to exist; a removal that came first is named as such.
core::Result<mailops::PreparedMessage> prepare_held(
    CommandContext& c, const accounts::AccountView& view, const mailops::ComposeInput& compose)
{
    auto held = accounts::hold_existing_account(*c.state->accounts, view.id);
    if (!held)
        return std::unexpected(std::move(held).error());
    return mailops::prepare_outgoing_message(c.state->identity_prefs, *c.state->pgp, view, compose, &c.gate_pass);
}

} // namespace

std::string send_report_json(const mailops::SendReport& report)
{
    std::string out = "{\"data_accepted\":";
    out += report.data_accepted ? "true" : "false";
    out += ",\"sent_copy_saved\":";
    out += report.sent_copy_saved ? "true" : "false";
    out += ",\"recipients\":[";
    for (std::size_t i = 0; i < report.recipients.size(); ++i) {
        const auto& r = report.recipients[i];
        if (i > 0)
            out += ',';
        out += "{\"recipient\":" + json::json_string(r.recipient) + ",\"accepted\":" + (r.accepted ? "true" : "false")
            + ",\"code\":" + (r.code ? std::to_string(*r.code) : std::string("null"))
            + ",\"detail\":" + (r.detail ? json::json_string(*r.detail) : std::string("null")) + "}";
    }
    out += ']';
    json_protection_summary(out, false, report.encryption);
    out += ",\"warnings\":[";
    for (std::size_t i = 0; i < report.warnings.size(); ++i) {
        if (i > 0)
            out += ',';
        out += json::json_string(report.warnings[i]);
    }
    out += "]}";
    return out;
}

asio::awaitable<BodyResult> outbox_send_now(CommandContext& c)
{
    auto account = account_preamble(c, c.text(0), StaleHint::OnPassword);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    mailops::DeliveryContext delivery;
    delivery.outbox = c.state->outbox.get();
    delivery.prefs = &c.state->prefs;
    delivery.tls = account->tls;
    std::uint32_t sent = co_await mailops::drain_outbox(std::move(delivery), account->view, account->password_copy());
    co_return std::to_string(sent);
}

asio::awaitable<BodyResult> message_send(CommandContext& c)
{
    const auto& compose = c.record<mailops::ComposeInput>(0);
    auto account = account_preamble(c, compose.account_id, StaleHint::No);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    if (auto look_alike = recipients_look_alike_check(*c.state, account->view, compose))
        co_return std::unexpected(std::move(*look_alike));
    auto prepared = prepare_held(c, account->view, compose);
    if (!prepared)
        co_return std::unexpected(std::move(prepared.error()));
    auto sent = co_await mailops::send_one_message(*prepared, smtp_target_of(*account),
        account->imap_target());
    if (sent) {
        if (sent->data_accepted)
            bodies::remember_recipients(*c.state, compose);
        co_return send_report_json(*sent);
    }
    core::MailError failure = std::move(sent.error());
    if (!smtp::is_retry_safe_failure(failure))
        co_return std::unexpected(std::move(failure));
    auto queued = [&]() -> core::Result<store::Uuid> {
        auto held = accounts::hold_existing_account(*c.state->accounts, account->view.id);
        if (!held)
            return std::unexpected(std::move(held).error());
        return mailops::enqueue_outbox_after_failure(
            *c.state->outbox, account->id, *prepared, static_cast<std::int64_t>(mailops::unix_now_secs()));
    }();
    if (!queued) {
        core::log_error(k_server_send_target, "compose.queue_failed", { { "store_error", core::mail_error_debug(queued.error()) } });
        co_return std::unexpected(std::move(failure));
    }
    co_return std::unexpected(queued_error(std::move(failure)));
}

asio::awaitable<BodyResult> message_save_draft(CommandContext& c)
{
    const auto& compose = c.record<mailops::ComposeInput>(0);
    auto account = account_preamble(c, compose.account_id, StaleHint::No);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    auto sender = accounts::resolve_sending_identity(c.state->identity_prefs, account->view, compose.from_address);
    if (!sender)
        co_return std::unexpected(std::move(sender.error()));
    auto parts = mime::parse_address(sender->address);
    if (!parts) {
        co_return std::unexpected(
            commands::refusal(core::ErrorCode::AccountConfigurationInvalid, "compose.invalid_sender_address"));
    }
    if (compose.has_unsupported_content)
        co_return std::unexpected(draft_unsupported_error(compose));
    auto from = core::mailbox_address_new(
        mailops::non_blank_or_none(sender->display_name), std::move(parts->first), std::move(parts->second));
    auto message = draft_message(from, compose);
    if (!message)
        co_return std::unexpected(std::move(message.error()));
    auto bytes = mime::build_draft_message(*message);
    if (!bytes)
        co_return std::unexpected(std::move(bytes.error()));

    auto target = account->imap_target();
    auto session = co_await mailops::open_imap_session(target);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto saved = co_await save_on_session(*session, target, *bytes, compose);
    (void)co_await imap::imap_logout(*session);
    if (!saved)
        co_return std::unexpected(std::move(saved.error()));
    co_return "{\"mailbox\":" + json::json_string(saved->mailbox) + ",\"uid_validity\":"
        + optional_json(saved->uid_validity) + ",\"uid\":" + optional_json(saved->uid) + "}";
}

} // namespace commands::server
