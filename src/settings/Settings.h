// The desktop settings: the eight user values, their normalisation, the file "settings.json"
// (pretty JSON, 2-blank indent, keys in declaration order, no final line break) and the two
// command handlers settings_get / settings_set.
#pragma once

#include "core/Error.h"
#include "core/Json.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace settings {

struct DesktopSettings {
    bool background_sync_enabled = false;
    std::uint64_t sync_interval_secs = 300;
    bool new_mail_notifications = true;
    bool show_account_in_notifications = true;
    std::uint32_t message_fetch_limit = 50;
    /// 0 means no auto-lock.
    std::uint64_t auto_lock_after_secs = 900;
    std::uint64_t undo_send_secs = 10;
    bool save_recipients_as_contacts = true;

    bool operator==(const DesktopSettings&) const = default;
};

inline constexpr std::string_view k_settings_file_name = "settings.json";
inline constexpr std::string_view k_settings_log_target = "penumbrix_mail_desktop::settings";

/// Forces every number into its range (booleans pass unchanged).
DesktopSettings normalise_settings(DesktopSettings settings);

/// Decodes an object (missing keys take the defaults, other keys are ignored, a repeated key is
/// refused) or an array of at most eight values in field order. Range errors are not clamped:
/// a negative, fractional, textual or too large number is refused. Not normalised.
core::json::ReadResult<DesktopSettings> settings_from_value(const core::json::Value& value);
/// The same over a whole JSON text (nothing but white space around the value).
core::json::ReadResult<DesktopSettings> settings_from_json(std::string_view text);
/// A decode error's text for the command layer's argument refusal; names "struct DesktopSettings".
std::string settings_decode_error_text(const core::json::ReadError& error);

/// The file's text: pretty JSON, no final line break.
std::string settings_to_file_text(const DesktopSettings& settings);
/// The compact JSON object the commands answer with.
std::string settings_to_compact_json(const DesktopSettings& settings);

/// The process's one settings holder: the file's path and the current values under the settings mutex.
class SettingsStore {
public:
    SettingsStore(std::filesystem::path path, DesktopSettings values);

    const std::filesystem::path& path() const { return m_path; }
    /// A copy of the current values, taken under the mutex.
    DesktopSettings snapshot() const;
    /// Replaces all values at once under the mutex.
    void replace(const DesktopSettings& values);

private:
    std::filesystem::path m_path;
    mutable std::mutex m_mutex;
    DesktopSettings m_values;
};

/// Loads data_dir/settings.json: absent (ENOENT) = defaults; any other open or read failure =
/// StorageFailure "settings.read_failed" (logged); not decodable = defaults. Never writes the file.
core::Result<std::shared_ptr<SettingsStore>> load_settings(const std::filesystem::path& data_dir);

DesktopSettings settings_snapshot(const SettingsStore& store);

/// Command settings_get: the current settings as compact JSON. Never reads the file.
std::string settings_get(const SettingsStore& store);

/// Command settings_set, given the decoded argument: normalises, writes settings.json.tmp (mode
/// 0600, flushed), renames it over settings.json, flushes the folder, and only then replaces the
/// values in memory. Answers the saved values as compact JSON, or StorageFailure
/// "settings.serialise_failed" / "settings.write_failed" / "settings.rename_failed" (each logged)
/// with memory unchanged; a folder flush failing after the rename is "settings.rename_failed"
/// with memory following the renamed file.
core::Result<std::string> settings_set(SettingsStore& store, const DesktopSettings& settings);

} // namespace settings
