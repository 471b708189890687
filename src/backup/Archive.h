// The backup file: one JSON document holding a manifest in the clear (format, version, time,
// counts, BLAKE3 of the payload), a passphrase envelope wrapping a random data key, and the payload
// sealed with XChaCha20-Poly1305 under that key with the manifest's canonical bytes as associated
// data. Writers are compact and deterministic; readers take members in any order or positional,
// skip unknown members, refuse repeats, and cap nesting at 127 levels and values at 2^24.
#pragma once

#include "core/Error.h"
#include "core/Json.h"
#include "core/Values.h"
#include "crypto/Aead.h"
#include "crypto/Envelope.h"
#include "store/Accounts.h"
#include "store/Mailboxes.h"
#include "store/Messages.h"
#include "store/Rules.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace backup {

inline constexpr std::string_view k_log_target = "penumbrix_mail_store::backup";
inline constexpr std::string_view k_format = "lumenpost-backup";
inline constexpr std::string_view k_vault_id = "lumenpost-backup";
inline constexpr std::uint32_t k_version = 2;
inline constexpr std::string_view k_keyring_extension = "desktop_pgp_keyring_v1";
/// Shared by export and restore: the largest file, and the most JSON values in one payload.
inline constexpr std::uint64_t k_max_file_bytes = std::uint64_t { 2 } << 30;
inline constexpr std::size_t k_max_payload_values = std::size_t { 1 } << 24;
/// Arrays and objects nested deeper than this (the outermost counts 1) are refused.
inline constexpr std::size_t k_max_nesting = 127;

struct BackupCounts {
    std::uint64_t accounts = 0;
    std::uint64_t mailboxes = 0;
    std::uint64_t messages = 0;
    std::uint64_t contacts = 0;
    std::uint64_t rules = 0;
    bool operator==(const BackupCounts&) const = default;
};

struct BackupManifest {
    std::string format;
    std::uint32_t version = 0;
    std::int64_t created_at = 0;
    BackupCounts counts;
    std::string content_hash;
    bool operator==(const BackupManifest&) const = default;
};

struct BackupPayload {
    std::vector<store::Account> accounts;
    std::vector<store::Mailbox> mailboxes;
    std::vector<store::Message> messages;
    std::vector<core::Contact> contacts;
    store::RuleSet rules;
    std::vector<std::pair<std::string, std::string>> prefs;
    std::map<std::string, std::string> extensions;
    bool operator==(const BackupPayload&) const = default;
};

/// The file as read: the manifest, the envelope and the decoded payload bytes (a SealedBlob text).
struct BackupArchive {
    BackupManifest manifest;
    crypto::KeyEnvelope envelope;
    crypto::Bytes payload;
};

/// The limits of every backup reader: 127 levels, 2^24 values.
core::json::ParseLimits backup_parse_limits();
/// Number of JSON values in a compact text this system wrote (what the reader's budget counts).
std::size_t count_json_values(std::string_view compact);

[[nodiscard]] core::Result<std::string> encode_backup_payload(const BackupPayload& payload);
[[nodiscard]] core::json::ReadResult<BackupPayload> decode_backup_payload(std::string_view plaintext);
[[nodiscard]] core::Result<std::string> encode_manifest(const BackupManifest& manifest);
/// Reading step of opening a file (no key derivation): the archive document by the reading rules.
[[nodiscard]] core::json::ReadResult<BackupArchive> read_backup_archive(std::string_view text);

struct SealedArchive {
    std::string bytes;
    BackupCounts counts;
};
/// The whole file in memory. `kdf` is the envelope's derivation (the default in the program).
[[nodiscard]] core::Result<SealedArchive> seal_backup_archive(const BackupPayload& payload,
    std::string_view passphrase, std::int64_t created_at, const crypto::KdfParams& kdf = crypto::kdf_params_default());

struct OpenedArchive {
    BackupManifest manifest;
    BackupPayload payload;
};
[[nodiscard]] core::Result<OpenedArchive> open_backup_archive(std::string_view archive, std::string_view passphrase);
/// The same, taking the file's text and letting it go once the archive document has been read,
/// before the layers inside are opened (a restore's peak memory).
[[nodiscard]] core::Result<OpenedArchive> open_backup_archive(std::string&& archive, std::string_view passphrase);

/// Logged "store.backup.crypto_failed", StorageFailure.
core::MailError backup_crypto_error(const crypto::CryptoError& error);
/// Logged "store.backup.payload_encode_failed", StorageFailure.
core::MailError payload_encode_error(std::string_view error);
/// Logged "store.backup.payload_decode_failed", BackupIntegrityFailed "store.backup.payload_unreadable".
core::MailError payload_unreadable_error(const core::json::ReadError& error);
/// BackupIntegrityFailed with the message and diagnostic.
core::MailError integrity_error(std::string message, std::string diagnostic);

/// The keyring section's text, looked up by exactly its name.
std::optional<std::string> find_keyring_extension(const std::map<std::string, std::string>& extensions);

/// Overwrites the payload's strings that may hold secrets (preference values, extensions, bodies).
void wipe_payload(BackupPayload& payload) noexcept;

} // namespace backup
