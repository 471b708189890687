// The page codec of "mail.db": a SQLite VFS shim over the default VFS that writes files in
// SQLCipher 4's default format (page size 4096; each page ends with 80 reserved bytes holding a
// random 16-byte IV and an HMAC-SHA512 tag; the page body is AES-256-CBC without padding; page 1
// starts with the 16-byte plaintext salt). Only raw keys are accepted ("PRAGMA key =
// \"x'<64 hex>'\""); the HMAC key is PBKDF2-HMAC-SHA512(key, salt ^ 0x3a, 2 rounds). OpenSSL 3
// provides the cipher, the HMAC, the key derivation and the random IVs.
//
// The shim exists because the system's SQLite has no codec and silently ignores PRAGMA key: the
// pragmas reach the shim as SQLITE_FCNTL_PRAGMA. Without a key every page read or write fails, so a
// connection through the shim can never write a plaintext file. Temporary files (sorter spills,
// temporary tables, statement journals) never reach the disk: the shim keeps them in memory.
// Memory-mapped I/O is not offered. Files it opens on disk are made owner-only (0600).
//
// Write-ahead log (our own layout inside SQLite's): each frame's page is sealed exactly as the main
// file holds that page (tag over ciphertext, IV and page number under the HMAC key of this file's
// salt), so frames of another database never authenticate and a checkpoint copies the ciphertext
// to the main file unchanged. The frame header's two checksum words are stored XORed with a keyed
// mask of the salt, the frame offset and the log's salts. Page 1 holds the log generation and how
// far the last checkpoint copied the current log, with a keyed fingerprint of the last frame it
// copied: a log that does not hold that frame (an earlier copy, or a sibling copy of the data
// folder's) is never played. During recovery a frame that fails its tag ends the log (a torn
// tail) unless a later frame of the same log passes, which is damage: the read fails and the open
// with it, and nothing is written.
//
// Rollback journal: each record's page is sealed under the same HMAC key, its tag also covering
// the page number and the record's offset; the record's checksum word is stored masked.
//
// "PRAGMA cipher_compatibility = 3" selects SQLCipher 3's defaults (page size 1024, HMAC-SHA1,
// PBKDF2-HMAC-SHA1 for the HMAC key, 48 reserved bytes), used only to check files against the
// SQLCipher 3 command line. Passphrase keys, rekeying and the other cipher settings are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_vfs;

namespace store::codec {

inline constexpr std::string_view k_vfs_name = "lumenpost-codec";

/// Registers the shim (once per process, thread-safe) over the current default VFS, or over
/// `lower` when given (tests put a fault-injecting VFS there). Returns the registered VFS name.
[[nodiscard]] std::expected<std::string, std::string> register_codec(
    sqlite3_vfs* lower = nullptr, std::string_view name = k_vfs_name);

/// Page geometry of a keyed connection's main file, as the codec will write it.
struct CodecParams {
    int page_size = 0;
    int reserve = 0;
    bool keyed = false;
};

/// File-control opcode through which a connection asks its main file for its CodecParams.
inline constexpr int k_fcntl_codec_params = 0x4c500001;

/// Pages of the main file to overwrite with sealed zeros (free pages, so that nothing they held
/// can be read back): ascending, each after page 1 and inside the file.
struct PageOverwrite {
    const std::uint32_t* pages = nullptr;
    std::size_t count = 0;
};

/// File-control opcode through which a connection has its main file overwrite a PageOverwrite's
/// pages, in runs of consecutive pages, the sealing shared by two threads where there are cores.
inline constexpr int k_fcntl_overwrite_pages = 0x4c500002;

/// After "PRAGMA key": checks that the connection's main file runs through the codec with a key,
/// and sets the page size and reserved bytes SQLite must use when it creates the file.
[[nodiscard]] std::expected<CodecParams, std::string> prepare_connection(sqlite3* db);

} // namespace store::codec
