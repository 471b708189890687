#include "core/PrivateDir.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {
namespace {

std::error_code last_error()
{
    return { errno, std::generic_category() };
}

// Takes group and other permissions off what the open descriptor names, then closes it.
std::expected<void, std::error_code> drop_shared_bits_and_close(int fd)
{
    struct stat info { };
    std::expected<void, std::error_code> result;
    if (::fstat(fd, &info) != 0)
        result = std::unexpected(last_error());
    else if ((info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & 0700) != 0)
        result = std::unexpected(last_error());
    ::close(fd);
    return result;
}

} // namespace

std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& dir)
{
    if (dir.empty())
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    std::filesystem::path path;
    for (const auto& part : dir) {
        path /= part;
        if (::mkdir(path.c_str(), 0700) == 0) {
            // mkdir applies the umask; the folder gets exactly 0700.
            int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return std::unexpected(last_error());
            int mode_rc = ::fchmod(fd, 0700);
            std::error_code error = mode_rc != 0 ? last_error() : std::error_code {};
            ::close(fd);
            if (mode_rc != 0)
                return std::unexpected(error);
            continue;
        }
        if (errno != EEXIST)
            return std::unexpected(last_error());
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec))
            return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
    }
    return {};
}

std::expected<void, std::error_code> make_owner_only(const std::filesystem::path& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(last_error());
    }
    return drop_shared_bits_and_close(fd);
}

std::expected<void, std::error_code> ensure_private_directory(const std::filesystem::path& dir)
{
    if (auto made = create_private_directories(dir); !made)
        return made;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error());
    return drop_shared_bits_and_close(fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : m_fd(other.m_fd)
    , m_folder_fd(other.m_folder_fd)
{
    other.m_fd = -1;
    other.m_folder_fd = -1;
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept
{
    if (this != &other) {
        release();
        m_fd = other.m_fd;
        m_folder_fd = other.m_folder_fd;
        other.m_fd = -1;
        other.m_folder_fd = -1;
    }
    return *this;
}

FolderLock::~FolderLock()
{
    release();
}

void FolderLock::release()
{
    // Closing the descriptors gives the locks back.
    for (int* fd : { &m_fd, &m_folder_fd })
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

namespace {

std::error_code lock_error()
{
    return errno == EWOULDBLOCK ? std::make_error_code(std::errc::resource_unavailable_try_again) : last_error();
}

// Whether the descriptor and the name are one file: the name may have been removed or replaced
// between the open and the lock, and a lock on a file no name leads to keeps nobody out.
bool names_the_file(int fd, const std::filesystem::path& name)
{
    struct stat held { };
    struct stat named { };
    return ::fstat(fd, &held) == 0 && ::lstat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev
        && held.st_ino == named.st_ino;
}

} // namespace

std::expected<FolderLock, std::error_code> FolderLock::try_lock(const std::filesystem::path& lock_file)
{
    // The folder itself: deleting or replacing the lock file cannot undo its lock. A file system
    // that cannot lock a folder opened for reading (NFS) leaves the lock file alone to do it.
    std::filesystem::path folder = lock_file.parent_path().empty() ? "." : lock_file.parent_path();
    int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0)
        return std::unexpected(last_error());
    if (::flock(folder_fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held_elsewhere = errno == EWOULDBLOCK;
        std::error_code error = lock_error();
        ::close(folder_fd);
        if (held_elsewhere)
            return std::unexpected(error);
        folder_fd = -1;
    }
    FolderLock lock(-1, folder_fd);
    for (int attempt = 0;; ++attempt) {
        int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return std::unexpected(last_error());
        // The lock belongs to the open file, not the process: a second open in this process conflicts too.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            std::error_code error = lock_error();
            ::close(fd);
            return std::unexpected(error);
        }
        if (names_the_file(fd, lock_file)) {
            lock.m_fd = fd;
            return lock;
        }
        ::close(fd);
        if (attempt == 16)
            return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
    }
}

} // namespace core
