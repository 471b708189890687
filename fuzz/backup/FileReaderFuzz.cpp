// Feeds arbitrary bytes as a backup file to the reader that takes it in passes from a descriptor
// (FileReader.h) and to the reader of the whole text, under one passphrase. Whenever the passes
// take the file's layout, both must come to the same verdict: the same refusal (code, message,
// diagnostic; the correlation id is new on every error) at the same point, or the same manifest,
// records and messages, in order. A file whose key derivation costs more than the small test
// parameters is left out (it would only slow the run; it reads the same way on both sides).
#include "backup/Archive.h"
#include "backup/FileReader.h"
#include "core/Log.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view k_passphrase = "fuzz backup passphrase";

// What a reading came to: the refusal that ended it (none when it ended well), and what it gave.
struct Verdict {
    std::optional<core::MailError> error;
    std::optional<backup::BackupManifest> manifest;
    std::optional<backup::BackupPayload> rest;
    std::vector<store::Message> messages;
};

bool same_error(const core::MailError& a, const core::MailError& b)
{
    return a.code == b.code && a.message == b.message && a.retryable == b.retryable && a.severity == b.severity
        && a.recommended_action == b.recommended_action && a.diagnostic == b.diagnostic;
}

bool same(const Verdict& a, const Verdict& b)
{
    if (a.error.has_value() != b.error.has_value() || (a.error && !same_error(*a.error, *b.error)))
        return false;
    return a.manifest == b.manifest && a.rest == b.rest && a.messages == b.messages;
}

Verdict drained(core::Result<backup::OpenedBackup> opened)
{
    Verdict v;
    if (!opened) {
        v.error = std::move(opened.error());
        return v;
    }
    v.manifest = opened->manifest();
    v.rest = opened->rest();
    for (;;) {
        auto next = opened->next_message();
        if (!next) {
            v.error = std::move(next.error());
            return v;
        }
        if (!*next)
            return v;
        v.messages.push_back(std::move(**next));
    }
}

bool derivation_too_costly(std::string_view text)
{
    auto archive = backup::read_backup_archive(text);
    if (!archive || !archive->envelope.kdf)
        return false;
    const auto& kdf = *archive->envelope.kdf;
    return kdf.m_cost_kib > 8192 || kdf.t_cost > 1 || kdf.parallelism > 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool quiet = [] {
        core::log_install(core::log_filter_parse("off"), false);
        return true;
    }();
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (derivation_too_costly(text))
        return 0;
    const int fd = ::memfd_create("backup", 0);
    if (fd < 0)
        std::abort();
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = ::write(fd, data + at, size - at);
        if (n <= 0)
            std::abort();
        at += static_cast<std::size_t>(n);
    }
    auto streamed = backup::open_backup_stream(fd, size, k_passphrase);
    std::optional<Verdict> passes;
    if (!streamed)
        passes = drained(std::unexpected(std::move(streamed.error())));
    else if (*streamed)
        passes = drained(std::move(**streamed));
    ::close(fd);
    if (!passes)
        return 0; // a layout the passes leave to the whole reader
    backup::PageBuffer whole;
    if (!whole.append(text))
        return 0;
    const Verdict at_once = drained(backup::open_backup_file(std::move(whole), k_passphrase));
    if (!same(*passes, at_once))
        std::abort();
    return 0;
}
