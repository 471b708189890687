// The rule set document and the rule store. The document is this store's own JSON format: compact
// when written; read strictly (exact variant names, one member per variant object, integers
// without fraction or exponent, no member twice in a record, at most 127 nested arrays and
// objects). The rule set, a rule and the MoveTo and SnoozeUntil bodies may also be arrays of
// their member values in member order, with exactly one value per member.
#include "store/Rules.h"

#include "core/Json.h"
#include "crypto/DomainKey.h"
#include "store/RecordJson.h"
#include "store/RecordSql.h"

#include <array>

namespace store {

namespace {

constexpr std::string_view k_module = "rules";
constexpr std::string_view k_row_key = "mail_rules";
constexpr std::array<std::string_view, 8> k_condition_names { "SenderContains", "RecipientContains", "SubjectContains",
    "HasAttachment", "LargerThan", "All", "Any", "Not" };
constexpr std::array<std::string_view, 5> k_action_names { "MoveTo", "MarkRead", "Flag", "Delete", "SnoozeUntil" };
constexpr std::array<std::string_view, 6> k_rule_fields { "id", "name", "enabled", "condition", "actions",
    "stop_processing" };

// Named in unknown-variant errors so that they list what would have been accepted.
constexpr std::string_view k_condition_choice
    = "one of SenderContains, RecipientContains, SubjectContains, HasAttachment, LargerThan, All, Any, Not";
constexpr std::string_view k_action_choice = "one of MoveTo, MarkRead, Flag, Delete, SnoozeUntil";

using detail::Json;
namespace json = core::json;

json::ReadError fault(json::ReadErrorKind kind, const json::Value& at)
{
    return { kind, at.offset(), {} };
}

// A record object naming one member twice is refused, unknown members included.
std::optional<json::ReadError> repeated_member(const json::Value& value)
{
    if (!value.is_object())
        return std::nullopt;
    const auto& members = value.members();
    for (std::size_t i = 1; i < members.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (members[i].key == members[j].key)
                return json::ReadError { json::ReadErrorKind::DuplicateMember, members[i].key_offset, {} };
    return std::nullopt;
}

template<typename R> auto distinct(const json::Record<R>& record)
{
    return [&record](const json::Value& value) -> json::ReadResult<R> {
        if (auto error = repeated_member(value))
            return std::unexpected(*error);
        return record(value);
    };
}

template<typename T> json::ReadResult<T> named_choice(json::ReadResult<T> result, std::string_view choice)
{
    if (!result && result.error().kind == json::ReadErrorKind::UnknownVariant && result.error().member.empty())
        result.error().member = choice;
    return result;
}

json::ReadResult<RuleCondition> read_condition(const json::Value& value)
{
    auto head = named_choice(json::read_variant_head(value, k_condition_names, true), k_condition_choice);
    if (!head)
        return std::unexpected(head.error());
    auto kind = static_cast<RuleCondition::Kind>(head->first);
    const json::Value& inner = *head->second;
    if (kind == RuleCondition::Kind::HasAttachment) {
        if (!inner.is_null())
            return std::unexpected(fault(json::ReadErrorKind::WrongType, inner));
        return RuleCondition::has_attachment();
    }
    if (value.is_string())
        return std::unexpected(fault(json::ReadErrorKind::WrongType, value));
    RuleCondition out { kind, {}, 0, {} };
    switch (kind) {
    case RuleCondition::Kind::SenderContains:
    case RuleCondition::Kind::RecipientContains:
    case RuleCondition::Kind::SubjectContains: {
        auto text = json::read_string(inner);
        if (!text)
            return std::unexpected(text.error());
        out.text = std::move(*text);
        return out;
    }
    case RuleCondition::Kind::LargerThan: {
        auto size = json::read_uint64(inner, 0, UINT64_MAX);
        if (!size)
            return std::unexpected(size.error());
        out.bytes = *size;
        return out;
    }
    case RuleCondition::Kind::All:
    case RuleCondition::Kind::Any: {
        auto children = json::list(read_condition)(inner);
        if (!children)
            return std::unexpected(children.error());
        out.children = std::move(*children);
        return out;
    }
    case RuleCondition::Kind::Not: {
        auto child = read_condition(inner);
        if (!child)
            return std::unexpected(child.error());
        out.children.push_back(std::move(*child));
        return out;
    }
    case RuleCondition::Kind::HasAttachment:
        break;
    }
    return std::unexpected(fault(json::ReadErrorKind::UnknownVariant, value));
}

json::ReadResult<RuleAction> read_action(const json::Value& value)
{
    struct Target {
        Uuid mailbox_id {};
    };
    struct When {
        std::int64_t at = 0;
    };
    static const json::Record<Target> target_record { { json::member("mailbox_id", &Target::mailbox_id, json::uuid()) },
        json::Forms::ObjectOrArray };
    static const json::Record<When> when_record { { json::member("at", &When::at) }, json::Forms::ObjectOrArray };
    static const auto target = distinct(target_record);
    static const auto when = distinct(when_record);

    auto head = named_choice(json::read_variant_head(value, k_action_names, true), k_action_choice);
    if (!head)
        return std::unexpected(head.error());
    auto kind = static_cast<RuleAction::Kind>(head->first);
    const json::Value& inner = *head->second;
    RuleAction out { kind, {}, 0 };
    if (kind == RuleAction::Kind::MoveTo || kind == RuleAction::Kind::SnoozeUntil) {
        if (value.is_string())
            return std::unexpected(fault(json::ReadErrorKind::WrongType, value));
        if (kind == RuleAction::Kind::MoveTo) {
            auto t = target(inner);
            if (!t)
                return std::unexpected(t.error());
            out.mailbox_id = t->mailbox_id;
        } else {
            auto w = when(inner);
            if (!w)
                return std::unexpected(w.error());
            out.at = w->at;
        }
        return out;
    }
    if (!inner.is_null())
        return std::unexpected(fault(json::ReadErrorKind::WrongType, inner));
    return out;
}

Json condition_value(const RuleCondition& c)
{
    auto name = std::string(k_condition_names[static_cast<std::size_t>(c.kind)]);
    Json out = Json::object();
    switch (c.kind) {
    case RuleCondition::Kind::HasAttachment:
        return Json(name);
    case RuleCondition::Kind::SenderContains:
    case RuleCondition::Kind::RecipientContains:
    case RuleCondition::Kind::SubjectContains:
        out[name] = c.text;
        break;
    case RuleCondition::Kind::LargerThan:
        out[name] = c.bytes;
        break;
    case RuleCondition::Kind::All:
    case RuleCondition::Kind::Any: {
        Json list = Json::array();
        for (const auto& child : c.children)
            list.push_back(condition_value(child));
        out[name] = std::move(list);
        break;
    }
    case RuleCondition::Kind::Not:
        // A Not node always holds its one child; an empty one is written as Not of an empty All.
        out[name] = c.children.empty() ? condition_value(RuleCondition::all({})) : condition_value(c.children.front());
        break;
    }
    return out;
}

Json action_value(const RuleAction& a)
{
    auto name = std::string(k_action_names[static_cast<std::size_t>(a.kind)]);
    Json out = Json::object();
    Json inner = Json::object();
    switch (a.kind) {
    case RuleAction::Kind::MoveTo:
        inner["mailbox_id"] = uuid_text(a.mailbox_id);
        out[name] = std::move(inner);
        return out;
    case RuleAction::Kind::SnoozeUntil:
        inner["at"] = a.at;
        out[name] = std::move(inner);
        return out;
    case RuleAction::Kind::MarkRead:
    case RuleAction::Kind::Flag:
    case RuleAction::Kind::Delete:
        break;
    }
    return Json(name);
}

Json rule_set_value(const std::vector<MailRule>& rules)
{
    Json list = Json::array();
    for (const auto& r : rules) {
        Json rule = Json::object();
        rule["id"] = uuid_text(r.id);
        rule["name"] = r.name;
        rule["enabled"] = r.enabled;
        rule["condition"] = condition_value(r.condition);
        Json actions = Json::array();
        for (const auto& a : r.actions)
            actions.push_back(action_value(a));
        rule["actions"] = std::move(actions);
        rule["stop_processing"] = r.stop_processing;
        list.push_back(std::move(rule));
    }
    Json out = Json::object();
    out["rules"] = std::move(list);
    return out;
}

std::string name_list(std::span<const std::string_view> names)
{
    std::string out;
    for (auto name : names) {
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

crypto::FieldContext row_context()
{
    return { "settings", k_row_key, k_nil_uuid };
}

core::MailError logged(std::string_view reason, std::string_view cause)
{
    return detail::logged_store_error(k_module, reason, cause);
}

const json::Record<MailRule>& rule_record()
{
    static const json::Record<MailRule> rule {
        {
            json::member("id", &MailRule::id, json::uuid()),
            json::member("name", &MailRule::name),
            json::member("enabled", &MailRule::enabled),
            json::member("condition", &MailRule::condition, read_condition),
            json::member("actions", &MailRule::actions, json::list(read_action)),
            json::member("stop_processing", &MailRule::stop_processing),
        },
        json::Forms::ObjectOrArray,
    };
    return rule;
}

} // namespace

json::ReadResult<std::vector<MailRule>> read_rule_list(const json::Value& value)
{
    static const auto rules = json::list(distinct(rule_record()));
    return rules(value);
}

json::ReadResult<RuleSet> read_rule_set(const json::Value& value)
{
    static const json::Record<RuleSet> set_record { { json::member("rules", &RuleSet::rules, read_rule_list) },
        json::Forms::ObjectOrArray };
    static const auto set = distinct(set_record);
    return set(value);
}

void rule_set_serialize(const RuleSet& set, std::string& out)
{
    out += detail::dump_json(rule_set_value(set.rules)).value_or("{\"rules\":[]}");
}

std::string rule_set_to_json(const RuleSet& set)
{
    std::string out;
    rule_set_serialize(set, out);
    return out;
}

std::expected<RuleSet, std::string> rule_set_from_json(std::string_view text)
{
    auto value = json::parse(text);
    if (!value)
        return std::unexpected(json::read_error_text(value.error()));
    if (detail::json_depth(*value) > k_rule_set_max_depth)
        return std::unexpected(std::string("nesting deeper than 127 levels"));
    auto set = read_rule_set(*value);
    if (!set)
        return std::unexpected(json::read_error_text(set.error()));
    return std::move(*set);
}

std::optional<std::size_t> mail_rule_field_ident(std::string_view name)
{
    return detail::name_index(k_rule_fields, name);
}

std::expected<std::size_t, std::string> rule_condition_from_str(std::string_view name)
{
    if (auto index = detail::name_index(k_condition_names, name))
        return *index;
    return std::unexpected("unknown variant, expected one of " + name_list(k_condition_names));
}

std::expected<std::size_t, std::string> rule_action_from_str(std::string_view name)
{
    if (auto index = detail::name_index(k_action_names, name))
        return *index;
    return std::unexpected("unknown variant, expected one of " + name_list(k_action_names));
}

RuleStore::RuleStore(Database database, const crypto::Key32& root_key)
    : m_database(std::move(database))
    , m_key(crypto::derive_domain_key(root_key, crypto::KeyDomain::Configuration))
{
}

RuleStore::~RuleStore() = default;

core::Result<RuleSet> RuleStore::load()
{
    auto guard = m_database.lock();
    return read(guard);
}

core::Result<RuleSet> RuleStore::read(DbLock& guard)
{
    std::string stored;
    {
        auto stmt = Statement::prepare(guard, "SELECT value_sealed FROM settings WHERE key = ?1");
        if (!stmt)
            return std::unexpected(logged("load_failed", stmt.error().text()));
        if (auto bound = stmt->bind_text(1, k_row_key); !bound)
            return std::unexpected(logged("load_failed", bound.error().text()));
        auto step = stmt->step();
        if (!step)
            return std::unexpected(logged("load_failed", step.error().text()));
        if (!*step)
            return RuleSet {};
        auto blob = stmt->blob(0);
        if (!blob)
            return std::unexpected(logged("load_failed", blob.error().text()));
        stored = std::move(*blob);
    }
    auto text = crypto::open_field(m_key, row_context(), stored);
    if (!text)
        return std::unexpected(logged("crypto_failed", crypto::crypto_error_display(text.error())));
    auto set = rule_set_from_json(*text);
    crypto::secure_wipe(*text);
    if (!set)
        return std::unexpected(logged("decode_failed", set.error()));
    return std::move(*set);
}

core::Result<void> RuleStore::save(const std::vector<MailRule>& rules, std::int64_t now)
{
    auto text = detail::dump_json(rule_set_value(rules));
    if (!text)
        return std::unexpected(logged("encode_failed", text.error()));
    auto sealed = crypto::seal_field(m_key, row_context(), *text);
    crypto::secure_wipe(*text);
    if (!sealed)
        return std::unexpected(logged("crypto_failed", crypto::crypto_error_display(sealed.error())));
    auto guard = m_database.lock();
    return write_row(guard, *sealed, now);
}

core::Result<void> RuleStore::write(DbLock& guard, const std::vector<MailRule>& rules, std::int64_t now)
{
    auto text = detail::dump_json(rule_set_value(rules));
    if (!text)
        return std::unexpected(logged("encode_failed", text.error()));
    auto sealed = crypto::seal_field(m_key, row_context(), *text);
    crypto::secure_wipe(*text);
    if (!sealed)
        return std::unexpected(logged("crypto_failed", crypto::crypto_error_display(sealed.error())));
    return write_row(guard, *sealed, now);
}

core::Result<void> RuleStore::write_row(DbLock& guard, const std::string& sealed, std::int64_t now)
{
    auto stmt = Statement::prepare(guard,
        "INSERT INTO settings (key, value_sealed, updated_at) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE SET "
        "value_sealed = excluded.value_sealed, updated_at = excluded.updated_at");
    if (!stmt)
        return std::unexpected(logged("save_failed", stmt.error().text()));
    auto ran = detail::Binder(*stmt).text(k_row_key).blob(sealed).integer(now).run();
    if (!ran)
        return std::unexpected(logged("save_failed", ran.error().text()));
    return {};
}

} // namespace store
