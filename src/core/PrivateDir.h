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

/// Creates the folder like `create_private_directories` and tightens an existing one to 0700 (a
/// folder the program owns is private even when an older version or another tool made it). A
/// symbolic link naming the folder is followed (the usual way to keep it on another disk).
[[nodiscard]] std::expected<void, std::error_code> ensure_private_directory(const std::filesystem::path& dir);

/// An exclusive lock on a lock file (created 0600, never through a symbolic link) and on the
/// folder that holds it, held for the object's life: one process per folder, also when the lock
/// file is deleted or replaced while the lock is held. `try_lock` fails with
/// `errc::resource_unavailable_try_again` when another open file holds either, also one of this
/// process, and with `errc::too_many_symbolic_link_levels` when the lock file is a link.
class FolderLock {
public:
    FolderLock() = default;
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    [[nodiscard]] static std::expected<FolderLock, std::error_code> try_lock(const std::filesystem::path& lock_file);
    bool held() const { return m_fd >= 0; }

private:
    FolderLock(int fd, int folder_fd)
        : m_fd(fd)
        , m_folder_fd(folder_fd)
    {
    }
    void release();
    int m_fd = -1;
    int m_folder_fd = -1;
};

/// Clears the group and other permission bits of an existing file (symbolic links are not
/// followed). A missing file is not an error.
[[nodiscard]] std::expected<void, std::error_code> make_owner_only(const std::filesystem::path& file);

} // namespace core
