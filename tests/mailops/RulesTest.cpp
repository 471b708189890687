// Rules and snoozes without a server: the save-time checks, the plan tables, display addresses,
// the high-water mark name, and the snoozed list in a real sealed preferences table.
#include "Support.h"

#include "accounts/Accounts.h"
#include "crypto/Hashes.h"
#include "mailops/RuleRunner.h"
#include "mailops/Snooze.h"

#include <gtest/gtest.h>

#include <thread>

namespace mailops::testing {
namespace {

using store::MailRule;
using store::RuleAction;
using RC = store::RuleCondition;
using AK = RuleAction::Kind;

// The fixed bytes give the id the version 4 and variant bits of a UUID. Ids differ in their first
// byte alone, so they sort by n, which the expected move groups rely on.
core::UuidBytes id_of(std::uint8_t n)
{
    core::UuidBytes id {};
    id[0] = n;
    id[6] = 0x40;
    id[8] = 0x80;
    return id;
}

// A folder of 0 stands for no folder and leaves the id all zero; any other number becomes the id
// that id_of gives for it.
RuleAction act(AK kind, std::int64_t at = 0, std::uint8_t folder = 0)
{
    return RuleAction { kind, folder ? id_of(folder) : core::UuidBytes {}, at };
}

MailRule rule(RC condition, std::vector<RuleAction> actions, bool stop = false, bool enabled = true)
{
    // The counter is one byte and wraps, so ids repeat after 256 calls. The largest set built here
    // takes 201 rules in a row, which still gives distinct ids.
    static std::uint8_t next = 100;
    return MailRule { id_of(++next), "rule", enabled, std::move(condition), std::move(actions), stop };
}

// The defaults matter to the tests: UIDVALIDITY 7 is also what the snooze entries use, and the
// size of 100 sits on the bound that the size conditions probe.
MessageSummary summary(std::uint32_t uid, std::string subject, std::string from = "Ann <ann@example.org>")
{
    MessageSummary s;
    s.uid = uid;
    s.uid_validity = 7;
    s.subject = std::move(subject);
    s.from = std::move(from);
    s.to = { "bob@example.org" };
    s.size_bytes = 100;
    return s;
}

// Plans and checks take the time as an argument, so a fixed value makes the snooze bounds exact.
constexpr std::int64_t k_now = 1'800'000'000;

// ---- plans ----

struct PlanCase {
    // The name becomes part of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores.
    const char* name;
    std::vector<MailRule> rules;
    std::vector<MessageSummary> summaries;
    // A default plan means that nothing happens; a case sets just the fields that should differ
    // from it.
    RulePlan expected;
};

std::vector<PlanCase> plan_cases()
{
    std::vector<PlanCase> cases;
    // The negated condition holds for an ordinary message from Ann, so it is the deleted or
    // unreadable state alone that keeps these two out of the plan, and out of the matched count
    // too.
    auto deleted = summary(1, "a");
    deleted.deleted = true;
    auto unreadable = summary(2, "a");
    unreadable.unreadable = true;
    cases.push_back({ "deleted_and_unreadable_never_match",
        { rule(RC::negate(RC::sender_contains("nobody")), { act(AK::Delete) }) }, { deleted, unreadable }, {} });

    auto seen = summary(3, "a");
    seen.seen = true;
    cases.push_back(
        { "mark_read_on_seen_counts_matched_only", { rule(RC::has_attachment(), { act(AK::MarkRead) }) }, {}, {} });
    // These lines replace the rule and the empty lists given above. The message is larger than 0
    // bytes and matches, but it is already seen, so there is no flag update and marked_read stays
    // 0.
    cases.back().rules = { rule(RC::larger_than(0), { act(AK::MarkRead) }) };
    cases.back().summaries = { seen };
    cases.back().expected.matched = 1;

    auto answered = summary(4, "a");
    answered.answered = true;
    PlanCase both { "mark_read_and_flag_one_update_answered_kept",
        { rule(RC::larger_than(0), { act(AK::MarkRead) }), rule(RC::larger_than(0), { act(AK::Flag) }) }, { answered },
        {} };
    both.expected.matched = 1;
    // The three values stand for read, flagged and answered. Two rules touch UID 4, yet they merge
    // into one update that carries the answered state along, and matched counts the message once.
    both.expected.flag_updates[4] = PlannedFlags { true, true, true };
    both.expected.marked_read = 1;
    both.expected.flagged = 1;
    cases.push_back(both);

    // The first rule plans a move and a flag, the second a delete. The message ends up in trash
    // and in no move group, and the flag from the first rule survives.
    PlanCase del { "delete_beats_an_earlier_move_flags_still_planned",
        { rule(RC::larger_than(0), { act(AK::MoveTo, 0, 1), act(AK::Flag) }),
            rule(RC::larger_than(0), { act(AK::Delete) }) },
        { summary(5, "a") }, {} };
    del.expected.matched = 1;
    del.expected.trash = { 5 };
    del.expected.flag_updates[5] = PlannedFlags { false, true, false };
    del.expected.flagged = 1;
    cases.push_back(del);

    // UIDs 30 and 20 match the first rule and go to folder 9, so the later move to 2 is ignored
    // for them. UIDs 10 and 5 take folder 2, the first of two moves in one rule. Within a group
    // the summary order stays: 10 before 5.
    PlanCase moves { "first_move_wins_groups_in_id_order_uids_in_summary_order",
        { rule(RC::subject_contains("b"), { act(AK::MoveTo, 0, 9) }),
            rule(RC::larger_than(0), { act(AK::MoveTo, 0, 2), act(AK::MoveTo, 0, 3) }) },
        { summary(30, "b"), summary(10, "a"), summary(20, "b"), summary(5, "a") }, {} };
    moves.expected.matched = 4;
    moves.expected.moves[id_of(2)] = { 10, 5 };
    moves.expected.moves[id_of(9)] = { 30, 20 };
    cases.push_back(moves);

    // A time equal to now counts as passed, like the one five seconds earlier. The first time
    // still ahead, 60 seconds, is planned and the one at 90 is ignored.
    PlanCase snooze { "passed_snooze_skipped_later_one_planned_at_now_is_past",
        { rule(RC::larger_than(0),
            { act(AK::SnoozeUntil, k_now), act(AK::SnoozeUntil, k_now - 5), act(AK::SnoozeUntil, k_now + 60),
                act(AK::SnoozeUntil, k_now + 90) }) },
        { summary(6, "a") }, {} };
    snooze.expected.matched = 1;
    snooze.expected.snoozes = { { 6, k_now + 60 } };
    cases.push_back(snooze);

    // A passed snooze drops out alone: the message still counts as matched and the other action of
    // the same rule is planned.
    PlanCase passed { "only_passed_snoozes_still_matched",
        { rule(RC::larger_than(0), { act(AK::SnoozeUntil, -1), act(AK::MarkRead) }) }, { summary(7, "a") }, {} };
    passed.expected.matched = 1;
    passed.expected.flag_updates[7] = PlannedFlags { true, false, false };
    passed.expected.marked_read = 1;
    cases.push_back(passed);

    // The move comes from a later rule and still wins, so the plan holds no snooze for UID 8.
    PlanCase loses { "snooze_loses_to_move", {}, { summary(8, "a") }, {} };
    loses.rules = { rule(RC::larger_than(0), { act(AK::SnoozeUntil, k_now + 1) }),
        rule(RC::larger_than(0), { act(AK::MoveTo, 0, 4) }) };
    loses.expected.matched = 1;
    loses.expected.moves[id_of(4)] = { 8 };
    cases.push_back(loses);

    // Stopping takes a match by an enabled rule. The first rule does not match and the second is
    // disabled, so neither stops anything; the third marks the message read and stops, and the
    // last rule's delete is never planned.
    PlanCase stop { "stop_processing_of_a_match_hides_later_rules",
        { rule(RC::subject_contains("zzz"), { act(AK::Flag) }, true),
            rule(RC::larger_than(0), { act(AK::Delete) }, true, false),
            rule(RC::larger_than(0), { act(AK::MarkRead) }, true), rule(RC::larger_than(0), { act(AK::Delete) }) },
        { summary(9, "a") }, {} };
    stop.expected.matched = 1;
    stop.expected.flag_updates[9] = PlannedFlags { true, false, false };
    stop.expected.marked_read = 1;
    cases.push_back(stop);

    // The condition's text lowers to όσος with a final sigma. UIDs 11 and 12 contain that once
    // lowered; UID 13 ends in a plain σ and does not match. The size of 100 is larger than 99 and
    // not larger than 100, so both bounds are strict.
    PlanCase sigma { "full_lower_casing_final_sigma_and_size_bounds",
        { rule(RC::all({ RC::subject_contains("ΌΣΟΣ"), RC::larger_than(99), RC::negate(RC::larger_than(100)) }),
            { act(AK::Delete) }) },
        { summary(11, "τόσος"), summary(12, "ΤΌΣΟΣ"), summary(13, "τόσοσ"), summary(14, "x") }, {} };
    sigma.expected.matched = 2;
    sigma.expected.trash = { 11, 12 };
    cases.push_back(sigma);

    // The raw sender of UID 21 has a quote between the name and the bracket, so the text ann <ann@
    // is found just in the parsed form, with case ignored.
    PlanCase senders { "sender_and_recipient_texts_parsed",
        { rule(RC::sender_contains("ann <ann@"), { act(AK::MoveTo, 0, 1) }),
            rule(RC::negate(RC::sender_contains("")), { act(AK::MoveTo, 0, 2) }),
            rule(RC::recipient_contains("carol <carol@"), { act(AK::MoveTo, 0, 3) }) },
        {}, {} };
    auto quoted = summary(21, "a", "\"Ann\" <ANN@example.org>");
    // Neither the bare name nor the group counts as a sender address, so the negated sender
    // condition holds for both and they go to folder 2.
    auto bare_name = summary(22, "a", "Ann Example");
    auto group = summary(23, "a", "undisclosed-recipients:;");
    auto to_carol = summary(24, "a", "x@y");
    // The first recipient does not parse and the second does, so the condition must look past an
    // unusable entry. The sender x@y parses, which keeps this message out of folder 2.
    to_carol.to = { "not an address", "\"Carol\" <carol@example.org>" };
    senders.summaries = { quoted, bare_name, group, to_carol };
    senders.expected.matched = 4;
    senders.expected.moves[id_of(1)] = { 21 };
    senders.expected.moves[id_of(2)] = { 22, 23 };
    senders.expected.moves[id_of(3)] = { 24 };
    cases.push_back(senders);
    return cases;
}

class PlanTable : public ::testing::TestWithParam<PlanCase> { };

TEST_P(PlanTable, plans)
{
    const auto& c = GetParam();
    // Each field is compared on its own, so a failing case shows which part of the plan is off.
    auto plan = plan_rules(c.rules, c.summaries, id_of(50), k_now);
    EXPECT_EQ(plan.trash, c.expected.trash);
    EXPECT_EQ(plan.snoozes, c.expected.snoozes);
    EXPECT_EQ(plan.matched, c.expected.matched);
    EXPECT_EQ(plan.flag_updates, c.expected.flag_updates);
    EXPECT_EQ(plan.marked_read, c.expected.marked_read);
    EXPECT_EQ(plan.flagged, c.expected.flagged);
    EXPECT_EQ(plan.moves, c.expected.moves);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PlanTable, ::testing::ValuesIn(plan_cases()), [](const auto& p) { return std::string(p.param.name); });

struct AddressCase {
    const char* name;
    const char* text;
    // No value means that the text must be refused.
    std::optional<std::string> display;
};

class DisplayAddress : public ::testing::TestWithParam<AddressCase> { };

TEST_P(DisplayAddress, parses)
{
    auto parsed = parse_display_address(GetParam().text);
    // This must stop the test on a mismatch, since the expected text below is read without another
    // check.
    ASSERT_EQ(parsed.has_value(), GetParam().display.has_value()) << GetParam().text;
    if (parsed) {
        EXPECT_EQ(parsed->canonical_display, *GetParam().display);
    }
}

// The name is the text before the last bracket pair, without outer spaces and quotes, and text
// after the pair is dropped. So "a <x@y> b" is kept whole as a name, while a name of quotes alone
// counts as none. An unclosed bracket refuses the text rather than falling back to a bare address.
const AddressCase k_address_cases[] = {
    { "name_and_address", "  Ann Example <ann@example.org> ", "Ann Example <ann@example.org>" },
    { "quoted_name_loses_quotes", "\"\"Ann\" <ann@example.org>", "Ann <ann@example.org>" },
    { "brackets_without_name", "<ann@example.org>", "ann@example.org" },
    { "bare_address", "ann@example.org", "ann@example.org" },
    { "last_pair_holds_the_address", "a <x@y> b <ann@example.org> trailing", "a <x@y> b <ann@example.org>" },
    { "open_bracket_without_close", "Ann <ann@example.org", std::nullopt },
    { "bare_name", "Ann Example", std::nullopt },
    { "blank_name_is_absent", "  \"\" <ann@example.org>", "ann@example.org" },
};

INSTANTIATE_TEST_SUITE_P(Rules, DisplayAddress, ::testing::ValuesIn(k_address_cases),
    [](const auto& p) { return std::string(p.param.name); });

// ---- validation ----

RC nest(int levels)
{
    // The leaf ends up at depth n under n negations, with the root at depth 0. So nest(4) puts it
    // at depth 4, the deepest allowed, and nest(5) one too deep.
    RC node = RC::has_attachment();
    for (int i = 0; i < levels; ++i)
        node = RC::negate(std::move(node));
    return node;
}

TEST(RuleValidation, condition_shapes)
{
    // A passing check gives an empty string, so success and the error key can be compared in the
    // same way.
    auto key = [](const core::Result<void>& r) { return r ? std::string() : key_of(r.error()); };
    EXPECT_EQ(key(validate_rule_condition(nest(3), 0)), "");
    // Not at depth 3 holds a child at depth 4: five levels pass.
    EXPECT_EQ(key(validate_rule_condition(RC::all({ nest(3) }), 0)), "");
    EXPECT_EQ(key(validate_rule_condition(nest(4), 0)), "");
    EXPECT_EQ(key(validate_rule_condition(nest(5), 0)), "rules.too_deep");
    // A group needs at least one and at most 20 children; both ends give the same key.
    EXPECT_EQ(key(validate_rule_condition(RC::all({}), 0)), "rules.condition_count");
    EXPECT_EQ(key(validate_rule_condition(RC::any(std::vector<RC>(20, RC::has_attachment())), 0)), "");
    EXPECT_EQ(
        key(validate_rule_condition(RC::any(std::vector<RC>(21, RC::has_attachment())), 0)), "rules.condition_count");
    // The trimming knows Unicode spaces: U+3000 is the ideographic space, and a text of such
    // characters counts as empty.
    EXPECT_EQ(key(validate_rule_condition(RC::subject_contains(" \t\u3000"), 0)), "rules.empty_condition");
    // The length is taken after trimming, so 504 bytes with four outer spaces pass, while 501
    // letters fail with the same key as an empty text.
    EXPECT_EQ(key(validate_rule_condition(RC::subject_contains("  " + std::string(500, 'a') + "  "), 0)), "");
    EXPECT_EQ(key(validate_rule_condition(RC::subject_contains(std::string(501, 'a')), 0)), "rules.empty_condition");
    // The loop builds 250 two-byte characters, 500 bytes in all, which still passes.
    std::string two_byte;
    for (int i = 0; i < 250; ++i)
        two_byte += "é";
    EXPECT_EQ(key(validate_rule_condition(RC::sender_contains(two_byte), 0)), "");
    EXPECT_EQ(key(validate_rule_condition(RC::larger_than(0), 0)), "");
    // The first failure in depth-first order is reported.
    EXPECT_EQ(
        key(validate_rule_condition(RC::all({ RC::subject_contains(""), RC::any({}) }), 0)), "rules.empty_condition");
    // The key is for the program; the code and the sentence are what a caller can show, so they
    // are pinned once here as well.
    auto err = validate_rule_condition(nest(5), 0);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().code, core::ErrorCode::PolicyViolation);
    EXPECT_EQ(err.error().message, "That rule is nested too deeply.");
}

class RuleSetCheck : public ::testing::Test {
protected:
    // Folder ids in the rules are looked up in this fixture's own store, so a test must plant a
    // folder before a move to it can pass.
    std::string check(const std::vector<MailRule>& rules, std::int64_t now = k_now)
    {
        auto r = check_rule_set(store::RuleSet { rules }, m_store.mailboxes(), now);
        return r ? std::string() : key_of(r.error());
    }
    // Each call gives a new id, so two results can share a set while copies of one result clash.
    MailRule ok_rule() { return rule(RC::subject_contains("x"), { act(AK::Flag) }); }
    TestStore m_store;
};

TEST_F(RuleSetCheck, sequence_and_limits)
{
    // The vector copies a single rule 200 times. That is within the count limit, so the repeated
    // id is what gets reported.
    EXPECT_EQ(check(std::vector<MailRule>(200, ok_rule())), "rules.duplicate_id");
    std::vector<MailRule> many;
    for (int i = 0; i < 201; ++i) {
        many.push_back(ok_rule());
        // The blank names show the order of the checks: with 201 rules the count is refused before
        // a name is looked at. One rule fewer, with names filled in, passes.
        many.back().name = "";
    }
    EXPECT_EQ(check(many), "rules.too_many");
    many.pop_back();
    for (auto& r : many)
        r.name = "n";
    EXPECT_EQ(check(many), "");

    auto first = ok_rule();
    auto twin = first;
    // The twin has both a repeated id and a blank name, and the id is reported, so it is checked
    // before the name.
    twin.name = " ";
    EXPECT_EQ(check({ first, twin }), "rules.duplicate_id");
    auto bad_name = ok_rule();
    bad_name.name = " \t ";
    auto bad_second = ok_rule();
    bad_second.actions.clear();
    // Rules are checked in sequence and the first failure ends the check, so the missing action of
    // the second rule is not reported.
    EXPECT_EQ(check({ bad_name, bad_second }), "rules.bad_name");
    auto long_name = ok_rule();
    // After trimming, the name has 100 characters but 101 bytes, since ü takes two. It passes, so
    // the limit counts characters.
    long_name.name = "  " + std::string(99, 'x') + "ü  ";
    EXPECT_EQ(check({ long_name }), "");
    // The added letter turns the two trailing spaces into inner ones, so the trimmed name grows
    // from 100 to 103 characters.
    long_name.name += "y";
    EXPECT_EQ(check({ long_name }), "rules.bad_name");

    auto no_action = ok_rule();
    no_action.actions.clear();
    EXPECT_EQ(check({ no_action }), "rules.no_action");
    // A rule takes 1 to 10 actions; eleven are refused with the same key as none, and the repeated
    // kind is no problem.
    no_action.actions.assign(11, act(AK::Flag));
    EXPECT_EQ(check({ no_action }), "rules.no_action");
    no_action.actions.resize(10);
    EXPECT_EQ(check({ no_action }), "");

    auto deep = ok_rule();
    deep.condition = nest(5);
    // With both faults in one rule, the condition is reported ahead of the actions.
    deep.actions.clear();
    EXPECT_EQ(check({ deep }), "rules.too_deep");
}

TEST_F(RuleSetCheck, folders_and_snooze_window)
{
    auto folder = m_store.plant_folder("Known");
    auto move = ok_rule();
    move.actions = { RuleAction { AK::MoveTo, folder.id, 0 } };
    EXPECT_EQ(check({ move }), "");
    // Folder 77 was never planted. The valid first move does not save the rule, because the later
    // action is checked too.
    move.actions.push_back(act(AK::MoveTo, 0, 77));
    EXPECT_EQ(check({ move }), "rules.unknown_folder");

    auto snooze = ok_rule();
    // The window excludes now and includes now plus 31622400 seconds, which is 366 days. One
    // second more is refused, and so is the largest 64-bit value.
    for (auto [at, key] : { std::pair { k_now, "rules.bad_snooze" }, { k_now + 1, "" }, { k_now + 31622400, "" },
             { k_now + 31622401, "rules.bad_snooze" }, { INT64_MAX, "rules.bad_snooze" } }) {
        snooze.actions = { act(AK::SnoozeUntil, at) };
        EXPECT_EQ(check({ snooze }), key) << at;
    }
    // The rule still holds the last time from the loop, which is out of the window.
    auto err = check_rule_set(store::RuleSet { { snooze } }, m_store.mailboxes(), k_now);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, "A rule's snooze time must be in the next year.");
}

TEST(RuleSetCommands, set_saves_what_passes_and_get_reads_it_back)
{
    TestStore db;
    auto root = crypto::Key32::random();
    store::RuleStore rules(db.db(), root);
    // A stored lock without a PIN leaves the app open; the armed lock further down has one and
    // starts locked.
    accounts::AppLockState open_lock(
        "/nonexistent/applock.json", accounts::StoredLock {}, crypto::kdf_params_default());
    // Nothing has been saved yet, and that reads as an empty set rather than as an error.
    auto empty = rules_get(open_lock, rules);
    ASSERT_TRUE(empty);
    EXPECT_EQ(store::rule_set_to_json(*empty), R"({"rules":[]})");

    // The input form is loose: the rule is a list of values in field order, the id has capitals
    // and no hyphens, and the unknown key x is ignored.
    auto parsed = core::json::parse(
        R"({"rules":[["ABCDEF00000040008000000000000001","  named  ",true,{"SubjectContains":"x"},["Flag"],false]],"x":1})");
    ASSERT_TRUE(parsed);
    auto read = store::read_rule_set(*parsed);
    ASSERT_TRUE(read) << read.error();
    auto saved = rules_set(open_lock, rules, db.mailboxes(), *read);
    ASSERT_TRUE(saved) << key_of(saved.error());
    // What comes back is the canonical form, with named fields and a lower-case hyphenated id. The
    // name keeps its outer spaces, so trimming applies to the check and not to what is stored.
    EXPECT_EQ(store::rule_set_to_json(*saved),
        R"({"rules":[{"id":"abcdef00-0000-4000-8000-000000000001","name":"  named  ","enabled":true,)"
        R"("condition":{"SubjectContains":"x"},"actions":["Flag"],"stop_processing":false}]})");
    EXPECT_EQ(*rules_get(open_lock, rules), *saved);

    auto refused = *read;
    refused.rules.front().actions.clear();
    auto failed = rules_set(open_lock, rules, db.mailboxes(), refused);
    ASSERT_FALSE(failed);
    EXPECT_EQ(key_of(failed.error()), "rules.no_action");
    // Loading from the store directly shows that the refused set did not replace the saved one.
    EXPECT_EQ(*rules.load(), *saved);

    accounts::StoredLock armed;
    armed.pin = crypto::KeyEnvelope {};
    accounts::AppLockState locked("/nonexistent/applock.json", armed, crypto::kdf_params_default());
    auto gated = rules_get(locked, rules);
    ASSERT_FALSE(gated);
    EXPECT_EQ(key_of(gated.error()), "applock.locked");
    // This same set was accepted above, so the lock alone is the reason for the refusal.
    EXPECT_EQ(key_of(rules_set(locked, rules, db.mailboxes(), *read).error()), "applock.locked");

    std::string condition;
    // A condition without a value is written as a plain string, the others as an object with one
    // key.
    serialize_rule_condition(RC::all({ RC::has_attachment(), RC::negate(RC::larger_than(3)) }), condition);
    EXPECT_EQ(condition, R"({"All":["HasAttachment",{"Not":{"LargerThan":3}}]})");
}

TEST(RulesMark, long_or_control_names_fall_back_to_the_hash)
{
    auto account = id_of(1);
    const auto id = core::uuid_format(account);
    EXPECT_EQ(rules_mark_name(account, "INBOX"), "rules_mark:" + id + ":INBOX");
    // The prefix with its two colons takes 12 characters and the account id 36, which leaves 152
    // for the folder in a name of 200. One letter more switches to the hash.
    const std::string longest(200 - 12 - 36, 'f');
    EXPECT_EQ(rules_mark_name(account, longest), "rules_mark:" + id + ":" + longest);
    const auto hashed = rules_mark_name(account, longest + "g");
    // The hash covers the folder name alone and the account id stays readable, so marks of two
    // accounts remain apart. The different prefix keeps a hashed name from meeting a plain one.
    EXPECT_EQ(hashed, "rules_mark_h:" + id + ":" + crypto::blake3_hex(longest + "g"));
    EXPECT_TRUE(store::pref_row_key(hashed));
    // This name is short, so the control character alone is what forces the hash.
    EXPECT_EQ(rules_mark_name(account, "a\x01"), "rules_mark_h:" + id + ":" + crypto::blake3_hex("a\x01"));
}

// ---- snoozes ----

class SnoozeTest : public ::testing::Test {
protected:
    // Members are initialized in the order of their declaration, so m_db must stay declared ahead
    // of the two that are built from it.
    SnoozeTest()
        : m_prefs(store::prefs_store_new(m_db.db(), crypto::Key32::random()))
        , m_account(m_db.account_text())
    {
    }
    SnoozeEntry entry(std::uint32_t uid, std::int64_t until, std::string mailbox = "INBOX")
    {
        return SnoozeEntry { std::move(mailbox), 7, uid, until, k_now, "s", "f" };
    }
    // The call also stores what it accepts, despite its name. The answer is the number added or
    // the error key, both as text, so one comparison covers either outcome.
    std::string add(std::vector<SnoozeEntry> entries, std::int64_t now = k_now)
    {
        auto r = validate_snooze(m_prefs, m_account, entries, now);
        return r ? std::to_string(*r) : key_of(r.error());
    }
    // This reads the list as it is stored. A failed load throws here, so tests of broken data call
    // load_snoozes themselves.
    std::vector<SnoozeEntry> stored() { return load_snoozes(m_prefs, m_account).value(); }
    std::string pref_name() { return *snooze_pref_name(m_account); }

    TestStore m_db;
    store::PrefsStore m_prefs;
    std::string m_account;
};

TEST_F(SnoozeTest, window_and_identity_checks_change_nothing)
{
    EXPECT_EQ(add({ entry(1, k_now) }), "snooze.time_in_past");
    EXPECT_EQ(add({ entry(1, k_now + 31622401) }), "snooze.too_far");
    EXPECT_EQ(add({ entry(0, k_now + 5) }), "snooze.unidentified_message");
    // The first entry of the pair is fine, but one without a UIDVALIDITY refuses the whole call.
    auto zero_validity = entry(1, k_now + 5);
    zero_validity.uid_validity = 0;
    EXPECT_EQ(add({ entry(2, k_now + 5), zero_validity }), "snooze.unidentified_message");
    // Near the end of the time range the window check does not overflow.
    EXPECT_EQ(add({ entry(3, INT64_MAX) }, INT64_MAX - 10), "1");
    // The entry just stored belongs to the far-off clock above, so it is removed before the test
    // returns to the usual time.
    ASSERT_TRUE(delete_pref(m_prefs, pref_name()));
    EXPECT_FALSE(get_pref(m_prefs, pref_name()).value());
    // Exactly 366 days ahead is still allowed; one second more was refused above.
    EXPECT_EQ(add({ entry(1, k_now + 31622400) }), "1");
    auto err = validate_snooze(m_prefs, m_account, { entry(1, k_now - 1) }, k_now);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().code, core::ErrorCode::PolicyViolation);
    EXPECT_EQ(err.error().message, "Choose a time in the future to snooze until.");
}

TEST_F(SnoozeTest, same_message_replaced_even_within_one_call)
{
    // The answer is what was added: two messages, not the three entries given.
    EXPECT_EQ(add({ entry(1, k_now + 10), entry(2, k_now + 20), entry(1, k_now + 30) }), "2");
    auto list = stored();
    ASSERT_EQ(list.size(), 2u);
    // The later entry for UID 1 drops the earlier one and goes to the end, so UID 2 now comes
    // first.
    EXPECT_EQ(list[0].uid, 2u);
    EXPECT_EQ(list[1].until, k_now + 30);
    // The same UID in another folder or under another UIDVALIDITY is another message.
    auto other = entry(1, k_now + 40, "Archive");
    auto renumbered = entry(1, k_now + 40);
    renumbered.uid_validity = 8;
    EXPECT_EQ(add({ other, renumbered }), "2");
    // Folder, UIDVALIDITY and UID together identify a message, so the two new entries join the two
    // already there.
    EXPECT_EQ(stored().size(), 4u);
}

TEST_F(SnoozeTest, stored_texts_and_the_list_are_bounded)
{
    ASSERT_EQ(add({ entry(1, k_now + 60) }), "1");
    const auto before = stored();
    // A folder name beyond what servers use is refused and nothing changes.
    EXPECT_EQ(
        add({ entry(2, k_now + 60, std::string(k_snooze_max_mailbox_bytes + 1, 'm')) }), "snooze.mailbox_too_long");
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(add({ entry(2, k_now + 60, std::string(k_snooze_max_mailbox_bytes, 'm')) }), "1");
    // The shown subject and sender are cut on a character boundary.
    auto long_texts = entry(3, k_now + 60);
    // The text is one byte over the limit and the cut would fall inside the two-byte character, so
    // both its bytes go and the result is one byte under the limit.
    long_texts.subject = std::string(k_snooze_max_label_bytes - 1, 's') + "\xC3\xA9";
    long_texts.from = std::string(5000, 'f');
    EXPECT_EQ(add({ long_texts }), "1");
    auto list = stored();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(*list[2].subject, std::string(k_snooze_max_label_bytes - 1, 's'));
    // With one-byte characters the cut can fall exactly on the limit.
    EXPECT_EQ(list[2].from->size(), k_snooze_max_label_bytes);
    // Within the entry count, a list whose JSON would pass the byte bound is refused whole.
    std::vector<SnoozeEntry> heavy;
    for (std::uint32_t uid = 10; uid < 10 + 2000; ++uid) {
        auto e = entry(uid, k_now + 60, std::string(k_snooze_max_mailbox_bytes, 'h'));
        // JSON writes this control character as a six-byte escape, so the labels grow sixfold once
        // encoded. That takes 2000 entries past the byte bound, although 5000 would be allowed by
        // count.
        e.subject = std::string(k_snooze_max_label_bytes, '\x01');
        heavy.push_back(std::move(e));
    }
    const auto kept = stored();
    EXPECT_EQ(add(heavy), "snooze.too_many");
    EXPECT_EQ(stored(), kept);
}

TEST_F(SnoozeTest, many_targets_of_one_message_store_and_answer_one)
{
    // The copies far exceed the limit of 5000 entries, so the call can succeed just because
    // repeats are merged before the limit is applied.
    std::vector<SnoozeEntry> same(200000, entry(9, k_now + 60));
    EXPECT_EQ(add(same), "1");
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(SnoozeTest, five_thousand_entries_limit_after_pruning)
{
    std::vector<SnoozeEntry> full;
    for (std::uint32_t uid = 1; uid <= 5000; ++uid)
        full.push_back(entry(uid, k_now + 100 + uid));
    EXPECT_EQ(add(full), "5000");
    // A full list still accepts a new time for a message it already holds, since the count stays
    // at 5000. UID 17 now expires early.
    EXPECT_EQ(add({ entry(17, k_now + 50) }), "1");
    const auto before = stored();
    EXPECT_EQ(add({ entry(6000, k_now + 50) }), "snooze.too_many");
    EXPECT_EQ(stored(), before);
    // Once some have expired they are dropped before the limit is counted.
    EXPECT_EQ(add({ entry(6000, k_now + 500) }, k_now + 102), "1");
    // At k_now + 102, UIDs 17, 1 and 2 have expired; the last one's time equals now. That leaves
    // 4997, and the new entry makes 4998.
    EXPECT_EQ(stored().size(), 4998u);
}

TEST_F(SnoozeTest, list_prunes_sorts_stably_and_deletes_an_empty_list)
{
    SnoozeContext context { nullptr, nullptr, &m_prefs };
    accounts::AppLockState open_lock(
        "/nonexistent/applock.json", accounts::StoredLock {}, crypto::kdf_params_default());
    context.applock = &open_lock;
    // snoozed_list takes no time argument, so the entries are placed around the real clock. The
    // shortest lead is 20 seconds, which must outlast the test.
    const auto now = static_cast<std::int64_t>(unix_now_secs());
    ASSERT_TRUE(save_snoozes(m_prefs, m_account,
        { entry(1, now + 50), entry(2, now - 1), entry(3, now + 20), entry(4, now + 50), entry(5, now + 20) }, now));
    auto listed = snoozed_list(context, m_account);
    ASSERT_TRUE(listed) << key_of(listed.error());
    std::vector<std::uint32_t> order;
    for (const auto& e : *listed)
        order.push_back(e.uid);
    // The order is by wake-up time, and entries with the same time keep their stored order: 3
    // before 5, then 1 before 4. UID 2 has expired and is gone.
    EXPECT_EQ(order, (std::vector<std::uint32_t> { 3, 5, 1, 4 }));
    EXPECT_EQ(stored().size(), 4u);

    // When nothing live remains, the answer is an empty list and the preference row itself is
    // gone, not left holding an empty array.
    ASSERT_TRUE(save_snoozes(m_prefs, m_account, { entry(1, now - 5) }, now));
    auto none = snoozed_list(context, m_account);
    ASSERT_TRUE(none);
    EXPECT_EQ(snooze_list_to_json(*none), "[]");
    EXPECT_FALSE(get_pref(m_prefs, pref_name()).value());
}

TEST_F(SnoozeTest, stored_form_and_decode_failure)
{
    // The row is written by hand to show what the reader accepts: keys in any order, an unknown
    // key, and no subject or sender. The missing texts come back as null when written out.
    ASSERT_TRUE(set_pref(
        m_prefs, pref_name(), R"([{"until":9,"uid":2,"mailbox":"INBOX","uidValidity":7,"snoozedAt":1,"x":[1]}])", 1));
    auto list = stored();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].subject);
    EXPECT_EQ(snooze_list_to_json(list),
        R"([{"mailbox":"INBOX","uidValidity":7,"uid":2,"until":9,"snoozedAt":1,"subject":null,"from":null}])");
    // The account id is used in canonical form, whatever form the caller gives.
    auto upper = m_account;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Braces and capitals still lead to the same row, because its name is built from the parsed
    // id.
    EXPECT_EQ(load_snoozes(m_prefs, "{" + upper + "}").value(), list);

    // The four rows are an object instead of a list, an entry without snoozedAt, a UIDVALIDITY of
    // 2^32 that exceeds 32 bits, and a repeated key. The last fails even though a single unknown
    // key is ignored.
    for (const char* bad : { R"({"a":1})", R"([{"mailbox":"I","uidValidity":7,"uid":2,"until":9}])",
             R"([{"mailbox":"I","uidValidity":4294967296,"uid":2,"until":9,"snoozedAt":1}])",
             R"([{"mailbox":"I","uidValidity":7,"uid":2,"until":9,"snoozedAt":1,"x":1,"x":2}])" }) {
        ASSERT_TRUE(set_pref(m_prefs, pref_name(), bad, 1));
        auto failed = load_snoozes(m_prefs, m_account);
        ASSERT_FALSE(failed) << bad;
        EXPECT_EQ(key_of(failed.error()), "store.prefs.decode_failed");
        EXPECT_EQ(failed.error().code, core::ErrorCode::StorageFailure);
        // Adding to an unreadable list is refused, so the stored row is not overwritten by a list
        // that holds just the new entry.
        EXPECT_EQ(add({ entry(1, k_now + 5) }), "store.prefs.decode_failed");
    }
    std::vector<MessageSummary> listing { summary(2, "a") };
    // The last broken row is still in place. A list that can't be read hides nothing, so a storage
    // fault never makes mail disappear from a listing.
    EXPECT_EQ(hide_snoozed_messages(m_prefs, m_account, "INBOX", listing, k_now), listing);
}

TEST_F(SnoozeTest, listing_hides_only_live_entries_of_that_folder_and_uidvalidity)
{
    ASSERT_EQ(add({ entry(1, k_now + 10), entry(2, k_now + 10, "Other") }), "2");
    auto renumbered = summary(3, "a");
    renumbered.uid_validity = 8;
    // The snooze is for UID 3 under UIDVALIDITY 7, while the listed message has 8, so it must stay
    // visible throughout.
    ASSERT_EQ(add({ SnoozeEntry { "INBOX", 7, 3, k_now + 10, k_now, {}, {} } }), "1");
    std::vector<MessageSummary> listing { summary(1, "a"), summary(2, "b"), renumbered, summary(4, "c") };
    // The same four summaries are passed for each folder name; the name given here decides which
    // entries apply.
    auto shown = [&](std::string_view mailbox, std::int64_t now) {
        std::vector<std::uint32_t> uids;
        for (const auto& s : hide_snoozed_messages(m_prefs, m_account, mailbox, listing, now))
            uids.push_back(s.uid);
        return uids;
    };
    EXPECT_EQ(shown("INBOX", k_now + 9), (std::vector<std::uint32_t> { 2, 3, 4 }));
    // Folder names are compared exactly, so the lower-case spelling finds no entry.
    EXPECT_EQ(shown("inbox", k_now + 9), (std::vector<std::uint32_t> { 1, 2, 3, 4 }));
    EXPECT_EQ(shown("Other", k_now + 9), (std::vector<std::uint32_t> { 1, 3, 4 }));
    // An entry ends at its own time: one second earlier UID 1 was hidden, and now it is back.
    EXPECT_EQ(shown("INBOX", k_now + 10), (std::vector<std::uint32_t> { 1, 2, 3, 4 }));
}

TEST_F(SnoozeTest, concurrent_writers_keep_every_entry)
{
    std::vector<std::thread> writers;
    for (std::uint32_t t = 0; t < 6; ++t)
        writers.emplace_back([&, t] {
            // Each thread has its own range of UIDs, 1 to 20, 101 to 120 and so on, so no entry
            // replaces another. All calls rewrite the same stored list, so a lost update would
            // leave fewer than 120.
            for (std::uint32_t i = 1; i <= 20; ++i)
                EXPECT_TRUE(validate_snooze(m_prefs, m_account, { entry(t * 100 + i, k_now + 60) }, k_now));
        });
    // The threads use this frame's variables by reference, so they must be joined before the list
    // is read and the test returns.
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(stored().size(), 120u);
}

TEST_F(SnoozeTest, command_checks_lock_and_account_first)
{
    store::AccountStore accounts_store(m_db.db(), crypto::Key32::random());
    accounts::StoredLock armed;
    armed.pin = crypto::KeyEnvelope {};
    accounts::AppLockState locked("/nonexistent/applock.json", armed, crypto::kdf_params_default());
    accounts::AppLockState open_lock(
        "/nonexistent/applock.json", accounts::StoredLock {}, crypto::kdf_params_default());
    SnoozeContext context { &locked, &accounts_store, &m_prefs };
    const std::vector<SnoozeTargetWire> targets { { 1, "s", std::nullopt } };
    // The three calls fail one step later each time: first at the lock, then at the form of the
    // id, and last at the lookup of a well-formed id that has no account.
    auto gated = snooze_messages(context, m_account, "INBOX", 7, targets, k_now);
    ASSERT_FALSE(gated);
    EXPECT_EQ(key_of(gated.error()), "applock.locked");
    EXPECT_EQ(key_of(snoozed_list(context, m_account).error()), "applock.locked");
    context.applock = &open_lock;
    auto bad_id = snooze_messages(context, "not-an-id", "INBOX", 7, targets, k_now);
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(key_of(bad_id.error()), "accounts.bad_id");
    auto missing = snooze_messages(context, core::uuid_format(id_of(9)), "INBOX", 7, targets, k_now);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "This account no longer exists.");
}

} // namespace
} // namespace mailops::testing
