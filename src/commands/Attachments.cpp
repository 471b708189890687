// attachment_get and attachment_save: one listed attachment read again from the server (with the
// account's OpenPGP engine when it can be had), answered as its payload or written to the path
// the user chose. The path is used as given (choosing it is the save dialog's job), but only a
// regular file or a new one is written: a FIFO, device or socket there is refused at once.
#include "commands/Bodies.h"
#include "commands/AttachmentJson.h"

#include "accounts/AccountGate.h"
#include "core/Log.h"
#include "core/RegularFile.h"
#include "mailops/AccountView.h"
#include "mailops/Attachments.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace commands::bodies {

namespace {

constexpr std::string_view k_target = "penumbrix_mail_desktop::commands";

asio::awaitable<core::Result<mailops::AttachmentPayload>> fetch(CommandContext& c)
{
    auto account = account_with_password(c, c.text(0));
    if (!account)
        co_return std::unexpected(account.error());
    std::optional<accounts::AccountEngine> engine;
    auto ensured
        = accounts::pgp_identity_ensure_existing(*c.state->pgp, *c.state->accounts, account->view, &c.gate_pass);
    if (ensured) {
        engine.emplace(std::move(*ensured));
    } else {
        core::log_warn(k_target, "pgp.engine_unavailable_reading_attachment",
            { { "error", core::mail_error_display(ensured.error()) } });
    }
    auto target = account->imap_target();
    auto payload = co_await mailops::fetch_attachment(std::move(target), c.text(1), c.u32(2), c.u32(3), c.u32(4),
        engine ? &engine->engine : nullptr);
    co_return payload;
}

core::MailError write_failed(int error)
{
    core::log_error(k_target, "attachment.write_failed", { { "error", std::string(std::strerror(error)) } });
    return core::mail_error_with_message(core::storage_failure("attachment.write_failed"),
        "That file could not be written. Check the folder and try again.");
}

core::MailError open_failed(const core::RegularFileError& error)
{
    if (error.fault == core::RegularFileFault::Open)
        return write_failed(error.error);
    core::log_error(k_target, "attachment.write_failed", { { "error", error.text() } });
    return core::mail_error_with_message(core::storage_failure("attachment.write_failed"),
        "Attachments can only be saved as regular files. Choose another name and try again.");
}

/// Creates or truncates the file and writes all of it, resuming interrupted writes.
core::Result<void> write_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    auto file = core::open_regular_file(path, core::RegularFileMode::Write, 0666);
    if (!file)
        return std::unexpected(open_failed(file.error()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(file->fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(write_failed(errno));
        done += static_cast<std::size_t>(n);
    }
    if (auto closed = file->close(); !closed)
        return std::unexpected(write_failed(closed.error()));
    return {};
}

} // namespace

asio::awaitable<BodyResult> attachment_get(CommandContext& c)
{
    auto payload = co_await fetch(c);
    if (!payload)
        co_return std::unexpected(payload.error());
    co_return attachment_payload_json(
        payload->filename, payload->mime_type, payload->bytes, payload->inline_, payload->content_id);
}

asio::awaitable<BodyResult> attachment_save(CommandContext& c)
{
    // A destination that can never be written is refused before the server is asked.
    if (auto usable = core::check_regular_or_new(c.text(5)); !usable)
        co_return std::unexpected(open_failed(usable.error()));
    auto payload = co_await fetch(c);
    if (!payload)
        co_return std::unexpected(payload.error());
    if (auto written = write_file(c.text(5), payload->bytes); !written)
        co_return std::unexpected(written.error());
    co_return core::json::json_string(payload->filename);
}

} // namespace commands::bodies
