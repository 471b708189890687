// A backup file opened from its descriptor in passes over the file, holding none of its payload
// at once: a first pass reads the archive's structure around the payload's text and checks that
// text's base64; after the key is unwrapped, a second pass decodes, authenticates and decrypts the
// payload, taking its digest and keeping every record but the messages; the messages are then
// decrypted and read again one at a time as the caller asks for them, and the seal and digest are
// checked once more before the last one is reported, so a file changed between the passes never
// passes as the one that was authenticated.
#pragma once

#include "backup/Archive.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace backup {

/// The file's text in pieces of this size.
inline constexpr std::size_t k_file_piece = std::size_t { 1 } << 20;

/// Opens the regular file of `size` bytes behind `fd` (kept open by the caller while its
/// messages are read; the messages take a descriptor of their own). None when the file's layout
/// is one the passes do not take (an escape in the payload's text, a sealed value not in its
/// written form, a payload document the walk cannot follow): the caller reads that file whole,
/// so the verdict on it is the whole reader's.
[[nodiscard]] core::Result<std::optional<OpenedBackup>> open_backup_stream(
    int fd, std::uint64_t size, std::string_view passphrase);

} // namespace backup
