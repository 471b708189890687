#include "core/Address.h"

#include "core/Idn.h"
#include "core/Utf8.h"

namespace core {

MailboxAddress mailbox_address_new(std::optional<std::string> display_name, std::string local_part, std::string domain)
{
    MailboxAddress a;
    a.display_name = std::move(display_name);
    a.local_part = std::move(local_part);
    a.domain = std::move(domain);
    // Shown with the domain's display form, so a look-alike IDN appears as its A-label, and without
    // the invisible characters of the local part.
    std::string bare = display_local_part(a.local_part) + "@" + display_domain(a.domain);
    if (a.display_name && !is_blank(*a.display_name))
        a.canonical_display = *a.display_name + " <" + bare + ">";
    else
        a.canonical_display = std::move(bare);
    return a;
}

std::string mailbox_address_bare(const MailboxAddress& address)
{
    return address.local_part + "@" + address.domain;
}

bool is_quoted_local_part(std::string_view local_part)
{
    if (local_part.size() < 3 || local_part.front() != '"' || local_part.back() != '"')
        return false;
    const std::string_view inner = local_part.substr(1, local_part.size() - 2);
    std::size_t offset = 0;
    while (offset < inner.size()) {
        const bool pair = inner[offset] == '\\';
        if (pair && ++offset == inner.size())
            return false; // the closing quote escaped
        if (!pair && inner[offset] == '"')
            return false;
        const auto c = utf8_decode(inner, offset);
        if (!c || is_control_character(*c))
            return false;
    }
    return true;
}

std::string quoted_local_part(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

nlohmann::ordered_json mailbox_address_to_value(const MailboxAddress& address)
{
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["display_name"] = address.display_name ? nlohmann::ordered_json(*address.display_name) : nullptr;
    v["local_part"] = address.local_part;
    v["domain"] = address.domain;
    v["canonical_display"] = address.canonical_display;
    return v;
}

std::string mailbox_address_to_json(const MailboxAddress& address)
{
    return mailbox_address_to_value(address).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

const json::Record<MailboxAddress>& mailbox_address_reader()
{
    static const json::Record<MailboxAddress> record {
        json::optional_member("display_name", &MailboxAddress::display_name),
        json::member("local_part", &MailboxAddress::local_part),
        json::member("domain", &MailboxAddress::domain),
        json::member("canonical_display", &MailboxAddress::canonical_display),
    };
    return record;
}

json::ReadResult<MailboxAddress> mailbox_address_from_json(std::string_view text)
{
    return json::read(text, mailbox_address_reader());
}

} // namespace core
