// Sealed values: XChaCha20-Poly1305 (draft-irtf-cfrg-xchacha over RFC 8439) with a 24-byte random
// nonce and a 16-byte tag, the canonical encoding of associated data from named pairs, the compact
// JSON text form {"v","n","ct"} with strict base64, and CryptoError, the error of every crypto routine.
#pragma once

#include "crypto/Key.h"

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core::json {
class Value;
struct ReadError;
} // namespace core::json

namespace crypto {

enum class CryptoErrorKind : std::uint8_t {
    KeyDerivation,
    Encryption,
    Decryption,
    InvalidFormat,
    InvalidParameter,
    Signature,
};

/// The error of every cryptographic routine; `detail` is used by InvalidFormat and InvalidParameter.
struct CryptoError {
    CryptoErrorKind kind {};
    std::string detail;

    static CryptoError key_derivation() { return { CryptoErrorKind::KeyDerivation, {} }; }
    static CryptoError encryption() { return { CryptoErrorKind::Encryption, {} }; }
    static CryptoError decryption() { return { CryptoErrorKind::Decryption, {} }; }
    static CryptoError invalid_format(std::string text) { return { CryptoErrorKind::InvalidFormat, std::move(text) }; }
    static CryptoError invalid_parameter(std::string text)
    {
        return { CryptoErrorKind::InvalidParameter, std::move(text) };
    }
    static CryptoError signature() { return { CryptoErrorKind::Signature, {} }; }

    bool operator==(const CryptoError&) const = default;
};

template<typename T> using CryptoResult = std::expected<T, CryptoError>;

/// The text form, e.g. "decryption failed: wrong key or tampered data".
std::string crypto_error_display(const CryptoError& error);

inline constexpr std::size_t k_nonce_size = 24;
inline constexpr std::size_t k_tag_size = 16;
/// The fixed 9-byte label that opens every associated-data encoding and keyed fingerprint.
inline constexpr std::string_view k_sealing_label = "lpseal-v1";

/// One sealed value. Holds nothing secret.
struct SealedBlob {
    std::uint8_t v = 1;
    Bytes n;
    Bytes ct;

    bool operator==(const SealedBlob&) const = default;
};

/// One (name, value) pair of associated data. Views only: build it for the duration of a call.
struct AadPair {
    AadPair(std::string_view name_, std::string_view value_) noexcept;
    AadPair(std::string_view name_, ByteView value_) noexcept
        : name(name_)
        , value(value_)
    {
    }
    std::string_view name;
    ByteView value;
};

/// The label, then for each pair: u32 LE name length, name, u32 LE value length, value.
Bytes canonical_aad(std::span<const AadPair> pairs);
Bytes canonical_aad(std::initializer_list<AadPair> pairs);

[[nodiscard]] CryptoResult<SealedBlob> xchacha_seal(const Key32& key, ByteView aad, ByteView plaintext);
[[nodiscard]] CryptoResult<Bytes> xchacha_open(const Key32& key, ByteView aad, const SealedBlob& blob);

/// Seals the first `plaintext_size` bytes of `buffer` where they stand: the ciphertext replaces
/// them and the tag follows, so the buffer holds at least 16 more bytes. Answers the random nonce.
[[nodiscard]] CryptoResult<std::array<std::uint8_t, k_nonce_size>> xchacha_seal_in_place(
    const Key32& key, ByteView aad, std::span<std::uint8_t> buffer, std::size_t plaintext_size);
/// The same under a nonce the caller chose (it must never repeat under one key).
[[nodiscard]] CryptoResult<void> xchacha_seal_in_place(const Key32& key, ByteView aad,
    std::span<std::uint8_t> buffer, std::size_t plaintext_size, std::span<const std::uint8_t, k_nonce_size> nonce);
/// Opens ciphertext followed by its tag where it stands: the tag is checked first and the
/// plaintext then replaces the ciphertext; answers its length. The same failures as xchacha_open.
[[nodiscard]] CryptoResult<std::size_t> xchacha_open_in_place(
    const Key32& key, ByteView aad, ByteView nonce, std::span<std::uint8_t> ciphertext_and_tag);

/// XChaCha20-Poly1305 over a text too large to hold, with the same bytes as the calls above: the
/// ChaCha20 stream under the HChaCha20 subkey is applied piece by piece (`apply`, in order, pieces
/// of any length), and the Poly1305 tag is computed over the ciphertext in a pass of its own, so
/// the associated data may be known only once the text is sealed (`tag_begin`, `tag_update` in
/// order, then `tag_finish`). Key material is wiped on destruction.
class XChaChaStream {
public:
    XChaChaStream(const Key32& key, std::span<const std::uint8_t, k_nonce_size> nonce);
    XChaChaStream(const XChaChaStream&) = delete;
    XChaChaStream& operator=(const XChaChaStream&) = delete;
    ~XChaChaStream();

    /// XORs the next bytes of the key stream over `bytes` (encrypts or decrypts).
    void apply(std::span<std::uint8_t> bytes);
    void tag_begin(ByteView aad);
    void tag_update(ByteView ciphertext);
    std::array<std::uint8_t, k_tag_size> tag_finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

/// Compact JSON, keys in the order v, n, ct.
std::string sealed_blob_to_json(const SealedBlob& blob);
/// The same members as a JSON object for writing inside a containing document.
nlohmann::ordered_json sealed_blob_to_value(const SealedBlob& blob);
/// The parts of a sealed value's text in exactly the layout sealed_blob_to_json writes (no white
/// space, members v, n, ct in that order, v a number 0..255 without leading zeros, both strings
/// without escapes, nothing after the object); whether n and ct are base64 is not checked.
struct SealedBlobText {
    std::uint8_t v = 1;
    std::string_view n;
    std::string_view ct;
};
/// The parts when the text has that exact layout; nothing for any other text, which only the
/// general reader decides on.
std::optional<SealedBlobText> sealed_blob_written_form(std::string_view text) noexcept;
/// Reads the object form (or the three-element array form). Fails with InvalidFormat "sealed blob parse: ...".
[[nodiscard]] CryptoResult<SealedBlob> sealed_blob_from_json(std::string_view text);
[[nodiscard]] CryptoResult<SealedBlob> sealed_blob_from_json(ByteView text);

/// Strict reader of the sealed value's JSON object (or array) inside a containing document.
std::expected<SealedBlob, core::json::ReadError> read_sealed_blob(const core::json::Value& value);
/// Strict reader of a byte string in canonical padded standard base64 (RFC 4648 §4).
std::expected<Bytes, core::json::ReadError> read_base64_bytes(const core::json::Value& value);

/// Seals the bytes and returns the JSON text of the sealed value.
[[nodiscard]] CryptoResult<std::string> seal_string(const Key32& key, ByteView aad, ByteView plaintext);
[[nodiscard]] CryptoResult<std::string> seal_string(const Key32& key, ByteView aad, std::string_view plaintext);
/// Reads and opens a sealed value's JSON text; the plaintext must be UTF-8.
[[nodiscard]] CryptoResult<std::string> open_string(const Key32& key, ByteView aad, std::string_view json);
[[nodiscard]] CryptoResult<std::string> open_string(const Key32& key, ByteView aad, ByteView json);

/// Views text as bytes.
inline ByteView as_bytes(std::string_view text) noexcept
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

} // namespace crypto
