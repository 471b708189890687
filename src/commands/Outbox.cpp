// Outbox commands: listing an account's entries, withdrawing and rescheduling one. Send times are
// compared with now, never subtracted from it, so no value of sendAt can overflow.
#include "commands/Bodies.h"

#include "accounts/Accounts.h"
#include "core/Json.h"
#include "mailops/OutboxDelivery.h"
#include "mime/Filename.h"

#include <chrono>
#include <limits>

namespace commands::bodies {

namespace {

// Whole seconds of the system clock. A clock set before 1970 would give a negative count, so that
// is raised to 0 and the callers never pass on a negative now.
std::int64_t unix_now()
{
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, secs.count());
}

// Turns the id argument into a Uuid. Text that does not parse gets the same kind of answer as an
// entry that has gone, because the user can do nothing with a parse error; the parser's own error
// is dropped.
core::Result<store::Uuid> parse_outbox_id(std::string_view text)
{
    auto id = core::try_parse_uuid(text);
    if (!id)
        return std::unexpected(core::policy_violation_error("That message is no longer in the outbox.", "outbox.bad_id"));
    return *id;
}

// Entries stopped after the hand-over before that state had its own text keep the current one.
std::string last_error_text(const core::MailError& error)
{
    if (error.diagnostic == "outbox.interrupted_after_handover")
        return std::string(mailops::k_interrupted_after_handover_message);
    return error.message;
}

// Appends one entry as a compact JSON object. The ordered type keeps the keys in the order they
// are assigned here, and optional values that are absent become null, so each entry carries the
// same eight keys.
void append_view(const store::OutboxEntry& e, std::string& out)
{
    nlohmann::ordered_json v;
    v["id"] = core::uuid_format(e.id);
    v["status"] = std::string(store::outbox_status_to_sql(e.status));
    auto recipients = nlohmann::ordered_json::array();
    for (const auto& r : e.recipients)
        recipients.push_back(r.recipient);
    v["recipients"] = std::move(recipients);
    v["attempts"] = e.attempts;
    v["nextAttemptAt"] = e.next_attempt_at ? nlohmann::ordered_json(*e.next_attempt_at) : nlohmann::ordered_json();
    v["lastError"] = e.last_error ? nlohmann::ordered_json(last_error_text(*e.last_error)) : nlohmann::ordered_json();
    v["createdAt"] = e.created_at;
    // Per recipient: what the server last answered, so the view can say who and why.
    auto outcomes = nlohmann::ordered_json::array();
    for (const auto& r : e.recipients) {
        nlohmann::ordered_json o;
        o["recipient"] = r.recipient;
        o["state"] = std::string(store::recipient_state_name(r.state));
        o["code"] = r.smtp_code ? nlohmann::ordered_json(*r.smtp_code) : nlohmann::ordered_json();
        o["detail"] = r.detail ? nlohmann::ordered_json(*r.detail) : nlohmann::ordered_json();
        outcomes.push_back(std::move(o));
    }
    v["outcomes"] = std::move(outcomes);
    // An entry that cannot be dumped is written as null in its place. The array built by
    // outbox_list then stays valid JSON and keeps one element per entry.
    out += core::json::dump_json(v).value_or("null");
}

} // namespace

// The comparison is strict, so a time exactly at the horizon is still accepted. When now is so
// large that the sum would not fit, no send time counts as too far.
bool send_time_too_far(std::int64_t send_at, std::int64_t now)
{
    // send_at > now + horizon, without the addition overflowing for a now near INT64_MAX.
    return now <= std::numeric_limits<std::int64_t>::max() - k_schedule_horizon_secs
        ? send_at > now + k_schedule_horizon_secs
        : false;
}

// Argument 0 is the account id. An account without entries answers "[]", while a bad id or a store
// failure answers the error and no partial list.
BodyResult outbox_list(CommandContext& c)
{
    auto account = accounts::parse_account_id(c.text(0));
    if (!account)
        return std::unexpected(account.error());
    auto entries = c.state->outbox->list(*account);
    if (!entries)
        return std::unexpected(entries.error());
    std::string out = "[";
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (i > 0)
            out += ',';
        append_view((*entries)[i], out);
    }
    return out + "]";
}

// There is nothing to report on success, so the body is the JSON text null. An error from the
// store is passed on unchanged.
BodyResult outbox_withdraw(CommandContext& c)
{
    auto id = parse_outbox_id(c.text(0));
    if (!id)
        return std::unexpected(id.error());
    if (auto done = c.state->outbox->withdraw(*id, unix_now()); !done)
        return std::unexpected(done.error());
    return std::string("null");
}

BodyResult outbox_reschedule(CommandContext& c)
{
    auto id = parse_outbox_id(c.text(0));
    if (!id)
        return std::unexpected(id.error());
    // The clock is read once, so the horizon check, the clamp below and the store all work with
    // the same now.
    std::int64_t now = unix_now();
    std::int64_t when = now;
    // Without a send time the entry becomes due at once, because when already holds now.
    if (auto send_at = c.opt_i64(1)) {
        if (send_time_too_far(*send_at, now))
            return std::unexpected(
                core::policy_violation_error("A message can be scheduled up to a year ahead.", "schedule.too_far"));
        // A past time is not refused here, unlike in message_send_later, but moved up to now: with
        // now 1000, a send time of 400 becomes 1000 and 1500 stays 1500.
        when = std::max(*send_at, now);
    }
    if (auto done = c.state->outbox->reschedule(*id, when, now); !done)
        return std::unexpected(done.error());
    return std::string("null");
}

// Answers the sanitized file name as a JSON string, quoted and escaped, so it can be returned as a
// body as it is.
BodyResult attachment_suggested_name(CommandContext& c)
{
    return core::json::json_string(mime::sanitize_attachment_filename(std::string_view(c.text(0))));
}

} // namespace commands::bodies
