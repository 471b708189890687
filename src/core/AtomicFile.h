// The one durable file writer: the new contents go to a temporary file beside the target (created
// with the caller's mode), are flushed to disk, renamed over the target, and the folder is flushed
// so the rename itself survives a crash. Readers see the old file or the new one, never a mix.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace core {

/// Where a durable write stopped: before the rename nothing changed; a failed rename leaves the
/// target as it was (and the temporary file in place); after the rename the target holds the new
/// contents but the folder flush failed.
enum class AtomicWriteStage { BeforeRename, Rename, AfterRename };
/// The call that failed: creating, writing, flushing (or closing) the temporary file, the rename,
/// opening or flushing the folder.
enum class AtomicWriteStep { Create, Write, Sync, Rename, DirectoryOpen, DirectorySync };

struct AtomicWriteError {
    AtomicWriteStage stage {};
    AtomicWriteStep step {};
    int error = 0; ///< errno of the failed call.
    /// The temporary file's name holds a FIFO, device, socket or folder: refused, left untouched.
    bool not_regular = false;

    /// True when the target already holds the new contents.
    bool replaced() const { return stage == AtomicWriteStage::AfterRename; }
    /// The system's text for the errno.
    std::string text() const;
};

/// Writes the bytes to `temporary` (a path in the target's folder), flushes it, renames it over
/// `target` and flushes the folder. The temporary file gets exactly `mode` whatever the umask; it is
/// opened without waiting and never through a link, and only a regular (or new) file is written.
[[nodiscard]] std::expected<void, AtomicWriteError> write_file_durably(
    const std::filesystem::path& target, const std::filesystem::path& temporary, std::string_view bytes,
    mode_t mode = 0600);

/// Takes one piece of the contents; false once a write has failed (the producer may stop early).
using PieceSink = std::function<bool(std::string_view)>;
/// The same with the contents handed over piece by piece: `produce` is called once with the
/// sink, and everything it writes is flushed and renamed as above.
[[nodiscard]] std::expected<void, AtomicWriteError> write_file_durably(const std::filesystem::path& target,
    const std::filesystem::path& temporary, const std::function<void(const PieceSink&)>& produce, mode_t mode = 0600);

/// The same with the contents written first to a file without a name in the target's folder
/// (O_TMPFILE): it is given the name `temporary` only once it is whole and flushed, just before
/// the rename, so a write cut short leaves nothing behind. Where the file system has no unnamed
/// files the named form above is used. Something standing at `temporary` is the caller's to clear.
/// `produce` answers false when the contents could not be made whole: nothing is renamed then
/// (a Write failure with ECANCELED).
[[nodiscard]] std::expected<void, AtomicWriteError> write_file_durably_unnamed(const std::filesystem::path& target,
    const std::filesystem::path& temporary, const std::function<bool(const PieceSink&)>& produce, mode_t mode = 0600);

/// The same with the temporary file named target + ".tmp".
[[nodiscard]] std::expected<void, AtomicWriteError> write_file_durably(
    const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

/// Reads a whole file. Absence is told apart by the errno (ENOENT) of the error.
[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

} // namespace core
