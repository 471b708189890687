#include "accounts/AccountOps.h"
#include "accounts/Texts.h"

#include "accounts/AccountGate.h"
#include "accounts/Accounts.h"
#include "accounts/Identities.h"
#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/Try.h"
#include "core/Utf8.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace accounts {

namespace json = core::json;
namespace fs = std::filesystem;
using store::LegacyAccountV1;

namespace {

constexpr std::array<std::string_view, 3> k_tls_wire_names { "implicit", "start_tls_required",
    "plaintext_localhost_only" };

core::MailError logged(std::string_view key, core::LogFields fields)
{
    core::log_error(k_accounts_log_target, key, fields);
    return core::storage_failure(std::string(key));
}

// The present legacy files, "accounts.json" first: a path counts when its metadata can be read.
std::vector<fs::path> present_files(const fs::path& data_dir)
{
    std::vector<fs::path> present;
    for (std::string_view name : { k_legacy_file_name, k_legacy_imported_file_name }) {
        std::error_code ec;
        auto path = data_dir / name;
        if (fs::exists(fs::symlink_status(path, ec)) && !ec)
            present.push_back(std::move(path));
    }
    return present;
}

core::Result<std::vector<LegacyAccountV1>> read_file_records(const fs::path& path)
{
    auto text = core::read_whole_file(path);
    if (!text)
        return std::unexpected(logged("accounts.legacy_read_failed",
            { { "path", path.string() }, { "error", std::system_category().message(text.error()) } }));
    if (!core::utf8_valid(*text))
        return std::unexpected(logged(
            "accounts.legacy_read_failed", { { "path", path.string() }, { "error", "stream did not contain valid UTF-8" } }));
    auto records = legacy_accounts_from_json(*text);
    if (!records)
        return std::unexpected(logged("accounts.legacy_parse_failed",
            { { "path", path.string() }, { "error", json::read_error_text(records.error()) } }));
    return std::move(*records);
}

// Adds the file's records to the combined list: one per id text; a second one must be equal.
core::Result<void> merge_records(std::vector<LegacyAccountV1>& combined, std::vector<LegacyAccountV1> records)
{
    for (auto& record : records) {
        auto same = std::find_if(combined.begin(), combined.end(),
            [&](const LegacyAccountV1& other) { return other.id == record.id; });
        if (same == combined.end())
            combined.push_back(std::move(record));
        else if (!(*same == record))
            return std::unexpected(logged("accounts.legacy_conflict", { { "account_id", record.id } }));
    }
    return {};
}

std::int64_t account_ops_now_or_zero()
{
    using namespace std::chrono;
    return std::max<std::int64_t>(0, duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

} // namespace

const json::Record<LegacyAccountV1>& legacy_account_reader()
{
    static const json::Record<LegacyAccountV1> record {
        json::member("id", &LegacyAccountV1::id),
        json::member("display_name", &LegacyAccountV1::display_name),
        json::member("email_address", &LegacyAccountV1::email_address),
        json::member("imap_host", &LegacyAccountV1::imap_host),
        json::member("imap_port", &LegacyAccountV1::imap_port),
        json::member(
            "imap_tls", &LegacyAccountV1::imap_tls, json::enumeration<store::TlsModeWire>(k_tls_wire_names)),
        json::member("smtp_host", &LegacyAccountV1::smtp_host),
        json::member("smtp_port", &LegacyAccountV1::smtp_port),
        json::member(
            "smtp_tls", &LegacyAccountV1::smtp_tls, json::enumeration<store::TlsModeWire>(k_tls_wire_names)),
        json::member("username", &LegacyAccountV1::username),
    };
    return record;
}

json::ReadResult<std::vector<LegacyAccountV1>> legacy_accounts_from_json(std::string_view text)
{
    return json::read(text, json::list(std::cref(legacy_account_reader())));
}

core::Result<void> migrate_legacy_accounts(store::AccountStore& accounts, const fs::path& data_dir)
{
    auto files = present_files(data_dir);
    if (files.empty())
        return {};
    std::vector<LegacyAccountV1> combined;
    for (const auto& path : files) {
        auto records = TRY(read_file_records(path));
        TRY(merge_records(combined, std::move(records)));
    }
    std::int64_t now = account_ops_now_or_zero();
    std::vector<store::Account> converted;
    converted.reserve(combined.size());
    for (auto& record : combined)
        converted.push_back(TRY(store::legacy_account_to_account(std::move(record), now)));
    auto inserted = TRY(accounts.import_accounts(converted));
    if (inserted != 0)
        core::log_info(k_accounts_log_target, "accounts.legacy_imported", { { "imported", std::to_string(inserted) } });
    for (const auto& account : converted) {
        auto stored = TRY(accounts.get(account.id));
        AccountView view = account_view_from_record(account);
        if (account_view_from_record(stored) != view)
            return std::unexpected(logged("accounts.legacy_readback_mismatch", { { "account_id", view.id } }));
    }
    for (const auto& path : files) {
        std::error_code ec;
        if (!fs::remove(path, ec) || ec)
            return std::unexpected(logged("accounts.legacy_delete_failed",
                { { "path", path.string() }, { "error", ec ? ec.message() : std::string("the file was not there") } }));
    }
    return {};
}

core::Result<void> remove_account(AppLockState& applock, store::AccountStore& accounts,
    const store::PrefsStore& prefs, PgpKeyStore& keys, const credentials::CredentialStore& credentials,
    std::string_view account_id)
{
    if (!applock_is_unlocked(applock))
        return std::unexpected(applock_locked_error());
    auto id = TRY(parse_account_id(account_id));
    // No writer of this account's password, rows or keys runs between here and the end.
    auto held = account_gate().hold(store::uuid_text(id));
    auto not_found = [] {
        return std::unexpected(
            accounts::refusal(core::ErrorCode::AccountConfigurationInvalid, "store.accounts.remove_not_found"));
    };
    // The existence check and the delete are one statement under the store's lock.
    const bool deleted = TRY(accounts.remove(id));
    // Everything below is keyed by the canonical id, as it was stored.
    store::Account keyed;
    keyed.id = id;
    std::string canonical = store::uuid_text(id);
    // An id that names no account touches nothing. One whose row went in an earlier removal that
    // failed later on (its OpenPGP record is still kept) has that removal finished.
    if (!deleted && !keys.find_account(canonical))
        return not_found();
    TRY(pgp_account_forget(keys, canonical));
    if (auto gone = store::delete_pref(prefs, std::string(k_aliases_pref_prefix) + canonical); !gone)
        core::log_warn(k_identities_log_target, "identities.forget_failed",
            { { "error", gone.error().diagnostic.value_or("") } });
    if (auto gone = store::delete_pref(prefs, std::string(k_snoozes_pref_prefix) + canonical); !gone)
        core::log_warn("penumbrix_mail_desktop::snooze", "snooze.forget_failed",
            { { "error", gone.error().diagnostic.value_or("") } });
    credentials::credential_delete(credentials, store::account_password_entry(keyed));
    if (!deleted)
        return not_found();
    return {};
}

} // namespace accounts
