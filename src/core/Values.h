// Small values shared across subsystems: LocalChange (an offline mailbox change), TrustState,
// the stored Contact, its wire form ContactWire sent to the front end, and ContactInput.
#pragma once

#include "core/Address.h"
#include "core/Error.h"
#include "core/Json.h"
#include "core/Uuid.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace core {

/// A message's system flags and keywords, as the IMAP client reads them and the message store keeps them.
struct Flags {
    bool seen = false;
    bool answered = false;
    bool flagged = false;
    bool deleted = false;
    bool draft = false;
    std::vector<std::string> keywords;

    bool operator==(const Flags&) const = default;
};

namespace local_change {

struct SetFlag {
    UuidBytes message_id {};
    /// An IMAP flag name such as "\Seen".
    std::string flag;
    bool value = false;
    bool operator==(const SetFlag&) const = default;
};
struct Move {
    UuidBytes message_id {};
    UuidBytes to_mailbox_id {};
    bool operator==(const Move&) const = default;
};
struct Copy {
    UuidBytes message_id {};
    UuidBytes to_mailbox_id {};
    bool operator==(const Copy&) const = default;
};
struct Delete {
    UuidBytes message_id {};
    bool operator==(const Delete&) const = default;
};
struct SaveDraft {
    UuidBytes message_id {};
    bool operator==(const SaveDraft&) const = default;
};
struct CreateFolder {
    UuidBytes account_id {};
    std::string name;
    bool operator==(const CreateFolder&) const = default;
};
struct RenameFolder {
    UuidBytes mailbox_id {};
    std::string new_name;
    bool operator==(const RenameFolder&) const = default;
};
struct DeleteFolder {
    UuidBytes mailbox_id {};
    bool operator==(const DeleteFolder&) const = default;
};

} // namespace local_change

/// One change made while the server was unreachable; the variant index is its value 0 to 7.
using LocalChange = std::variant<local_change::SetFlag, local_change::Move, local_change::Copy, local_change::Delete,
    local_change::SaveDraft, local_change::CreateFolder, local_change::RenameFolder, local_change::DeleteFolder>;

/// The variant's name ("SetFlag", ...).
std::string_view local_change_name(const LocalChange& change);
/// Compact JSON: {"<Variant>":{members in declaration order}}, UUIDs lower-case hyphenated.
std::string local_change_to_json(const LocalChange& change);
/// Reads {"<Variant>":{...}} or {"<Variant>":[values in order]}; exact variant names; every member
/// exactly once; UUIDs in any of the usual text forms.
json::ReadResult<LocalChange> local_change_from_json(std::string_view text);

enum class TrustState : std::uint8_t {
    Unknown,
    Known,
    UnverifiedKey,
    VerifiedKey,
    Trusted,
    Distrusted,
    Blocked,
    KeyChanged
};
inline constexpr std::array<std::string_view, 8> k_trust_state_names { "Unknown", "Known", "UnverifiedKey",
    "VerifiedKey", "Trusted", "Distrusted", "Blocked", "KeyChanged" };
std::string_view trust_state_name(TrustState state);
std::optional<TrustState> trust_state_from_name(std::string_view name);

/// The stored contact (kept by the contact store).
struct Contact {
    UuidBytes id {};
    std::string display_name;
    std::vector<MailboxAddress> addresses;
    std::optional<std::string> notes;
    std::vector<std::string> public_key_fingerprints;
    std::optional<std::string> penumbrix_identity_reference;
    TrustState trust_state = TrustState::Unknown;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> blocked_at;
    bool operator==(const Contact&) const = default;
};

/// A contact as the front end receives it.
struct ContactWire {
    std::string id;
    std::string display_name;
    /// Bare addresses (local@domain), no display names.
    std::vector<std::string> addresses;
    std::optional<std::string> notes;
    std::string trust_state;
    std::int64_t updated_at = 0;
    bool operator==(const ContactWire&) const = default;
};

/// A contact as the front end sends it to be saved (keys id, displayName, addresses, notes).
struct ContactInput {
    std::optional<std::string> id;
    std::string display_name;
    std::vector<std::string> addresses;
    std::optional<std::string> notes;
    bool operator==(const ContactInput&) const = default;
};

ContactWire contact_to_wire(const Contact& contact);
/// Appends {"id":..,"displayName":..,"addresses":[..],"notes":..|null,"trustState":..,"updatedAt":n}.
void contact_wire_to_json(const ContactWire& wire, std::string& out);
/// The reply of the contact list commands: the JSON array text of the wires, or the command
/// error object of the error.
std::expected<std::string, nlohmann::json> contacts_list_response(Result<std::vector<ContactWire>> result);
/// The strict reader for ContactInput (id and notes may be missing or null): an object, or an
/// array of a leading run of the four values (callers that need three or four check the length).
const json::Record<ContactInput>& contact_input_reader();

} // namespace core
