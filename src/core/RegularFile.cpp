#include "core/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace core {

namespace {

std::unexpected<RegularFileError> fault(RegularFileFault kind, int error = 0)
{
    return std::unexpected(RegularFileError { kind, error });
}

bool holds_nul(const std::filesystem::path& path)
{
    return path.native().find('\0') != std::string::npos;
}

/// True when the path names something that exists and is neither a regular file nor (when
/// links are refused) a link, which the open then refuses with its own errno.
bool names_other_kind(const std::filesystem::path& path, Symlinks symlinks)
{
    struct stat st { };
    int rc = symlinks == Symlinks::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0)
        return false;
    return !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

} // namespace

std::string RegularFileError::text() const
{
    switch (fault) {
    case RegularFileFault::HoldsNul:
        return "the path holds a NUL byte";
    case RegularFileFault::NotRegular:
        return "not a regular file";
    case RegularFileFault::Open:
        break;
    }
    return std::system_category().message(error);
}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileHandle::~FileHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::expected<void, int> FileHandle::close()
{
    int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<FileHandle, RegularFileError> open_regular_file(
    const std::filesystem::path& path, RegularFileMode mode, mode_t create_mode, Symlinks symlinks)
{
    if (holds_nul(path))
        return fault(RegularFileFault::HoldsNul);
    // (1) A device is refused before it is opened at all, since opening some devices acts.
    if (names_other_kind(path, symlinks))
        return fault(RegularFileFault::NotRegular);
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    flags |= mode == RegularFileMode::Read ? O_RDONLY : (O_WRONLY | O_CREAT);
    if (symlinks == Symlinks::Refuse)
        flags |= O_NOFOLLOW;
    int fd = ::open(path.c_str(), flags, create_mode);
    if (fd < 0)
        return fault(RegularFileFault::Open, errno);
    FileHandle handle(fd);
    // (2) The path may have been swapped since the first look: the descriptor decides.
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        return fault(RegularFileFault::Open, errno);
    if (!S_ISREG(st.st_mode))
        return fault(RegularFileFault::NotRegular);
    // Truncated only now, so that nothing but a regular file is ever cut.
    if (mode == RegularFileMode::Write && st.st_size != 0 && ::ftruncate(fd, 0) != 0)
        return fault(RegularFileFault::Open, errno);
    int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        return fault(RegularFileFault::Open, errno);
    return handle;
}

std::expected<void, RegularFileError> check_regular_or_new(const std::filesystem::path& path)
{
    if (holds_nul(path))
        return fault(RegularFileFault::HoldsNul);
    if (names_other_kind(path, Symlinks::Follow))
        return fault(RegularFileFault::NotRegular);
    return {};
}

} // namespace core
