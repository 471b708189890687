#include "store/Outbox.h"
#include "RecordTestSupport.h"
#include "crypto/DomainKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

namespace store {
namespace {

using testing::Blob;
using testing::SqlParam;

class OutboxTest : public testing::StoreTest<OutboxStore> {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        m_account = add_account_row();
    }

    OutboxEntry entry(OutboxStatus status = OutboxStatus::Queued, std::optional<std::int64_t> next = std::nullopt,
        std::int64_t created = 100)
    {
        OutboxEntry e;
        e.id = core::uuid_v4_bytes();
        e.account_id = m_account;
        e.message_id = core::uuid_v4_bytes();
        e.status = status;
        e.recipients = { { "a@example.org", RecipientState::Pending, {}, {} },
            { "b@example.org", RecipientState::Pending, {}, {} } };
        e.draft_mailbox = "Drafts";
        e.draft_uid_validity = 7;
        e.draft_uid = 42;
        e.next_attempt_at = next;
        e.created_at = created;
        e.updated_at = created;
        return e;
    }

    Uuid enqueue(const OutboxEntry& e, std::string_view message = "Subject: hi\r\n\r\nbody")
    {
        auto id = m_store->enqueue(e, message);
        EXPECT_TRUE(id.has_value()) << (id ? "" : *id.error().diagnostic);
        return id.value_or(Uuid {});
    }

    std::string status_of(const Uuid& id)
    {
        auto rows = query_texts("SELECT status FROM outbox WHERE id = ?1", { uuid_text(id) });
        return rows.empty() ? "missing" : rows.front();
    }

    Uuid m_account {};
};

std::string diag(const core::MailError& e)
{
    return e.diagnostic.value_or("");
}

// ---- recipients document ----

struct RecipientsCase {
    const char* name;
    const char* text;
    bool ok;
    std::size_t outcomes;
    bool with_draft;
    std::optional<std::uint32_t> draft_uid;
};

class RecipientsReadTest : public ::testing::TestWithParam<RecipientsCase> { };

TEST_P(RecipientsReadTest, reads_or_refuses)
{
    const auto& c = GetParam();
    auto r = stored_recipients_parse(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
        EXPECT_EQ(diag(r.error()), "store.outbox.json_decode_failed");
        return;
    }
    EXPECT_EQ(r->recipients.size(), c.outcomes);
    EXPECT_EQ(r->with_draft, c.with_draft);
    EXPECT_EQ(r->draft_uid, c.draft_uid);
}

const RecipientsCase k_recipient_cases[] = {
    { "object_empty", R"({"recipients":[]})", true, 0, true, {} },
    { "array_empty", "[]", true, 0, false, {} },
    { "only_draft_uid", R"({"recipients":[],"draft_uid":9})", true, 0, true, 9u },
    { "nulls_and_unknown", R"({"x":1,"recipients":[],"draft_mailbox":null,"draft_uid":null})", true, 0, true, {} },
    { "no_recipients", R"({"draft_uid":9})", false, 0, false, {} },
    { "bare_string", R"("x")", false, 0, false, {} },
    { "number", "3", false, 0, false, {} },
    { "state_lower_case", R"([{"recipient":"a","state":"pending"}])", false, 0, false, {} },
    { "state_object", R"([{"recipient":"a","state":{"Accepted":null}}])", true, 1, false, {} },
    { "state_index", R"([{"recipient":"a","state":3}])", true, 1, false, {} },
    { "state_index_4", R"([{"recipient":"a","state":4}])", false, 0, false, {} },
    { "code_65535", R"([{"recipient":"a","state":"Accepted","smtp_code":65535}])", true, 1, false, {} },
    { "code_65536", R"([{"recipient":"a","state":"Accepted","smtp_code":65536}])", false, 0, false, {} },
    { "four_array", R"([["a","Pending",250,"ok"]])", true, 1, false, {} },
    { "three_array", R"([["a","Pending",250]])", false, 0, false, {} },
    { "repeated_member", R"([{"recipient":"a","recipient":"b","state":"Pending"}])", false, 0, false, {} },
    { "repeated_recipients", R"({"recipients":[],"recipients":[]})", false, 0, false, {} },
    { "trailing_text", "[] x", false, 0, false, {} },
    { "trailing_blank", "[] \n", true, 0, false, {} },
};

INSTANTIATE_TEST_SUITE_P(Outbox, RecipientsReadTest, ::testing::ValuesIn(k_recipient_cases),
    [](const auto& p) { return std::string(p.param.name); });

TEST(OutboxJson, writes_compact_with_draft_members_as_null)
{
    std::vector<RecipientOutcome> two { { "a@x", RecipientState::Pending, {}, {} },
        { "b@x", RecipientState::Pending, {}, {} } };
    EXPECT_EQ(stored_recipients_serialize_with_draft(two, std::nullopt, std::nullopt, std::nullopt),
        R"({"recipients":[{"recipient":"a@x","state":"Pending","smtp_code":null,"detail":null},)"
        R"({"recipient":"b@x","state":"Pending","smtp_code":null,"detail":null}],"draft_mailbox":null,)"
        R"("draft_uid_validity":null,"draft_uid":null})");
    EXPECT_EQ(stored_recipients_serialize({}), "[]");
}

// ---- enqueue and de-duplication ----

TEST_F(OutboxTest, enqueue_twice_keeps_one_row_whatever_the_status)
{
    auto first = entry(OutboxStatus::Accepted);
    auto id = enqueue(first);
    auto again = entry();
    again.message_id = first.message_id;
    EXPECT_EQ(enqueue(again), id);
    EXPECT_EQ(query_int("SELECT count(*) FROM outbox"), 1);

    // The same message under another account is a second row.
    auto other = again;
    other.account_id = add_account_row();
    other.id = core::uuid_v4_bytes();
    EXPECT_EQ(enqueue(other), other.id);
    EXPECT_EQ(query_int("SELECT count(*) FROM outbox"), 2);
}

TEST_F(OutboxTest, withdrawn_message_can_be_enqueued_again)
{
    auto e = entry();
    enqueue(e);
    ASSERT_TRUE(m_store->withdraw(e.id, 200).has_value());
    auto again = entry();
    again.message_id = e.message_id;
    EXPECT_EQ(enqueue(again), again.id);
}

TEST_F(OutboxTest, failed_insert_leaves_no_row_and_no_open_transaction)
{
    auto e = entry();
    e.account_id = core::uuid_v4_bytes(); // no such account: the foreign key refuses the insert
    auto r = m_store->enqueue(e, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(diag(r.error()), "store.outbox.insert_failed");
    EXPECT_EQ(query_int("SELECT count(*) FROM outbox"), 0);
    enqueue(entry()); // a fresh transaction can begin
}

TEST_F(OutboxTest, get_returns_the_entry_as_enqueued)
{
    auto e = entry(OutboxStatus::Queued, 500);
    e.last_error = core::mail_error(core::ErrorCode::SmtpUnavailable, "smtp.data.timeout");
    enqueue(e);
    auto got = m_store->get(e.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, e);
    auto missing = m_store->get(core::uuid_v4_bytes());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(diag(missing.error()), "store.outbox.not_found");
    EXPECT_EQ(missing.error().message, "This queued message is no longer in the outbox.");
}

// ---- claim ----

TEST_F(OutboxTest, claim_order_and_eligibility)
{
    auto late = entry(OutboxStatus::Queued, 1000, 10);
    auto early = entry(OutboxStatus::Ready, 900, 20);
    auto now_entry = entry(OutboxStatus::Queued, std::nullopt, 30);
    auto future = entry(OutboxStatus::Queued, 5000, 5);
    for (auto s : { OutboxStatus::PartiallyAccepted, OutboxStatus::Failed, OutboxStatus::Sending, OutboxStatus::Draft })
        enqueue(entry(s, std::nullopt, 1));
    for (const auto* e : { &late, &early, &now_entry, &future })
        enqueue(*e);

    std::vector<Uuid> order;
    for (;;) {
        auto claimed = m_store->claim_next(m_account, 2000);
        ASSERT_TRUE(claimed.has_value());
        if (!*claimed)
            break;
        EXPECT_EQ((*claimed)->entry.status, OutboxStatus::Sending);
        EXPECT_EQ((*claimed)->entry.attempts, 1u);
        EXPECT_EQ((*claimed)->entry.updated_at, 2000);
        EXPECT_EQ((*claimed)->message, "Subject: hi\r\n\r\nbody");
        order.push_back((*claimed)->entry.id);
    }
    EXPECT_EQ(order, (std::vector<Uuid> { now_entry.id, early.id, late.id }));
    EXPECT_EQ(status_of(future.id), "Queued");
}

TEST_F(OutboxTest, equal_times_go_by_created_at_then_id)
{
    auto a = entry(OutboxStatus::Queued, 10, 50);
    auto b = entry(OutboxStatus::Queued, 10, 50);
    auto c = entry(OutboxStatus::Queued, 10, 40);
    a.id = testing::fixed_uuid(2);
    b.id = testing::fixed_uuid(1);
    for (const auto* e : { &a, &b, &c })
        enqueue(*e);
    std::vector<Uuid> order;
    while (auto claimed = m_store->claim_next(m_account, 100).value_or(std::nullopt))
        order.push_back(claimed->entry.id);
    EXPECT_EQ(order, (std::vector<Uuid> { c.id, b.id, a.id }));
}

TEST_F(OutboxTest, attempts_saturate_at_the_maximum)
{
    auto e = entry();
    enqueue(e);
    sql("UPDATE outbox SET attempts = 4294967295");
    auto claimed = m_store->claim_next(m_account, 10);
    ASSERT_TRUE(claimed.has_value() && claimed->has_value());
    EXPECT_EQ((*claimed)->entry.attempts, 4294967295u);
    EXPECT_EQ(query_int("SELECT attempts FROM outbox"), 4294967295);
}

TEST_F(OutboxTest, message_that_is_not_utf8_is_claimed_as_its_bytes)
{
    const std::string latin1 = "Subject: caf\xe9\r\n\r\n\xff\xfe";
    enqueue(entry(), latin1);
    auto claimed = m_store->claim_next(m_account, 10);
    ASSERT_TRUE(claimed.has_value());
    ASSERT_TRUE(claimed->has_value());
    EXPECT_EQ((*claimed)->message, latin1);
}

TEST_F(OutboxTest, eight_threads_claim_each_of_100_entries_exactly_once)
{
    std::vector<Uuid> ids;
    for (int i = 0; i < 100; ++i)
        ids.push_back(
            enqueue(entry(OutboxStatus::Queued, i % 3 == 0 ? std::optional<std::int64_t>(5) : std::nullopt, i)));
    std::mutex mutex;
    std::vector<Uuid> claimed;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            OutboxStore store(*m_db, m_root);
            for (;;) {
                auto c = store.claim_next(m_account, 1000);
                std::lock_guard lock(mutex);
                if (!c) {
                    failures.push_back(diag(c.error()));
                    return;
                }
                if (!*c)
                    return;
                claimed.push_back((*c)->entry.id);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(failures.empty());
    ASSERT_EQ(claimed.size(), 100u);
    std::set<Uuid> unique(claimed.begin(), claimed.end());
    EXPECT_EQ(unique, std::set<Uuid>(ids.begin(), ids.end()));
    EXPECT_EQ(query_int("SELECT count(*) FROM outbox WHERE status = 'Sending' AND attempts = 1"), 100);
}

// ---- due accounts and stall recovery ----

// The scheduler's due query takes the claim's condition: retries (attempts > 0) and entries without
// a send time are due too; a time still to come, and entries not Queued or Ready, are not.
TEST_F(OutboxTest, due_accounts_take_the_claims_condition)
{
    auto second = add_account_row();
    auto third = add_account_row();
    auto fourth = add_account_row();
    enqueue(entry(OutboxStatus::Queued, 50));
    enqueue(entry(OutboxStatus::Ready, 60));
    auto attempted = entry(OutboxStatus::Queued, 50);
    attempted.account_id = second;
    attempted.attempts = 3;
    enqueue(attempted);
    auto no_time = entry();
    no_time.account_id = third;
    enqueue(no_time);
    auto later = entry(OutboxStatus::Queued, 101);
    later.account_id = fourth;
    enqueue(later);
    auto sending = entry(OutboxStatus::Sending, 10);
    sending.account_id = fourth;
    enqueue(sending);
    auto failed = entry(OutboxStatus::Failed, 10);
    failed.account_id = fourth;
    enqueue(failed);
    auto due = m_store->due_accounts(100);
    ASSERT_TRUE(due.has_value());
    auto expected = std::vector<Uuid> { m_account, second, third };
    std::sort(
        expected.begin(), expected.end(), [](const Uuid& x, const Uuid& y) { return uuid_text(x) < uuid_text(y); });
    EXPECT_EQ(*due, expected);
    due = m_store->due_accounts(101);
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(due->size(), 4u);
}

TEST_F(OutboxTest, stall_recovery_at_exactly_900_seconds)
{
    auto stalled = entry(OutboxStatus::Sending);
    auto fresh = entry(OutboxStatus::Sending);
    auto queued = entry(OutboxStatus::Queued);
    for (const auto* e : { &stalled, &fresh, &queued })
        enqueue(*e);
    sql("UPDATE outbox SET updated_at = 9100 WHERE id = ?1", { uuid_text(stalled.id) });
    sql("UPDATE outbox SET updated_at = 9101 WHERE id = ?1", { uuid_text(fresh.id) });
    sql("UPDATE outbox SET updated_at = 1 WHERE id = ?1", { uuid_text(queued.id) });
    auto changed = m_store->recover_stalled_sends(10000);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(*changed, 1u);
    EXPECT_EQ(status_of(stalled.id), "Failed");
    EXPECT_EQ(status_of(fresh.id), "Sending");
    EXPECT_EQ(status_of(queued.id), "Queued");
    EXPECT_EQ(query_int("SELECT updated_at FROM outbox WHERE id = ?1", { uuid_text(stalled.id) }), 10000);
}

// ---- outcomes and failures ----

struct OutcomeCase {
    const char* name;
    std::vector<RecipientState> states;
    OutboxStatus expected;
    bool keeps_next;
};

class OutboxOutcomeTest : public OutboxTest, public ::testing::WithParamInterface<OutcomeCase> { };

TEST_P(OutboxOutcomeTest, status_and_next_attempt_follow_the_outcomes)
{
    const auto& c = GetParam();
    auto e = entry(OutboxStatus::Sending, 700);
    enqueue(e);
    std::vector<RecipientOutcome> outcomes;
    for (auto s : c.states)
        outcomes.push_back({ "r@example.org", s, 250, "ok" });
    auto status = m_store->record_outcome(e.id, outcomes, 800);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.expected);
    auto got = m_store->get(e.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.expected);
    EXPECT_EQ(got->next_attempt_at, c.keeps_next ? std::optional<std::int64_t>(700) : std::nullopt);
    EXPECT_EQ(got->recipients, outcomes);
    EXPECT_EQ(got->updated_at, 800);
    // The saved-draft identity survives the outcome, so the draft can be removed after a retry.
    EXPECT_EQ(got->draft_mailbox, std::optional<std::string>("Drafts"));
    EXPECT_EQ(got->draft_uid_validity, 7u);
    EXPECT_EQ(got->draft_uid, 42u);
}

using RS = RecipientState;
INSTANTIATE_TEST_SUITE_P(Outbox, OutboxOutcomeTest,
    ::testing::Values(OutcomeCase { "all_accepted", { RS::Accepted, RS::Accepted }, OutboxStatus::Accepted, false },
        OutcomeCase {
            "accepted_and_temporary", { RS::Accepted, RS::TemporaryFailure }, OutboxStatus::PartiallyAccepted, true },
        OutcomeCase { "all_permanent", { RS::PermanentFailure, RS::PermanentFailure }, OutboxStatus::Failed, false },
        OutcomeCase { "permanent_and_pending", { RS::PermanentFailure, RS::Pending }, OutboxStatus::Queued, true },
        OutcomeCase { "only_temporary", { RS::TemporaryFailure }, OutboxStatus::Queued, true },
        OutcomeCase { "empty_keeps_status", {}, OutboxStatus::Sending, true }),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(OutboxTest, failure_with_and_without_next_attempt)
{
    auto e = entry(OutboxStatus::Sending, 5);
    e.attempts = 3;
    enqueue(e);
    auto failure = core::mail_error(core::ErrorCode::SmtpUnavailable, "smtp.envelope.io");
    ASSERT_TRUE(m_store->record_failure(e.id, failure, 900, 50).has_value());
    auto got = m_store->get(e.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, OutboxStatus::Queued);
    EXPECT_EQ(got->next_attempt_at, 900);
    EXPECT_EQ(got->last_error, failure);
    EXPECT_EQ(got->attempts, 3u);

    ASSERT_TRUE(m_store->record_failure(e.id, failure, std::nullopt, 60).has_value());
    got = m_store->get(e.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, OutboxStatus::Failed);
    EXPECT_EQ(got->next_attempt_at, std::nullopt);
    EXPECT_EQ(got->attempts, 3u);
}

// A step run with the outcome commits with it, or neither stays: here the step moves another row.
TEST_F(OutboxTest, outcome_and_its_step_commit_together_or_not_at_all)
{
    auto e = entry(OutboxStatus::Sending, 700);
    auto other = entry(OutboxStatus::Queued);
    enqueue(e);
    enqueue(other);
    const std::vector<RecipientOutcome> outcomes { { "a@example.org", RecipientState::Accepted, 250, "ok" },
        { "b@example.org", RecipientState::Accepted, 250, "ok" } };
    auto move_other = [&](DbLock& held) -> core::Result<void> {
        auto stmt = Statement::prepare(held, "UPDATE outbox SET status = 'Cancelled' WHERE id = ?1");
        EXPECT_TRUE(stmt.has_value());
        EXPECT_TRUE(stmt && stmt->bind_text(1, uuid_text(other.id)).has_value() && stmt->run().has_value());
        return {};
    };

    auto refused = m_store->record_outcome(e.id, outcomes, 800, [&](DbLock& held) -> core::Result<void> {
        TRY(move_other(held));
        return std::unexpected(core::mail_error_new(core::ErrorCode::StorageFailure));
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(status_of(e.id), "Sending");
    EXPECT_EQ(status_of(other.id), "Queued");

    auto recorded = m_store->record_outcome(e.id, outcomes, 800, move_other);
    ASSERT_TRUE(recorded.has_value()) << diag(recorded.error());
    EXPECT_EQ(*recorded, OutboxStatus::Accepted);
    EXPECT_EQ(status_of(e.id), "Accepted");
    EXPECT_EQ(status_of(other.id), "Cancelled");
}

TEST_F(OutboxTest, outcome_and_failure_for_a_missing_entry)
{
    auto outcome = m_store->record_outcome(core::uuid_v4_bytes(), {}, 1);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(diag(outcome.error()), "store.outbox.not_found");
    auto failure
        = m_store->record_failure(core::uuid_v4_bytes(), core::mail_error_new(core::ErrorCode::Internal), 5, 1);
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(diag(failure.error()), "store.outbox.not_found");
    EXPECT_EQ(failure.error().message, "This queued message is no longer in the outbox.");
}

// ---- reschedule and withdraw ----

struct RefusalCase {
    const char* name;
    OutboxStatus status;
    const char* reschedule_key; ///< empty: the reschedule succeeds
    const char* withdraw_message; ///< empty: the withdrawal deletes the row
};

class OutboxRefusalTest : public OutboxTest, public ::testing::WithParamInterface<RefusalCase> { };

TEST_P(OutboxRefusalTest, reschedule_then_withdraw)
{
    const auto& c = GetParam();
    auto e = entry(c.status, 100);
    enqueue(e);
    auto rescheduled = m_store->reschedule(e.id, 4000, 300);
    if (std::string(c.reschedule_key).empty()) {
        ASSERT_TRUE(rescheduled.has_value());
        auto got = m_store->get(e.id);
        EXPECT_EQ(got->status, OutboxStatus::Queued);
        EXPECT_EQ(got->next_attempt_at, 4000);
    } else {
        ASSERT_FALSE(rescheduled.has_value());
        EXPECT_EQ(diag(rescheduled.error()), c.reschedule_key);
        EXPECT_EQ(rescheduled.error().message,
            std::string(c.reschedule_key) == "store.outbox.reschedule_in_flight"
                ? "This message is already being sent and can no longer be rescheduled."
                : "This message has already finished sending.");
    }
    auto withdrawn = m_store->withdraw(e.id, 400);
    if (std::string(c.withdraw_message).empty()) {
        ASSERT_TRUE(withdrawn.has_value());
        EXPECT_EQ(status_of(e.id), "missing");
    } else {
        ASSERT_FALSE(withdrawn.has_value());
        EXPECT_EQ(diag(withdrawn.error()), "store.outbox.cancel_in_flight");
        EXPECT_EQ(withdrawn.error().message, c.withdraw_message);
        EXPECT_NE(status_of(e.id), "missing");
    }
}

INSTANTIATE_TEST_SUITE_P(Outbox, OutboxRefusalTest,
    ::testing::Values(RefusalCase { "queued", OutboxStatus::Queued, "", "" },
        RefusalCase { "ready", OutboxStatus::Ready, "", "" },
        RefusalCase { "partially_accepted", OutboxStatus::PartiallyAccepted, "", "" },
        RefusalCase { "failed", OutboxStatus::Failed, "store.outbox.reschedule_terminal", "" },
        RefusalCase { "cancelled", OutboxStatus::Cancelled, "store.outbox.reschedule_terminal", "" },
        RefusalCase { "sending", OutboxStatus::Sending, "store.outbox.reschedule_in_flight",
            "This message is already being sent and can no longer be withdrawn." },
        RefusalCase { "accepted", OutboxStatus::Accepted, "store.outbox.reschedule_terminal",
            "This message has already been sent and cannot be withdrawn." }),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(OutboxTest, reschedule_and_withdraw_of_a_missing_entry)
{
    auto r = m_store->reschedule(core::uuid_v4_bytes(), 1, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(diag(r.error()), "store.outbox.not_found");
    auto w = m_store->withdraw(core::uuid_v4_bytes(), 1);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(diag(w.error()), "store.outbox.not_found");
}

// ---- decoding hand-planted rows ----

using testing::PlantCase;

class OutboxDecodeTest : public OutboxTest, public ::testing::WithParamInterface<PlantCase> { };

TEST_P(OutboxDecodeTest, list_fails_with_the_first_failing_column)
{
    const auto& c = GetParam();
    auto planted = entry(OutboxStatus::Queued, std::nullopt, 1);
    auto donor = entry(OutboxStatus::Queued, std::nullopt, 2);
    planted.last_error = core::mail_error_new(core::ErrorCode::Internal);
    donor.last_error = core::mail_error_new(core::ErrorCode::Internal);
    enqueue(planted);
    enqueue(donor);
    sql(c.sql, { uuid_text(planted.id), uuid_text(donor.id) });
    auto listed = m_store->list(m_account);
    if (std::string(c.key).empty()) {
        EXPECT_TRUE(listed.has_value()) << diag(listed.error());
        return;
    }
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(diag(listed.error()), c.key);
}

const PlantCase k_plant_cases[] = {
    { "sound", "SELECT ?1, ?2", "" },
    { "status_lower_case", "UPDATE outbox SET status = 'queued' WHERE id = ?1 AND ?2 IS NOT NULL",
        "store.outbox.variant_decode_failed" },
    { "attempts_negative", "UPDATE outbox SET attempts = -1 WHERE id = ?1 AND ?2 IS NOT NULL",
        "store.outbox.attempts_out_of_range" },
    { "attempts_2_pow_32", "UPDATE outbox SET attempts = 4294967296 WHERE id = ?1 AND ?2 IS NOT NULL",
        "store.outbox.attempts_out_of_range" },
    { "attempts_max", "UPDATE outbox SET attempts = 4294967295 WHERE id = ?1 AND ?2 IS NOT NULL", "" },
    { "recipients_from_other_row",
        "UPDATE outbox SET recipients_sealed = (SELECT recipients_sealed FROM outbox WHERE id = ?2) WHERE id = ?1",
        "store.outbox.crypto_failed" },
    { "bad_recipients_beat_bad_status",
        "UPDATE outbox SET status = 'x', recipients_sealed = (SELECT recipients_sealed FROM outbox WHERE id = ?2) "
        "WHERE id = ?1",
        "store.outbox.crypto_failed" },
    { "last_error_from_other_row",
        "UPDATE outbox SET last_error_sealed = (SELECT last_error_sealed FROM outbox WHERE id = ?2) WHERE id = ?1",
        "store.outbox.crypto_failed" },
    { "last_error_null", "UPDATE outbox SET last_error_sealed = NULL WHERE id = ?1 AND ?2 IS NOT NULL", "" },
    { "recipients_as_text",
        "UPDATE outbox SET recipients_sealed = CAST(recipients_sealed AS TEXT) WHERE id = ?1 AND ?2 IS NOT NULL",
        "store.outbox.row_failed" },
    { "attempts_as_real", "UPDATE outbox SET attempts = 1.5 WHERE id = ?1 AND ?2 IS NOT NULL",
        "store.outbox.row_failed" },
    { "id_not_a_uuid", "UPDATE outbox SET id = 'not-a-uuid' WHERE id = ?1 AND ?2 IS NOT NULL",
        "store.outbox.id_unparseable" },
    { "id_upper_case_still_opens", "UPDATE outbox SET id = upper(id) WHERE id = ?1 AND ?2 IS NOT NULL", "" },
    { "message_id_not_a_uuid", "UPDATE outbox SET message_id = 'zz' WHERE id = ?1 AND ?2 IS NOT NULL",
        "store.outbox.message_id_unparseable" },
};

INSTANTIATE_TEST_SUITE_P(Outbox, OutboxDecodeTest, ::testing::ValuesIn(k_plant_cases),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace store
