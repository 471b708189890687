// Hashes and key derivation: BLAKE3 (plain, keyed and key-derivation modes, our own code after the
// published BLAKE3 paper, with SSE4.1, AVX2 and AVX-512F kernels chosen at run time), HMAC-SHA256 and
// HKDF-SHA256 (RFC 2104, RFC 5869) through OpenSSL's EVP interface, and lower-case hexadecimal.
#pragma once

#include "crypto/Aead.h"
#include "crypto/Key.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace crypto {

using Digest32 = std::array<std::uint8_t, 32>;

/// Incremental BLAKE3 with output of any length.
class Blake3Hasher {
public:
    /// The plain hash mode.
    Blake3Hasher() noexcept;
    /// The keyed hash mode.
    static Blake3Hasher keyed(const Key32& key) noexcept;
    /// The key derivation mode with its context string.
    static Blake3Hasher derive_key(std::string_view context) noexcept;
    ~Blake3Hasher();
    Blake3Hasher(const Blake3Hasher&) noexcept = default;
    Blake3Hasher& operator=(const Blake3Hasher&) noexcept = default;

    void update(ByteView input) noexcept;
    /// Writes out.size() bytes of output; the hasher may go on taking input afterwards.
    void finalize(std::span<std::uint8_t> out) const noexcept;
    Digest32 finalize() const noexcept;

private:
    Blake3Hasher(const std::uint32_t* key_words, std::uint32_t flags) noexcept;
    void push_chunk_cv(const std::uint32_t* cv, std::uint64_t total_chunks) noexcept;
    std::size_t compress_subtree(const std::uint8_t* input, std::size_t len) noexcept;

    std::array<std::uint32_t, 8> m_key {};
    std::uint32_t m_flags = 0;
    // The chunk in progress.
    std::array<std::uint32_t, 8> m_chunk_cv {};
    std::uint64_t m_chunk_counter = 0;
    std::array<std::uint8_t, 64> m_block {};
    std::uint8_t m_block_len = 0;
    std::uint8_t m_blocks_compressed = 0;
    // Chaining values of complete subtrees, at most one per level (54 levels cover 2^64 chunks).
    std::array<std::array<std::uint32_t, 8>, 54> m_stack {};
    std::uint8_t m_stack_len = 0;
};

/// The BLAKE3 compression kernels: the portable one always, SSE4.1, AVX2 and AVX-512F on x86-64
/// processors that have them.
enum class Blake3Backend : std::uint8_t { Portable, Sse41, Avx2, Avx512 };
/// The kernel in use: the best the processor supports unless changed.
Blake3Backend blake3_backend() noexcept;
/// Uses the given kernel for all later hashing; false (nothing changed) when the processor lacks it.
bool set_blake3_backend(Blake3Backend backend) noexcept;

/// The plain BLAKE3 hash, 32 bytes.
Digest32 blake3(ByteView input) noexcept;
/// The keyed BLAKE3 hash, 32 bytes.
Digest32 blake3_keyed(const Key32& key, ByteView input) noexcept;
/// The plain BLAKE3 hash as 64 lower-case hexadecimal characters.
std::string blake3_hex(ByteView input);
std::string blake3_hex(std::string_view input);

/// Lower-case hexadecimal, most significant nibble first.
std::string to_hex(ByteView bytes);

/// HMAC-SHA256 (RFC 2104). A failure inside OpenSSL ends the process: there is no failure case.
Digest32 hmac_sha256(ByteView key, ByteView message);
/// HKDF-SHA256 (RFC 5869) extract and expand into out (1 to 8160 bytes); an empty salt means
/// HashLen zero bytes. Fails with InvalidParameter for a bad length, KeyDerivation if OpenSSL fails.
[[nodiscard]] CryptoResult<void> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

} // namespace crypto
