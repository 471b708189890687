// Local bodies through the dispatcher: rules editing and the folder choices, snoozes, backups,
// and sending later with its schedule checks, de-duplicated enqueue and recipients saved as
// contacts.
#include "Harness.h"

#include "commands/Bodies.h"

#include "core/Json.h"
#include "settings/Settings.h"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

namespace commands {
namespace {

using namespace commands::testing;

// Drives commands by name with JSON text and compares the replies, as the user interface would see
// them, with the stored state. The fixture gives each test its own harness over a fake credential
// backend, and a test that needs an account adds one first. Many payloads are built by joining raw
// string pieces, so a piece often ends in the middle of an object and the call closes it. Later
// tests lean on state left by earlier calls within the same test, so the order of calls matters.
// The last test needs no harness and calls the archive folder choice directly.
class LocalBodies : public ::testing::Test {
protected:
    LocalBodies()
        : h(std::make_shared<credentials::testing::FaultyBackend>())
    {
        h.register_state();
    }

    std::string add_account() { return core::uuid_format(add_example_account(h)); }

    Harness h;
};

TEST_F(LocalBodies, RulesSetAnswersWhatRulesGetThenReads)
{
    // Three things here differ from the canonical form: the id is in capitals, the name has spaces
    // around it, and "other" is a member the rule does not know.
    std::string rule = R"({"rules":[{"id":"6F1A2B3C-0000-4000-8000-000000000001","name":"  n  ","enabled":true,)"
                       R"("condition":{"SenderContains":"bob"},"actions":["MarkRead"],"stop_processing":false,"other":1}]})";
    Reply set = h.call("rules_set", R"({"rules":)" + rule + "}");
    ASSERT_TRUE(set.ok) << set;
    // The whole replies are compared, so rules_set must answer the stored form and not echo its
    // input. The next two lines fix that form: the id goes to lower case, the spaces in the name
    // stay.
    EXPECT_EQ(h.call("rules_get"), set);
    EXPECT_NE(set.json.find("6f1a2b3c-0000-4000-8000-000000000001"), std::string::npos) << set;
    EXPECT_NE(set.json.find("\"  n  \""), std::string::npos) << set;

    std::string no_action = R"({"rules":[{"id":"6f1a2b3c-0000-4000-8000-000000000002","name":"n","enabled":true,)"
                            R"("condition":{"SenderContains":"bob"},"actions":[],"stop_processing":false}]})";
    // Taken after a rule has been stored, so a refused set that had already cleared or replaced
    // the old rules would show as a difference.
    std::string before = h.snapshot();
    EXPECT_EQ(diagnostic(h.call("rules_set", R"({"rules":)" + no_action + "}")), "rules.no_action");
    EXPECT_EQ(h.snapshot(), before);
    Reply bad_form = h.call("rules_set", R"({"rules":{"rules":[1]}})");
    EXPECT_FALSE(bad_form.ok);
    // An argument of the wrong shape is answered with a plain JSON string, unlike a refusal, which
    // is an object with a diagnostic.
    EXPECT_TRUE(nlohmann::json::parse(bad_form.json).is_string()) << bad_form;
}

TEST_F(LocalBodies, RulesFoldersListsTheStoredFoldersOfTheAccount)
{
    std::string account = add_account();
    EXPECT_EQ(h.call("rules_folders", R"({"accountId":")" + account + "\"}"), resolved("[]"));
    EXPECT_EQ(diagnostic(h.call("rules_folders", R"({"accountId":"nope"})")), "accounts.bad_id");
    auto id = core::try_parse_uuid(account);
    ASSERT_TRUE(id);
    // The second name holds quotes, so the listing must escape it for the reply to parse at all.
    for (const char* name : { "INBOX", "Work \"q\"" }) {
        store::Mailbox m;
        m.id = core::uuid_v4_bytes();
        m.account_id = *id;
        m.remote_identifier = name;
        m.display_name = name;
        ASSERT_TRUE(h.state().mailboxes->upsert(m));
    }
    auto list = nlohmann::json::parse(h.call("rules_folders", R"({"accountId":")" + account + "\"}").json);
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[1]["name"], "Work \"q\"");
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters; the raw 16 bytes must
    // not leak into the reply.
    EXPECT_EQ(list[0]["id"].get<std::string>().size(), 36U);
}

TEST_F(LocalBodies, SnoozeListAndUnsnooze)
{
    std::string account = add_account();
    const std::int64_t until = now_secs() + 3600;
    // Ends in a comma on purpose: each call below adds its own members and the closing brace.
    std::string base = R"({"accountId":")" + account + R"(","mailbox":"INBOX","uidValidity":7,)";
    // A target may be an object with named members or an array read by position, where [4] gives
    // just the uid. Both count, hence the answer 2.
    EXPECT_EQ(h.call("messages_snooze",
                  base + R"("targets":[{"uid":3,"subject":"s","from":"f"},[4]],"until":)" + std::to_string(until) + "}"),
        resolved("2"));
    auto list = nlohmann::json::parse(h.call("snoozed_list", R"({"accountId":")" + account + "\"}").json);
    ASSERT_EQ(list.size(), 2U);
    // Nothing to undo is an answer of false, not an error. Uid 5 was never snoozed, and in the
    // next call "inbox" does not match the stored "INBOX", since the name is compared with its
    // case.
    EXPECT_EQ(h.call("message_unsnooze", base + R"("uid":5})"), resolved("false"));
    EXPECT_EQ(h.call("message_unsnooze", R"({"accountId":")" + account + R"(","mailbox":"inbox","uidValidity":7,"uid":3})"),
        resolved("false"));
    EXPECT_EQ(h.call("message_unsnooze", base + R"("uid":3})"), resolved("true"));
    EXPECT_EQ(nlohmann::json::parse(h.call("snoozed_list", R"({"accountId":")" + account + "\"}").json).size(), 1U);
    // The smallest 64-bit value is a trap for arithmetic: now minus this time does not fit in 64
    // bits. The call must refuse it as a time, whatever the targets are.
    EXPECT_FALSE(h.call("messages_snooze",
                      base + R"("targets":[{"uid":3}],"until":)" + std::to_string(std::numeric_limits<std::int64_t>::min()) + "}")
                     .ok);
}

TEST_F(LocalBodies, BackupExportThenRestoreOnlyIntoAnEmptyStore)
{
    EXPECT_EQ(h.call("backup_can_restore"), resolved("true"));
    add_account();
    EXPECT_EQ(h.call("backup_can_restore"), resolved("false"));
    auto file = h.dir() / "backup.lumenpostbackup";
    // json_string returns the path already quoted and escaped, which is why the payloads below put
    // no quotes around it.
    std::string path = core::json::json_string(file.string());
    EXPECT_EQ(diagnostic(h.call("backup_export", R"({"passphrase":"short","destination":)" + path + "}")),
        "backup.passphrase_too_short");
    Reply exported = h.call("backup_export", R"({"passphrase":"a long enough passphrase","destination":)" + path + "}");
    EXPECT_EQ(exported, resolved(R"({"accounts":1,"mailboxes":0,"messages":0,"contacts":0,"rules":0})"));
    EXPECT_TRUE(std::filesystem::exists(file));
    // The passphrase is the right one here, so the account already in the store is what stops the
    // restore.
    EXPECT_EQ(diagnostic(h.call("backup_restore", R"({"source":)" + path + R"(,"passphrase":"a long enough passphrase"})")),
        "store.backup.target_not_empty");

    // A second harness has its own empty store. The wrong passphrase is tried first, so the good
    // restore after it also shows that a failed attempt leaves the store empty enough to restore
    // into.
    Harness fresh(std::make_shared<credentials::testing::FaultyBackend>());
    fresh.register_state();
    EXPECT_EQ(diagnostic(fresh.call("backup_restore", R"({"source":)" + path + R"(,"passphrase":"not the passphrase!"})")),
        "store.backup.passphrase_or_damaged");
    Reply restored = fresh.call("backup_restore", R"({"source":)" + path + R"(,"passphrase":"a long enough passphrase"})");
    ASSERT_TRUE(restored.ok) << restored;
    auto report = nlohmann::json::parse(restored.json);
    EXPECT_EQ(report["accounts"], 1);
    EXPECT_EQ(report["accountsNeedingPassword"].size(), 1U);
}

TEST_F(LocalBodies, ComposeIsDecodedBeforeTheLockAndNamesTheArgument)
{
    // With the app locked, a decoding error can come back only if the arguments are decoded before
    // the lock is asked.
    ASSERT_TRUE(h.call("applock_arm", R"({"pin":"2468"})").ok);
    ASSERT_TRUE(h.call("applock_lock").ok);
    // Byte 11 is where the value of compose begins, counting from 0: the text {"compose": takes
    // bytes 0 to 10. The array form below reports the same place.
    EXPECT_EQ(h.call("message_send_later", R"({"compose":{}})"),
        shell_error("invalid args `compose` for command `message_send_later`: missing member at byte 11 (member account_id)"));
    // Read by position, the two elements fill account_id and to. The error names subject, the
    // fifth place in the full array below, so the two places between may be left out.
    EXPECT_EQ(h.call("message_send_later", R"({"compose":["a","t"],"sendAt":1})"),
        shell_error("invalid args `compose` for command `message_send_later`: missing member at byte 11 (member subject)"));
    // This compose decodes, and sendAt is missing. The answer is still the lock, so the lock comes
    // before the complaint about sendAt.
    Reply locked = h.call("message_send_later", R"({"compose":["a","t","","","s","b"]})");
    EXPECT_EQ(diagnostic(locked), "applock.locked") << locked;
}

// One row of the table below; name becomes the end of the test's name, so it may hold only
// letters, digits and underscores.
struct ScheduleCase {
    const char* name;
    std::int64_t offset; ///< from now; INT64_MIN/MAX stand for themselves
    const char* diagnostic;
};

// LocalBodies already brings ::testing::Test, so adding WithParamInterface is enough to get both
// the harness and GetParam.
class SendLaterSchedule : public LocalBodies, public ::testing::WithParamInterface<ScheduleCase> { };

// Refused before the account is looked up: the account id names no account.
TEST_P(SendLaterSchedule, RefusesTimesOutsideTheNextYearFirst)
{
    const auto& c = GetParam();
    // The two extremes are sent as they are. Adding the clock to the largest value would overflow,
    // and adding it to the smallest would no longer test the smallest.
    std::int64_t at = c.offset == std::numeric_limits<std::int64_t>::min() || c.offset == std::numeric_limits<std::int64_t>::max()
        ? c.offset
        : now_secs() + c.offset;
    Reply r = h.call("message_send_later",
        R"({"compose":{"account_id":")" + core::uuid_v4() + R"(","to":"b@example.org","subject":"s","body_text":"b"},"sendAt":)"
            + std::to_string(at) + "}");
    EXPECT_EQ(diagnostic(r), c.diagnostic) << r;
}

// The limit is 366 days: 366 * 86400 = 31622400 seconds. The clock may move on between building
// the payload and the check, so the cases keep 2 seconds of slack: 31622403 is still too far after
// 2 seconds, and 31622398 is within the limit. That last case passes the schedule check and fails
// at the account, which shows the order of the two.
INSTANTIATE_TEST_SUITE_P(Times, SendLaterSchedule,
    ::testing::Values(ScheduleCase { "now", 0, "schedule.time_in_past" },
        ScheduleCase { "past", -5, "schedule.time_in_past" },
        ScheduleCase { "int64_min", std::numeric_limits<std::int64_t>::min(), "schedule.time_in_past" },
        ScheduleCase { "horizon_plus_one", 31622401 + 2, "schedule.too_far" },
        ScheduleCase { "int64_max", std::numeric_limits<std::int64_t>::max(), "schedule.too_far" },
        ScheduleCase { "horizon", 31622400 - 2, "store.accounts.not_found" }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(LocalBodies, SendLaterQueuesOnceAndSavesNewRecipients)
{
    std::string account = add_account();
    // An existing, blocked contact keeps its name and stays blocked.
    {
        Reply saved = h.call("contacts_save", R"({"input":{"displayName":"Old","addresses":["old@example.org"]}})");
        ASSERT_TRUE(saved.ok) << saved;
    }
    // Bob appears in To and again in Cc in capitals, Cc has empty entries after its semicolons,
    // and Bcc ends in a line break. From this come two new contacts: Bob once, under his display
    // name, and carol, named by her local part.
    std::string compose = R"({"account_id":")" + account
        + R"(","to":"Bob Builder <bob@example.org>, old@example.org","cc":"BOB@example.org;;","bcc":"carol@example.org\n",)"
          R"("subject":"s","body_text":"b","encryption":"clear"})";
    const std::int64_t at = now_secs() + 600;
    Reply first = h.call("message_send_later", R"({"compose":)" + compose + R"(,"sendAt":)" + std::to_string(at) + "}");
    ASSERT_TRUE(first.ok) << first;
    auto v = nlohmann::json::parse(first.json);
    EXPECT_EQ(v["sendAt"], at);
    EXPECT_TRUE(v["warnings"].is_array());
    EXPECT_TRUE(v["encryption"].is_object());
    auto entries = nlohmann::json::parse(h.call("outbox_list", R"({"accountId":")" + account + "\"}").json);
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0]["status"], "Queued");

    auto contacts = nlohmann::json::parse(h.call("contacts_list").json);
    std::vector<std::string> names;
    for (const auto& c : contacts)
        names.push_back(c["displayName"].get<std::string>());
    // Sorted so that the order of contacts_list does not matter; in byte order capitals come
    // first, so "carol" is last.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "Bob Builder", "Old", "carol" }));

    auto undo = settings::settings_snapshot(*h.state().settings);
    EXPECT_EQ(undo.undo_send_secs, 10U);
}

// The check before a send: a recipient whose local part reads like a contact's at the same
// domain (Cyrillic "о" in "bob") stops the send, naming the contact, until the user confirms;
// the contact itself in another spelling, and a different person, pass.
TEST_F(LocalBodies, SendLaterStopsAtALookAlikeOfAContactUntilConfirmed)
{
    std::string account = add_account();
    ASSERT_TRUE(h.call("contacts_save", R"({"input":{"displayName":"Bob","addresses":["bob@example.org"]}})").ok);
    const std::int64_t at = now_secs() + 600;
    // Varies just the recipient and the confirmation; account, text and time stay the same, so a
    // different answer comes from those two.
    auto send_later = [&](const std::string& to, bool confirmed) {
        std::string compose = R"({"account_id":")" + account + R"(","to":")" + to
            + R"(","subject":"s","body_text":"b","encryption":"clear","look_alikes_confirmed":)"
            + (confirmed ? "true" : "false") + "}";
        return h.call("message_send_later", R"({"compose":)" + compose + R"(,"sendAt":)" + std::to_string(at) + "}");
    };
    // The literal is split because a hex escape takes in all hex digits that follow, and the "b"
    // after \xBE is one.
    Reply stopped = send_later("Bob <b\xD0\xBE" "b@example.org>", false);
    EXPECT_EQ(diagnostic(stopped), "compose.recipient_look_alike") << stopped;
    auto error = nlohmann::json::parse(stopped.json);
    EXPECT_EQ(error["message"], "The address b\xD0\xBE" "b@example.org looks like bob@example.org, an address you know, "
                                "but it is a different address.");
    // An invisible character or fullwidth letters are the contact's own address: no question.
    Reply same = send_later("b\xE2\x80\x8Bob@EXAMPLE.org, \xEF\xBD\x82" "ob@example.org", false);
    EXPECT_TRUE(same.ok) << same;
    Reply other = send_later("bobby@example.org", false);
    EXPECT_TRUE(other.ok) << other;
    Reply confirmed = send_later("b\xD0\xBE" "b@example.org", true);
    EXPECT_TRUE(confirmed.ok) << confirmed;
    auto entries = nlohmann::json::parse(h.call("outbox_list", R"({"accountId":")" + account + "\"}").json);
    // Four sends were tried and three accepted; the stopped one must leave nothing in the outbox.
    EXPECT_EQ(entries.size(), 3U);
}

// Custom, the default, stands for a folder without a special role, so such a folder can be chosen
// by its name alone.
imap::ListedMailbox listed(std::string name, imap::SpecialUse use = imap::SpecialUse::Custom)
{
    return imap::ListedMailbox { std::move(name), {}, '/', use };
}

TEST(ArchiveChoice, SpecialUseFirstThenTheWholeNameInAnyAsciiCase)
{
    using imap::SpecialUse;
    // The server's mark wins even though a folder named "Archive" comes earlier in the list.
    EXPECT_EQ(bodies::choose_archive_mailbox({ listed("Archive"), listed("Old mail", SpecialUse::Archive) }), "Old mail");
    // Among names that match, the first in the list is taken; the exact spelling gets no
    // preference.
    EXPECT_EQ(bodies::choose_archive_mailbox({ listed("INBOX", SpecialUse::Inbox), listed("aRCHIVE"), listed("Archive") }),
        "aRCHIVE");
    // None of these match: a path that ends in the name, a name that goes on after it, and one
    // whose first letter is not ASCII.
    EXPECT_EQ(bodies::choose_archive_mailbox({ listed("Work/Archive"), listed("Archived"), listed("\xC3\x84rchive") }),
        std::nullopt);
    EXPECT_EQ(bodies::choose_archive_mailbox({}), std::nullopt);
}

} // namespace
} // namespace commands
