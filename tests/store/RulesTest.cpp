#include "store/Rules.h"
#include "RecordTestSupport.h"
#include "crypto/DomainKey.h"
#include "store/Messages.h"

#include <gtest/gtest.h>

namespace store {
namespace {

std::string rules_diag(const core::MailError& e)
{
    return e.diagnostic.value_or("");
}

std::string rule_doc(const std::string& condition, const std::string& actions = "[]", const std::string& extra = "")
{
    return R"({"rules":[{"id":"00000000-0000-4000-8000-000000000001","name":"r","enabled":true,"condition":)"
        + condition + R"(,"actions":)" + actions + R"(,"stop_processing":false)" + extra + "}]}";
}

std::string nested_not(int depth)
{
    std::string open;
    std::string close;
    for (int i = 0; i < depth; ++i) {
        open += R"({"Not":)";
        close += "}";
    }
    return open + R"("HasAttachment")" + close;
}

struct ReadCase {
    const char* name;
    std::string text;
    bool ok;
};

class RuleJsonReadTest : public ::testing::TestWithParam<ReadCase> { };

TEST_P(RuleJsonReadTest, reads_or_refuses)
{
    const auto& c = GetParam();
    auto set = rule_set_from_json(c.text);
    EXPECT_EQ(set.has_value(), c.ok) << (set ? "" : set.error());
    if (!set) {
        // Unknown-variant errors list the table's names; the input itself is never quoted.
        EXPECT_EQ(set.error().find("\"Has"), std::string::npos) << "error text must not quote input";
        EXPECT_EQ(set.error().find("subjectContains"), std::string::npos) << "error text must not quote input";
    }
}

// Depth: the rule set object, its array and the rule object add 3 levels; each Not adds one.
const ReadCase k_read_cases[] = {
    { "empty_set", R"({"rules":[]})", true },
    { "blanks_around", " \t\n{\"rules\":[]}\r\n ", true },
    { "text_after", R"({"rules":[]} x)", false },
    { "second_document", R"({"rules":[]}{})", false },
    { "missing_rules", "{}", false },
    { "rules_twice", R"({"rules":[],"rules":[]})", false },
    { "unknown_member_in_set", R"({"rules":[],"v":2})", true },
    { "unknown_member_in_rule", rule_doc(R"("HasAttachment")", "[]", R"(,"colour":"red")"), true },
    { "rule_member_twice", rule_doc(R"("HasAttachment")", "[]", R"(,"name":"again")"), false },
    { "rule_member_missing",
        R"({"rules":[{"id":"00000000000040008000000000000001","name":"r","enabled":true,"condition":"HasAttachment","actions":[]}]})",
        false },
    { "has_attachment_object_null", rule_doc(R"({"HasAttachment":null})"), true },
    { "has_attachment_object_value", rule_doc(R"({"HasAttachment":1})"), false },
    { "variant_case", rule_doc(R"({"subjectContains":"x"})"), false },
    { "payload_variant_bare", rule_doc(R"("SubjectContains")"), false },
    { "variant_second_member", rule_doc(R"({"SubjectContains":"x","Any":[]})"), false },
    { "larger_than_max", rule_doc(R"({"LargerThan":18446744073709551615})"), true },
    { "larger_than_too_big", rule_doc(R"({"LargerThan":18446744073709551616})"), false },
    { "larger_than_negative", rule_doc(R"({"LargerThan":-1})"), false },
    { "larger_than_fraction", rule_doc(R"({"LargerThan":1.0})"), false },
    { "larger_than_exponent", rule_doc(R"({"LargerThan":1e3})"), false },
    { "larger_than_string", rule_doc(R"({"LargerThan":"5"})"), false },
    { "move_to_bare", rule_doc(R"("HasAttachment")", R"(["MoveTo"])"), false },
    { "move_to_braced_uuid",
        rule_doc(R"("HasAttachment")", R"([{"MoveTo":{"mailbox_id":"{00000000-0000-4000-8000-0000000000AB}"}}])"),
        true },
    { "move_to_urn_uuid",
        rule_doc(
            R"("HasAttachment")", R"([{"MoveTo":{"mailbox_id":"urn:uuid:00000000-0000-4000-8000-000000000001"}}])"),
        true },
    { "move_to_bad_uuid", rule_doc(R"("HasAttachment")", R"([{"MoveTo":{"mailbox_id":"00000000-0000"}}])"), false },
    { "move_to_without_id", rule_doc(R"("HasAttachment")", R"([{"MoveTo":{}}])"), false },
    { "snooze_negative", rule_doc(R"("HasAttachment")", R"([{"SnoozeUntil":{"at":-5}}])"), true },
    { "snooze_fraction", rule_doc(R"("HasAttachment")", R"([{"SnoozeUntil":{"at":5.5}}])"), false },
    { "snooze_beyond_i64", rule_doc(R"("HasAttachment")", R"([{"SnoozeUntil":{"at":9223372036854775808}}])"), false },
    { "mark_read_object_null", rule_doc(R"("HasAttachment")", R"([{"MarkRead":null},"Flag","Delete"])"), true },
    { "depth_127", rule_doc(nested_not(124)), true },
    { "depth_128", rule_doc(nested_not(125)), false },
    { "byte_order_mark", "\xEF\xBB\xBF{\"rules\":[]}", false },
    // Positional forms: the set as [rules], a rule as its six values, the bodies as [value].
    { "set_positional_empty", "[[]]", true },
    { "set_bare_empty_array", "[]", false },
    { "set_bare_rule_array",
        "[" + rule_doc(R"("HasAttachment")").substr(10, rule_doc(R"("HasAttachment")").size() - 12) + "]", false },
    { "set_positional_two_values", "[[],[]]", false },
    { "set_positional_rule_object",
        "[[" + rule_doc(R"("HasAttachment")").substr(10, rule_doc(R"("HasAttachment")").size() - 12) + "]]", true },
    { "rule_six_values", R"({"rules":[["00000000000040008000000000000001","r",true,"HasAttachment",["Flag"],false]]})",
        true },
    { "rule_five_values", R"({"rules":[["00000000000040008000000000000001","r",true,"HasAttachment",["Flag"]]]})",
        false },
    { "rule_seven_values",
        R"({"rules":[["00000000000040008000000000000001","r",true,"HasAttachment",["Flag"],false,1]]})", false },
    { "move_to_positional", rule_doc(R"("HasAttachment")", R"([{"MoveTo":["00000000-0000-4000-8000-000000000002"]}])"),
        true },
    { "move_to_positional_empty", rule_doc(R"("HasAttachment")", R"([{"MoveTo":[]}])"), false },
    { "snooze_positional", rule_doc(R"("HasAttachment")", R"([{"SnoozeUntil":[5]}])"), true },
    { "snooze_unknown_member", rule_doc(R"("HasAttachment")", R"([{"SnoozeUntil":{"at":5,"tz":"x"}}])"), true },
    { "unknown_member_twice", rule_doc(R"("HasAttachment")", "[]", R"(,"c":1,"c":2)"), false },
    { "unknown_member_twice_in_set", R"({"rules":[],"v":1,"v":1})", false },
    { "name_null",
        R"({"rules":[{"id":"00000000000040008000000000000001","name":null,"enabled":true,"condition":"HasAttachment","actions":[],"stop_processing":false}]})",
        false },
    { "action_object_empty", rule_doc(R"("HasAttachment")", "[{}]"), false },
    { "action_two_members", rule_doc(R"("HasAttachment")", R"([{"Flag":null,"Delete":null}])"), false },
    // core::json::parse stops at 128 levels, so an unknown member nested deeper is refused too.
    { "unknown_member_1000_deep",
        rule_doc(R"("HasAttachment")", "[]", ",\"x\":" + std::string(1000, '[') + std::string(1000, ']')), false },
};

INSTANTIATE_TEST_SUITE_P(Rules, RuleJsonReadTest, ::testing::ValuesIn(k_read_cases),
    [](const auto& p) { return std::string(p.param.name); });

RuleSet sample_set()
{
    MailRule rule;
    rule.id = core::uuid_v4_bytes();
    rule.name = "Invoices \"quoted\" ünïcode";
    rule.condition = RuleCondition::all({ RuleCondition::sender_contains("billing"),
        RuleCondition::any({ RuleCondition::subject_contains("Invoice"), RuleCondition::larger_than(UINT64_MAX) }),
        RuleCondition::negate(RuleCondition::has_attachment()), RuleCondition::recipient_contains("") });
    RuleAction move { RuleAction::Kind::MoveTo, core::uuid_v4_bytes(), 0 };
    RuleAction snooze { RuleAction::Kind::SnoozeUntil, {}, -42 };
    rule.actions = { move, { RuleAction::Kind::MarkRead, {}, 0 }, { RuleAction::Kind::Flag, {}, 0 },
        { RuleAction::Kind::Delete, {}, 0 }, snooze };
    rule.stop_processing = true;
    MailRule second;
    second.id = core::uuid_v4_bytes();
    second.enabled = false;
    return RuleSet { { rule, second } };
}

TEST(RuleJson, writes_the_compact_form_and_reads_it_back)
{
    RuleSet set;
    MailRule rule;
    rule.id = testing::fixed_uuid(1);
    rule.name = "n";
    rule.condition = RuleCondition::negate(RuleCondition::larger_than(5));
    rule.actions = { { RuleAction::Kind::Flag, {}, 0 }, { RuleAction::Kind::SnoozeUntil, {}, 7 } };
    set.rules.push_back(rule);
    EXPECT_EQ(rule_set_to_json(set),
        R"({"rules":[{"id":"00000000-0000-4000-8000-000000000001","name":"n","enabled":true,)"
        R"("condition":{"Not":{"LargerThan":5}},"actions":["Flag",{"SnoozeUntil":{"at":7}}],"stop_processing":false}]})");
    auto full = sample_set();
    auto back = rule_set_from_json(rule_set_to_json(full));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, full);
    EXPECT_EQ(rule_set_to_json(RuleSet {}), R"({"rules":[]})");
}

TEST(RuleJson, unknown_variant_error_lists_the_names)
{
    auto bad = rule_set_from_json(rule_doc(R"({"Subject":"x"})"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("SenderContains, RecipientContains"), std::string::npos) << bad.error();
    auto action = rule_set_from_json(rule_doc(R"("HasAttachment")", R"(["Archive"])"));
    ASSERT_FALSE(action.has_value());
    EXPECT_NE(action.error().find("MoveTo, MarkRead"), std::string::npos) << action.error();
}

TEST(RuleJson, positional_and_lenient_forms_write_back_canonically)
{
    auto set = rule_set_from_json(
        R"([[["{00000000-0000-4000-8000-0000000000AB}","r",false,{"Not":{"All":[]}},)"
        R"([{"MoveTo":["urn:uuid:00000000-0000-4000-8000-0000000000CD"]},{"SnoozeUntil":[-1]},{"Delete":null}],true]]])");
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_EQ(rule_set_to_json(*set),
        R"({"rules":[{"id":"00000000-0000-4000-8000-0000000000ab","name":"r","enabled":false,)"
        R"("condition":{"Not":{"All":[]}},"actions":[{"MoveTo":{"mailbox_id":"00000000-0000-4000-8000-0000000000cd"}},)"
        R"({"SnoozeUntil":{"at":-1}},"Delete"],"stop_processing":true}]})");
}

TEST(RuleMatchFolded, folded_view_agrees_with_the_message_overload)
{
    Message m;
    m.sender = core::mailbox_address_new(std::string("ΟΔΥΣΣΕΥΣ"), "odysseus", "ithaca.example");
    m.to = { core::mailbox_address_new(std::nullopt, "Pen", "ithaca.example") };
    m.subject = "ΤΈΛΟΣ";
    m.size_bytes = 10;
    using RC = RuleCondition;
    const RC conditions[] = { RC::sender_contains("οδυσσευς"), RC::sender_contains("ΟΔΥΣΣΕΥΣ <"),
        RC::subject_contains("τέλος"), RC::recipient_contains("pen@"), RC::recipient_contains("PEN@ITHACA"),
        RC::negate(RC::larger_than(10)), RC::all({ RC::larger_than(9), RC::any({}) }) };
    const bool expected[] = { true, true, true, true, true, true, false };
    auto folded_message = fold_message(m);
    for (std::size_t i = 0; i < std::size(conditions); ++i) {
        EXPECT_EQ(rule_condition_matches(conditions[i], m), expected[i]) << i;
        EXPECT_EQ(rule_condition_matches(fold_condition(conditions[i]), folded_message), expected[i]) << i;
    }
    // The final capital sigma folds to the final small sigma on both sides.
    EXPECT_EQ(*folded_message.subject, "τέλος");
}

TEST(RuleNames, look_ups)
{
    EXPECT_EQ(mail_rule_field_ident("stop_processing"), 5u);
    EXPECT_FALSE(mail_rule_field_ident("colour").has_value());
    EXPECT_EQ(rule_condition_from_str("Not").value_or(99), 7u);
    EXPECT_EQ(rule_action_from_str("SnoozeUntil").value_or(99), 4u);
    auto bad = rule_condition_from_str("not");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("SenderContains"), std::string::npos);
}

// ---- store ----

class RuleStoreTest : public testing::StoreTest<RuleStore> { };

TEST_F(RuleStoreTest, absent_row_loads_empty_and_is_not_created)
{
    auto set = m_store->load();
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(set->rules.empty());
    EXPECT_EQ(query_int("SELECT count(*) FROM settings"), 0);
}

TEST_F(RuleStoreTest, save_then_load_and_later_save_wins)
{
    ASSERT_TRUE(m_store->save({}, 5).has_value());
    EXPECT_TRUE(m_store->load()->rules.empty());
    auto set = sample_set();
    ASSERT_TRUE(m_store->save(set.rules, 9).has_value());
    RuleStore other(*m_db, m_root);
    auto loaded = other.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, set);
    EXPECT_EQ(query_int("SELECT count(*) FROM settings"), 1);
    EXPECT_EQ(query_int("SELECT updated_at FROM settings WHERE key = 'mail_rules'"), 9);
}

TEST_F(RuleStoreTest, stored_value_faults)
{
    // A value sealed for another field of the same table does not open as the rule set.
    auto key = crypto::derive_domain_key(m_root, crypto::KeyDomain::Configuration);
    auto pref = crypto::seal_field(key, crypto::FieldContext { "settings", "pref:theme", {} }, std::string_view("{}"));
    ASSERT_TRUE(pref.has_value());
    sql("INSERT INTO settings (key, value_sealed, updated_at) VALUES ('mail_rules', ?1, 0)",
        { testing::Blob { *pref } });
    auto r = m_store->load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(rules_diag(r.error()), "store.rules.crypto_failed");

    auto bad_doc = crypto::seal_field(
        key, crypto::FieldContext { "settings", "mail_rules", {} }, std::string_view(rule_doc(R"({"LargerThan":-1})")));
    sql("UPDATE settings SET value_sealed = ?1", { testing::Blob { *bad_doc } });
    r = m_store->load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(rules_diag(r.error()), "store.rules.decode_failed");

    sql("UPDATE settings SET value_sealed = CAST(value_sealed AS TEXT)");
    r = m_store->load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(rules_diag(r.error()), "store.rules.load_failed");
}

// ---- matching ----

Message sample_message()
{
    Message m;
    m.sender = core::mailbox_address_new("Billing Team", "billing", "shop.example");
    m.to = { core::mailbox_address_new(std::nullopt, "me", "home.example") };
    m.bcc = { core::mailbox_address_new(std::nullopt, "hidden", "x.example") };
    m.subject = "ΤΙΜΟΛΟΓΙΟ ΜΑΡΤΙΟΣ for İstanbul";
    m.size_bytes = 500;
    m.has_attachments = true;
    return m;
}

struct MatchCase {
    const char* name;
    RuleCondition condition;
    bool expected;
};

class RuleMatchTest : public ::testing::TestWithParam<MatchCase> { };

TEST_P(RuleMatchTest, evaluates)
{
    EXPECT_EQ(rule_condition_matches(GetParam().condition, sample_message()), GetParam().expected);
}

using RC = RuleCondition;
INSTANTIATE_TEST_SUITE_P(Rules, RuleMatchTest,
    ::testing::Values(MatchCase { "sender_display_name_any_case", RC::sender_contains("BILLING TEAM"), true },
        MatchCase { "sender_bracketed_address", RC::sender_contains("<billing@"), true },
        MatchCase { "sender_empty_pattern", RC::sender_contains(""), true },
        MatchCase { "recipient_last_bcc", RC::recipient_contains("HIDDEN@"), true },
        MatchCase { "recipient_no_hit", RC::recipient_contains("nobody"), false },
        // Full lower-casing: the capital sigma at a word's end becomes the final sigma on both sides.
        MatchCase { "subject_final_sigma", RC::subject_contains("μαρτιος"), true },
        MatchCase { "subject_greek_capitals", RC::subject_contains("ΜΑΡΤΙΟΣ"), true },
        MatchCase { "subject_greek_small_final", RC::subject_contains("μαρτιος for"), true },
        MatchCase { "subject_greek_small_with_final_sigma", RC::subject_contains("μαρτιοσ"), false },
        MatchCase { "subject_dotted_capital_i", RC::subject_contains("i\xCC\x87stanbul"), true },
        MatchCase { "subject_leading_blank", RC::subject_contains(" for"), true },
        MatchCase { "subject_leading_blank_no_hit", RC::subject_contains("  for"), false },
        MatchCase { "larger_than_equal", RC::larger_than(500), false },
        MatchCase { "larger_than_smaller", RC::larger_than(499), true },
        MatchCase { "has_attachment", RC::has_attachment(), true }, MatchCase { "all_empty", RC::all({}), true },
        MatchCase { "any_empty", RC::any({}), false }, MatchCase { "not_all_empty", RC::negate(RC::all({})), false },
        MatchCase { "any_second_true", RC::any({ RC::larger_than(900), RC::has_attachment() }), true }),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RuleMatch, absent_sender_subject_and_recipients_fail_even_empty_patterns)
{
    Message m;
    EXPECT_FALSE(rule_condition_matches(RC::sender_contains(""), m));
    EXPECT_FALSE(rule_condition_matches(RC::subject_contains(""), m));
    EXPECT_FALSE(rule_condition_matches(RC::recipient_contains(""), m));
    m.subject = "";
    EXPECT_TRUE(rule_condition_matches(RC::subject_contains(""), m));
    EXPECT_FALSE(rule_condition_matches(RC::subject_contains("a"), m));
    m.size_bytes = 1;
    EXPECT_TRUE(rule_condition_matches(RC::larger_than(0), m));
}

TEST(RuleMatch, final_sigma_pattern_matches_small_word_with_final_sigma)
{
    Message m;
    m.subject = "λογαριασμός";
    EXPECT_TRUE(rule_condition_matches(RC::subject_contains("ΛΟΓΑΡΙΑΣΜΌΣ"), m));
}

} // namespace
} // namespace store
