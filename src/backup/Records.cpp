/*
 * Turns folder and contact records into JSON objects and reads them back through declarative
 * member tables. Each writer and its reader must agree on member names, on which members may be
 * null and on the enum spellings, so a field added to one has to be added to the other. The two
 * folder enums share their name tables between both directions; the writers build ordered objects,
 * so the sequence of assignments is the order of the output.
 */
#include "backup/Records.h"

#include "core/Address.h"
#include "store/RecordSupport.h"

#include <array>

namespace backup {

namespace json = core::json;
using Json = nlohmann::ordered_json;

namespace {

// Indexed by the numeric value of the enum when writing, so the order here must follow the
// enumerators. Reordering or renaming an entry changes what existing backups mean to the reader.
constexpr std::array<std::string_view, 8> k_special_use_names { "Inbox", "Sent", "Drafts", "Archive", "Trash",
    "Junk", "AllMail", "Custom" };
constexpr std::array<std::string_view, 4> k_sync_state_names { "NeverSynced", "Synced", "NeedsReconciliation",
    "Error" };

// An absent value becomes an explicit null instead of a missing member, so every record is written
// with the same set of members.
template<typename T> Json optional_value(const std::optional<T>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

Json strings_value(const std::vector<std::string>& list)
{
    // Starting from an explicit array makes an empty list come out as [], where a
    // default-constructed value would be null.
    Json out = Json::array();
    for (const auto& text : list)
        out.push_back(text);
    return out;
}

} // namespace

Json mailbox_to_value(const store::Mailbox& m)
{
    Json out = Json::object();
    out["id"] = store::uuid_text(m.id);
    out["account_id"] = store::uuid_text(m.account_id);
    out["remote_identifier"] = m.remote_identifier;
    out["display_name"] = m.display_name;
    // The enum's number picks the name: 3 gives "Archive". A number of 8 or more makes at() throw
    // std::out_of_range instead of writing a wrong name.
    out["special_use"] = std::string(k_special_use_names.at(static_cast<std::size_t>(m.special_use)));
    out["delimiter"] = optional_value(m.delimiter);
    out["attributes"] = strings_value(m.attributes);
    out["uid_validity"] = optional_value(m.uid_validity);
    out["highest_mod_sequence"] = optional_value(m.highest_mod_sequence);
    out["last_uid"] = optional_value(m.last_uid);
    out["sync_state"] = std::string(k_sync_state_names.at(static_cast<std::size_t>(m.sync_state)));
    out["created_at"] = m.created_at;
    out["updated_at"] = m.updated_at;
    return out;
}

json::ReadResult<store::Mailbox> read_mailbox(const json::Value& value)
{
    using store::Mailbox;
    // Built once, on the first call, and reused for every later record; the language makes that
    // initialisation thread-safe. The members declared optional are exactly those the writer
    // passes through optional_value.
    static const json::Record<Mailbox> record {
        json::member("id", &Mailbox::id, json::uuid()),
        json::member("account_id", &Mailbox::account_id, json::uuid()),
        json::member("remote_identifier", &Mailbox::remote_identifier),
        json::member("display_name", &Mailbox::display_name),
        json::member("special_use", &Mailbox::special_use, json::enumeration<store::SpecialUse>(k_special_use_names)),
        json::optional_member("delimiter", &Mailbox::delimiter),
        json::member("attributes", &Mailbox::attributes),
        json::optional_member("uid_validity", &Mailbox::uid_validity),
        json::optional_member("highest_mod_sequence", &Mailbox::highest_mod_sequence),
        json::optional_member("last_uid", &Mailbox::last_uid),
        json::member("sync_state", &Mailbox::sync_state, json::enumeration<store::SyncState>(k_sync_state_names)),
        json::member("created_at", &Mailbox::created_at),
        json::member("updated_at", &Mailbox::updated_at),
    };
    return record(value);
}

// Addresses are written by the core address writer and read back by the matching core reader, so
// their inner form is not decided here. The name of the trust state also comes from core, whose
// name table the reader below uses.
Json contact_to_value(const core::Contact& c)
{
    Json out = Json::object();
    out["id"] = core::uuid_format(c.id);
    out["display_name"] = c.display_name;
    // Created as an array up front, so a contact without addresses still writes [] and not null.
    Json addresses = Json::array();
    for (const auto& address : c.addresses)
        addresses.push_back(core::mailbox_address_to_value(address));
    out["addresses"] = std::move(addresses);
    out["notes"] = optional_value(c.notes);
    out["public_key_fingerprints"] = strings_value(c.public_key_fingerprints);
    out["penumbrix_identity_reference"] = optional_value(c.penumbrix_identity_reference);
    out["trust_state"] = std::string(core::trust_state_name(c.trust_state));
    out["created_at"] = c.created_at;
    out["updated_at"] = c.updated_at;
    out["blocked_at"] = optional_value(c.blocked_at);
    return out;
}

json::ReadResult<core::Contact> read_contact(const json::Value& value)
{
    using core::Contact;
    // Also built only once. Notes, the identity reference and blocked_at are the optional members,
    // matching the three nulls the writer can produce; the two string lists and the addresses are
    // required even when empty.
    static const json::Record<Contact> record {
        json::member("id", &Contact::id, json::uuid()),
        json::member("display_name", &Contact::display_name),
        json::member("addresses", &Contact::addresses, json::list(core::mailbox_address_reader())),
        json::optional_member("notes", &Contact::notes),
        json::member("public_key_fingerprints", &Contact::public_key_fingerprints),
        json::optional_member("penumbrix_identity_reference", &Contact::penumbrix_identity_reference),
        json::member("trust_state", &Contact::trust_state, json::enumeration<core::TrustState>(core::k_trust_state_names)),
        json::member("created_at", &Contact::created_at),
        json::member("updated_at", &Contact::updated_at),
        json::optional_member("blocked_at", &Contact::blocked_at),
    };
    return record(value);
}

} // namespace backup
