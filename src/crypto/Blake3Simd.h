// Internal to the BLAKE3 code: the shared constants and the many-input compression kernels
// (portable, SSE4.1 four inputs at a time, AVX2 eight, AVX-512F sixteen), one word of every input
// per vector lane. Chosen at run time by Blake3.cpp from what the processor supports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto::blake3_detail {

inline constexpr std::size_t k_block_len = 64;
inline constexpr std::size_t k_chunk_len = 1024;

inline constexpr std::uint32_t k_iv[8]
    = { 0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au, 0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u };

// The message word order of each of the 7 rounds: round r uses the message permutation
// (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8) applied r times (checked in Blake3.cpp).
// A plain array, so the kernels built for other instruction sets share no library code.
inline constexpr std::uint8_t k_schedule[7][16] = {
    { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 },
    { 2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8 },
    { 3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1 },
    { 10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6 },
    { 12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4 },
    { 9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7 },
    { 11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13 },
};

/// What every input of one call shares.
struct ManyParams {
    const std::uint32_t* key; ///< 8 words
    std::uint64_t counter; ///< of the first input
    bool increment_counter; ///< input i uses counter + i (chunks), or all the same (parents)
    std::uint32_t flags; ///< on every block
    std::uint32_t flags_start; ///< added on each input's first block
    std::uint32_t flags_end; ///< added on each input's last block
};

/// Compresses `count` inputs of `blocks` whole 64-byte blocks each and writes each input's
/// 32-byte chaining value, little-endian, to out + 32 * i.
using HashManyFn = void (*)(
    const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks, const ManyParams& p, std::uint8_t* out);

void hash_many_portable(
    const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks, const ManyParams& p, std::uint8_t* out);
void hash_many_sse41(
    const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks, const ManyParams& p, std::uint8_t* out);
void hash_many_avx2(
    const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks, const ManyParams& p, std::uint8_t* out);
void hash_many_avx512(
    const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks, const ManyParams& p, std::uint8_t* out);

} // namespace crypto::blake3_detail
