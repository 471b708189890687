/*
 * Loads the key store from its JSON file and writes it back by way of a temporary file. Loading
 * creates the folder, reads the bytes, checks the encoding and then parses, each stage failing
 * under its own key or sharing the read key. Writing serialises first, so a store that cannot be
 * turned into text never touches the disk. Both directions report through logged_failure.
 */
#include "accounts/PgpFile.h"

#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/Utf8.h"

#include <cerrno>
#include <system_error>

namespace accounts {

namespace {

// The detailed text goes to the log alone; the returned error is built from the key.
core::MailError logged_failure(std::string_view key, std::string error_text)
{
    core::log_error(k_pgp_log_target, key, { { "error", std::move(error_text) } });
    return core::storage_failure(std::string(key));
}

std::string_view write_failure_key(core::AtomicWriteStep step)
{
    switch (step) {
    case core::AtomicWriteStep::Create:
    case core::AtomicWriteStep::Write:
        return "pgp.write_failed";
    case core::AtomicWriteStep::Sync:
        return "pgp.sync_failed";
    case core::AtomicWriteStep::Rename:
        return "pgp.rename_failed";
    case core::AtomicWriteStep::DirectoryOpen:
    case core::AtomicWriteStep::DirectorySync:
        return "pgp.directory_sync_failed";
    }
    return "pgp.write_failed";
}

} // namespace

core::Result<PersistedPgpStore> pgp_store_load(const std::filesystem::path& data_dir)
{
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec)
        return std::unexpected(logged_failure("pgp.create_dir_failed", ec.message()));
    auto text = core::read_whole_file(data_dir / k_pgp_file_name);
    if (!text) {
        // Only the file's absence means an empty store; anything else that keeps it from being
        // read (a folder in its place, a symlink loop, no permission) stops the load.
        if (text.error() == ENOENT)
            return PersistedPgpStore {};
        return std::unexpected(logged_failure("pgp.read_failed", std::system_category().message(text.error())));
    }
    // Tested before parsing, so bad encoding counts as a read failure, not a parse failure.
    if (!core::utf8_valid(*text))
        return std::unexpected(logged_failure("pgp.read_failed", "stream did not contain valid UTF-8"));
    auto store = pgp_store_from_json(*text);
    if (!store)
        return std::unexpected(logged_failure("pgp.parse_failed", core::json::read_error_text(store.error())));
    return std::move(*store);
}

std::expected<void, PgpSaveFailure> pgp_store_write(const std::filesystem::path& path, const PersistedPgpStore& store)
{
    auto text = pgp_store_to_json(store);
    if (!text)
        return std::unexpected(PgpSaveFailure { logged_failure("pgp.serialise_failed", text.error()), false });
    // A bare "pgp.json" has no parent part and is refused before anything is written.
    if (!path.has_parent_path())
        return std::unexpected(PgpSaveFailure { core::storage_failure("pgp.parent_missing"), false });
    auto temporary = path;
    // Replaces ".json" with ".json.tmp", giving "pgp.json.tmp" in the same folder, so the rename
    // stays within one directory.
    temporary.replace_extension(".json.tmp");
    auto written = core::write_file_durably(path, temporary, *text);
    if (!written)
        return std::unexpected(PgpSaveFailure {
            logged_failure(write_failure_key(written.error().step), written.error().text()), written.error().replaced() });
    return {};
}

// Drops the replaced flag; a caller that keeps the store in memory needs pgp_store_write to learn
// whether the file changed.
core::Result<void> pgp_store_save(const std::filesystem::path& path, const PersistedPgpStore& store)
{
    auto written = pgp_store_write(path, store);
    if (!written)
        return std::unexpected(std::move(written.error().error));
    return {};
}

} // namespace accounts
