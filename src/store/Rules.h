// The rule set: one sealed JSON document in the settings row "mail_rules", its records (rules,
// condition trees, actions), the JSON form written and read, the rule store (load and save) and
// the matching of a condition against a stored message.
#pragma once

#include "core/Json.h"
#include "core/Error.h"
#include "core/Json.h"
#include "crypto/Key.h"
#include "store/Db.h"
#include "store/RecordSupport.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

struct Message;

/// A condition tree node; each node owns its children.
struct RuleCondition {
    enum class Kind : std::uint8_t {
        SenderContains,
        RecipientContains,
        SubjectContains,
        HasAttachment,
        LargerThan,
        All,
        Any,
        Not,
    };
    Kind kind = Kind::HasAttachment;
    /// The pattern of the three text variants.
    std::string text;
    /// The size of LargerThan, in bytes.
    std::uint64_t bytes = 0;
    /// The children of All and Any; Not holds exactly one.
    std::vector<RuleCondition> children;

    static RuleCondition sender_contains(std::string pattern)
    {
        return { Kind::SenderContains, std::move(pattern), 0, {} };
    }
    static RuleCondition recipient_contains(std::string pattern)
    {
        return { Kind::RecipientContains, std::move(pattern), 0, {} };
    }
    static RuleCondition subject_contains(std::string pattern)
    {
        return { Kind::SubjectContains, std::move(pattern), 0, {} };
    }
    static RuleCondition has_attachment() { return { Kind::HasAttachment, {}, 0, {} }; }
    static RuleCondition larger_than(std::uint64_t size) { return { Kind::LargerThan, {}, size, {} }; }
    static RuleCondition all(std::vector<RuleCondition> children) { return { Kind::All, {}, 0, std::move(children) }; }
    static RuleCondition any(std::vector<RuleCondition> children) { return { Kind::Any, {}, 0, std::move(children) }; }
    static RuleCondition negate(RuleCondition child)
    {
        RuleCondition out { Kind::Not, {}, 0, {} };
        out.children.push_back(std::move(child));
        return out;
    }

    bool operator==(const RuleCondition&) const = default;
};

struct RuleAction {
    enum class Kind : std::uint8_t { MoveTo, MarkRead, Flag, Delete, SnoozeUntil };
    Kind kind = Kind::MarkRead;
    /// Target folder of MoveTo.
    Uuid mailbox_id {};
    /// Unix seconds of SnoozeUntil.
    std::int64_t at = 0;

    bool operator==(const RuleAction&) const = default;
};

struct MailRule {
    Uuid id {};
    std::string name;
    bool enabled = true;
    RuleCondition condition;
    std::vector<RuleAction> actions;
    bool stop_processing = false;

    bool operator==(const MailRule&) const = default;
};

struct RuleSet {
    std::vector<MailRule> rules;

    bool operator==(const RuleSet&) const = default;
};

/// Open arrays and objects a rule set text may hold at once; the 128th level is refused.
inline constexpr std::size_t k_rule_set_max_depth = 127;

/// Reads a parsed rule set: {"rules": [...]} or the positional [[...]]; a rule is an object or an
/// array of its six values, the MoveTo and SnoozeUntil bodies an object or [value]. Enforces
/// form only (no count, depth or text limits); the nesting cap is the text reader's.
core::json::ReadResult<RuleSet> read_rule_set(const core::json::Value& value);
/// Reads the rules array alone (the value of "rules").
core::json::ReadResult<std::vector<MailRule>> read_rule_list(const core::json::Value& value);

/// Appends the rule set as compact JSON.
void rule_set_serialize(const RuleSet& set, std::string& out);
std::string rule_set_to_json(const RuleSet& set);
/// Reads the JSON text (at most 127 levels open at once); the error text names the kind of fault
/// and its byte offset, never the input.
std::expected<RuleSet, std::string> rule_set_from_json(std::string_view text);

/// Index of a rule member name ("id" 0 ... "stop_processing" 5); other names are skipped.
std::optional<std::size_t> mail_rule_field_ident(std::string_view name);
/// Index of a condition variant name; otherwise an error listing the valid names.
std::expected<std::size_t, std::string> rule_condition_from_str(std::string_view name);
/// Index of an action variant name; otherwise an error listing the valid names.
std::expected<std::size_t, std::string> rule_action_from_str(std::string_view name);

/// A condition tree with its patterns lower-cased once, for matching many messages.
struct FoldedCondition {
    RuleCondition::Kind kind = RuleCondition::Kind::HasAttachment;
    std::string pattern;
    std::uint64_t bytes = 0;
    std::vector<FoldedCondition> children;
};

/// The fields of one message that conditions read, lower-cased once.
struct FoldedMessage {
    /// The sender's canonical display, lower-cased; none without a sender.
    std::optional<std::string> sender;
    /// To, then Cc, then Bcc: each canonical display lower-cased.
    std::vector<std::string> recipients;
    std::optional<std::string> subject;
    bool has_attachments = false;
    std::uint64_t size_bytes = 0;
};

/// Full Unicode lower-casing as matching applies it (ICU only for non-ASCII text).
std::string fold_rule_text(std::string_view text);
FoldedCondition fold_condition(const RuleCondition& condition);
FoldedMessage fold_message(const Message& message);

/// Whether the condition holds on the folded view (substring tests on lower-cased UTF-8).
bool rule_condition_matches(const FoldedCondition& condition, const FoldedMessage& message);
/// Whether the condition holds for the message (full Unicode lower-casing on both sides).
bool rule_condition_matches(const RuleCondition& condition, const Message& message);

class RuleStore {
public:
    /// Derives the configuration field key from the root key.
    RuleStore(Database database, const crypto::Key32& root_key);
    ~RuleStore();
    RuleStore(const RuleStore&) = delete;
    RuleStore& operator=(const RuleStore&) = delete;

    /// The stored rule set; no row gives an empty set.
    [[nodiscard]] core::Result<RuleSet> load();
    /// Replaces the stored rule set; `now` becomes the row's updated_at.
    [[nodiscard]] core::Result<void> save(const std::vector<MailRule>& rules, std::int64_t now);
    /// load and save on a connection the caller holds (inside its transaction).
    [[nodiscard]] core::Result<RuleSet> read(DbLock& connection);
    [[nodiscard]] core::Result<void> write(DbLock& connection, const std::vector<MailRule>& rules, std::int64_t now);

private:
    core::Result<void> write_row(DbLock& connection, const std::string& sealed, std::int64_t now);
    Database m_database;
    crypto::Key32 m_key;
};

} // namespace store
