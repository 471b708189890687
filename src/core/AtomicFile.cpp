#include "core/AtomicFile.h"

#include "core/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace core {

namespace {

struct StepError {
    AtomicWriteStep step {};
    int error = 0;
    /// The temporary path named something that is not ours to write or remove.
    bool not_regular = false;
};

std::unexpected<AtomicWriteError> failed(AtomicWriteStage stage, StepError e)
{
    return std::unexpected(AtomicWriteError { stage, e.step, e.error, e.not_regular });
}

// Writes all bytes to the descriptor, retrying after interruptions; 0 or errno.
int write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Creates (or truncates) the temporary file, writes, flushes and closes it. The open never
// waits and never follows a link, and a FIFO, device or socket standing at the temporary name is
// refused untouched.
std::optional<StepError> write_temporary(
    const std::filesystem::path& temporary, const std::function<void(const PieceSink&)>& produce, mode_t mode)
{
    auto file = open_regular_file(temporary, RegularFileMode::Write, mode, Symlinks::Refuse);
    if (!file)
        return StepError { AtomicWriteStep::Create, file.error().error, file.error().fault != RegularFileFault::Open };
    int fd = file->fd();
    // An older temporary file keeps its mode, and the umask narrows a new one.
    std::optional<StepError> failure;
    if (::fchmod(fd, mode) != 0)
        failure = StepError { AtomicWriteStep::Create, errno };
    if (!failure) {
        produce([&](std::string_view piece) {
            if (failure)
                return false;
            if (int error = write_all(fd, piece); error != 0)
                failure = StepError { AtomicWriteStep::Write, error };
            return !failure;
        });
    }
    if (!failure && ::fsync(fd) != 0)
        failure = StepError { AtomicWriteStep::Sync, errno };
    if (auto closed = file->close(); !closed && !failure)
        failure = StepError { AtomicWriteStep::Sync, closed.error() };
    return failure;
}

std::optional<StepError> sync_folder(const std::filesystem::path& folder)
{
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return StepError { AtomicWriteStep::DirectoryOpen, errno };
    std::optional<StepError> failure;
    if (::fsync(fd) != 0)
        failure = StepError { AtomicWriteStep::DirectorySync, errno };
    ::close(fd);
    return failure;
}

} // namespace

std::string AtomicWriteError::text() const
{
    if (not_regular)
        return "the temporary file's name is taken by something that is not a regular file";
    return std::system_category().message(error);
}

std::expected<void, AtomicWriteError> write_file_durably(const std::filesystem::path& target,
    const std::filesystem::path& temporary, const std::function<void(const PieceSink&)>& produce, mode_t mode)
{
    if (auto error = write_temporary(temporary, produce, mode)) {
        // Something other than a regular file at the temporary name is refused and left as it was.
        if (!error->not_regular)
            ::unlink(temporary.c_str());
        return failed(AtomicWriteStage::BeforeRename, *error);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return failed(AtomicWriteStage::Rename, { AtomicWriteStep::Rename, errno });
    if (auto error = sync_folder(target.parent_path()))
        return failed(AtomicWriteStage::AfterRename, *error);
    return {};
}

std::expected<void, AtomicWriteError> write_file_durably_unnamed(const std::filesystem::path& target,
    const std::filesystem::path& temporary, const std::function<bool(const PieceSink&)>& produce, mode_t mode)
{
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) {
        // No unnamed files here (an older kernel, or a file system without them).
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return failed(AtomicWriteStage::BeforeRename, { AtomicWriteStep::Create, errno });
        bool whole = true;
        auto error = write_temporary(temporary, [&](const PieceSink& sink) { whole = produce(sink); }, mode);
        if (!error && !whole)
            error = StepError { AtomicWriteStep::Write, ECANCELED };
        if (error) {
            if (!error->not_regular)
                ::unlink(temporary.c_str());
            return failed(AtomicWriteStage::BeforeRename, *error);
        }
        if (::rename(temporary.c_str(), target.c_str()) != 0)
            return failed(AtomicWriteStage::Rename, { AtomicWriteStep::Rename, errno });
        if (auto synced = sync_folder(target.parent_path()))
            return failed(AtomicWriteStage::AfterRename, *synced);
        return {};
    }
    std::optional<StepError> failure;
    if (::fchmod(fd, mode) != 0)
        failure = StepError { AtomicWriteStep::Create, errno };
    if (!failure) {
        const bool whole = produce([&](std::string_view piece) {
            if (failure)
                return false;
            if (int error = write_all(fd, piece); error != 0)
                failure = StepError { AtomicWriteStep::Write, error };
            return !failure;
        });
        if (!whole && !failure)
            failure = StepError { AtomicWriteStep::Write, ECANCELED };
    }
    if (!failure && ::fsync(fd) != 0)
        failure = StepError { AtomicWriteStep::Sync, errno };
    // The link through /proc needs no privilege, unlike linkat with AT_EMPTY_PATH.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    bool linked = false;
    if (!failure) {
        linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (!linked)
            failure = StepError { AtomicWriteStep::Create, errno };
    }
    if (::close(fd) != 0 && !failure)
        failure = StepError { AtomicWriteStep::Sync, errno };
    if (failure) {
        if (linked)
            ::unlink(temporary.c_str());
        return failed(AtomicWriteStage::BeforeRename, *failure);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return failed(AtomicWriteStage::Rename, { AtomicWriteStep::Rename, errno });
    if (auto error = sync_folder(target.parent_path()))
        return failed(AtomicWriteStage::AfterRename, *error);
    return {};
}

std::expected<void, AtomicWriteError> write_file_durably(
    const std::filesystem::path& target, const std::filesystem::path& temporary, std::string_view bytes, mode_t mode)
{
    return write_file_durably(target, temporary, [bytes](const PieceSink& sink) { sink(bytes); }, mode);
}

std::expected<void, AtomicWriteError> write_file_durably(
    const std::filesystem::path& target, std::string_view bytes, mode_t mode)
{
    auto temporary = target;
    temporary += ".tmp";
    return write_file_durably(target, temporary, bytes, mode);
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    std::string text;
    char buffer[16384];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace core
