// Opening a file on a path that the user or the page named. Such a path may name a FIFO, a
// device or a socket, whose open or first read can wait for ever and hold every caller behind it.
// The open here never waits (O_NONBLOCK, O_NOCTTY), and anything but a regular file is refused
// before a byte moves; a path holding a NUL byte is refused too, since the system call would
// silently use the part before it. For writing, a missing file is created.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace core {

/// Read: an existing regular file. Write: an existing regular file, truncated, or a new one.
enum class RegularFileMode { Read, Write };
/// Whether a symbolic link as the last component is followed or refused.
enum class Symlinks { Follow, Refuse };

enum class RegularFileFault {
    HoldsNul, ///< the path holds a NUL byte
    Open, ///< the system refused (error holds the errno)
    NotRegular, ///< the path names a FIFO, device, socket or folder
};

struct RegularFileError {
    RegularFileFault fault {};
    int error = 0; ///< errno, for Open.

    /// "not a regular file", "the path holds a NUL byte" or the system's text for the errno.
    std::string text() const;
};

/// An open descriptor, closed when dropped.
class FileHandle {
public:
    explicit FileHandle(int fd) noexcept
        : m_fd(fd)
    {
    }
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int fd() const { return m_fd; }
    /// Closes now; the errno of a failed close.
    [[nodiscard]] std::expected<void, int> close();

private:
    int m_fd = -1;
};

/// Opens the path without waiting and keeps it only when it is a regular file. A new file for
/// Write gets `mode` (narrowed by the umask, as open does).
[[nodiscard]] std::expected<FileHandle, RegularFileError> open_regular_file(const std::filesystem::path& path,
    RegularFileMode mode, mode_t create_mode = 0600, Symlinks symlinks = Symlinks::Follow);

/// For a path that is replaced rather than opened: passes when it names a regular file or
/// nothing at all, refuses a NUL byte and every other kind of file.
[[nodiscard]] std::expected<void, RegularFileError> check_regular_or_new(const std::filesystem::path& path);

} // namespace core
