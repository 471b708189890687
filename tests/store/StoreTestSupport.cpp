/*
 * Backs store tests with scratch folders, raw SQLite connections and whole-file byte access. A
 * test usually takes a path from a ScratchDir, opens it with open_codec, fills it through exec_ok
 * or make_schema_at, then checks it with query_text or by scanning the bytes on disk. Failures are
 * reported as non-fatal GoogleTest failures, so a helper still returns to its caller after one.
 * The caller owns the connection from open_codec and must close it.
 */
#include "StoreTestSupport.h"

#include "store/Codec.h"
#include "store/Schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace store::testing {

ScratchDir::ScratchDir()
{
    static std::atomic<int> counter { 0 };
    // The process id separates test processes running at once, and the counter separates folders
    // within one process.
    m_path = std::filesystem::temp_directory_path()
        / ("lp-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // A process id can be reused, so a folder left by an earlier run is cleared first.
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::filesystem::remove_all(m_path, ec);
}

std::string key_hex(const crypto::Key32& key)
{
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : key.bytes()) {
        // High nibble first: 0xa7 gives 'a' (10), then '7'.
        out += k_digits[b >> 4];
        out += k_digits[b & 15];
    }
    return out;
}

sqlite3* open_codec(const std::filesystem::path& file, const std::string& hex, int compat, const char* vfs)
{
    auto name = store::codec::register_codec();
    EXPECT_TRUE(name.has_value());
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs != nullptr ? vfs : name->c_str());
    EXPECT_EQ(rc, SQLITE_OK) << (db != nullptr ? sqlite3_errmsg(db) : "");
    sqlite3_extended_result_codes(db, 1);
    // An empty hex leaves the connection unkeyed and skips prepare_connection.
    if (!hex.empty()) {
        if (compat == 3)
            exec_ok(db, "PRAGMA cipher_compatibility = 3;");
        exec_ok(db, "PRAGMA key = \"x'" + hex + "'\";");
        auto params = store::codec::prepare_connection(db);
        EXPECT_TRUE(params.has_value()) << (params ? "" : params.error());
    }
    return db;
}

void exec_ok(sqlite3* db, const std::string& sql)
{
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
}

int exec_rc(sqlite3* db, const std::string& sql)
{
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    // Asks for the extended code explicitly, so the result does not depend on the connection's own
    // setting.
    return rc == SQLITE_OK ? rc : sqlite3_extended_errcode(db);
}

void make_schema_at(sqlite3* db, int version)
{
    // The journal mode is set before BEGIN because SQLite cannot switch to WAL inside a
    // transaction.
    std::string schema = "PRAGMA journal_mode = WAL; BEGIN;";
    for (const Migration& step : schema_migrations())
        if (step.version <= version)
            schema += std::string(step.text) + ";";
    // user_version commits together with the tables, so the two cannot disagree.
    exec_ok(db, schema + "PRAGMA user_version = " + std::to_string(version) + "; COMMIT;");
}

std::string account_and_mailbox_rows(const std::string& account, const std::string& mailbox)
{
    // Both ids are pasted in as they are, so they must not contain a single quote.
    return "INSERT INTO accounts (id, display_name_sealed, email_address_sealed, provider_type, imap_config_sealed, "
           "smtp_config_sealed, sync_policy, attachment_policy, remote_content_policy, draft_policy, "
           "encryption_policy, created_at, updated_at) VALUES ('"
        + account + "', x'01', x'01', 'Generic', x'01', x'01', '', '', '', '', '', 0, 0);"
        + "INSERT INTO mailboxes (id, account_id, remote_identifier_sealed, remote_identifier_fp, "
          "display_name_sealed, special_use, created_at, updated_at) VALUES ('"
        + mailbox + "', '" + account + "', x'01', 'fp', x'01', 'None', 0, 0);";
}

std::string query_text(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
        return {};
    }
    std::string out;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        // Copied before the finalize below, which invalidates the pointer; SQL NULL becomes "".
        out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    } else if (rc != SQLITE_DONE) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    return out;
}

std::string read_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::uint32_t be32(const std::string& bytes, std::size_t at)
{
    // Going through uint8_t keeps bytes of 0x80 and above from turning negative. Bytes 00 00 10 00
    // give 4096. Needs at + 3 < bytes.size().
    return (std::uint32_t { static_cast<std::uint8_t>(bytes[at]) } << 24)
        | (std::uint32_t { static_cast<std::uint8_t>(bytes[at + 1]) } << 16)
        | (std::uint32_t { static_cast<std::uint8_t>(bytes[at + 2]) } << 8)
        | std::uint32_t { static_cast<std::uint8_t>(bytes[at + 3]) };
}

void write_file(const std::filesystem::path& file, std::string_view bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_contains(const std::filesystem::path& file, std::string_view marker)
{
    // An empty marker matches every file, even a missing one.
    return read_file(file).find(marker) != std::string::npos;
}

} // namespace store::testing
