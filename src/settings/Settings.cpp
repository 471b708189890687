#include "settings/Settings.h"

#include "core/AtomicFile.h"
#include "core/Log.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

namespace settings {

namespace json = core::json;

namespace {

const json::Record<DesktopSettings>& settings_record()
{
    // Every key is optional: a missing one keeps the default of DesktopSettings{}.
    static const json::Record<DesktopSettings> record {
        {
            json::optional_member("background_sync_enabled", &DesktopSettings::background_sync_enabled),
            json::optional_member("sync_interval_secs", &DesktopSettings::sync_interval_secs),
            json::optional_member("new_mail_notifications", &DesktopSettings::new_mail_notifications),
            json::optional_member("show_account_in_notifications", &DesktopSettings::show_account_in_notifications),
            json::optional_member("message_fetch_limit", &DesktopSettings::message_fetch_limit),
            json::optional_member("auto_lock_after_secs", &DesktopSettings::auto_lock_after_secs),
            json::optional_member("undo_send_secs", &DesktopSettings::undo_send_secs),
            json::optional_member("save_recipients_as_contacts", &DesktopSettings::save_recipients_as_contacts),
        },
        json::Forms::ObjectOrArrayPrefix,
    };
    return record;
}

nlohmann::ordered_json settings_value(const DesktopSettings& s)
{
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["background_sync_enabled"] = s.background_sync_enabled;
    v["sync_interval_secs"] = s.sync_interval_secs;
    v["new_mail_notifications"] = s.new_mail_notifications;
    v["show_account_in_notifications"] = s.show_account_in_notifications;
    v["message_fetch_limit"] = s.message_fetch_limit;
    v["auto_lock_after_secs"] = s.auto_lock_after_secs;
    v["undo_send_secs"] = s.undo_send_secs;
    v["save_recipients_as_contacts"] = s.save_recipients_as_contacts;
    return v;
}

std::string system_error_text(int error)
{
    return std::system_category().message(error);
}

core::MailError logged_failure(std::string_view key, const std::string& error)
{
    core::log_error(k_settings_log_target, key, { { "error", error } });
    return core::storage_failure(std::string(key));
}

} // namespace

DesktopSettings normalise_settings(DesktopSettings s)
{
    s.sync_interval_secs = std::clamp<std::uint64_t>(s.sync_interval_secs, 30, 3600);
    s.message_fetch_limit = std::clamp<std::uint32_t>(s.message_fetch_limit, 10, 200);
    if (s.auto_lock_after_secs != 0)
        s.auto_lock_after_secs = std::clamp<std::uint64_t>(s.auto_lock_after_secs, 60, 86400);
    s.undo_send_secs = std::min<std::uint64_t>(s.undo_send_secs, 30);
    return s;
}

json::ReadResult<DesktopSettings> settings_from_value(const json::Value& value)
{
    return settings_record()(value);
}

json::ReadResult<DesktopSettings> settings_from_json(std::string_view text)
{
    return json::read(text, settings_record());
}

std::string settings_decode_error_text(const json::ReadError& error)
{
    return json::read_error_text(error) + ", expected struct DesktopSettings";
}

std::string settings_to_file_text(const DesktopSettings& settings)
{
    return settings_value(settings).dump(2);
}

std::string settings_to_compact_json(const DesktopSettings& settings)
{
    return settings_value(settings).dump();
}

SettingsStore::SettingsStore(std::filesystem::path path, DesktopSettings values)
    : m_path(std::move(path))
    , m_values(values)
{
}

DesktopSettings SettingsStore::snapshot() const
{
    std::lock_guard lock(m_mutex);
    return m_values;
}

void SettingsStore::replace(const DesktopSettings& values)
{
    std::lock_guard lock(m_mutex);
    m_values = values;
}

core::Result<std::shared_ptr<SettingsStore>> load_settings(const std::filesystem::path& data_dir)
{
    auto path = data_dir / k_settings_file_name;
    DesktopSettings settings;
    auto text = core::read_whole_file(path);
    // Only a file that does not exist means the defaults; any other failure is reported.
    if (!text && text.error() != ENOENT)
        return std::unexpected(logged_failure("settings.read_failed", system_error_text(text.error())));
    // A damaged file (empty included) silently gives the defaults and stays as it is.
    if (text) {
        if (auto decoded = settings_from_json(*text))
            settings = *decoded;
    }
    return std::make_shared<SettingsStore>(std::move(path), normalise_settings(settings));
}

DesktopSettings settings_snapshot(const SettingsStore& store)
{
    return store.snapshot();
}

std::string settings_get(const SettingsStore& store)
{
    return settings_to_compact_json(store.snapshot());
}

core::Result<std::string> settings_set(SettingsStore& store, const DesktopSettings& settings)
{
    DesktopSettings normalised = normalise_settings(settings);
    std::string text;
    try {
        text = settings_to_file_text(normalised);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(logged_failure("settings.serialise_failed", e.what()));
    }
    auto temporary = store.path();
    temporary.replace_extension("json.tmp");
    if (auto written = core::write_file_durably(store.path(), temporary, text, 0600); !written) {
        const auto& error = written.error();
        if (!error.replaced()) {
            auto key = error.stage == core::AtomicWriteStage::BeforeRename ? "settings.write_failed"
                                                                           : "settings.rename_failed";
            return std::unexpected(logged_failure(key, error.text()));
        }
        // The file holds the new values although the folder flush failed: memory follows the file.
        store.replace(normalised);
        return std::unexpected(logged_failure("settings.rename_failed", error.text()));
    }
    store.replace(normalised);
    return settings_to_compact_json(normalised);
}

} // namespace settings
