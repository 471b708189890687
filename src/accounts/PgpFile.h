// Reading and writing "pgp.json": the start-up loader (only a missing file is an empty store) and
// the durable writer (temporary "pgp.json.tmp", flush, rename, folder flush) with their failure
// keys. Every failure is logged under the key store's target with the system's error text; a
// parse failure logs the reader's kind and offset, never the file's text.
#pragma once

#include "accounts/PgpRecords.h"
#include "core/Error.h"

#include <expected>
#include <filesystem>
#include <string_view>

namespace accounts {

inline constexpr std::string_view k_pgp_log_target = "penumbrix_mail_desktop::pgp_store";
inline constexpr std::string_view k_pgp_file_name = "pgp.json";

/// The data folder's "pgp.json" read under the reading rules; created folder, absent file = empty store.
[[nodiscard]] core::Result<PersistedPgpStore> pgp_store_load(const std::filesystem::path& data_dir);

/// A failed save, and whether "pgp.json" already holds the new store (renamed; only the folder
/// flush failed), in which case the memory must follow the file.
struct PgpSaveFailure {
    core::MailError error;
    bool replaced = false;
};

/// Writes the store durably over `path` ("pgp.json"); the caller holds the key store's mutex.
[[nodiscard]] std::expected<void, PgpSaveFailure> pgp_store_write(
    const std::filesystem::path& path, const PersistedPgpStore& store);
/// The same, with only the error.
[[nodiscard]] core::Result<void> pgp_store_save(const std::filesystem::path& path, const PersistedPgpStore& store);

} // namespace accounts
