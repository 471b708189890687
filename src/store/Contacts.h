// Contacts in table `contacts` with the address index `contact_address_index` (keyed fingerprints
// of normalised addresses, never the addresses): upsert with its index rows, listing, look-up by id
// and by address, row decoding and the store's error values.
#pragma once

#include "core/Error.h"
#include "core/Values.h"
#include "crypto/Key.h"
#include "store/Db.h"
#include "store/RecordSupport.h"
#include "store/Sql.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

using core::Contact;
using core::TrustState;

/// The ten columns every contact query selects, as read.
struct ContactRow {
    std::string id;
    std::string display_name_sealed;
    std::string addresses_sealed;
    std::optional<std::string> notes_sealed;
    std::optional<std::string> public_keys_sealed;
    std::optional<std::string> penumbrix_identity_reference;
    std::string trust_state;
    std::int64_t created_at {};
    std::int64_t updated_at {};
    std::optional<std::int64_t> blocked_at;
};

std::string trust_state_to_sql(TrustState value);
std::optional<TrustState> trust_state_from_str(std::string_view text);
/// AccountConfigurationInvalid "This contact no longer exists.", "store.contacts.not_found".
core::MailError contact_not_found_error();
/// The address as the index keys it: Unicode white space trimmed, then fully lower-cased.
std::string normalize_contact_address(std::string_view address);

class ContactStore {
public:
    /// Derives the contacts field key and its fingerprint key from the root key.
    ContactStore(Database database, const crypto::Key32& root_key);
    ~ContactStore();
    ContactStore(const ContactStore&) = delete;
    ContactStore& operator=(const ContactStore&) = delete;

    /// Stores the contact (replacing the one with the same id, whose created_at is kept) and
    /// points the index entry of each of its addresses at it.
    [[nodiscard]] core::Result<void> upsert(const Contact& contact);
    /// Every contact by created_at, then id.
    [[nodiscard]] core::Result<std::vector<Contact>> list();
    [[nodiscard]] core::Result<Contact> get(const Uuid& id);
    /// The contact that owns the address (local@domain), or nothing.
    [[nodiscard]] core::Result<std::optional<Contact>> find_by_address(std::string_view address);
    /// Deletes the contact (its address-index rows go with it); no such contact is the
    /// not-found error, a database failure StorageFailure "store.contacts.delete_failed" (logged).
    [[nodiscard]] core::Result<void> remove(const Uuid& id);
    [[nodiscard]] core::Result<Contact> decode_row(const ContactRow& row) const;
    std::string address_fingerprint(std::string_view address) const;

    const Database& database() const { return m_database; }

private:
    Database m_database;
    crypto::Key32 m_key;
    crypto::Key32 m_fp_key;
};

} // namespace store
