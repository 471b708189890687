// A text dump of what a data folder holds: every table's rows (rowid order) of the open
// connection and every file but the database's own, so a caller can prove that a refused call
// changed nothing. Used by the command tests and the dispatcher fuzz target.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace support {

inline void dump_tables(sqlite3* db, std::ostream& out)
{
    std::vector<std::string> tables;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    for (const auto& t : tables) {
        out << "table " << t << "\n";
        std::string sql = "SELECT * FROM \"" + t + "\"";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            continue;
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, c));
                out << '|' << std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
            }
            out << "\n";
        }
        sqlite3_finalize(st);
    }
}

/// Regular files under dir (names starting with "mail.db" left out), sorted, with their bytes.
inline void dump_files(const std::filesystem::path& dir, std::ostream& out)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && it->path().filename().string().rfind("mail.db", 0) != 0)
            files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        out << "file " << std::filesystem::relative(f, dir).string() << "\n" << in.rdbuf() << "\n";
    }
}

} // namespace support
