// Folders and files that only their owner may read: the data folder and what the program keeps
// in it.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace core {

/// Creates the folder and any missing parents with mode 0700, whatever the process's umask.
/// Folders that already exist are left as they are; a path that exists as something other than a
/// folder is an error.
[[nodiscard]] std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& dir);

/// Clears the group and other permission bits of an existing file (symbolic links are not
/// followed). A missing file is not an error.
[[nodiscard]] std::expected<void, std::error_code> make_owner_only(const std::filesystem::path& file);

} // namespace core
