// The message summary writer shared by the message list and the search.
#include "commands/ServerReads.h"

#include "core/Json.h"
#include "core/Uuid.h"
#include "credentials/Credentials.h"
#include "mailops/AccountView.h"

#include "core/Try.h"

#include <fmt/format.h>

namespace commands {

namespace json = core::json;

namespace {

void append_optional_text(std::string& out, const std::optional<std::string>& text)
{
    if (text)
        out += json::json_string(*text);
    else
        out += "null";
}

std::string_view bool_text(bool value)
{
    return value ? "true" : "false";
}

void append_summary(std::string& out, const mailops::MessageSummary& s)
{
    out += fmt::format(R"({{"uid":{},"uid_validity":{},"subject":)", s.uid, s.uid_validity);
    append_optional_text(out, s.subject);
    out += R"(,"from":)";
    append_optional_text(out, s.from);
    out += R"(,"to":[)";
    for (std::size_t i = 0; i < s.to.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        out += json::json_string(s.to[i]);
    }
    out += R"(],"date_unix":)";
    out += s.date_unix ? std::to_string(*s.date_unix) : std::string("null");
    out += R"(,"message_id":)";
    append_optional_text(out, s.message_id);
    out += fmt::format(R"(,"seen":{},"flagged":{},"answered":{},"draft":{},"deleted":{},"size_bytes":{},)"
                       R"("has_attachments":{},"unreadable":{}}})",
        bool_text(s.seen), bool_text(s.flagged), bool_text(s.answered), bool_text(s.draft), bool_text(s.deleted),
        s.size_bytes, bool_text(s.has_attachments), bool_text(s.unreadable));
}

} // namespace

std::string json_message_summary(const std::vector<mailops::MessageSummary>& summaries)
{
    std::string out = "[";
    out.reserve(summaries.size() * 320 + 2);
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        append_summary(out, summaries[i]);
    }
    out.push_back(']');
    return out;
}

} // namespace commands
