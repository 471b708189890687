// Module outbox_store (entry builders) and the delivery run.
#include "mailops/OutboxDelivery.h"

#include "core/IdClaims.h"
#include "core/Log.h"
#include "core/Uuid.h"
#include "core/Wipe.h"
#include "mailops/AccountView.h"
#include "smtp/Config.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>

namespace mailops {

namespace {

// Sends one account's due outbox entries over SMTP and keeps enough state in the store to decide
// what a later run may repeat. A run first settles stalled sends, then retries owed Sent copies,
// then claims, sends and records entries one by one. Two kinds of preference marks carry state
// across a stop of the process: one for a possible hand-over to the server, one for an unfinished
// Sent copy. An in-process claim set keeps concurrent runs from making the same copy. The order of
// mark, outcome and mark removal decides whether an interrupted message is sent again.
constexpr std::string_view k_outbox_delivery_target = "penumbrix_mail_desktop::commands";
constexpr store::Uuid k_outbox_namespace { 0x3c, 0x7e, 0x1a, 0x94, 0x88, 0xb2, 0x4f, 0x16, 0x9d, 0x05, 0x6e, 0x31,
    0xc7, 0xa8, 0x20, 0xfb };

std::string outbox_delivery_error_text(const core::MailError& error)
{
    return core::mail_error_debug(error);
}

// Reads the time afresh on each call, so a time taken after a send includes the seconds the send
// took.
std::int64_t now_of(const DeliveryContext& context)
{
    if (context.clock)
        return context.clock();
    return static_cast<std::int64_t>(unix_now_secs());
}

// The scan in remove_stale_handover_marks reverses this name by cutting the prefix and parsing the
// rest as a UUID, so both must use the same text form.
std::string handover_pref(const store::Uuid& id)
{
    return std::string(k_handover_pref_prefix) + store::uuid_text(id);
}

std::string followup_pref(const store::Uuid& id)
{
    return std::string(k_followup_pref_prefix) + store::uuid_text(id);
}

// Entries whose Sent copy a run of this process is making now: another run leaves them alone.
core::IdClaims<store::Uuid>& followups_in_flight()
{
    static core::IdClaims<store::Uuid> in_flight;
    return in_flight;
}

// Gives the claim back when the scope ends, by whichever exit. The destructor releases only when
// held is true, so a run that lost the claim does not free the one another run holds. A copy of a
// held object would release the same id twice.
struct FollowupClaim {
    store::Uuid id {};
    bool held = false;
    ~FollowupClaim()
    {
        if (held)
            followups_in_flight().release(id);
    }
};

// After a follow-up attempt: a final Sent copy (or the last allowed try) removes the mark; otherwise
// the mark counts the try and stays for a later run.
void settle_followup(const DeliveryContext& context, const store::Uuid& id, std::uint32_t tries_before,
    const SendReport& report, std::int64_t now)
{
    // The try just made is counted before the limit is checked. With tries_before 7 the count
    // becomes 8, which equals k_max_followup_tries, so the mark goes even though the copy is not
    // final; with 0 the mark is rewritten as "1".
    std::uint32_t tries = tries_before + 1;
    if (report.sent_copy_final || tries >= k_max_followup_tries) {
        if (!report.sent_copy_final)
            core::log_warn(k_outbox_delivery_target, "outbox.sent_copy_given_up",
                { { "entry", store::uuid_text(id) }, { "tries", std::to_string(tries) } });
        if (auto removed = store::delete_pref(*context.prefs, followup_pref(id)); !removed)
            core::log_warn(k_outbox_delivery_target, "outbox.followup_mark_failed", { { "error", outbox_delivery_error_text(removed.error()) } });
        return;
    }
    if (auto kept = store::set_pref(*context.prefs, followup_pref(id), std::to_string(tries), now); !kept)
        core::log_warn(k_outbox_delivery_target, "outbox.followup_mark_failed", { { "error", outbox_delivery_error_text(kept.error()) } });
}

// A mark that could not be removed is logged; the next run's recovery removes it.
void note_handover_mark_removal(const core::Result<void>& removed)
{
    if (!removed)
        core::log_warn(k_outbox_delivery_target, "outbox.handover_mark_remove_failed", { { "error", outbox_delivery_error_text(removed.error()) } });
}

void clear_handover_mark(const DeliveryContext& context, const store::Uuid& id)
{
    note_handover_mark_removal(store::delete_pref(*context.prefs, handover_pref(id)));
}

// Only a reply code from 400 to 499 leaves a refused recipient open for another attempt: 450 is
// temporary and 550 permanent. A refusal without a code is permanent too.
store::RecipientState state_for(bool accepted, std::optional<std::uint16_t> code)
{
    if (accepted)
        return store::RecipientState::Accepted;
    if (code && *code >= 400 && *code <= 499)
        return store::RecipientState::TemporaryFailure;
    return store::RecipientState::PermanentFailure;
}

// This attempt's outcomes laid over the stored list: the recipients sent to take their new
// outcome, every other recipient keeps its stored one.
std::vector<store::RecipientOutcome> merged_outcomes(const std::vector<store::RecipientOutcome>& stored,
    const std::vector<std::size_t>& chosen, const SendReport& report)
{
    // Starting from a copy of the stored list keeps its order and length, so indexes in chosen
    // stay valid for the result.
    std::vector<store::RecipientOutcome> merged = stored;
    std::vector<bool> taken(stored.size(), false);
    for (std::size_t i = 0; i < report.recipients.size(); ++i) {
        const RecipientReport& sent = report.recipients[i];
        store::RecipientOutcome outcome { sent.recipient, state_for(sent.accepted, sent.code), sent.code, sent.detail };
        // Nothing was delivered when DATA was refused: recipients accepted at RCPT take the
        // refusing reply instead.
        if (!report.data_accepted && sent.accepted) {
            std::optional<std::uint16_t> code;
            // The state follows the DATA reply: a 451 makes the recipients that passed RCPT
            // temporary failures, a 554 permanent ones. With no refusal reply at hand the code and
            // detail are emptied, and the missing code makes them permanent failures.
            if (report.data_refusal) {
                code = report.data_refusal->code;
                outcome.detail = report.data_refusal->detail;
            } else {
                outcome.detail.reset();
            }
            outcome.smtp_code = code;
            outcome.state = state_for(false, code);
        }
        std::optional<std::size_t> slot;
        // Equal counts let reports be matched by position, which keeps repeated addresses apart:
        // with stored a, b, a and chosen 0, 2, the second report lands in slot 2. When counts or
        // addresses do not line up, the first chosen slot with that address not yet taken is used.
        if (report.recipients.size() == chosen.size() && stored[chosen[i]].recipient == sent.recipient)
            slot = chosen[i];
        else
            for (std::size_t index : chosen)
                if (!taken[index] && stored[index].recipient == sent.recipient) {
                    slot = index;
                    break;
                }
        // A report for an address outside the chosen slots is dropped, so it cannot alter a
        // recipient that was not part of this attempt.
        if (!slot)
            continue;
        taken[*slot] = true;
        merged[*slot] = std::move(outcome);
    }
    return merged;
}

// Final recipients are left out of later attempts. The remaining states, Pending and
// TemporaryFailure, keep an entry open.
bool is_final(store::RecipientState state)
{
    return state == store::RecipientState::Accepted || state == store::RecipientState::PermanentFailure;
}

bool any_accepted(const std::vector<store::RecipientOutcome>& outcomes)
{
    return std::any_of(outcomes.begin(), outcomes.end(),
        [](const store::RecipientOutcome& o) { return o.state == store::RecipientState::Accepted; });
}

// A kill between recording an outcome and removing the mark leaves a mark on an entry that is no
// longer Sending; were that entry claimed again, a later kill before its dot would count as a
// hand-over. Marks of entries not in Sending are removed before any claim.
void remove_stale_handover_marks(const DeliveryContext& context)
{
    auto prefs = store::list_prefs(*context.prefs);
    if (!prefs) {
        core::log_warn(k_outbox_delivery_target, "outbox.handover_mark_remove_failed", { { "error", outbox_delivery_error_text(prefs.error()) } });
        return;
    }
    for (const auto& [name, value] : *prefs) {
        if (!name.starts_with(k_handover_pref_prefix))
            continue;
        auto id = core::try_parse_uuid(std::string_view(name).substr(k_handover_pref_prefix.size()));
        if (!id)
            continue;
        auto entry = context.outbox->get(*id);
        if (entry && entry->status == store::OutboxStatus::Sending)
            continue;
        // Only a definite not-found answer counts as the entry being gone. After another read
        // error the entry might still be Sending, and losing its mark would let recovery requeue a
        // message that may have been delivered.
        if (!entry && entry.error().diagnostic != store::outbox_not_found_error().diagnostic)
            continue;
        clear_handover_mark(context, *id);
    }
}

} // namespace

bool has_open_recipients(const std::vector<store::RecipientOutcome>& outcomes)
{
    return std::any_of(
        outcomes.begin(), outcomes.end(), [](const store::RecipientOutcome& o) { return !is_final(o.state); });
}

// Below the limit the merged list is returned as it is. At attempt 8 a recipient with a 450
// becomes PermanentFailure but keeps its code and detail, so the last reply remains visible.
std::vector<store::RecipientOutcome> outcomes_after_attempt(const std::vector<store::RecipientOutcome>& stored,
    const std::vector<std::size_t>& chosen, const SendReport& report, std::uint32_t attempts)
{
    auto outcomes = merged_outcomes(stored, chosen, report);
    if (attempts < k_max_delivery_attempts)
        return outcomes;
    for (auto& o : outcomes) {
        if (!is_final(o.state))
            o.state = store::RecipientState::PermanentFailure;
    }
    return outcomes;
}

std::int64_t outbox_backoff_seconds(std::uint32_t attempts)
{
    // The exponent is limited before the shift, so a large attempt count cannot overflow it. One
    // attempt gives 120 seconds, five give 1920, and six give 3840, which the cap lowers to 3600.
    std::uint32_t exponent = std::min<std::uint32_t>(attempts, 6);
    return std::min<std::int64_t>(60LL << exponent, 3600);
}

// Depends on the message bytes alone, not on account, recipients or time, so identical bytes give
// the same id. Changing the namespace or the order of the two updates would give known messages
// new ids.
store::Uuid outbox_message_id(std::string_view message_bytes)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    bool hashed = sha && EVP_DigestInit_ex(sha, EVP_sha1(), nullptr) == 1
        && EVP_DigestUpdate(sha, k_outbox_namespace.data(), k_outbox_namespace.size()) == 1
        && EVP_DigestUpdate(sha, message_bytes.data(), message_bytes.size()) == 1
        && EVP_DigestFinal_ex(sha, digest.data(), &length) == 1;
    EVP_MD_CTX_free(sha);
    (void)hashed; // SHA-1 from the default provider does not fail; a zero digest would still be a valid id
    store::Uuid id {};
    // SHA-1 yields 20 bytes, of which the first 16 are kept.
    std::copy_n(digest.begin(), id.size(), id.begin());
    // The high four bits of byte 6 become the version and the top two bits of byte 8 the variant:
    // 0xab turns into 0x5b, and 0xe4 into 0xa4.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x50);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return id;
}

// The entry's own id is random while message_id is derived from the bytes, so two entries built
// from one message differ in id but share message_id.
store::OutboxEntry new_outbox_entry(const store::Uuid& account_id, const PreparedMessage& message,
    std::optional<std::int64_t> next_attempt_at, std::int64_t now)
{
    store::OutboxEntry entry;
    entry.id = core::uuid_v4_bytes();
    entry.account_id = account_id;
    entry.message_id = outbox_message_id(message.message_bytes);
    entry.status = store::OutboxStatus::Queued;
    for (const auto& recipient : message.envelope_recipients)
        entry.recipients.push_back({ recipient, store::RecipientState::Pending, std::nullopt, std::nullopt });
    // The three draft fields are set together or not at all, and the delivery code rebuilds a
    // DraftIdentity only when all three are present.
    if (message.previous_draft) {
        entry.draft_mailbox = message.previous_draft->mailbox;
        entry.draft_uid_validity = message.previous_draft->uid_validity;
        entry.draft_uid = message.previous_draft->uid;
    }
    entry.next_attempt_at = next_attempt_at;
    entry.created_at = entry.updated_at = now;
    return entry;
}

core::Result<store::Uuid> enqueue_outbox_entry(store::OutboxStore& outbox, const store::Uuid& account_id,
    const PreparedMessage& message, std::int64_t send_at, std::int64_t now)
{
    // The store keeps the bytes as they are: a message is never re-read as text.
    return outbox.enqueue(new_outbox_entry(account_id, message, send_at, now), message.message_bytes);
}

core::Result<store::Uuid> enqueue_outbox_after_failure(
    store::OutboxStore& outbox, const store::Uuid& account_id, const PreparedMessage& message, std::int64_t now)
{
    // The immediate send that failed counts as the first attempt, hence the back-off for 1.
    return outbox.enqueue(new_outbox_entry(account_id, message, now + outbox_backoff_seconds(1), now),
        message.message_bytes);
}

core::MailError interrupted_after_handover_error()
{
    core::MailError interrupted = core::mail_error_with_message(
        core::mail_error(core::ErrorCode::SmtpUnavailable, "outbox.interrupted_after_handover"),
        std::string(k_interrupted_after_handover_message));
    // Overrides the retry class that came with the error code, so the recorded error does not
    // invite another send.
    interrupted.retryable = core::RetryClass::Never;
    return interrupted;
}

// Walks the follow-up marks of all accounts and works on those whose entry belongs to this one.
// Each copy is claimed, attempted once and settled. A failure on one entry moves on to the next,
// while an unreadable mark list ends the pass.
asio::awaitable<void> finish_pending_followups(
    DeliveryContext context, accounts::AccountView account, std::string secret, SentFolderMemo* sent_folder)
{
    // The coroutine owns its copy of the secret, and this guard wipes it on every exit, including
    // an exception during a co_await.
    struct Wiper {
        std::string& text;
        ~Wiper() { core::secure_wipe(text); }
    } wiper { secret };
    auto account_id = core::try_parse_uuid(account.id);
    if (!account_id)
        co_return;
    auto prefs = store::list_prefs(*context.prefs);
    if (!prefs) {
        core::log_warn(k_outbox_delivery_target, "outbox.followup_mark_failed", { { "error", outbox_delivery_error_text(prefs.error()) } });
        co_return;
    }
    for (const auto& [name, value] : *prefs) {
        if (!name.starts_with(k_followup_pref_prefix))
            continue;
        auto id = core::try_parse_uuid(std::string_view(name).substr(k_followup_pref_prefix.size()));
        if (!id)
            continue;
        auto entry = context.outbox->get(*id);
        if (!entry) {
            // The entry is gone (withdrawn after delivery, or its account removed): nothing to copy.
            if (entry.error().diagnostic == store::outbox_not_found_error().diagnostic)
                (void)store::delete_pref(*context.prefs, name);
            continue;
        }
        // Marks of other accounts wait for a run with their own account. A Sending entry is passed
        // over with its mark kept, so a later run can still make the copy.
        if (entry->account_id != *account_id || entry->status == store::OutboxStatus::Sending)
            continue;
        // Held across the co_await below, where another run on the same event loop could otherwise
        // start on the same entry.
        FollowupClaim claim { *id, followups_in_flight().claim(*id) };
        if (!claim.held)
            continue;
        auto bytes = context.outbox->message_bytes(*id);
        if (!bytes) {
            core::log_warn(k_outbox_delivery_target, "outbox.followup_mark_failed", { { "error", outbox_delivery_error_text(bytes.error()) } });
            continue;
        }
        std::uint32_t tries = 0;
        // If the value does not parse, tries stays 0 and counting starts again.
        std::from_chars(value.data(), value.data() + value.size(), tries);
        PreparedMessage message;
        message.message_bytes = std::move(*bytes);
        if (entry->draft_mailbox && entry->draft_uid_validity && entry->draft_uid)
            message.previous_draft
                = DraftIdentity { *entry->draft_mailbox, *entry->draft_uid_validity, *entry->draft_uid };
        ImapTarget imap = imap_target_from_account(account, core::SecretString(std::string_view(secret)), context.tls);
        SendReport report;
        // The entry has already been delivered, so the report begins as accepted and no SMTP
        // session is opened here. Afterwards settle_followup reads sent_copy_final from the same
        // report.
        report.data_accepted = true;
        co_await finish_after_acceptance(message, std::move(imap), report, sent_folder, SentCopyAttempt::Again);
        settle_followup(context, *id, tries, report, now_of(context));
    }
}

// Decides for each stalled entry between sending again and failing it, by its hand-over mark.
// Errors are logged and the loop goes on, except that a failure to list the stalled entries also
// skips the sweep of stale marks.
void recover_stalled_outbox_sends(const DeliveryContext& context)
{
    std::int64_t now = now_of(context);
    auto stalled = context.outbox->stalled_sends(now);
    if (!stalled) {
        core::log_warn(k_outbox_delivery_target, "outbox.recover_stalled_failed", { { "error", outbox_delivery_error_text(stalled.error()) } });
        return;
    }
    std::uint64_t requeued = 0;
    std::uint64_t failed = 0;
    for (const auto& id : *stalled) {
        auto mark = store::get_pref(*context.prefs, handover_pref(id));
        // A mark that cannot be read counts as set: sending twice is worse than not retrying.
        bool handed_over = !mark || mark->has_value();
        core::Result<bool> changed = false;
        if (handed_over) {
            changed = context.outbox->fail_stalled_send(id, interrupted_after_handover_error(), now);
            if (changed && *changed)
                ++failed;
        } else {
            changed = context.outbox->requeue_stalled_send(id, now);
            // Only a true result is counted; false means the store changed nothing for that entry.
            if (changed && *changed)
                ++requeued;
        }
        if (!changed) {
            core::log_warn(k_outbox_delivery_target, "outbox.recover_stalled_failed", { { "error", outbox_delivery_error_text(changed.error()) } });
            continue;
        }
        // The mark is removed only after the entry has been stored as failed. In the reverse
        // order, a stop between the two steps would leave a Sending entry without a mark, and the
        // next recovery would send it again.
        if (handed_over && *changed)
            clear_handover_mark(context, id);
    }
    if (requeued > 0)
        core::log_warn(k_outbox_delivery_target, "outbox.stalled_sends_requeued", { { "recovered", std::to_string(requeued) } });
    if (failed > 0)
        core::log_warn(
            k_outbox_delivery_target, "outbox.stalled_sends_failed_not_retried", { { "recovered", std::to_string(failed) } });
    // Running after the loop gives a second chance to marks whose removal just failed, because
    // their entries are no longer Sending.
    remove_stale_handover_marks(context);
}

// Recovery comes before claiming so that requeued entries can go out in this same run. It covers
// every account and therefore precedes the check of this account's id. The loop ends when nothing
// is due, keep_going says no, a claim or a send fails, or the claim limit is reached.
asio::awaitable<std::uint32_t> drain_outbox(DeliveryContext context, accounts::AccountView account, std::string secret)
{
    struct Wiper {
        std::string& text;
        ~Wiper() { core::secure_wipe(text); }
    } wiper { secret };
    recover_stalled_outbox_sends(context);
    auto account_id = core::try_parse_uuid(account.id);
    if (!account_id)
        co_return 0;

    std::uint32_t accepted_count = 0;
    // Shared by pointer between the follow-ups and all sends of this run; it lives in the
    // coroutine frame, so it outlasts each awaited call.
    SentFolderMemo sent_folder;
    // Sent copies that an earlier run could not make (or was stopped before making).
    co_await finish_pending_followups(context, account, secret, &sent_folder);
    for (std::uint32_t round = 0; round < k_max_claims_per_run; ++round) {
        if (context.keep_going && !context.keep_going())
            break;
        std::int64_t now = now_of(context);
        auto claimed = context.outbox->claim_next(*account_id, now);
        if (!claimed) {
            core::log_warn(k_outbox_delivery_target, "outbox.claim_failed", { { "error", outbox_delivery_error_text(claimed.error()) } });
            break;
        }
        if (!*claimed)
            break;
        store::OutboxEntry entry = std::move((*claimed)->entry);
        std::string raw = std::move((*claimed)->message);

        std::vector<std::size_t> chosen;
        // Only open recipients are addressed, so someone who accepted an earlier attempt does not
        // get the message twice.
        for (std::size_t i = 0; i < entry.recipients.size(); ++i)
            if (!is_final(entry.recipients[i].state))
                chosen.push_back(i);
        // With nobody left to send to, the unchanged outcomes go back to the store and no session
        // is opened. The round still counts towards the limit.
        if (chosen.empty()) {
            auto recorded = context.outbox->record_outcome(entry.id, entry.recipients, now);
            (void)recorded;
            continue;
        }

        PreparedMessage message;
        message.message_bytes = std::move(raw);
        message.envelope_sender = account.email_address;
        for (std::size_t index : chosen)
            message.envelope_recipients.push_back(entry.recipients[index].recipient);
        if (entry.draft_mailbox && entry.draft_uid_validity && entry.draft_uid)
            message.previous_draft = DraftIdentity { *entry.draft_mailbox, *entry.draft_uid_validity, *entry.draft_uid };
        message.delivered_before = any_accepted(entry.recipients);
        ImapTarget imap = imap_target_from_account(account, core::SecretString(std::string_view(secret)), context.tls);
        // Takes the secret from imap, so it has to be built before imap is moved into the send
        // below.
        SmtpTarget smtp_target(account.smtp_host, account.username, imap.secret, account.smtp_port,
            static_cast<policy::TlsMode>(account.smtp_tls));
        smtp_target.tls_factory = context.tls;

        const store::Uuid entry_id = entry.id;
        const store::PrefsStore* prefs = context.prefs;
        std::int64_t marked_at = now_of(context);
        // Captures by value what it needs to write the mark and returns the store's result, so the
        // sender can learn that the mark was not committed.
        HandoverHook mark = [prefs, entry_id, marked_at]() -> core::Result<void> {
            return store::set_pref(*prefs, handover_pref(entry_id), "1", marked_at);
        };
        // The outcome is committed the moment the server has answered, in its own transaction, so
        // a stop during QUIT, the draft removal or the Sent copy never leaves a delivered message
        // looking unsent. With it goes the removal of the hand-over mark and, when the message
        // left now for the first time, the mark that its Sent copy is still to be made.
        const bool first_delivery = !message.delivered_before;
        // Starts unheld and is taken inside the hook below. It lasts to the end of this round, so
        // it covers the Sent copy attempt and settle_followup.
        FollowupClaim followup { entry_id, false };
        // Has three cases: empty when the hook did not run, an error when the store refused the
        // outcome, and otherwise the entry's new status.
        std::optional<core::Result<store::OutboxStatus>> outcome_recorded;
        std::vector<store::RecipientOutcome> outcomes;
        bool followup_marked = false;
        // Captures locals by reference, which works because they live in this coroutine's frame
        // until the awaited send has finished.
        SubmittedHook record = [&](const SendReport& report) {
            outcomes = outcomes_after_attempt(entry.recipients, chosen, report, entry.attempts);
            bool wants_followup = report.data_accepted && first_delivery;
            // Claimed before the mark is written, so another run that finds the new mark also
            // finds the entry taken.
            if (wants_followup)
                followup.held = followups_in_flight().claim(entry_id);
            outcome_recorded = context.outbox->record_outcome(
                entry_id, outcomes, now_of(context), [&](store::DbLock& held) -> core::Result<void> {
                    note_handover_mark_removal(store::delete_pref_locked(held, handover_pref(entry_id)));
                    if (wants_followup) {
                        auto noted = store::set_pref_locked(held, *context.prefs, followup_pref(entry_id), "0", now_of(context));
                        if (!noted)
                            core::log_warn(
                                k_outbox_delivery_target, "outbox.followup_mark_failed", { { "error", outbox_delivery_error_text(noted.error()) } });
                        followup_marked = noted.has_value();
                    }
                    // Success is returned even when a mark could not be changed. Such a failure is
                    // only logged, so it does not put the recorded outcome in doubt.
                    return {};
                });
        };
        auto sent = co_await send_one_message(std::move(message), std::move(smtp_target), std::move(imap),
            std::move(mark), &sent_folder, std::move(record));
        std::int64_t after = now_of(context);
        if (sent) {
            // Counted before the stored outcome is checked, because the server has taken the
            // message whether or not the store could record it.
            if (sent->data_accepted)
                ++accepted_count;
            if (!outcome_recorded || !*outcome_recorded) {
                // The mark stays: the entry stays Sending, and recovery must not send it again.
                core::log_warn(k_outbox_delivery_target, "outbox.record_outcome_failed",
                    { { "error",
                        outcome_recorded ? outbox_delivery_error_text(outcome_recorded->error()) : std::string("not recorded") } });
                continue;
            }
            // The copy attempted within the send is the first try, hence 0 tries before it.
            // Without a stored mark there is nothing to count or remove.
            if (followup_marked)
                settle_followup(context, entry_id, 0, *sent, after);
            // Recipients still deferred, whether or not others took the message (PartiallyAccepted
            // is never claimed by itself): due again after the back-off, for those recipients only.
            store::OutboxStatus status = **outcome_recorded;
            // After a partial acceptance the status alone does not tell whether anyone is left:
            // one accepted and one 550 is finished, one accepted and one 450 is due again. With
            // entry.attempts at 2 the wait is 240 seconds.
            if (status == store::OutboxStatus::Queued
                || (status == store::OutboxStatus::PartiallyAccepted && has_open_recipients(outcomes))) {
                auto delayed = context.outbox->reschedule(entry.id, after + outbox_backoff_seconds(entry.attempts), after);
                if (!delayed)
                    core::log_warn(k_outbox_delivery_target, "outbox.record_outcome_failed", { { "error", outbox_delivery_error_text(delayed.error()) } });
            }
            continue;
        }
        bool retry_safe = smtp::is_retry_safe_failure(sent.error());
        if (!retry_safe)
            core::log_warn(k_outbox_delivery_target, "outbox.failed_terminally_may_have_been_delivered",
                { { "error", outbox_delivery_error_text(sent.error()) } });
        // Stays empty for a failure that is not safe to repeat, so no next attempt time is
        // recorded.
        std::optional<std::int64_t> next;
        if (retry_safe)
            next = after + outbox_backoff_seconds(entry.attempts);
        auto recorded = context.outbox->record_failure(entry.id, sent.error(), next, after);
        if (!recorded)
            core::log_warn(k_outbox_delivery_target, "outbox.record_failure_failed", { { "store_error", outbox_delivery_error_text(recorded.error()) } });
        else
            clear_handover_mark(context, entry.id);
        // A failed send ends the whole run; other due entries stay unclaimed for a later one.
        break;
    }
    co_return accepted_count;
}

} // namespace mailops
