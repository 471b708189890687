// attachment_get and attachment_save: one listed attachment read again from the server (with the
// account's OpenPGP engine when it can be had), answered as its payload or written to the path
// the user chose. The path is used as given: choosing it is the save dialog's job.
#include "commands/Bodies.h"
#include "commands/AttachmentJson.h"

#include "core/Log.h"
#include "mailops/AccountView.h"
#include "mailops/Attachments.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
    auto ensured = accounts::pgp_identity_ensure(*c.state->pgp, account->view);
    if (ensured) {
        engine.emplace(std::move(*ensured));
        accounts::pgp_engine_add_aliases(*engine, c.state->identity_prefs, account->view.id);
    } else {
        core::log_warn(k_target, "pgp.engine_unavailable_reading_attachment",
            { { "error", core::mail_error_display(ensured.error()) } });
    }
    auto target = mailops::imap_target_from_account(account->view, account->password);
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

/// Creates or truncates the file and writes all of it, resuming interrupted writes.
core::Result<void> write_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(write_failed(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            return std::unexpected(write_failed(error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return std::unexpected(write_failed(errno));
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
    auto payload = co_await fetch(c);
    if (!payload)
        co_return std::unexpected(payload.error());
    if (auto written = write_file(c.text(5), payload->bytes); !written)
        co_return std::unexpected(written.error());
    co_return core::json::json_string(payload->filename);
}

} // namespace commands::bodies
