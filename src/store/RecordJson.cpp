#include "store/RecordJson.h"

#include <algorithm>

namespace store::detail {

std::size_t json_depth(const core::json::Value& value)
{
    std::size_t inner = 0;
    if (value.is_array()) {
        for (const auto& item : value.items())
            inner = std::max(inner, json_depth(item));
        return inner + 1;
    }
    if (value.is_object()) {
        for (const auto& m : value.members())
            inner = std::max(inner, json_depth(m.value));
        return inner + 1;
    }
    return 0;
}

} // namespace store::detail

namespace store::detail {

namespace json = core::json;

Json address_to_value(const core::MailboxAddress& address)
{
    return core::mailbox_address_to_value(address);
}

Json address_list_to_value(const std::vector<core::MailboxAddress>& list)
{
    Json out = Json::array();
    for (const auto& address : list)
        out.push_back(address_to_value(address));
    return out;
}

Json string_list_to_value(const std::vector<std::string>& list)
{
    Json out = Json::array();
    for (const auto& text : list)
        out.push_back(text);
    return out;
}

json::ReadResult<core::MailboxAddress> read_address(const json::Value& value)
{
    return core::mailbox_address_reader()(value);
}

json::ReadResult<std::vector<core::MailboxAddress>> read_address_list(const json::Value& value)
{
    return json::list(read_address)(value);
}

json::ReadResult<std::vector<std::string>> read_string_list(const json::Value& value)
{
    return json::list(json::string())(value);
}

} // namespace store::detail
