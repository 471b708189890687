// Attachment fetch (module mail_ops): one listed attachment's bytes, read again from the server.
// The message is downloaded whole, one layer of PGP/MIME protection is opened with the account's
// engine, the message is parsed for its listing and walked a second time with the same part walker
// to find the part; its bytes are returned only when the part agrees with its listing entry.
// A text attachment comes back converted to UTF-8 (the listing counts its size that way too).
#pragma once

#include "core/Error.h"
#include "mailops/AttachmentPayload.h"
#include "mailops/MailOps.h"
#include "mime/Parse.h"
#include "openpgp/Engine.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailops {


/// A copy of one listing entry, kept after the parsed message is released.
mime::ParsedAttachment attachment_clone(const mime::ParsedAttachment& entry);

/// Steps after the download: protection (one layer; `engine` may be null), the listing, the walk
/// and the agreement check, over the raw message.
[[nodiscard]] core::Result<AttachmentPayload> attachment_from_message(
    std::string_view raw, std::uint32_t index, const openpgp::PgpEngine* engine);

/// Downloads the message by UID from the folder (whose UIDVALIDITY must equal the non-zero
/// `expected_uid_validity`) and returns attachment `index` of its listing. LOGOUT follows whatever
/// happened; its own failure is dropped. The engine is only read.
asio::awaitable<core::Result<AttachmentPayload>> fetch_attachment(ImapTarget target, std::string mailbox,
    std::uint32_t expected_uid_validity, std::uint32_t uid, std::uint32_t index, const openpgp::PgpEngine* engine);

} // namespace mailops
