// Passphrase key derivation (Argon2id, RFC 9106 version 0x13, via the reference libargon2 so that
// several lanes can be used) within fixed bounds, and key envelopes: a 32-byte key sealed under a
// key-encryption key derived from a secret, with the JSON form kept in the app-lock and backup files.
#pragma once

#include "core/Uuid.h"
#include "crypto/Aead.h"
#include "crypto/Key.h"

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace core::json {
class Value;
struct ReadError;
} // namespace core::json

namespace crypto {

struct KdfParams {
    std::string algorithm;
    std::uint32_t version = 0;
    std::uint32_t m_cost_kib = 0;
    std::uint32_t t_cost = 0;
    std::uint32_t parallelism = 0;

    bool operator==(const KdfParams&) const = default;
};

inline constexpr std::uint32_t k_argon2_min_memory_kib = 8192;
inline constexpr std::uint32_t k_argon2_max_memory_kib = 1048576;
inline constexpr std::uint32_t k_argon2_max_cost = 16;
inline constexpr std::size_t k_min_salt_size = 16;

/// "argon2id", version 1, 131072 KiB, 3 passes, 4 lanes.
KdfParams kdf_params_default();

enum class EnvelopeType : std::uint8_t { Passphrase, OsCredential, Recovery, Device, Emergency };

/// "passphrase", "os_credential", "recovery", "device", "emergency".
std::string_view envelope_type_name(EnvelopeType type);
std::optional<EnvelopeType> envelope_type_from_name(std::string_view name);

struct KeyEnvelope {
    core::UuidBytes id {};
    EnvelopeType envelope_type = EnvelopeType::Passphrase;
    std::uint32_t version = 1;
    std::optional<KdfParams> kdf;
    Bytes salt;
    SealedBlob sealed;
    std::string created_at;

    bool operator==(const KeyEnvelope&) const = default;
};

/// Checks the parameters and the salt against the bounds, in the order the derivation does.
[[nodiscard]] CryptoResult<void> validate_kdf_params(const KdfParams& params, ByteView salt);

/// Argon2id of the secret and salt within the bounds; 32 bytes.
[[nodiscard]] CryptoResult<Key32> derive_kek_argon2id(ByteView secret, ByteView salt, const KdfParams& params);

/// Wraps the key under a KEK derived from the secret; the vault id and type are bound into the AAD.
[[nodiscard]] CryptoResult<KeyEnvelope> key_envelope_create(
    std::string_view vault_id, EnvelopeType type, const Key32& key, ByteView secret, KdfParams params);
[[nodiscard]] CryptoResult<KeyEnvelope> key_envelope_create(
    std::string_view vault_id, EnvelopeType type, const Key32& key, std::string_view secret, KdfParams params);
/// Unwraps the key with the same vault id and secret as at creation.
[[nodiscard]] CryptoResult<Key32> key_envelope_open(
    const KeyEnvelope& envelope, std::string_view vault_id, ByteView secret);
[[nodiscard]] CryptoResult<Key32> key_envelope_open(
    const KeyEnvelope& envelope, std::string_view vault_id, std::string_view secret);

/// UTC RFC 3339 text: seconds, then a fraction without trailing zeros only when not zero, then "Z".
std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> time);

/// The envelope as a JSON object, keys in declaration order (the containing file decides indentation).
nlohmann::ordered_json key_envelope_to_value(const KeyEnvelope& envelope);
/// Compact JSON text of the envelope.
std::string key_envelope_to_json(const KeyEnvelope& envelope);
/// Strict reader of an envelope inside a containing document (the app-lock file, a backup file).
std::expected<KeyEnvelope, core::json::ReadError> read_key_envelope(const core::json::Value& value);
/// The same for a backup file, whose type may also be written {"passphrase": null}.
std::expected<KeyEnvelope, core::json::ReadError> read_backup_key_envelope(const core::json::Value& value);
/// Reads the object form (or the seven-element array form); failures are InvalidFormat.
[[nodiscard]] CryptoResult<KeyEnvelope> key_envelope_from_json(std::string_view text);

namespace detail {
/// Raw Argon2id (version 0x13) with the optional secret key and associated data of RFC 9106 and
/// no bounds of our own; the derivation above is built on it.
[[nodiscard]] CryptoResult<void> argon2id_hash(ByteView password, ByteView salt, ByteView secret, ByteView ad,
    std::uint32_t t_cost, std::uint32_t m_cost_kib, std::uint32_t lanes, std::span<std::uint8_t> out);
} // namespace detail

} // namespace crypto
