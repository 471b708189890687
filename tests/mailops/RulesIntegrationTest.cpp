// Rule plans carried out against the shared test Dovecot instances, with and without MOVE and
// UIDPLUS: every effect is checked on the server with doveadm and in the store's preferences.
#include "Support.h"

#include "mailops/RuleRunner.h"
#include "mailops/Snooze.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mailops::testing {
namespace {

using store::MailRule;
using store::RuleAction;
using RC = store::RuleCondition;
using AK = RuleAction::Kind;

// The bool parameter picks the server: false is the one with MOVE, true the one without it. The
// servers outlive the tests, so folders get unique names and are removed afterwards, while the
// store and its key are fresh for each test. A test plants rows in the store, saves mail through
// doveadm, lists the folder, applies a plan and then reads the effects back from both sides.
class RulesIntegration : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        m_env = server_env();
        MAILOPS_REQUIRE_SERVERS(m_env);
        m_dove.emplace(m_env[GetParam() ? "LP_DOVECOT_NOEXT_CONF" : "LP_DOVECOT_CONF"]);
        // The key must be set before the next two statements, because the preferences and the rule
        // store are both built with it.
        m_root = crypto::Key32::random();
        m_prefs.emplace(store::prefs_store_new(m_db.db(), m_root));
        m_rules = std::make_unique<store::RuleStore>(m_db.db(), m_root);
    }
    // The created folders go away whole, but Trash is shared by the tests on a server, so only the
    // messages recorded by Message-ID are expunged from it.
    void TearDown() override
    {
        for (const auto& name : m_created)
            m_dove->remove(name);
        for (const auto& id : m_trashed)
            m_dove->run("expunge -u lumen mailbox Trash header Message-ID '" + id + "'", true);
    }
    // The name is recorded once the folder has been created, and TearDown then removes it even if
    // the test stops at a failed assertion.
    std::string folder(std::string_view stem)
    {
        auto name = unique_name(stem);
        m_dove->create(name);
        m_created.push_back(name);
        return name;
    }
    // The context points into the fixture instead of owning the stores, so it must not outlive the
    // test. The port has to follow the same parameter as the doveadm configuration in SetUp, or
    // the checks would look at another server than the one the rules ran on.
    RuleRunContext context(const std::string& mailbox)
    {
        return RuleRunContext { &m_db.mailboxes(), &*m_prefs, m_rules.get(), m_db.account_text(),
            plaintext_target(m_env, GetParam() ? "LP_IMAP_NOEXT_PORT" : "LP_IMAP_PORT"), mailbox };
    }
    // At most 50 messages are requested. A failed listing marks the test as failed but still
    // returns an empty vector, so callers assert the size before they loop over it.
    std::vector<MessageSummary> listing(const std::string& mailbox)
    {
        auto listed = run_io([&]() { return list_messages_from_server(context(mailbox).target, mailbox, 50); });
        EXPECT_TRUE(listed) << key_of(listed.error());
        return listed.value_or(std::vector<MessageSummary> {});
    }
    // The first summary with this subject wins, so subjects must be unique within a test. If none
    // matches, the test fails and 0 comes back, which is never a valid IMAP UID.
    std::uint32_t uid_of(const std::vector<MessageSummary>& summaries, const std::string& subject)
    {
        for (const auto& s : summaries)
            if (s.subject == subject)
                return s.uid;
        ADD_FAILURE() << subject;
        return 0;
    }
    // Builds an enabled rule with a fresh id, so several rules made here can stand in one list
    // without sharing an id.
    static MailRule rule(RC condition, std::vector<RuleAction> actions)
    {
        return MailRule { core::uuid_v4_bytes(), "r", true, std::move(condition), std::move(actions), false };
    }
    // Returns the stored text as it is, without parsing it, so tests can compare the exact JSON
    // and also text that is not JSON. "none" stands for a mark that was never written.
    std::string mark(const std::string& mailbox)
    {
        return get_pref(*m_prefs, rules_mark_name(m_db.account_id(), mailbox)).value().value_or("none");
    }

    std::map<std::string, std::string> m_env;
    // Optional because the configuration it needs is only known once SetUp has read the
    // environment.
    std::optional<Doveadm> m_dove;
    // Declared before the preferences and the rule store, which are built over its database.
    // Members are destroyed in reverse order, so both are gone before the database is.
    TestStore m_db;
    crypto::Key32 m_root;
    std::optional<store::PrefsStore> m_prefs;
    std::unique_ptr<store::RuleStore> m_rules;
    std::vector<std::string> m_created;
    // Message-IDs with their angle brackets, in the form the header search in TearDown expects.
    std::vector<std::string> m_trashed;
};

TEST_P(RulesIntegration, plan_flags_snoozes_moves_and_trashes_in_order)
{
    const auto src = folder("rules-src");
    const auto dest = folder("rules-dest");
    // The tag makes the Message-IDs unique to this run, so the search in the shared Trash can't
    // find a message left by another one.
    const auto tag = unique_name("m");
    for (const char* subject : { "flag-me", "move-me", "trash-me", "snooze-me", "elsewhere" })
        m_dove->save(src, simple_message(subject, "<" + std::string(subject) + "." + tag + "@lp>"));
    // Recorded before the plan runs, so that cleanup also covers a test that stops halfway.
    m_trashed.push_back("<trash-me." + tag + "@lp>");
    // A move action names its folder by the id of the stored row, so the destination needs a row
    // as well as a folder on the server.
    auto dest_row = m_db.plant_folder(dest);
    const auto now = static_cast<std::int64_t>(unix_now_secs());
    // One rule for each subject. "FLAG-ME" has to match "flag-me", so case is ignored. The trash
    // rule also asks for a move, which must not happen once the message is deleted. The last rule
    // moves to a random id that no stored folder has.
    const std::vector<MailRule> rules {
        rule(RC::subject_contains("FLAG-ME"), { { AK::Flag, {}, 0 }, { AK::MarkRead, {}, 0 } }),
        rule(RC::subject_contains("move-me"), { { AK::MoveTo, dest_row.id, 0 }, { AK::MarkRead, {}, 0 } }),
        rule(RC::subject_contains("trash-me"), { { AK::Delete, {}, 0 }, { AK::MoveTo, dest_row.id, 0 } }),
        rule(RC::subject_contains("snooze-me"), { { AK::SnoozeUntil, {}, now + 3600 } }),
        rule(RC::subject_contains("elsewhere"), { { AK::MoveTo, core::uuid_v4_bytes(), 0 } }),
    };
    // The same summaries serve both planning and applying, so the UIDs in the plan are the ones
    // the run checks against.
    const auto summaries = listing(src);
    ASSERT_EQ(summaries.size(), 5u);
    auto plan = plan_rules(rules, summaries, m_db.account_id(), now);
    auto report = run_io([&]() { return apply_rule_plan(plan, context(src), summaries); });
    ASSERT_TRUE(report) << key_of(report.error());
    // Two messages are marked read, flag-me and move-me. Only move-me counts as moved, since
    // trash-me goes to Trash despite its second action, and elsewhere is counted under
    // skippedUnknownFolder while staying where it is.
    EXPECT_EQ(rules_run_report_to_json(*report),
        R"({"examined":5,"matched":5,"markedRead":2,"flagged":1,"moved":1,"trashed":1,"snoozed":1,)"
        R"("skippedNoTrash":0,"skippedUnknownFolder":1})");

    const auto flag_uid = uid_of(summaries, "flag-me");
    EXPECT_NE(m_dove->flags(src, flag_uid).find("\\Flagged"), std::string::npos);
    EXPECT_NE(m_dove->flags(src, flag_uid).find("\\Seen"), std::string::npos);
    // Flags are written before the move, so the moved copy arrives read.
    ASSERT_EQ(m_dove->messages(dest), 1u);
    EXPECT_NE(m_dove->run("fetch -u lumen flags mailbox '" + dest + "' all").find("\\Seen"), std::string::npos);
    const auto in_trash = m_dove->run("search -u lumen mailbox Trash header Message-ID '" + m_trashed.front() + "'");
    EXPECT_FALSE(in_trash.empty());
    // Without MOVE the sources are copied and marked \Deleted; nothing is expunged.
    EXPECT_EQ(m_dove->messages(src), GetParam() ? 5u : 3u);

    auto snoozes = load_snoozes(*m_prefs, m_db.account_text());
    ASSERT_TRUE(snoozes);
    ASSERT_EQ(snoozes->size(), 1u);
    EXPECT_EQ(snoozes->front().uid, uid_of(summaries, "snooze-me"));
    // A UID only identifies a message together with the folder's UIDVALIDITY, so the snooze has to
    // store both.
    EXPECT_EQ(snoozes->front().uid_validity, m_dove->uid_validity(src));
    EXPECT_EQ(snoozes->front().subject, "snooze-me");
    // The fresh listing holds 5 messages without MOVE and 3 with it. The snooze ends an hour after
    // now, so exactly one is hidden, leaving 4 or 2.
    EXPECT_EQ(
        hide_snoozed_messages(*m_prefs, m_db.account_text(), src, listing(src), now).size(), GetParam() ? 4u : 2u);
}

// The attachment mark of a listing comes from each message's structure, by the rules the reader
// lists attachments with: the list, the stored row and a rule "has an attachment" agree with what
// parsing the whole message offers as a download.
struct AttachmentShape {
    // Becomes the subject and the key of the expected results, so it must be unique in the table.
    const char* name;
    /// The Content-Type line's value and the body of the message (CRLF line ends).
    const char* content_type;
    // Follows the blank line after the headers. Its boundary lines must use the boundary named in
    // content_type.
    const char* body;
    // True when at least one part is offered as a download; parts shown inline don't count.
    bool expected;
};

// Neighbouring cases differ in one decisive detail. An image with an inline disposition doesn't
// count, with or without a Content-ID, while a binary part with no disposition does, and so does a
// text part that merely has a name. In the last case the forwarded message is itself inline, but
// the zip inside it still counts. The listing and the synchronisation below each ask for 50
// messages, so the table must not grow beyond that.
const std::vector<AttachmentShape> k_attachment_shapes = {
    { "plain_text", "text/plain; charset=us-ascii", "just words\r\n", false },
    { "pdf_attached", "multipart/mixed; boundary=b",
        "--b\r\nContent-Type: text/plain\r\n\r\nsee file\r\n--b\r\nContent-Type: application/pdf; name=r.pdf\r\n"
        "Content-Disposition: attachment; filename=r.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0x\r\n--b--\r\n",
        true },
    { "inline_image_with_content_id", "multipart/related; boundary=b",
        "--b\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:logo\">\r\n--b\r\nContent-Type: image/png\r\n"
        "Content-ID: <logo>\r\nContent-Disposition: inline; filename=logo.png\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "iVBORw0K\r\n--b--\r\n",
        false },
    { "text_part_offered_as_file", "multipart/mixed; boundary=b",
        "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n--b\r\nContent-Type: text/plain\r\n"
        "Content-Disposition: attachment; filename=notes.txt\r\n\r\nnotes\r\n--b--\r\n",
        true },
    { "text_part_named_by_rfc2231", "multipart/mixed; boundary=b",
        "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n--b\r\nContent-Type: text/plain; name*=utf-8''n%C3%B6tes.txt\r\n"
        "\r\nnotes\r\n--b--\r\n",
        true },
    { "forwarded_message", "multipart/mixed; boundary=b",
        "--b\r\nContent-Type: text/plain\r\n\r\nforwarded below\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n"
        "From: x@lumen.test\r\nSubject: inner\r\n\r\ninner body\r\n--b--\r\n",
        true },
    { "alternative_only", "multipart/alternative; boundary=b",
        "--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--b--\r\n",
        false },
    { "inline_image_without_content_id", "multipart/mixed; boundary=b",
        "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n--b\r\nContent-Type: image/jpeg\r\nContent-Disposition: inline\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n/9j/4AAQ\r\n--b--\r\n",
        false },
    { "binary_without_disposition", "multipart/mixed; boundary=b",
        "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n--b\r\nContent-Type: application/octet-stream\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--b--\r\n",
        true },
    { "attachment_inside_a_forwarded_message", "multipart/mixed; boundary=b",
        "--b\r\nContent-Type: text/plain\r\n\r\nfwd\r\n--b\r\nContent-Type: message/rfc822\r\nContent-Disposition: inline\r\n\r\n"
        "From: x@lumen.test\r\nSubject: inner\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n"
        "Content-Type: text/plain\r\n\r\ninner\r\n--c\r\nContent-Type: application/zip\r\n"
        "Content-Disposition: attachment; filename=a.zip\r\n\r\nPK\r\n--c--\r\n--b--\r\n",
        true },
};

TEST_P(RulesIntegration, attachment_mark_follows_the_structure_in_the_list_the_store_and_rules)
{
    const auto src = folder("rules-attach");
    const auto tag = unique_name("a");
    // Keyed by subject, so the checks don't depend on the order in which the server lists the
    // messages.
    std::map<std::string, bool> expected;
    for (const auto& shape : k_attachment_shapes) {
        std::string raw = std::string("From: Me <me@lumen.test>\r\nTo: A <a@lumen.test>\r\nSubject: ") + shape.name
            + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + shape.name + "." + tag
            + "@lp>\r\nMIME-Version: 1.0\r\nContent-Type: " + shape.content_type + "\r\n\r\n" + shape.body;
        auto parsed = mime::parse_message(std::string_view(raw));
        ASSERT_TRUE(parsed) << shape.name;
        // The parser's list also holds inline parts, so a list that isn't empty is no proof of a
        // download.
        const bool offered = std::any_of(
            parsed->attachments.begin(), parsed->attachments.end(), [](const auto& a) { return !a.inline_; });
        EXPECT_EQ(offered, shape.expected) << shape.name << ": the parser offers another answer";
        m_dove->save(src, raw);
        expected[shape.name] = shape.expected;
    }
    const auto summaries = listing(src);
    // Without this check, an empty or short listing would let the loops below pass without testing
    // every shape.
    ASSERT_EQ(summaries.size(), k_attachment_shapes.size());
    std::uint32_t with = 0;
    for (const auto& s : summaries) {
        ASSERT_TRUE(s.subject);
        EXPECT_EQ(s.has_attachments, expected.at(*s.subject)) << *s.subject;
        // Counts the shapes expected to carry the mark, 6 of the 10, for comparison with what the
        // rule matches and flags.
        with += expected.at(*s.subject) ? 1 : 0;
    }

    const auto now = static_cast<std::int64_t>(unix_now_secs());
    // Flagging leaves the messages in place, so the UIDs from the listing can still be used to
    // read the flags back.
    auto plan = plan_rules({ rule(RC::has_attachment(), { { AK::Flag, {}, 0 } }) }, summaries, m_db.account_id(), now);
    EXPECT_EQ(plan.matched, with);
    auto report = run_io([&]() { return apply_rule_plan(plan, context(src), summaries); });
    ASSERT_TRUE(report) << key_of(report.error());
    EXPECT_EQ(report->flagged, with);
    // Checked in both directions: a message with the mark must be flagged, and one without it must
    // not be.
    for (const auto& s : summaries)
        EXPECT_EQ(m_dove->flags(src, s.uid).find("\\Flagged") != std::string::npos, s.has_attachments) << *s.subject;

    // The rows a synchronisation stores carry the same mark.
    auto row = m_db.plant_folder(src);
    MailAccount account = plaintext_account(m_env, m_db, GetParam() ? "LP_IMAP_NOEXT_PORT" : "LP_IMAP_PORT");
    auto synced = run_io([&]() { return sync_mailbox(m_env["LP_IMAP_PASSWORD"], m_db.stores(), account, src, 50); });
    ASSERT_TRUE(synced) << key_of(synced.error());
    auto stored = m_db.messages().list(row.id, 100);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), k_attachment_shapes.size());
    // A row without a subject looks up the empty string, which no shape uses, so at() throws
    // instead of letting the row pass.
    for (const auto& m : *stored)
        EXPECT_EQ(m.has_attachments, expected.at(m.subject.value_or(""))) << m.subject.value_or("");
}

TEST_P(RulesIntegration, moves_into_the_listed_folder_and_trash_inside_trash_do_nothing)
{
    const auto src = folder("rules-self");
    const auto uid = m_dove->save(src, simple_message("self", "<self@lp>"));
    auto self_row = m_db.plant_folder(src);
    // The plan is filled in by hand, so this tests how a plan is applied, independently of what
    // planning would put into it.
    RulePlan plan;
    plan.matched = 1;
    plan.moves[self_row.id] = { uid };
    auto summaries = listing(src);
    auto report = run_io([&]() { return apply_rule_plan(plan, context(src), summaries); });
    ASSERT_TRUE(report) << key_of(report.error());
    // The counters are unsigned, so a sum of zero means both are zero: the move is neither carried
    // out nor reported as an unknown folder.
    EXPECT_EQ(report->moved + report->skipped_unknown_folder, 0u);
    EXPECT_EQ(m_dove->messages(src), 1u);

    RulePlan in_trash;
    // No message is saved for this UID. The summary is made up to match, with the real UIDVALIDITY
    // of Trash so that the run isn't refused as outdated.
    in_trash.trash = { 4000000000u };
    MessageSummary listed;
    listed.uid = 4000000000u;
    listed.uid_validity = m_dove->uid_validity("Trash");
    auto trashed = run_io([&]() { return apply_rule_plan(in_trash, context("Trash"), { listed }); });
    ASSERT_TRUE(trashed) << key_of(trashed.error());
    EXPECT_EQ(trashed->trashed + trashed->skipped_no_trash, 0u);

    // A plan that changes nothing opens no session: an unreachable server is never noticed.
    auto offline = context(src);
    // Only the port changes. Any attempt to connect would fail and turn the result below into an
    // error.
    offline.target.port = 1;
    RulePlan nothing;
    // The match count is carried into the report even though there is nothing to do on the server.
    nothing.matched = 2;
    auto quiet = run_io([&]() { return apply_rule_plan(nothing, offline, summaries); });
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->matched, 2u);
}

TEST_P(RulesIntegration, new_mail_runs_above_the_mark_and_restarts_after_a_uidvalidity_change)
{
    const auto src = folder("rules-new");
    m_dove->save(src, simple_message("new-old", "<o1@lp>"));
    ASSERT_TRUE(m_rules->save({ rule(RC::subject_contains("new"), { { AK::MarkRead, {}, 0 } }) }, 1));
    // Lists the folder again on each call, so every run sees the mail saved since the last one.
    auto run = [&]() {
        auto summaries = listing(src);
        return run_io([&]() { return run_rules_on_new_mail(context(src), summaries); });
    };
    // First listing: nothing runs, the mark is written.
    auto first = run();
    ASSERT_TRUE(first) << key_of(first.error());
    // The subject matches the rule, yet the report stays empty: mail already there at the first
    // listing is not touched.
    EXPECT_EQ(*first, RulesRunReport {});
    const auto validity = m_dove->uid_validity(src);
    EXPECT_EQ(mark(src), R"({"uid_validity":)" + std::to_string(validity) + R"(,"last_uid":1})");
    EXPECT_EQ(m_dove->flags(src, 1), "");

    const auto second_uid = m_dove->save(src, simple_message("new-2", "<o2@lp>"));
    auto second = run();
    ASSERT_TRUE(second) << key_of(second.error());
    // The listing holds two messages, but only UID 2 lies above the mark of 1, so one is examined.
    EXPECT_EQ(second->examined, 1u);
    EXPECT_EQ(second->marked_read, 1u);
    EXPECT_NE(m_dove->flags(src, second_uid).find("\\Seen"), std::string::npos);
    EXPECT_EQ(m_dove->flags(src, 1), "");
    EXPECT_EQ(mark(src), R"({"uid_validity":)" + std::to_string(validity) + R"(,"last_uid":2})");

    // The server renumbers the folder: no rule runs and the mark restarts from the new value.
    m_dove->run("mailbox update -u lumen --uid-validity " + std::to_string(validity + 1000) + " '" + src + "'");
    // The UID is taken from the save instead of being assumed, and the expected mark is built from
    // it.
    const auto third_uid = m_dove->save(src, simple_message("new-3", "<o3@lp>"));
    auto third = run();
    ASSERT_TRUE(third) << key_of(third.error());
    EXPECT_EQ(*third, RulesRunReport {});
    EXPECT_EQ(m_dove->flags(src, third_uid), "");
    EXPECT_EQ(mark(src),
        R"({"uid_validity":)" + std::to_string(validity + 1000) + R"(,"last_uid":)" + std::to_string(third_uid) + "}");

    // A run that fails (the folder renumbered after listing) keeps the mark, so it plans again.
    const auto before = mark(src);
    m_dove->save(src, simple_message("new-4", "<o4@lp>"));
    // The listing must come before the next renumbering. Its summaries then carry validity + 1000
    // while the server already reports validity + 2000, which is what makes the run fail.
    auto summaries = listing(src);
    m_dove->run("mailbox update -u lumen --uid-validity " + std::to_string(validity + 2000) + " '" + src + "'");
    auto failed = run_io([&]() { return run_rules_on_new_mail(context(src), summaries); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, core::ErrorCode::UidValidityChanged);
    // The mark still lies below new-4, so a later run can't mistake that message for one already
    // handled.
    EXPECT_EQ(mark(src), before);

    // With every rule disabled the mark is neither read nor written.
    ASSERT_TRUE(m_rules->save(
        { MailRule { core::uuid_v4_bytes(), "off", false, RC::larger_than(0), { { AK::MarkRead, {}, 0 } }, false } },
        2));
    // Text that can't be parsed shows both halves: reading it would disturb the run, and writing a
    // mark would replace it.
    ASSERT_TRUE(set_pref(*m_prefs, rules_mark_name(m_db.account_id(), src), "not json", 1));
    auto disabled = run();
    ASSERT_TRUE(disabled) << key_of(disabled.error());
    EXPECT_EQ(mark(src), "not json");
}

TEST_P(RulesIntegration, a_failing_second_group_keeps_the_first_moved_and_the_flags_set)
{
    const auto src = folder("rules-fail");
    const auto first_uid = m_dove->save(src, simple_message("one", "<g1@lp>"));
    const auto second_uid = m_dove->save(src, simple_message("two", "<g2@lp>"));
    // Only rows are planted here. One of the two folders must stay absent from the server so that
    // its move fails.
    auto row_a = m_db.plant_folder(unique_name("rules-ga"));
    auto row_b = m_db.plant_folder(unique_name("rules-gb"));
    // Groups run in id order: the folder that exists on the server goes first.
    const auto& first_row = row_a.id < row_b.id ? row_a : row_b;
    const auto& second_row = row_a.id < row_b.id ? row_b : row_a;
    m_dove->create(first_row.remote_identifier);
    // This folder doesn't come from folder(), so it has to be registered for removal by hand.
    m_created.push_back(first_row.remote_identifier);
    RulePlan plan;
    plan.matched = 2;
    // The read flag belongs to the message whose move will fail, which shows that flags are
    // written before the moves and are not undone.
    plan.flag_updates[second_uid] = PlannedFlags { true, false, false };
    plan.marked_read = 1;
    plan.moves[first_row.id] = { first_uid };
    plan.moves[second_row.id] = { second_uid };
    auto summaries = listing(src);
    auto report = run_io([&]() { return apply_rule_plan(plan, context(src), summaries); });
    ASSERT_FALSE(report);
    // The first group's move stands although the run as a whole returned an error.
    EXPECT_EQ(m_dove->messages(first_row.remote_identifier), 1u);
    EXPECT_NE(m_dove->flags(src, second_uid).find("\\Seen"), std::string::npos);
}

// Runs every test once per server and puts the readable name in the test's name in place of an
// index.
INSTANTIATE_TEST_SUITE_P(Servers, RulesIntegration, ::testing::Values(false, true),
    [](const auto& tested) { return tested.param ? std::string("without_move") : std::string("main"); });

} // namespace
} // namespace mailops::testing
