// The backup file: one JSON document holding a manifest in the clear (format, version, time,
// counts, BLAKE3 of the payload), a passphrase envelope wrapping a random data key, and the payload
// sealed with XChaCha20-Poly1305 under that key with the manifest's canonical bytes as associated
// data. Writers are compact and deterministic; readers take members in any order or positional,
// skip unknown members, refuse repeats, and cap nesting at 127 levels and values at 2^24.
//
// Large backups are made and read without holding the mailbox: the export seals the payload text
// as it is written record by record; a restore reads the file in passes (FileReader.h), and a
// file in a layout those passes do not take is read into one buffer, decoded and opened where it
// stands. Either way the messages are read one at a time, and every JSON tree a reading builds
// stays within a budget of the file's size (and 32 MiB), so a small file cannot expand into a
// large tree.
#pragma once

#include "core/Error.h"
#include "core/Json.h"
#include "core/Values.h"
#include "crypto/Aead.h"
#include "backup/PageBuffer.h"
#include "core/AtomicFile.h"
#include "crypto/Envelope.h"
#include "crypto/Hashes.h"
#include "store/Accounts.h"
#include "store/Mailboxes.h"
#include "store/Messages.h"
#include "store/Rules.h"

#include <cstdint>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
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

/// The limits of every backup reader: 127 levels, 2^24 values, and a tree within `tree_budget` bytes.
core::json::ParseLimits backup_parse_limits(std::size_t tree_budget = std::numeric_limits<std::size_t>::max());
/// Number of JSON values in a compact text this system wrote (what the reader's budget counts).
std::size_t count_json_values(std::string_view compact);

[[nodiscard]] core::Result<std::string> encode_backup_payload(const BackupPayload& payload);
[[nodiscard]] core::json::ReadResult<BackupPayload> decode_backup_payload(std::string_view plaintext);
[[nodiscard]] core::Result<std::string> encode_manifest(const BackupManifest& manifest);
/// Reading step of opening a file (no key derivation): the archive document by the reading rules.
[[nodiscard]] core::json::ReadResult<BackupArchive> read_backup_archive(std::string_view text);
/// The same with its tree kept within `tree_budget` bytes.
[[nodiscard]] core::json::ReadResult<BackupArchive> read_backup_archive(std::string_view text, std::size_t tree_budget);

/// The payload plaintext written record by record, in the order of its members: `accounts`,
/// `mailboxes`, then `message` for each message, then `finish`. The digest, the counts and the
/// number of JSON values are kept as the text grows.
class PayloadWriter {
public:
    /// Keeps the text in memory.
    PayloadWriter();
    /// Hands the text on piece by piece as it grows, keeping none of it; `out` answers false
    /// once it can take no more.
    explicit PayloadWriter(std::function<bool(std::string_view)> out);
    [[nodiscard]] core::Result<void> accounts(std::span<const store::Account> accounts);
    [[nodiscard]] core::Result<void> mailboxes(std::span<const store::Mailbox> mailboxes);
    [[nodiscard]] core::Result<void> message(const store::Message& message);
    [[nodiscard]] core::Result<void> finish(std::span<const core::Contact> contacts, const store::RuleSet& rules,
        std::span<const std::pair<std::string, std::string>> prefs, const std::map<std::string, std::string>& extensions);

    const BackupCounts& counts() const { return m_counts; }
    /// The text so far (the whole plaintext after `finish`); empty when handed on.
    std::string_view text() const { return m_text.view(); }

private:
    friend class SealedStream;
    friend class StreamedSeal;
    [[nodiscard]] core::Result<void> put(std::string_view piece);
    [[nodiscard]] core::Result<void> item(std::string_view record);
    /// One record given as a JSON value: written compactly, or the payload-encode error.
    [[nodiscard]] core::Result<void> value_item(const nlohmann::ordered_json& record);

    PageBuffer m_text;
    std::function<bool(std::string_view)> m_out;
    std::uint64_t m_size = 0;
    crypto::Blake3Hasher m_hash;
    BackupCounts m_counts;
    std::size_t m_values = 0;
    bool m_first = true;
    bool m_finished = false;
};

/// What a seal is made of besides the payload: the data key, the payload's nonce and the
/// passphrase envelope of the key.
struct SealParts {
    crypto::Key32 data_key;
    std::array<std::uint8_t, crypto::k_nonce_size> nonce {};
    crypto::KeyEnvelope envelope;
};
/// A random key and nonce, the key wrapped under the passphrase (Argon2id).
[[nodiscard]] core::Result<SealParts> seal_parts_new(std::string_view passphrase, const crypto::KdfParams& kdf);

/// A sealed backup: the file's text up to the payload, the ciphertext, and the payload's two
/// layers of base64 made piece by piece while the file is written.
class SealedStream {
public:
    /// Seals a finished payload (digest, manifest, data key, seal, envelope, file head); the
    /// plaintext is encrypted where it stands, so the writer's text is gone afterwards.
    [[nodiscard]] static core::Result<SealedStream> seal(PayloadWriter&& payload, std::string_view passphrase,
        std::int64_t created_at, const crypto::KdfParams& kdf = crypto::kdf_params_default());

    /// The same with the key, nonce and envelope given.
    [[nodiscard]] static core::Result<SealedStream> seal(
        PayloadWriter&& payload, const SealParts& parts, std::int64_t created_at);

    const BackupCounts& counts() const { return m_counts; }
    /// The length of the file's text.
    std::uint64_t size() const;
    /// Hands the file's text over in pieces of about a mebibyte.
    void write(const core::PieceSink& sink) const;
    /// The whole text at once.
    std::string text() const;

private:
    SealedStream() = default;
    std::string m_head;
    std::string m_inner_head;
    PageBuffer m_ciphertext;
    BackupCounts m_counts;
};

/// A backup sealed while its payload is written, holding none of the payload: each piece of the
/// text goes through the key stream into the spill file (ciphertext only; a file without a name)
/// as it is made. Once the payload is finished, the file's text is made from the spill in one
/// more pass that also computes the tag. The file is byte for byte what SealedStream makes of the
/// same payload and parts.
class StreamedSeal {
public:
    /// Takes the spill file's descriptor (empty, read-write) and closes it when done.
    StreamedSeal(SealParts parts, int spill_fd);
    StreamedSeal(const StreamedSeal&) = delete;
    StreamedSeal& operator=(const StreamedSeal&) = delete;
    ~StreamedSeal();

    /// The payload's writer: its text reaches the spill as it grows.
    PayloadWriter& writer() { return m_writer; }
    /// Once the writer has finished: the manifest, the head of the file, the last of the spill.
    [[nodiscard]] core::Result<void> finish(std::int64_t created_at);
    const BackupCounts& counts() const { return m_writer.counts(); }
    /// The length of the file's text.
    std::uint64_t size() const;
    /// Hands the file's text over in pieces of about a mebibyte; false when the spill could not
    /// be read back (logged "backup.read_failed") or the sink refused a piece.
    bool write(const core::PieceSink& sink);

private:
    bool spill(std::string_view piece);
    bool flush_spill();

    SealParts m_parts;
    int m_fd = -1;
    std::unique_ptr<crypto::XChaChaStream> m_stream;
    std::string m_pending;
    std::uint64_t m_spilled = 0;
    bool m_spill_failed = false;
    PayloadWriter m_writer;
    std::string m_aad;
    std::string m_head;
    std::string m_inner_head;
    bool m_finished = false;
};

/// The file's text before the payload's base64: {"manifest":…,"envelope":…,"payload":". A
/// failure of the JSON writer is logged "store.backup.archive_encode_failed".
[[nodiscard]] core::Result<std::string> encode_archive_head(
    std::string_view manifest_bytes, const crypto::KeyEnvelope& envelope);

struct SealedArchive {
    std::string bytes;
    BackupCounts counts;
};
/// The whole file in memory. `kdf` is the envelope's derivation (the default in the program).
[[nodiscard]] core::Result<SealedArchive> seal_backup_archive(const BackupPayload& payload,
    std::string_view passphrase, std::int64_t created_at, const crypto::KdfParams& kdf = crypto::kdf_params_default());

/// The memory the JSON trees of one backup's reading may take at once, bounded by the file's
/// size: the file's bytes (strings are never longer than the text that holds them) and 32 MiB.
std::size_t tree_budget_for(std::uint64_t file_bytes);

/// A payload plaintext read by the reading rules: every member but "messages" at once, the
/// messages one at a time. The text must outlive the reader. Every tree it builds stays within
/// `tree_budget` bytes, and all of them together within 2^24 values.
class PayloadReader {
public:
    [[nodiscard]] static core::json::ReadResult<PayloadReader> open(std::string_view plaintext, std::size_t tree_budget);
    /// Every list and value of the payload but the messages.
    BackupPayload& rest() { return m_rest; }
    /// The next message; none after the last. A failure fails the whole payload.
    [[nodiscard]] core::json::ReadResult<std::optional<store::Message>> next_message();
    /// One message record's text that starts at `offset` of the plaintext, read within what is
    /// left of the budgets (for messages the reader's own text does not hold).
    [[nodiscard]] core::json::ReadResult<store::Message> read_message(std::string_view record, std::size_t offset);

private:
    PayloadReader() = default;
    BackupPayload m_rest;
    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    bool m_started = false;
    bool m_done = false;
    std::size_t m_values_left = 0;
    std::size_t m_tree_budget = 0;
    /// Set when the document was read whole (a form the record-by-record walk does not take).
    std::optional<std::vector<store::Message>> m_loaded;
    std::size_t m_next_loaded = 0;
};

/// Where an opened backup's messages come from, one at a time.
class MessageSource {
public:
    virtual ~MessageSource() = default;
    /// The next message; none after the last. A failure fails the whole restore.
    [[nodiscard]] virtual core::Result<std::optional<store::Message>> next() = 0;
};

/// An opened backup file (read, format and version checked, key unwrapped, seal and digest
/// checked, records read): the manifest as read, every record but the messages, and the messages
/// one at a time.
class OpenedBackup {
public:
    OpenedBackup(BackupManifest manifest, BackupPayload rest, std::unique_ptr<MessageSource> messages)
        : m_manifest(std::move(manifest))
        , m_rest(std::move(rest))
        , m_messages(std::move(messages))
    {
    }
    const BackupManifest& manifest() const { return m_manifest; }
    BackupPayload& rest() { return m_rest; }
    [[nodiscard]] core::Result<std::optional<store::Message>> next_message() { return m_messages->next(); }

private:
    BackupManifest m_manifest;
    BackupPayload m_rest;
    std::unique_ptr<MessageSource> m_messages;
};
/// Opens the file's text where it stands: it is decoded, decrypted and read in the same pages.
[[nodiscard]] core::Result<OpenedBackup> open_backup_file(PageBuffer file, std::string_view passphrase);

struct OpenedArchive {
    BackupManifest manifest;
    BackupPayload payload;
};
/// The same with every message read into the payload.
[[nodiscard]] core::Result<OpenedArchive> open_backup_archive(std::string_view archive, std::string_view passphrase);
/// The same, letting the text go once it has been copied to the buffer that is opened.
[[nodiscard]] core::Result<OpenedArchive> open_backup_archive(std::string&& archive, std::string_view passphrase);

/// Logged "store.backup.archive_decode_failed", BackupIntegrityFailed "store.backup.not_an_archive".
core::MailError not_an_archive_error(const core::json::ReadError& error);
/// BackupIntegrityFailed "store.backup.payload_not_authentic".
core::MailError not_authentic_error();
/// BackupIntegrityFailed "store.backup.content_hash_mismatch".
core::MailError content_hash_error();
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
