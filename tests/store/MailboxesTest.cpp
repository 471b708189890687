#include "store/Mailboxes.h"
#include "RecordTestSupport.h"

#include <gtest/gtest.h>

namespace store {
namespace {

std::string mailboxes_diag(const core::MailError& e)
{
    return e.diagnostic.value_or("");
}

class MailboxesTest : public testing::StoreTest<MailboxStore> {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        m_account = add_account_row();
    }

    Mailbox folder(std::string name, std::int64_t created = 10)
    {
        Mailbox m;
        m.id = core::uuid_v4_bytes();
        m.account_id = m_account;
        m.remote_identifier = std::move(name);
        m.display_name = "Shown";
        m.special_use = SpecialUse::Archive;
        m.delimiter = "/";
        m.attributes = { "\\HasNoChildren", "\\Archive" };
        m.uid_validity = 4294967295u;
        m.highest_mod_sequence = 9223372036854775807ull;
        m.last_uid = 12;
        m.sync_state = SyncState::Synced;
        m.created_at = created;
        m.updated_at = created;
        return m;
    }

    Uuid m_account {};
};

TEST_F(MailboxesTest, upsert_by_exact_remote_name_keeps_id_and_created_at)
{
    auto inbox = folder("INBOX", 5);
    EXPECT_EQ(m_store->upsert(inbox).value_or(Uuid {}), inbox.id);
    auto again = folder("INBOX", 99);
    again.uid_validity.reset();
    again.highest_mod_sequence.reset();
    again.last_uid.reset();
    again.sync_state = SyncState::NeverSynced;
    again.attributes.clear();
    again.delimiter.reset();
    EXPECT_EQ(m_store->upsert(again).value_or(Uuid {}), inbox.id);
    for (const char* other : { "Inbox", " INBOX" })
        EXPECT_NE(m_store->upsert(folder(other)).value_or(inbox.id), inbox.id) << other;
    auto listed = m_store->list(m_account);
    ASSERT_TRUE(listed.has_value()) << mailboxes_diag(listed.error());
    ASSERT_EQ(listed->size(), 3u);
    auto stored = listed->front();
    EXPECT_EQ(stored.id, inbox.id);
    EXPECT_EQ(stored.created_at, 5);
    EXPECT_EQ(stored.updated_at, 99);
    EXPECT_FALSE(stored.uid_validity || stored.highest_mod_sequence || stored.last_uid || stored.delimiter);
    EXPECT_TRUE(stored.attributes.empty());
    EXPECT_EQ(query_int("SELECT count(*) FROM mailboxes WHERE attributes_sealed IS NULL"), 0);

    // The same name under another account is another row.
    auto second_account = add_account_row();
    auto elsewhere = folder("INBOX");
    elsewhere.account_id = second_account;
    EXPECT_EQ(m_store->upsert(elsewhere).value_or(Uuid {}), elsewhere.id);
    EXPECT_EQ(query_int("SELECT count(DISTINCT remote_identifier_fp) FROM mailboxes"), 4);
}

TEST_F(MailboxesTest, round_trip_and_counter_limits)
{
    auto m = folder("Archive/2024");
    ASSERT_TRUE(m_store->upsert(m).has_value());
    EXPECT_EQ(m_store->list(m_account)->front(), m);
    auto too_big = folder("Big");
    too_big.highest_mod_sequence = 9223372036854775808ull;
    auto r = m_store->upsert(too_big);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(mailboxes_diag(r.error()), "store.mailboxes.modseq_out_of_range");
    EXPECT_TRUE(m_store->list(core::uuid_v4_bytes())->empty());
}

struct PlantCaseMailboxes {
    const char* name;
    const char* sql;
    const char* key;
};

class MailboxDecodeTest : public MailboxesTest, public ::testing::WithParamInterface<PlantCaseMailboxes> { };

TEST_P(MailboxDecodeTest, planted_row)
{
    const auto& c = GetParam();
    auto planted = folder("A", 1);
    auto donor = folder("B", 2);
    ASSERT_TRUE(m_store->upsert(planted).has_value());
    ASSERT_TRUE(m_store->upsert(donor).has_value());
    sql(c.sql, { uuid_text(planted.id), uuid_text(donor.id) });
    auto listed = m_store->list(m_account);
    if (std::string(c.key).empty()) {
        ASSERT_TRUE(listed.has_value()) << mailboxes_diag(listed.error());
        return;
    }
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(mailboxes_diag(listed.error()), c.key);
}

#define ON " WHERE id = ?1 AND ?2 IS NOT NULL"
INSTANTIATE_TEST_SUITE_P(Mailboxes, MailboxDecodeTest,
    ::testing::Values(PlantCaseMailboxes { "attributes_null", "UPDATE mailboxes SET attributes_sealed = NULL" ON, "" },
        PlantCaseMailboxes { "long_delimiter", "UPDATE mailboxes SET delimiter = './'" ON, "" },
        PlantCaseMailboxes { "empty_delimiter", "UPDATE mailboxes SET delimiter = ''" ON, "" },
        PlantCaseMailboxes { "special_use_lower", "UPDATE mailboxes SET special_use = 'inbox'" ON,
            "store.mailboxes.variant_decode_failed" },
        PlantCaseMailboxes { "sync_state_unknown", "UPDATE mailboxes SET sync_state = 'Done'" ON,
            "store.mailboxes.variant_decode_failed" },
        PlantCaseMailboxes { "uid_validity_negative", "UPDATE mailboxes SET uid_validity = -1" ON,
            "store.mailboxes.uid_validity_out_of_range" },
        PlantCaseMailboxes { "last_uid_2_pow_32", "UPDATE mailboxes SET last_uid = 4294967296" ON,
            "store.mailboxes.last_uid_out_of_range" },
        PlantCaseMailboxes { "modseq_negative", "UPDATE mailboxes SET highest_mod_sequence = -1" ON,
            "store.mailboxes.modseq_out_of_range" },
        PlantCaseMailboxes { "name_from_other_row",
            "UPDATE mailboxes SET remote_identifier_sealed = (SELECT remote_identifier_sealed FROM mailboxes WHERE id "
            "= ?2) WHERE id = ?1",
            "store.mailboxes.crypto_failed" },
        PlantCaseMailboxes { "name_as_text",
            "UPDATE mailboxes SET remote_identifier_sealed = CAST(remote_identifier_sealed AS TEXT)" ON,
            "store.mailboxes.row_failed" }),
    [](const auto& p) { return std::string(p.param.name); });
#undef ON

TEST_F(MailboxesTest, delimiter_reads_back_as_its_first_character)
{
    auto m = folder("X");
    ASSERT_TRUE(m_store->upsert(m).has_value());
    sql("UPDATE mailboxes SET delimiter = '\xC3\xA9/'");
    EXPECT_EQ(m_store->list(m_account)->front().delimiter, std::optional<std::string>("\xC3\xA9"));
    EXPECT_EQ(mailbox_not_found_error().message, "This folder is no longer in the local database.");
    EXPECT_EQ(mailboxes_diag(mailbox_not_found_error()), "store.mailboxes.not_found");
}

} // namespace
} // namespace store

namespace store {
namespace {

// The synchronisation writes: first UIDVALIDITY recorded, unchanged, and a reset that keeps the
// folder's message rows but forgets their UIDs in the same transaction.
TEST_F(MailboxesTest, uid_validity_reconcile_records_keeps_and_resets)
{
    auto box = folder("Work");
    box.uid_validity.reset();
    ASSERT_TRUE(m_store->upsert(box));
    EXPECT_EQ(m_store->reconcile_uid_validity(box.id, 7, 50).value(), UidValidityOutcome::FirstRecorded);
    EXPECT_EQ(m_store->reconcile_uid_validity(box.id, 7, 51).value(), UidValidityOutcome::Unchanged);
    sql("INSERT INTO messages (id, account_id, mailbox_id, remote_uid, thread_id, recipients_sealed, date_received, "
        "flags_sealed, size_bytes, body_state, has_attachments, created_at, updated_at) VALUES (?1, ?2, ?3, 12, ?1, "
        "x'00', 0, x'00', 0, 'Downloaded', 0, 0, 0)",
        { uuid_text(core::uuid_v4_bytes()), uuid_text(m_account), uuid_text(box.id) });
    EXPECT_EQ(m_store->reconcile_uid_validity(box.id, 8, 52).value(), UidValidityOutcome::Changed);
    auto after = m_store->get(box.id).value();
    EXPECT_EQ(after.uid_validity, 8u);
    EXPECT_EQ(after.last_uid, std::nullopt);
    EXPECT_EQ(after.highest_mod_sequence, std::nullopt);
    EXPECT_EQ(after.sync_state, SyncState::NeedsReconciliation);
    EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE remote_uid IS NULL"), 1);
    ASSERT_TRUE(m_store->note_progress(box.id, 30, 53));
    after = m_store->get(box.id).value();
    EXPECT_EQ(after.last_uid, 30u);
    EXPECT_EQ(after.sync_state, SyncState::Synced);
    ASSERT_TRUE(m_store->note_error(box.id, 54));
    EXPECT_EQ(m_store->get(box.id).value().sync_state, SyncState::Error);
    const auto missing = core::uuid_v4_bytes();
    for (auto result : { m_store->note_progress(missing, 1, 1), m_store->note_error(missing, 1) })
        EXPECT_EQ(mailboxes_diag(result.error()), "store.mailboxes.not_found");
    EXPECT_EQ(mailboxes_diag(m_store->reconcile_uid_validity(missing, 1, 1).error()), "store.mailboxes.not_found");
    EXPECT_EQ(mailboxes_diag(m_store->get(missing).error()), "store.mailboxes.not_found");
    EXPECT_EQ(m_store->find_by_remote(m_account, "work").value(), std::nullopt);
    EXPECT_EQ(m_store->find_by_remote(m_account, "Work").value()->id, box.id);
}

} // namespace
} // namespace store
