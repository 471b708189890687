// Matching a rule condition against a message. Texts are compared after full Unicode lower-casing
// (context-sensitive final sigma, one-to-many mappings) of both sides, as UTF-8 substrings; nothing
// is trimmed or normalised. Patterns and message fields are folded once each: a run over many
// messages folds the rule set once and each message once.
#include "core/Utf8.h"
#include "store/Messages.h"
#include "store/Rules.h"

namespace store {

namespace {

bool contains(std::string_view text, std::string_view folded_pattern)
{
    return text.find(folded_pattern) != std::string_view::npos;
}

} // namespace

std::string fold_rule_text(std::string_view text)
{
    // ASCII folds to ASCII under the full mapping, so pure ASCII skips ICU.
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return core::full_lowercase(text);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

FoldedCondition fold_condition(const RuleCondition& condition)
{
    FoldedCondition out;
    out.kind = condition.kind;
    out.bytes = condition.bytes;
    switch (condition.kind) {
    case RuleCondition::Kind::SenderContains:
    case RuleCondition::Kind::RecipientContains:
    case RuleCondition::Kind::SubjectContains:
        out.pattern = fold_rule_text(condition.text);
        break;
    default:
        break;
    }
    out.children.reserve(condition.children.size());
    for (const auto& child : condition.children)
        out.children.push_back(fold_condition(child));
    return out;
}

FoldedMessage fold_message(const Message& message)
{
    FoldedMessage out;
    if (message.sender)
        out.sender = fold_rule_text(message.sender->canonical_display);
    out.recipients.reserve(message.to.size() + message.cc.size() + message.bcc.size());
    for (const auto* list : { &message.to, &message.cc, &message.bcc })
        for (const auto& address : *list)
            out.recipients.push_back(fold_rule_text(address.canonical_display));
    if (message.subject)
        out.subject = fold_rule_text(*message.subject);
    out.has_attachments = message.has_attachments;
    out.size_bytes = message.size_bytes;
    return out;
}

bool rule_condition_matches(const FoldedCondition& condition, const FoldedMessage& message)
{
    using Kind = RuleCondition::Kind;
    switch (condition.kind) {
    case Kind::SenderContains:
        return message.sender && contains(*message.sender, condition.pattern);
    case Kind::RecipientContains:
        for (const auto& recipient : message.recipients)
            if (contains(recipient, condition.pattern))
                return true;
        return false;
    case Kind::SubjectContains:
        return message.subject && contains(*message.subject, condition.pattern);
    case Kind::HasAttachment:
        return message.has_attachments;
    case Kind::LargerThan:
        return message.size_bytes > condition.bytes;
    case Kind::All:
        for (const auto& child : condition.children)
            if (!rule_condition_matches(child, message))
                return false;
        return true;
    case Kind::Any:
        for (const auto& child : condition.children)
            if (rule_condition_matches(child, message))
                return true;
        return false;
    case Kind::Not:
        return condition.children.empty() ? false : !rule_condition_matches(condition.children.front(), message);
    }
    return false;
}

bool rule_condition_matches(const RuleCondition& condition, const Message& message)
{
    return rule_condition_matches(fold_condition(condition), fold_message(message));
}

} // namespace store
