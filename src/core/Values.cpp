#include "core/Values.h"

namespace core {

namespace {

using namespace local_change;

constexpr std::array<std::string_view, 8> k_change_names { "SetFlag", "Move", "Copy", "Delete", "SaveDraft",
    "CreateFolder", "RenameFolder", "DeleteFolder" };

std::string dump(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json change_members(const LocalChange& change)
{
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SetFlag>) {
                m["message_id"] = uuid_format(c.message_id);
                m["flag"] = c.flag;
                m["value"] = c.value;
            } else if constexpr (std::is_same_v<T, Move> || std::is_same_v<T, Copy>) {
                m["message_id"] = uuid_format(c.message_id);
                m["to_mailbox_id"] = uuid_format(c.to_mailbox_id);
            } else if constexpr (std::is_same_v<T, Delete> || std::is_same_v<T, SaveDraft>) {
                m["message_id"] = uuid_format(c.message_id);
            } else if constexpr (std::is_same_v<T, CreateFolder>) {
                m["account_id"] = uuid_format(c.account_id);
                m["name"] = c.name;
            } else if constexpr (std::is_same_v<T, RenameFolder>) {
                m["mailbox_id"] = uuid_format(c.mailbox_id);
                m["new_name"] = c.new_name;
            } else {
                m["mailbox_id"] = uuid_format(c.mailbox_id);
            }
        },
        change);
    return m;
}

const json::Variants<LocalChange>& local_change_reader()
{
    // Object form or the exact array form: every variant has all-required members.
    static const json::Record<SetFlag> set_flag {
        json::member("message_id", &SetFlag::message_id, json::uuid()),
        json::member("flag", &SetFlag::flag),
        json::member("value", &SetFlag::value),
    };
    static const json::Record<Move> move {
        json::member("message_id", &Move::message_id, json::uuid()),
        json::member("to_mailbox_id", &Move::to_mailbox_id, json::uuid()),
    };
    static const json::Record<Copy> copy {
        json::member("message_id", &Copy::message_id, json::uuid()),
        json::member("to_mailbox_id", &Copy::to_mailbox_id, json::uuid()),
    };
    static const json::Record<Delete> del { json::member("message_id", &Delete::message_id, json::uuid()) };
    static const json::Record<SaveDraft> save_draft { json::member(
        "message_id", &SaveDraft::message_id, json::uuid()) };
    static const json::Record<CreateFolder> create_folder {
        json::member("account_id", &CreateFolder::account_id, json::uuid()),
        json::member("name", &CreateFolder::name),
    };
    static const json::Record<RenameFolder> rename_folder {
        json::member("mailbox_id", &RenameFolder::mailbox_id, json::uuid()),
        json::member("new_name", &RenameFolder::new_name),
    };
    static const json::Record<DeleteFolder> delete_folder {
        json::member("mailbox_id", &DeleteFolder::mailbox_id, json::uuid()),
    };
    static const json::Variants<LocalChange> reader {
        json::variant<LocalChange>("SetFlag", set_flag),
        json::variant<LocalChange>("Move", move),
        json::variant<LocalChange>("Copy", copy),
        json::variant<LocalChange>("Delete", del),
        json::variant<LocalChange>("SaveDraft", save_draft),
        json::variant<LocalChange>("CreateFolder", create_folder),
        json::variant<LocalChange>("RenameFolder", rename_folder),
        json::variant<LocalChange>("DeleteFolder", delete_folder),
    };
    return reader;
}

} // namespace

std::string_view local_change_name(const LocalChange& change)
{
    return k_change_names[change.index()];
}

std::string local_change_to_json(const LocalChange& change)
{
    nlohmann::ordered_json outer = nlohmann::ordered_json::object();
    outer[std::string(local_change_name(change))] = change_members(change);
    return dump(outer);
}

json::ReadResult<LocalChange> local_change_from_json(std::string_view text)
{
    return json::read(text, local_change_reader());
}

std::string_view trust_state_name(TrustState state)
{
    return k_trust_state_names[static_cast<std::size_t>(state)];
}

std::optional<TrustState> trust_state_from_name(std::string_view name)
{
    for (std::size_t i = 0; i < k_trust_state_names.size(); ++i)
        if (k_trust_state_names[i] == name)
            return static_cast<TrustState>(i);
    return std::nullopt;
}

ContactWire contact_to_wire(const Contact& contact)
{
    ContactWire wire;
    wire.id = uuid_format(contact.id);
    wire.display_name = contact.display_name;
    wire.addresses.reserve(contact.addresses.size());
    for (const auto& a : contact.addresses)
        wire.addresses.push_back(mailbox_address_bare(a));
    wire.notes = contact.notes;
    wire.trust_state = std::string(trust_state_name(contact.trust_state));
    wire.updated_at = contact.updated_at;
    return wire;
}

void contact_wire_to_json(const ContactWire& wire, std::string& out)
{
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["id"] = wire.id;
    v["displayName"] = wire.display_name;
    v["addresses"] = wire.addresses;
    v["notes"] = wire.notes ? nlohmann::ordered_json(*wire.notes) : nullptr;
    v["trustState"] = wire.trust_state;
    v["updatedAt"] = wire.updated_at;
    out += dump(v);
}

std::expected<std::string, nlohmann::json> contacts_list_response(Result<std::vector<ContactWire>> result)
{
    if (!result)
        return std::unexpected(mail_error_to_value(result.error()));
    std::string out = "[";
    for (std::size_t i = 0; i < result->size(); ++i) {
        if (i > 0)
            out += ',';
        contact_wire_to_json((*result)[i], out);
    }
    out += ']';
    return out;
}

const json::Record<ContactInput>& contact_input_reader()
{
    static const json::Record<ContactInput> record({
        json::optional_member("id", &ContactInput::id),
        json::member("displayName", &ContactInput::display_name),
        json::member("addresses", &ContactInput::addresses),
        json::optional_member("notes", &ContactInput::notes),
    }, json::Forms::ObjectOrArrayPrefix);
    return record;
}

} // namespace core
