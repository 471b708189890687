// Helpers of the store tests: a scratch folder per test, raw codec connections and file scans.
#pragma once

#include "crypto/Key.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct sqlite3;

namespace store::testing {

/// A fresh empty folder under the system's temporary folder, removed when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path file(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

/// 64 lower-case hex digits of the key.
std::string key_hex(const crypto::Key32& key);

/// Opens a connection through the codec VFS; with a key it runs PRAGMA key (and the compatibility
/// pragma before it when compat is 3) and prepares the page geometry. Aborts the test on failure.
sqlite3* open_codec(
    const std::filesystem::path& file, const std::string& hex, int compat = 4, const char* vfs = nullptr);

/// Runs SQL, failing the test on error.
void exec_ok(sqlite3* db, const std::string& sql);
/// Runs SQL and returns the SQLite result code (extended).
int exec_rc(sqlite3* db, const std::string& sql);
/// The first column of the first row as text ("" when no row).
std::string query_text(sqlite3* db, const std::string& sql);
/// Writes the schema as an earlier version left it: its steps up to `version`, in one transaction.
void make_schema_at(sqlite3* db, int version);
/// The SQL of one account row and one folder row of it, with placeholder sealed values.
std::string account_and_mailbox_rows(const std::string& account, const std::string& mailbox);

/// The whole file (empty when missing).
std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, std::string_view bytes);
/// True when the file holds the marker anywhere.
bool file_contains(const std::filesystem::path& file, std::string_view marker);
/// The big-endian 32-bit number at byte `at` of `bytes` (page numbers and counts in SQLite's files).
std::uint32_t be32(const std::string& bytes, std::size_t at);

} // namespace store::testing
