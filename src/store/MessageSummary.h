// The sealed summary of a stored message: the fields a listing or a search hit shows (Message-ID,
// subject, sender, recipients, flags) sealed together as one binary value, kept in the message's
// row of `message_listing`, so a hit costs one open and no JSON or base64.
#pragma once

#include "core/Error.h"
#include "crypto/Key.h"
#include "store/Messages.h"

#include <string>
#include <string_view>

namespace store {

/// The stored form: version byte 1, the 24-byte nonce, then the ciphertext of the summary fields
/// with its 16-byte tag, bound to (message, row id, "summary"). Failure: "store.messages.crypto_failed".
[[nodiscard]] core::Result<std::string> seal_message_summary(
    const crypto::Key32& key, const Uuid& row_id, const Message& message);

/// Opens a stored summary into the record's summary fields (message_id_header, subject, sender,
/// to, cc, bcc, flags); the other members are left as they are. A value that fails to open or
/// whose layout is not the writer's fails with "store.messages.crypto_failed".
[[nodiscard]] core::Result<void> open_message_summary(
    const crypto::Key32& key, const Uuid& row_id, std::string_view stored, Message& into);

} // namespace store
