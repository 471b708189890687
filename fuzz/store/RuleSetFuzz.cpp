// Feeds arbitrary bytes to the rule set reader, as text and as an already parsed value (the two
// ways a rule set arrives: the store or a backup, and a command argument). What either accepts
// must write and read back to the same set, and matching it against a message must terminate.
#include "core/Address.h"
#include "core/Json.h"
#include "core/Log.h"
#include "store/Messages.h"
#include "store/Rules.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

const store::Message& sample_message()
{
    static const store::Message message = [] {
        store::Message m;
        m.sender = core::mailbox_address_new(std::string("ΟΔΥΣΣΕΥΣ"), "odysseus", "ithaca.example");
        m.to = { core::mailbox_address_new(std::nullopt, "pen", "ithaca.example") };
        m.subject = "Ἰθάκη Invoice";
        m.size_bytes = 4096;
        m.has_attachments = true;
        return m;
    }();
    return message;
}

void check(const store::RuleSet& set)
{
    auto again = store::rule_set_from_json(store::rule_set_to_json(set));
    if (!again || !(*again == set))
        std::abort();
    const auto folded = store::fold_message(sample_message());
    for (const auto& rule : set.rules)
        if (store::rule_condition_matches(store::fold_condition(rule.condition), folded)
            != store::rule_condition_matches(rule.condition, sample_message()))
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool quiet = [] {
        core::log_install(core::log_filter_parse("off"), false);
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto set = store::rule_set_from_json(text))
        check(*set);
    if (auto value = core::json::parse(text))
        if (auto set = store::read_rule_set(*value))
            check(*set);
    return 0;
}
