// Rule plans on an account whose server has no Trash folder: a private Dovecot instance (own home
// and ports, started through scripts/servers.d/dovecot.sh with LP_DOVECOT_NO_TRASH=1). Deletes are
// counted as skipped and leave the message where it is, while the plan's other effects still
// happen; once a folder the client takes for Trash appears, the same plan moves there.
#include "Support.h"

#include "mailops/RuleRunner.h"

#include <gtest/gtest.h>

#include <random>

namespace mailops::testing {
namespace {

using store::MailRule;
using store::RuleAction;
using RC = store::RuleCondition;
using AK = RuleAction::Kind;

// GoogleTest builds a new fixture object for each test, so the folders one test creates on its
// server and the rows it stores are not there for the next.
class RulesNoTrashIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without dovecot a local run is skipped, but where CI is exactly "true" the test fails,
        // so a CI machine that lost the package can't pass by running nothing.
        if (std::system("command -v dovecot >/dev/null") != 0) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << "dovecot is not installed";
            GTEST_SKIP() << "dovecot is not installed";
        }
        // The order matters: Doveadm needs the configuration of the started server, and both
        // stores are built from the same root key.
        m_server.emplace("notrash", "LP_DOVECOT_NO_TRASH=1", 22000);
        m_dove.emplace(m_server->conf());
        m_root = crypto::Key32::random();
        m_prefs.emplace(store::prefs_store_new(m_db.db(), m_root));
        m_rules = std::make_unique<store::RuleStore>(m_db.db(), m_root);
    }
    // The context holds raw pointers into the fixture, so it must not outlive the test, and SetUp
    // must have filled the stores first.
    RuleRunContext context(const std::string& mailbox)
    {
        return RuleRunContext { &m_db.mailboxes(), &*m_prefs, m_rules.get(), m_db.account_text(),
            plaintext_target(m_server->env()), mailbox };
    }
    std::vector<MessageSummary> listing(const std::string& mailbox)
    {
        auto listed = run_io([&]() { return list_messages_from_server(context(mailbox).target, mailbox, 50); });
        EXPECT_TRUE(listed) << key_of(listed.error());
        // A failed listing is recorded and then read as empty, so the calling test goes on to its
        // own checks instead of reading a missing value.
        return listed.value_or(std::vector<MessageSummary> {});
    }
    // The subject must match exactly and the first hit wins. A miss records a failure and gives 0.
    std::uint32_t uid_of(const std::vector<MessageSummary>& summaries, const std::string& subject)
    {
        for (const auto& s : summaries)
            if (s.subject == subject)
                return s.uid;
        ADD_FAILURE() << subject;
        return 0;
    }
    // Each rule gets a fresh id, is enabled and does not stop processing, so one message can
    // collect the actions of several rules.
    static MailRule rule(RC condition, std::vector<RuleAction> actions)
    {
        return MailRule { core::uuid_v4_bytes(), "r", true, std::move(condition), std::move(actions), false };
    }

    std::optional<PrivateDovecot> m_server;
    std::optional<Doveadm> m_dove;
    TestStore m_db;
    crypto::Key32 m_root;
    std::optional<store::PrefsStore> m_prefs;
    std::unique_ptr<store::RuleStore> m_rules;
};

TEST_F(RulesNoTrashIntegration, deletes_are_skipped_and_the_rest_of_the_plan_still_happens)
{
    const std::string src = "Work";
    const std::string dest = "Filed";
    m_dove->create(src);
    m_dove->create(dest);
    ASSERT_EQ(m_dove->run("mailbox list -u lumen").find("Trash"), std::string::npos);
    for (const char* subject : { "trash-me", "trash-and-flag", "move-me" })
        m_dove->save(src, simple_message(subject, "<" + std::string(subject) + "@lp>"));
    // The move action names its folder by the id of this local row, so the row must exist before
    // the rules are built.
    auto dest_row = m_db.plant_folder(dest);
    // The subject trash-and-flag contains both of the first two texts, so that message is flagged
    // and deleted, while trash-me matches the delete alone.
    const std::vector<MailRule> rules {
        rule(RC::subject_contains("trash-and-flag"), { { AK::Flag, {}, 0 } }),
        rule(RC::subject_contains("trash"), { { AK::Delete, {}, 0 } }),
        rule(RC::subject_contains("move-me"), { { AK::MoveTo, dest_row.id, 0 } }),
    };
    const auto summaries = listing(src);
    ASSERT_EQ(summaries.size(), 3u);
    const auto now = static_cast<std::int64_t>(unix_now_secs());
    auto plan = plan_rules(rules, summaries, m_db.account_id(), now);
    auto report = run_io([&]() { return apply_rule_plan(plan, context(src), summaries); });
    ASSERT_TRUE(report) << key_of(report.error());
    // Three messages match: one is flagged, one moved, and the two deletes are counted as skipped.
    // The flagged message is also one of the skipped ones.
    EXPECT_EQ(rules_run_report_to_json(*report),
        R"({"examined":3,"matched":3,"markedRead":0,"flagged":1,"moved":1,"trashed":0,"snoozed":0,)"
        R"("skippedNoTrash":2,"skippedUnknownFolder":0})");
    // The deleted messages stay, neither expunged nor marked \Deleted, and no Trash was created.
    EXPECT_EQ(m_dove->messages(src), 2u);
    EXPECT_EQ(m_dove->messages(dest), 1u);
    // UIDs from the first listing still hold here, because these two messages never left the
    // folder.
    const auto trash_uid = uid_of(summaries, "trash-me");
    const auto flagged_uid = uid_of(summaries, "trash-and-flag");
    EXPECT_EQ(m_dove->flags(src, trash_uid), "");
    EXPECT_NE(m_dove->flags(src, flagged_uid).find("\\Flagged"), std::string::npos);
    EXPECT_EQ(m_dove->run("mailbox list -u lumen").find("Trash"), std::string::npos);

    // A folder named as clients name Trash is taken for it: the same deletes now move there.
    m_dove->create("Deleted Items");
    // The plan needs a fresh listing: move-me has left the folder and one of the remaining
    // messages is now flagged.
    const auto again = listing(src);
    auto second = plan_rules(rules, again, m_db.account_id(), now);
    auto moved = run_io([&]() { return apply_rule_plan(second, context(src), again); });
    ASSERT_TRUE(moved) << key_of(moved.error());
    EXPECT_EQ(moved->trashed, 2u);
    EXPECT_EQ(moved->skipped_no_trash, 0u);
    EXPECT_EQ(m_dove->messages(src), 0u);
    EXPECT_EQ(m_dove->messages("Deleted Items"), 2u);
}

TEST_F(RulesNoTrashIntegration, new_mail_run_without_trash_moves_the_mark_past_skipped_deletes)
{
    const std::string src = "INBOX";
    m_dove->save(src, simple_message("old", "<old@lp>"));
    ASSERT_TRUE(m_rules->save({ rule(RC::subject_contains("spam"), { { AK::Delete, {}, 0 } }) }, 1));
    // Each run lists the folder again, so mail saved between two runs is seen.
    auto run = [&]() {
        auto summaries = listing(src);
        return run_io([&]() { return run_rules_on_new_mail(context(src), summaries); });
    };
    ASSERT_TRUE(run());
    const auto spam_uid = m_dove->save(src, simple_message("spam offer", "<spam@lp>"));
    auto second = run();
    ASSERT_TRUE(second) << key_of(second.error());
    // The folder holds two messages but one is examined, so the first run had already moved the
    // mark past the old one.
    EXPECT_EQ(second->examined, 1u);
    EXPECT_EQ(second->skipped_no_trash, 1u);
    EXPECT_EQ(m_dove->messages(src), 2u);
    // The skipped message is not planned again on the next run.
    auto third = run();
    ASSERT_TRUE(third) << key_of(third.error());
    // An untouched report means that not even the examined count rose, although the spam message
    // is still in the folder.
    EXPECT_EQ(*third, RulesRunReport {});
    EXPECT_EQ(m_dove->flags(src, spam_uid), "");
}

} // namespace
} // namespace mailops::testing
