// Contacts commands: the address book listed by name, suggestions while typing, saving one
// contact after every check, and removing one.
#include "commands/Bodies.h"

#include "core/Json.h"
#include "core/Utf8.h"
#include "core/Values.h"
#include "mime/Address.h"

#include <algorithm>
#include <chrono>

namespace commands::bodies {

namespace {

// The limits on name and notes count Unicode scalar values, not bytes, so 200 accented letters
// stored as two bytes each still fit.
constexpr std::size_t k_max_name_chars = 200;
constexpr std::size_t k_max_notes_chars = 4000;
// The number is also spelled out in the error text of contacts_save, so change both together.
constexpr std::size_t k_max_addresses = 20;
constexpr std::size_t k_max_suggestions = 8;

// Seconds since the Unix epoch; a clock set before 1970 gives 0, not a negative time.
std::int64_t contacts_unix_now()
{
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, secs.count());
}

core::MailError config_error(std::string message, std::string key)
{
    return core::account_config_error(std::move(message), std::move(key));
}

// Used when an id from the caller doesn't parse as a UUID: to the user that is the same as a
// contact that is gone.
core::MailError bad_id()
{
    return core::policy_violation_error("That contact no longer exists.", "contacts.bad_id");
}

/// Unicode scalar values of valid UTF-8 text (continuation bytes are not counted).
std::size_t scalar_count(std::string_view text)
{
    // Bytes of the form 10xxxxxx continue a character and are skipped: "é" as C3 A9 counts once. A
    // letter followed by a combining accent counts as two.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0U) != 0x80U; }));
}

/// U+0000..U+001F, U+007F..U+009F.
bool has_control(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F)
            return true;
        // U+0080..U+009F are encoded as C2 80..C2 9F, so the second byte decides. C2 A0, the
        // no-break space, passes.
        if (b == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

std::string wire_list(const std::vector<core::Contact>& contacts)
{
    std::string out = "[";
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        if (i > 0)
            out += ',';
        core::contact_wire_to_json(core::contact_to_wire(contacts[i]), out);
    }
    return out + "]";
}

/// "<address> already belongs to the contact "<name>".", cut at 256 bytes.
core::MailError address_taken(std::string_view address, std::string_view owner)
{
    std::string message = std::string(address) + " already belongs to the contact \"" + std::string(owner) + "\".";
    return core::mail_error_with_message_capped(
        core::mail_error_with_diagnostic(core::mail_error_new(core::ErrorCode::AccountConfigurationInvalid), "contacts.address_taken"),
        std::move(message));
}

} // namespace

std::expected<std::any, std::string> decode_contact_input(const core::json::Value& value)
{
    // An array of fewer than three items is refused here, before the reader sees it; objects and
    // longer arrays are left to the reader's own checks.
    if (value.is_array() && value.items().size() < 3)
        return std::unexpected(core::json::read_error_text({ core::json::ReadErrorKind::WrongLength, value.offset(), {} }));
    auto r = core::contact_input_reader()(value);
    if (!r)
        return std::unexpected(core::json::read_error_text(r.error()));
    return std::any(std::move(*r));
}

BodyResult contacts_list(CommandContext& c)
{
    auto contacts = c.state->contacts->list();
    if (!contacts)
        return std::unexpected(contacts.error());
    // Each name is lowercased once and paired with its index, so the sort doesn't repeat the
    // conversion for every comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    for (std::size_t i = 0; i < contacts->size(); ++i)
        keys.emplace_back(core::full_lowercase((*contacts)[i].display_name), i);
    // Keys compare byte by byte, so "é" sorts after "z". Contacts with equal keys keep the order
    // in which the store listed them.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<core::Contact> sorted;
    // Each index occurs once in keys, so no contact is moved from twice.
    for (const auto& [key, i] : keys)
        sorted.push_back(std::move((*contacts)[i]));
    return wire_list(sorted);
}

BodyResult contacts_autocomplete(CommandContext& c)
{
    std::string_view trimmed = core::trim_unicode_white_space(c.text(0));
    // An empty needle would be found in every name, so blank input returns no suggestions before
    // the store is read.
    if (trimmed.empty())
        return std::string("[]");
    std::string needle = core::full_lowercase(trimmed);
    auto contacts = c.state->contacts->list();
    if (!contacts)
        return std::unexpected(contacts.error());
    std::vector<core::Contact> found;
    for (auto& contact : *contacts) {
        // Either mark is enough to keep a contact out of the suggestions.
        if (contact.blocked_at || contact.trust_state == core::TrustState::Blocked)
            continue;
        // The needle may stand anywhere in the name, so "ann" finds "Joanna". Addresses are tried
        // only if the name doesn't match.
        bool match = core::full_lowercase(contact.display_name).find(needle) != std::string::npos;
        for (std::size_t i = 0; !match && i < contact.addresses.size(); ++i)
            match = core::full_lowercase(core::mailbox_address_bare(contact.addresses[i])).find(needle) != std::string::npos;
        if (!match)
            continue;
        found.push_back(std::move(contact));
        // Stops at the first eight matches in store order; they are neither ranked nor sorted by
        // name.
        if (found.size() == k_max_suggestions)
            break;
    }
    return wire_list(found);
}

// Nothing is written until the upsert near the end, so a failed check leaves the stored contact as
// it was. The checks run in the order id, name, notes, addresses, ownership, and the first failure
// is the one reported.
BodyResult contacts_save(CommandContext& c)
{
    const auto& input = c.record<core::ContactInput>(0);
    std::optional<core::UuidBytes> id;
    // A missing or empty id means a new contact; text that is not a UUID is an error and doesn't
    // create one.
    if (input.id && !input.id->empty()) {
        id = core::try_parse_uuid(*input.id);
        if (!id)
            return std::unexpected(bad_id());
    }
    std::int64_t now = contacts_unix_now();

    std::string name(core::trim_unicode_white_space(input.display_name));
    if (scalar_count(name) > k_max_name_chars || has_control(name))
        return std::unexpected(config_error("That name is too long or contains a line break.", "contacts.invalid_name"));
    std::optional<std::string> notes;
    if (input.notes) {
        std::string trimmed(core::trim_unicode_white_space(*input.notes));
        if (scalar_count(trimmed) > k_max_notes_chars)
            return std::unexpected(config_error("Those notes are too long.", "contacts.notes_too_long"));
        // Blank notes stay unset, and as the record's notes are overwritten below, this is how an
        // edit clears them. Line breaks are allowed here, unlike in the name.
        if (!trimmed.empty())
            notes = std::move(trimmed);
    }
    std::vector<core::MailboxAddress> addresses;
    for (const auto& typed : input.addresses) {
        std::string_view text = core::trim_unicode_white_space(typed);
        if (text.empty())
            continue;
        auto parts = mime::parse_address(text);
        if (!parts)
            return std::unexpected(
                config_error("One of the addresses is not a valid email address.", "contacts.invalid_address"));
        auto address = core::mailbox_address_new(std::nullopt, parts->first, parts->second);
        std::string bare = core::mailbox_address_bare(address);
        // Repeats are dropped by comparing bare addresses, and the first one typed keeps its
        // place.
        bool seen = std::any_of(addresses.begin(), addresses.end(),
            [&](const core::MailboxAddress& kept) { return core::mailbox_address_bare(kept) == bare; });
        if (!seen)
            addresses.push_back(std::move(address));
    }
    if (addresses.empty())
        return std::unexpected(config_error("Add at least one email address.", "contacts.no_address"));
    // Counted after blanks and repeats are gone: 24 typed entries with 5 repeats leave 19 and
    // pass.
    if (addresses.size() > k_max_addresses)
        return std::unexpected(config_error("A contact can have at most 20 addresses.", "contacts.too_many_addresses"));

    core::Contact record;
    // An edit starts from the stored record, so what the form doesn't carry, such as created_at
    // and the trust state, survives the save.
    if (id) {
        auto stored = c.state->contacts->get(*id);
        if (!stored)
            return std::unexpected(stored.error());
        record = std::move(*stored);
    } else {
        record.id = core::uuid_v4_bytes();
        record.trust_state = core::TrustState::Known;
        record.created_at = now;
    }
    for (const auto& address : addresses) {
        std::string bare = core::mailbox_address_bare(address);
        auto owner = c.state->contacts->find_by_address(bare);
        if (!owner)
            return std::unexpected(owner.error());
        // A contact may keep its own addresses. A new contact has a fresh id, so an existing owner
        // of the address is a conflict.
        if (*owner && (*owner)->id != record.id)
            return std::unexpected(address_taken(bare, (*owner)->display_name));
    }
    // Without a name, the part before the @ of the first address is used. This must come before
    // the next line, which moves the addresses away.
    record.display_name = name.empty() ? addresses.front().local_part : name;
    record.addresses = std::move(addresses);
    record.notes = std::move(notes);
    record.updated_at = now;
    if (auto saved = c.state->contacts->upsert(record); !saved)
        return std::unexpected(saved.error());
    std::string out;
    // The reply is built from the record just saved, so the caller learns the new id and the
    // cleaned-up values without another read.
    core::contact_wire_to_json(core::contact_to_wire(record), out);
    return out;
}

BodyResult contacts_remove(CommandContext& c)
{
    auto id = core::try_parse_uuid(c.text(0));
    if (!id)
        return std::unexpected(bad_id());
    if (auto removed = c.state->contacts->remove(*id); !removed)
        return std::unexpected(removed.error());
    // The body is JSON text, so success without a value is the word null and not an empty string.
    return std::string("null");
}

} // namespace commands::bodies
