// Server commands on one message: message_get (fetch, open, mark seen, learn the sender's key,
// cache) and the single-message changes with their offline queue.
#include "commands/ServerCommands.h"
#include "commands/Texts.h"

#include "accounts/AccountGate.h"
#include "accounts/PgpStore.h"
#include "commands/Protection.h"
#include "commands/ServerFrame.h"
#include "core/Ascii.h"
#include "core/Json.h"
#include "core/Log.h"
#include "imap/Commands.h"
#include "imap/Fetch.h"
#include "imap/Store.h"
#include "mailops/AccountView.h"
#include "mailops/ChangeStore.h"
#include "pgpmime/Entity.h"
#include "pgpmime/Open.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace commands::server {

namespace json = core::json;

namespace {

constexpr std::string_view k_target = "penumbrix_mail_desktop::commands";

constexpr std::array<std::string_view, 6> k_source_names { "ManuallyVerified", "PreviouslyVerified",
    "PenumbrixIdentity", "Autocrypt", "Wkd", "ManualImport" };
constexpr std::array<std::string_view, 8> k_trust_names { "Unknown", "Known", "UnverifiedKey", "VerifiedKey",
    "Trusted", "Distrusted", "Blocked", "KeyChanged" };

std::string_view source_name(openpgp::KeySource source)
{
    auto i = static_cast<std::size_t>(source);
    return i < k_source_names.size() ? k_source_names[i] : std::string_view("Unknown");
}

std::string_view trust_name(core::TrustState trust)
{
    auto i = static_cast<std::size_t>(trust);
    return i < k_trust_names.size() ? k_trust_names[i] : std::string_view("Unknown");
}

/// A quoted text: backslash before a quote or backslash, control characters escaped.
std::string debug_quoted(std::string_view text)
{
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u{";
            if (c >= 0x10)
                out += k_hex[c >> 4];
            out += k_hex[c & 0xf];
            out += '}';
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string record_text(const openpgp::KeyRecord& record)
{
    return "KeyRecord { fingerprint: " + debug_quoted(record.fingerprint) + ", source: " + std::string(source_name(record.source))
        + ", trust: " + std::string(trust_name(record.trust)) + ", first_seen: " + std::to_string(record.first_seen)
        + " }";
}

std::string_view bool_text(bool value)
{
    return value ? "true" : "false";
}

void append_address_list(std::string& out, std::string_view name, const std::vector<core::MailboxAddress>& list)
{
    out += ",\"";
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            out += ',';
        out += json::json_string(list[i].canonical_display);
    }
    out += ']';
}

void append_optional_text(std::string& out, std::string_view name, const std::optional<std::string>& value)
{
    out += ",\"";
    out += name;
    out += "\":";
    out += value ? json::json_string(*value) : std::string("null");
}

void append_bool(std::string& out, std::string_view name, bool value)
{
    out += ",\"";
    out += name;
    out += "\":";
    out += bool_text(value);
}

mailops::MailStores mail_stores(CommandContext& c)
{
    return { c.state->mailboxes.get(), c.state->messages.get(), &c.state->change_queue };
}

// A change kept for replay is answered as such, so that the window can show it as pending
// rather than as saved on the server.
constexpr std::string_view k_queued_answer = R"({"queued":true})";

/// Whether a queued change took a message command's place: the server's failure otherwise.
BodyResult answer_queued(core::Result<void> queued)
{
    if (!queued)
        return std::unexpected(std::move(queued.error()));
    return std::string(k_queued_answer);
}

/// The stored folder of that name is the account's Trash by the same rule the server look-up
/// follows (special use first, else the first named Trash or Deleted Items).
bool stored_folder_is_trash(CommandContext& c, const store::Uuid& account_id, std::string_view mailbox)
{
    auto folders = mailops::mailbox_cache_list(*c.state->mailboxes, account_id);
    if (!folders)
        return false;
    const mailops::CachedMailbox* trash = nullptr;
    for (const auto& f : *folders)
        if (f.special_use == "Trash") {
            trash = &f;
            break;
        }
    if (trash == nullptr)
        for (const auto& f : *folders)
            if (core::ascii_iequals(f.name, "trash") || core::ascii_iequals(f.name, "deleted items")) {
                trash = &f;
                break;
            }
    return trash != nullptr && mailops::same_mailbox_name(trash->name, mailbox);
}

core::MailError uid_validity_changed()
{
    return commands::refusal(core::ErrorCode::UidValidityChanged, "uidvalidity changed since the message list was fetched; refresh before acting");
}

core::MailError identity_unavailable()
{
    auto error = core::mail_error(core::ErrorCode::EncryptionKeyMissing, "pgp.identity_unavailable");
    error.message = "This message is encrypted and the OpenPGP identity could not be unlocked. Encrypted mail cannot "
                    "be read until the account's key is restored.";
    return error;
}

bool ends_with(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

/// A failed body fetch names what failed, the download, and then why: the fetch's own texts
/// ("This mailbox is in an unexpected state on the server.") do not say which step it was.
core::MailError download_failed(core::MailError error)
{
    constexpr std::string_view k_what = "The message could not be downloaded";
    const std::string_view key = error.diagnostic ? std::string_view(*error.diagnostic) : std::string_view();
    std::string cause;
    if (error.code == core::ErrorCode::MailboxStateInvalid) {
        if (ends_with(key, "uid_not_returned") || ends_with(key, "size_not_returned"))
            cause = ": the server did not send it. It may have been moved or deleted by another program; press "
                    "Refresh and try again.";
        else if (ends_with(key, "empty_message"))
            cause = ": the server holds it as an empty message.";
        else
            cause = ": the server's answer was not in the expected form. Try again; if it persists, the server "
                    "is at fault.";
    } else if (error.code == core::ErrorCode::MimeLimitExceeded && ends_with(key, "over_max_message_bytes")) {
        cause = ": it is larger than 64 MiB, the most LumenPost opens.";
    } else {
        cause = ". " + error.message;
    }
    error.message = std::string(k_what) + cause;
    return error;
}

/// What the open step produced (the parsed message and its protection).
struct Opened {
    mime::ParsedMessage message;
    openpgp::ProtectionSummary summary;
    std::optional<std::string> learned_pgp_key;
    std::optional<openpgp::KeyChange> pgp_key_change;
    std::optional<std::string> pgp_key_change_text;
};

core::Result<Opened> open_raw(accounts::AccountEngine* engine, std::string_view raw)
{
    if (engine != nullptr) {
        auto opened = TRY(pgpmime::open_message(engine->engine, raw, mailops::unix_now_secs()));
        return Opened { std::move(opened.message), std::move(opened.summary), std::move(opened.learned_pgp_key),
            std::move(opened.pgp_key_change), std::move(opened.pgp_key_change_text) };
    }
    auto kind = TRY(pgpmime::classify_pgp_mime(raw));
    if (kind != pgpmime::PgpMimeKind::None)
        return std::unexpected(identity_unavailable());
    auto parsed = TRY(mime::parse_message(raw));
    return Opened { std::move(parsed), openpgp::ProtectionSummary {}, std::nullopt, std::nullopt, std::nullopt };
}

/// What the open learned of the message's state on the server after fetching it.
struct ServerFlags {
    /// The flags as fetched (\Seen added by the open), when the server gave them.
    std::optional<core::Flags> flags;
    /// The server showed the UID names no message any more (another client expunged it after
    /// the body was fetched): the view is still shown, but nothing is cached for it.
    bool gone = false;
};

/// The flags fetch, then \Seen added when it was missing; either tells a message that is gone
/// by the one rule of the IMAP layer (no FETCH of the UID in the answer, then an empty probe).
asio::awaitable<ServerFlags> read_and_mark_seen(imap::ImapSession& session, std::uint32_t uid)
{
    ServerFlags out;
    auto metadata = co_await imap::imap_fetch_metadata(session, uid, uid);
    if (!metadata)
        co_return out;
    for (auto& item : *metadata) {
        if (item.uid == uid) {
            out.flags = std::move(item.flags);
            break;
        }
    }
    if (!out.flags) {
        auto present = co_await imap::imap_confirm_uid(session, uid, "fetch_metadata");
        out.gone = !present && imap::is_message_gone_error(present.error());
        co_return out;
    }
    if (!out.flags->seen) {
        // Adds \Seen alone: flags another client set meanwhile stay, and keywords are not rewritten.
        core::Flags seen;
        seen.seen = true;
        auto stored = co_await imap::imap_store_flag_change_confirmed(session, uid, imap::FlagChange::Add, seen);
        out.gone = !stored && imap::is_message_gone_error(stored.error());
        out.flags->seen = true;
    }
    co_return out;
}

/// Steps on the open session; the first failure among select, fetch and open ends them.
asio::awaitable<core::Result<MessageView>> read_on_session(imap::ImapSession& session, std::string mailbox,
    std::uint32_t uid, std::optional<std::uint32_t> expected_uid_validity, accounts::AccountEngine* engine,
    ServerFlags& state_out)
{
    auto selected = co_await imap::imap_select(session, mailbox);
    if (!selected)
        co_return std::unexpected(std::move(selected.error()));
    // A stale UID would open (and mark seen) another message.
    if (expected_uid_validity && *expected_uid_validity != 0 && *expected_uid_validity != selected->uid_validity)
        co_return std::unexpected(uid_validity_changed());
    auto raw = co_await imap::imap_fetch_body(session, uid);
    if (!raw)
        co_return std::unexpected(download_failed(std::move(raw.error())));
    auto opened = open_raw(engine, *raw);
    core::secure_wipe(*raw);
    if (!opened)
        co_return std::unexpected(std::move(opened.error()));

    MessageView view;
    view.uid = uid;
    view.message = std::move(opened->message);
    view.encryption = std::move(opened->summary);
    view.learned_pgp_key = std::move(opened->learned_pgp_key);
    view.pgp_key_change = std::move(opened->pgp_key_change);
    view.pgp_key_change_text = std::move(opened->pgp_key_change_text);

    state_out = co_await read_and_mark_seen(session, uid);
    if (state_out.flags)
        view.flagged = state_out.flags->flagged;
    if (session.selected)
        view.uid_validity = session.selected->uid_validity;
    co_return view;
}

bool key_was_learned(const std::optional<openpgp::KeyChange>& change)
{
    return change
        && (std::holds_alternative<openpgp::KeyFirst>(*change) || std::holds_alternative<openpgp::KeyChanged>(*change));
}

} // namespace

std::string key_change_text(const openpgp::KeyChange& change)
{
    if (std::holds_alternative<openpgp::KeyUnchanged>(change))
        return "Unchanged";
    if (const auto* first = std::get_if<openpgp::KeyFirst>(&change))
        return "FirstKey { offered: " + record_text(first->offered) + " }";
    if (const auto* changed = std::get_if<openpgp::KeyChanged>(&change))
        return "Changed { old: " + record_text(changed->old_key) + ", new: " + record_text(changed->new_key)
            + ", blocks_automatic_encryption: " + std::string(bool_text(changed->blocks_automatic_encryption))
            + ", requires_user_decision: " + std::string(bool_text(changed->requires_user_decision))
            + ", discovery_source: " + std::string(source_name(changed->discovery_source)) + " }";
    if (const auto* own = std::get_if<openpgp::KeyOwnAddress>(&change))
        return "OwnAddress { offered: " + record_text(own->offered) + ", own_key: " + std::string(bool_text(own->own_key))
            + " }";
    const auto& kept = std::get<openpgp::KeyKept>(change);
    return "Kept { kept: " + record_text(kept.kept) + ", offered: " + record_text(kept.offered) + " }";
}

std::string message_view_json(const MessageView& view)
{
    const auto& m = view.message;
    std::string out = "{\"uid\":" + std::to_string(view.uid);
    append_optional_text(out, "subject", m.subject);
    std::optional<std::string> from;
    if (!m.from.empty())
        from = m.from.front().canonical_display;
    else if (m.sender)
        from = m.sender->canonical_display;
    append_optional_text(out, "from", from);
    append_address_list(out, "to", m.to);
    append_address_list(out, "cc", m.cc);
    append_address_list(out, "bcc", m.bcc);
    out += ",\"date_unix\":";
    out += m.date ? std::to_string(m.date->to_unix()) : std::string("null");
    append_optional_text(out, "text", m.text);
    append_optional_text(out, "sanitized_html", m.sanitized_html);
    out += ",\"attachments\":[";
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
        const auto& a = m.attachments[i];
        if (i > 0)
            out += ',';
        out += "{\"filename\":" + json::json_string(a.filename) + ",\"mime_type\":" + json::json_string(a.mime_type)
            + ",\"size_bytes\":" + std::to_string(a.size_bytes) + ",\"inline\":" + std::string(bool_text(a.inline_))
            + ",\"content_id\":" + (a.content_id ? json::json_string(*a.content_id) : std::string("null")) + "}";
    }
    out += ']';
    append_bool(out, "blocked_remote_images",
        m.active_content || m.remote_reference_count > 0 || !m.remote_hosts.empty());
    json_protection_summary(out, false, view.encryption);
    append_optional_text(out, "learned_pgp_key", view.learned_pgp_key);
    append_optional_text(out, "pgp_key_change", view.pgp_key_change_text);
    out += ",\"uid_validity\":";
    out += view.uid_validity ? std::to_string(*view.uid_validity) : std::string("null");
    append_bool(out, "flagged", view.flagged);
    const bool unsupported = !m.text && !m.sanitized_html && !m.attachments.empty();
    append_bool(out, "has_unsupported_content", unsupported);
    append_optional_text(out, "unsupported_content_reason",
        unsupported ? std::optional<std::string>(std::string(k_unsupported_draft_reason)) : std::nullopt);
    out += ",\"look_alikes\":";
    out += look_alike_notes_json(view.look_alikes);
    out += '}';
    return out;
}

namespace {

// Logs a failure and answers whether the folder record now holds `uid_validity`.
bool remember_folder_uid_validity(store::MailboxStore& mailboxes, const core::UuidBytes& folder, std::uint32_t uid_validity)
{
    auto outcome = mailboxes.reconcile_uid_validity(folder, uid_validity, static_cast<std::int64_t>(mailops::unix_now_secs()));
    if (!outcome) {
        core::log_warn(k_target, "mailbox_cache.uid_validity_not_recorded", { { "error", core::mail_error_debug(outcome.error()) } });
        return false;
    }
    return true;
}

} // namespace

asio::awaitable<BodyResult> message_get(CommandContext& c)
{
    auto account = account_preamble(c, c.text(0), StaleHint::No);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    const std::string mailbox = c.text(1);
    const std::uint32_t uid = c.u32(2);
    const std::optional<std::uint32_t> expected = c.opt_u32(3);

    // The identity is unlocked while the server connection is made and logged in: the login's
    // round trips, not the key's unlocking, are what an open waits for.
    auto unlock = [&]() -> asio::awaitable<std::optional<accounts::AccountEngine>> {
        auto ensured = accounts::pgp_identity_ensure_existing(*c.state->pgp, *c.state->accounts, account->view, &c.gate_pass);
        if (ensured)
            co_return std::move(*ensured);
        core::log_warn(k_target, "pgp.engine_unavailable_opening_mail",
            { { "message", ensured.error().message }, { "error", core::mail_error_debug(ensured.error()) } });
        co_return std::nullopt;
    };
    std::optional<accounts::AccountEngine> engine;
    core::Result<imap::ImapSession> session;
    {
        using namespace asio::experimental::awaitable_operators;
        // Named locals, not temporaries, go into co_await expressions (g++ 12 destroys those twice).
        auto login = mailops::open_imap_session(account->imap_target());
        auto unlocked = unlock();
        auto both = co_await (std::move(login) && std::move(unlocked));
        session = std::move(std::get<0>(both));
        engine = std::move(std::get<1>(both));
    }
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    ServerFlags server;
    auto view = co_await read_on_session(*session, mailbox, uid, expected, engine ? &*engine : nullptr, server);
    auto logged_out = co_await imap::imap_logout(*session);
    (void)logged_out;
    if (!view)
        co_return std::unexpected(std::move(view.error()));
    std::vector<core::MailboxAddress> senders = view->message.from;
    if (view->message.sender)
        senders.push_back(*view->message.sender);
    senders.insert(senders.end(), view->message.reply_to.begin(), view->message.reply_to.end());
    view->look_alikes = look_alike_notes(senders, known_addresses(*c.state, &account->view));

    // Only what this opening learned is merged into the key store as it stands now; an opening
    // that learned nothing writes nothing.
    if (engine && key_was_learned(view->pgp_key_change)) {
        auto saved = accounts::pgp_identity_save(
            *c.state->pgp, account->view.id, *engine, accounts::PgpAuditAction::EngineStateSaved);
        (void)saved;
    }

    // A message the server no longer has is not recorded: it would stay in the folder's cached
    // list (and the local search) although no server operation can reach it.
    if (server.gone)
        core::log_info(k_target, "commands.opened_message_gone");
    else if (auto folder = mailops::mailbox_cache_lookup(*c.state->mailboxes, account->id, mailbox)) {
        // The cached UID means something only under the UIDVALIDITY it was read under: the folder
        // record takes it (a change invalidates the folder's older cached UIDs), so that a change
        // queued on this message while offline can be replayed against it later.
        if (view->uid_validity)
            (void)remember_folder_uid_validity(*c.state->mailboxes, *folder, *view->uid_validity);
        core::Flags stored;
        if (server.flags) {
            stored = *server.flags;
        } else {
            stored.seen = true;
        }
        (void)mailops::message_cache_remember(*c.state->messages, account->id, *folder, uid, view->message, stored,
            view->encryption.body_encrypted, static_cast<std::int64_t>(mailops::unix_now_secs()));
    }
    co_return message_view_json(*view);
}

asio::awaitable<BodyResult> message_set_flags(CommandContext& c)
{
    auto account = account_preamble(c, c.text(0), StaleHint::No);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    const std::string mailbox = c.text(1);
    const std::uint32_t uid = c.u32(2);
    mailops::FlagUpdate update { c.flag(3), c.flag(4), c.flag(5) };
    mailops::MailboxRef folder { mailbox, c.opt_u32(6) };
    auto done = co_await mailops::set_flags_on_server(
        account->imap_target(), folder, uid, update);
    BodyResult answer = done ? BodyResult(std::string("null"))
                             : answer_queued(mailops::queue_change_for_replay(mail_stores(c), account->view.id, mailbox,
                                   uid, std::move(done.error()), mailops::QueuedIntent(mailops::QueuedFlags { update })));
    // The stored row follows what was set (or queued), so a listing read from the store shows it.
    if (answer) {
        if (auto stored = mailops::mailbox_cache_lookup(*c.state->mailboxes, account->id, mailbox))
            mailops::message_cache_set_flags(*c.state->messages, *stored, uid, update.seen, update.flagged,
                update.answered, static_cast<std::int64_t>(mailops::unix_now_secs()));
    }
    co_return answer;
}

asio::awaitable<BodyResult> message_move(CommandContext& c)
{
    auto account = account_preamble(c, c.text(0), StaleHint::No);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    const std::string mailbox = c.text(1);
    const std::uint32_t uid = c.u32(2);
    const std::string destination = c.text(3);
    mailops::MailboxRef folder { mailbox, c.opt_u32(4) };
    auto done = co_await mailops::move_message_on_server(
        account->imap_target(), folder, uid, destination);
    if (done)
        co_return std::string("null");
    co_return answer_queued(mailops::queue_change_for_replay(mail_stores(c), account->view.id, mailbox, uid,
        std::move(done.error()), mailops::QueuedIntent(mailops::QueuedMove { destination })));
}

asio::awaitable<BodyResult> message_delete(CommandContext& c)
{
    auto account = account_preamble(c, c.text(0), StaleHint::No);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    const std::string mailbox = c.text(1);
    const std::uint32_t uid = c.u32(2);
    mailops::MailboxRef folder { mailbox, c.opt_u32(3) };
    auto done = co_await mailops::delete_message_on_server(
        account->imap_target(), folder, uid);
    if (done)
        co_return std::string(*done ? "true" : "false");
    auto queued = mailops::queue_change_for_replay(mail_stores(c), account->view.id, mailbox, uid,
        std::move(done.error()), mailops::QueuedIntent(mailops::QueuedDelete {}));
    if (!queued)
        co_return std::unexpected(std::move(queued.error()));
    // The replay deletes a message in Trash for good, so it cannot be promised back.
    co_return std::string(R"({"queued":true,"recoverable":)") + (stored_folder_is_trash(c, account->id, mailbox) ? "false" : "true") + "}";
}

} // namespace commands::server
