// message_send_later: a composed message prepared and stored as a Queued outbox entry due at the
// chosen time (or after the undo-send delay), and the recipients saved as contacts. Times are
// compared with now, never subtracted, so no sendAt overflows.
#include "commands/Bodies.h"

#include "accounts/AccountGate.h"
#include "commands/Compose.h"
#include "commands/LookAlikes.h"
#include "commands/Protection.h"

#include "core/Json.h"
#include "core/Log.h"
#include "core/Utf8.h"
#include "core/Uuid.h"
#include "mailops/OutboxDelivery.h"
#include "mailops/RuleRunner.h"

#include <chrono>
#include <fmt/format.h>

namespace commands::bodies {

namespace json = core::json;

namespace {

constexpr std::string_view k_send_later_target = "penumbrix_mail_desktop::commands";

std::int64_t unix_now()
{
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, secs.count());
}

// Picks the due time. Without argument 1 it is now plus the undo-send delay from the settings, so
// with now 1000 and a delay of 10 the entry is due at 1010. A chosen time must lie strictly after
// now (1000 itself is refused) and within the schedule horizon.
core::Result<std::int64_t> send_time(CommandContext& c, std::int64_t now)
{
    auto send_at = c.opt_i64(1);
    if (!send_at)
        return now + static_cast<std::int64_t>(settings::settings_snapshot(*c.state->settings).undo_send_secs);
    if (*send_at <= now)
        return std::unexpected(
            core::policy_violation_error("Choose a time in the future, or send now.", "schedule.time_in_past"));
    if (send_time_too_far(*send_at, now))
        return std::unexpected(
            core::policy_violation_error("A message can be scheduled up to a year ahead.", "schedule.too_far"));
    return *send_at;
}

// Saves one recipient as a contact if the address is new. This is best effort: a piece that does
// not parse is skipped silently and a store failure is only logged, so the caller has no result to
// check.
void remember_one(store::ContactStore& contacts, std::string_view piece, std::int64_t now)
{
    auto address = mailops::parse_display_address(piece);
    if (!address)
        return;
    // The lookup uses the address without its display name, so the same recipient written with
    // another name is still found.
    std::string bare = address->local_part + "@" + address->domain;
    auto owner = contacts.find_by_address(bare);
    if (!owner) {
        core::log_warn(k_send_later_target, "contacts.remember_recipient_failed",
            { { "error", core::mail_error_display(owner.error()) } });
        return;
    }
    // An existing contact is left untouched: its name and trust state are not overwritten by what
    // was typed in this message.
    if (owner->has_value())
        return;
    core::Contact contact;
    contact.id = core::uuid_v4_bytes();
    auto name = address->display_name ? core::trim_unicode_white_space(*address->display_name) : std::string_view {};
    contact.display_name = name.empty() ? address->local_part : *address->display_name;
    contact.addresses.push_back(core::mailbox_address_new(std::nullopt, address->local_part, address->domain));
    contact.trust_state = core::TrustState::Known;
    contact.created_at = now;
    contact.updated_at = now;
    if (auto stored = contacts.upsert(contact); !stored)
        core::log_warn(k_send_later_target, "contacts.remember_recipient_failed",
            { { "error", core::mail_error_display(stored.error()) } });
}

} // namespace

// Does nothing when the user has turned the setting off. Otherwise To, Cc and Bcc are cut at
// commas, semicolons and line breaks, and each piece goes to remember_one.
void remember_recipients(app::AppState& state, const mailops::ComposeInput& input)
{
    if (!settings::settings_snapshot(*state.settings).save_recipients_as_contacts)
        return;
    const std::int64_t now = unix_now();
    for (const std::string* text : { &input.to, &input.cc, &input.bcc }) {
        std::size_t start = 0;
        // The bound includes size() so that a final or empty piece is still handled: substr at
        // size() is valid and gives an empty view. After the last piece start is size() + 1, which
        // ends the loop.
        while (start <= text->size()) {
            std::size_t end = text->find_first_of(",;\r\n", start);
            if (end == std::string::npos)
                end = text->size();
            remember_one(*state.contacts, std::string_view(*text).substr(start, end - start), now);
            start = end + 1;
        }
    }
}

// The due time, the account and the recipients are checked before the account is held and the
// message prepared, so a refusal there costs no preparation and queues nothing. The same now
// serves the time check and the enqueue.
BodyResult message_send_later(CommandContext& c)
{
    const auto& input = c.record<mailops::ComposeInput>(0);
    const std::int64_t now = unix_now();
    auto due = send_time(c, now);
    if (!due)
        return std::unexpected(due.error());
    auto view = account_view_for(c, input.account_id);
    if (!view)
        return std::unexpected(view.error());
    // A returned error means the user has not yet confirmed a recipient that resembles a known
    // address; the command stops here and can be repeated once the compose carries the
    // confirmation.
    if (auto look_alike = recipients_look_alike_check(*c.state, *view, input))
        return std::unexpected(std::move(*look_alike));
    // Prepared and queued while the account is held: a removal waits, or came first and is named.
    auto held = accounts::hold_existing_account(*c.state->accounts, view->id);
    if (!held)
        return std::unexpected(held.error());
    auto prepared = mailops::prepare_outgoing_message(c.state->identity_prefs, *c.state->pgp, *view, input, &c.gate_pass);
    if (!prepared)
        return std::unexpected(prepared.error());
    auto account_id = accounts::parse_account_id(view->id);
    if (!account_id)
        return std::unexpected(account_id.error());
    auto id = mailops::enqueue_outbox_entry(*c.state->outbox, *account_id, *prepared, *due, now);
    if (!id)
        return std::unexpected(id.error());
    // An entry of the same message already queued keeps its own time: answer that one.
    std::int64_t answered_at = *due;
    // If the entry cannot be read back or has no next attempt, the answer keeps the requested
    // time; the message is queued by now, so this is no reason to fail.
    if (auto entry = c.state->outbox->get(*id); entry && entry->next_attempt_at)
        answered_at = *entry->next_attempt_at;
    // Runs only after the enqueue succeeded, so a refused message leaves no contacts behind.
    remember_recipients(*c.state, input);

    // The object is left open on purpose: json_protection_summary adds its own leading comma
    // because false says it is not the first member, and the closing brace follows after the
    // warnings.
    std::string out = fmt::format(R"({{"outboxId":"{}","sendAt":{})", core::uuid_format(*id), answered_at);
    json_protection_summary(out, false, prepared->encryption);
    out += ",\"warnings\":[";
    for (std::size_t i = 0; i < prepared->warnings.size(); ++i) {
        if (i != 0)
            out.push_back(',');
        out += json::json_string(prepared->warnings[i]);
    }
    out += "]}";
    return out;
}

} // namespace commands::bodies
