// The change queue: replay order, limits and attempt bounds, failures with their errors, missing
// rows, and rows that do not open.
#include "StoreTestSupport.h"

#include "store/ChangeQueue.h"
#include "store/Sql.h"

#include <gtest/gtest.h>

namespace store::testing {
namespace {

class ChangeQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = database_open_with_db_key(dir.path(), crypto::Key32::random());
        ASSERT_TRUE(opened.has_value());
        db = *opened;
        queue = change_queue_store_new(db, root);
        account = add_account();
    }
    core::UuidBytes add_account()
    {
        core::UuidBytes id = core::uuid_v4_bytes();
        run("INSERT INTO accounts (id, display_name_sealed, email_address_sealed, provider_type, "
            "imap_config_sealed, smtp_config_sealed, sync_policy, attachment_policy, remote_content_policy, "
            "draft_policy, encryption_policy, created_at, updated_at) VALUES ('"
            + core::uuid_format(id) + "', x'01', x'01', 'Generic', x'01', x'01', '', '', '', '', '', 0, 0);");
        return id;
    }
    void run(const std::string& sql)
    {
        DbLock lock = db.lock();
        exec_ok(lock.handle(), sql);
    }
    static core::LocalChange flag_change(int n)
    {
        return core::local_change::SetFlag { core::uuid_v4_bytes(), "\\Seen-" + std::to_string(n), true };
    }

    ScratchDir dir;
    crypto::Key32 root = crypto::Key32::random();
    Database db;
    ChangeQueueStore queue;
    core::UuidBytes account {};
};

TEST_F(ChangeQueueTest, empty_account_gives_empty_list)
{
    auto list = pending_changes(queue, account, 8, 50);
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
}

// Ids are random, so ordering ties by id would shuffle changes queued in the same second.
TEST_F(ChangeQueueTest, same_second_changes_replay_in_queueing_order)
{
    std::vector<core::LocalChange> queued;
    for (int i = 0; i < 40; ++i) {
        queued.push_back(flag_change(i));
        ASSERT_TRUE(insert_change(queue, account, queued.back(), 1000 + (i >= 20 ? 1 : 0)));
    }
    auto list = pending_changes(queue, account, 8, 50);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), queued.size());
    for (std::size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ((*list)[i].change, queued[i]) << i;
        EXPECT_EQ((*list)[i].attempts, 0U);
        EXPECT_EQ((*list)[i].account_id, account);
        EXPECT_FALSE((*list)[i].last_error.has_value());
    }
}

TEST_F(ChangeQueueTest, older_time_first_and_limit_keeps_the_oldest)
{
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(insert_change(queue, account, flag_change(i), 5000 - i));
    auto list = pending_changes(queue, account, 8, 50);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 50U);
    EXPECT_EQ(list->front().created_at, 4941);
    EXPECT_EQ(list->back().created_at, 4990);
    auto other = pending_changes(queue, add_account(), 8, 50);
    EXPECT_TRUE(other.has_value() && other->empty());
}

TEST_F(ChangeQueueTest, failures_count_up_keep_the_error_and_reach_the_bound)
{
    ASSERT_TRUE(insert_change(queue, account, flag_change(1), 1));
    core::UuidBytes id = pending_changes(queue, account, 8, 50).value().at(0).id;
    core::MailError error = core::mail_error(core::ErrorCode::ImapUnavailable, "imap.move.failed");
    for (std::uint32_t n = 1; n <= 8; ++n) {
        auto attempts = record_change_failure(queue, id, error);
        ASSERT_TRUE(attempts.has_value());
        EXPECT_EQ(*attempts, n);
    }
    EXPECT_TRUE(pending_changes(queue, account, 8, 50).value().empty());
    auto all = pending_changes(queue, account, 9, 50).value();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].attempts, 8U);
    EXPECT_EQ(all[0].last_error, error);
}

TEST_F(ChangeQueueTest, resolve_removes_and_missing_ids_are_not_found)
{
    ASSERT_TRUE(insert_change(queue, account, flag_change(1), 1));
    core::UuidBytes id = pending_changes(queue, account, 8, 50).value().at(0).id;
    ASSERT_TRUE(resolve_change(queue, id));
    auto resolved = resolve_change(queue, id);
    auto failed = record_change_failure(queue, id, core::mail_error_new(core::ErrorCode::Internal));
    ASSERT_FALSE(resolved.has_value());
    ASSERT_FALSE(failed.has_value());
    for (const core::MailError* e : { &resolved.error(), &failed.error() }) {
        EXPECT_EQ(e->diagnostic, "store.change_queue.not_found");
        EXPECT_EQ(e->message, "This pending change is no longer queued.");
        EXPECT_EQ(e->code, core::ErrorCode::StorageFailure);
    }
}

TEST_F(ChangeQueueTest, unknown_account_is_insert_failed)
{
    auto result = insert_change(queue, core::uuid_v4_bytes(), flag_change(1), 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().diagnostic, "store.change_queue.insert_failed");
}

struct DamageCase {
    const char* name;
    const char* sql;
    const char* diagnostic;
};

const DamageCase k_damage_cases[] = {
    { "change_sealed_for_another_row",
        "UPDATE change_queue SET change_sealed = (SELECT change_sealed FROM change_queue ORDER BY rowid LIMIT 1) "
        "WHERE rowid = (SELECT max(rowid) FROM change_queue);",
        "store.change_queue.crypto_failed" },
    { "change_as_text",
        "UPDATE change_queue SET change_sealed = CAST(change_sealed AS TEXT) WHERE rowid = (SELECT max(rowid) "
        "FROM change_queue);",
        "store.change_queue.row_failed" },
    { "id_not_a_uuid",
        "UPDATE change_queue SET id = 'not-a-uuid' WHERE rowid = (SELECT max(rowid) FROM "
        "change_queue);",
        "store.change_queue.id_unparseable" },
    { "attempts_out_of_range",
        "UPDATE change_queue SET attempts = -1 WHERE rowid = (SELECT max(rowid) FROM change_queue);",
        "store.change_queue.attempts_out_of_range" },
};

class ChangeQueueDamageTest : public ChangeQueueTest, public ::testing::WithParamInterface<DamageCase> { };

// A damaged row is left out and counted as a failed attempt with its error; the account's other
// changes still load, so one bad row cannot hold back the queue.
TEST_P(ChangeQueueDamageTest, damaged_row_is_skipped_and_counted)
{
    ASSERT_TRUE(insert_change(queue, account, flag_change(1), 1));
    ASSERT_TRUE(insert_change(queue, account, flag_change(2), 2));
    ASSERT_TRUE(insert_change(queue, account, flag_change(3), 3));
    run(std::string(GetParam().sql).replace(std::string(GetParam().sql).find("max(rowid)"), 10, "min(rowid) + 1"));
    auto attempts_of_damaged = [&]() {
        DbLock lock = db.lock();
        auto st = Statement::prepare(lock, "SELECT attempts FROM change_queue WHERE rowid = (SELECT min(rowid) + 1 "
                                           "FROM change_queue)");
        EXPECT_TRUE(st && st->step().value_or(false));
        return st->integer(0).value_or(-100);
    };
    const auto before = attempts_of_damaged();
    auto list = pending_changes(queue, account, 8, 50);
    ASSERT_TRUE(list.has_value()) << list.error().diagnostic.value_or("");
    ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ(list->at(0).created_at, 1);
    EXPECT_EQ(list->at(1).created_at, 3);
    EXPECT_EQ(attempts_of_damaged(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeQueueDamageTest, ::testing::ValuesIn(k_damage_cases),
    [](const auto& tested) { return std::string(tested.param.name); });

} // namespace
} // namespace store::testing
