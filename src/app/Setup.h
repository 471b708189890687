// Start-up: the data folder, the database master key, "mail.db", the legacy account import and
// the application state over them ("applock.json", "pgp.json", "settings.json").
#pragma once

#include "app/AppState.h"
#include "core/Error.h"
#include "credentials/Credentials.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace app {

/// A failed start: a `MailError`, or the operating system's own error when the data folder
/// cannot be created.
struct SetupFailure {
    std::optional<core::MailError> error;
    std::string os_error_text;

    /// "[Code] message" for a `MailError`, else the system's text.
    std::string text() const;
};

/// The lock file of the data folder: held by the running instance for its whole life.
inline constexpr std::string_view k_lock_file_name = "lumenpost.lock";

/// Runs the start-up sequence for the data folder; nothing of it survives a failure (every
/// handle is released and the master key and its text are wiped).
[[nodiscard]] std::expected<std::unique_ptr<AppState>, SetupFailure> app_setup(
    const std::filesystem::path& data_dir, credentials::CredentialStore credentials);

/// The master key from "db:master", generated, stored and verified on a first start. A missing
/// entry while "mail.db" exists is a failure and nothing is written.
[[nodiscard]] core::Result<crypto::Key32> master_key_bootstrap(
    const credentials::CredentialStore& credentials, const std::filesystem::path& data_dir);

/// Releases the state's members in declaration order.
void app_state_drop(std::unique_ptr<AppState> state);

} // namespace app
