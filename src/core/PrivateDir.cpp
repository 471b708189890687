#include "core/PrivateDir.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {
namespace {

std::error_code last_error()
{
    return { errno, std::generic_category() };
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
    struct stat info { };
    std::expected<void, std::error_code> result;
    if (::fstat(fd, &info) != 0)
        result = std::unexpected(last_error());
    else if ((info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & 0700) != 0)
        result = std::unexpected(last_error());
    ::close(fd);
    return result;
}

} // namespace core
