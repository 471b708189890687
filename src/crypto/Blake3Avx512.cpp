// BLAKE3 compression of sixteen inputs side by side with AVX-512F: vector lane i holds one state
// word of input i, and the rotations are single instructions. A block of each input is one
// 512-bit row; the sixteen rows are transposed into message words by 32-bit and 64-bit
// interleaves within 128-bit lanes, then two exchanges of 128-bit lanes.
#include "crypto/Blake3Simd.h"

#include <immintrin.h>

namespace crypto::blake3_detail {
namespace {

using V = __m512i;

inline void g(V& a, V& b, V& c, V& d, V mx, V my)
{
    a = _mm512_add_epi32(_mm512_add_epi32(a, b), mx);
    d = _mm512_ror_epi32(_mm512_xor_si512(d, a), 16);
    c = _mm512_add_epi32(c, d);
    b = _mm512_ror_epi32(_mm512_xor_si512(b, c), 12);
    a = _mm512_add_epi32(_mm512_add_epi32(a, b), my);
    d = _mm512_ror_epi32(_mm512_xor_si512(d, a), 8);
    c = _mm512_add_epi32(c, d);
    b = _mm512_ror_epi32(_mm512_xor_si512(b, c), 7);
}

// Rows r[0..15] of sixteen words become columns: word j of row i goes to lane i of r[j].
inline void transpose16(V* r)
{
    V t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    // u[4g + j], 128-bit lane s: word 4s + j of rows 4g .. 4g + 3.
    V u[16];
    for (int g4 = 0; g4 < 16; g4 += 4) {
        u[g4 + 0] = _mm512_unpacklo_epi64(t[g4], t[g4 + 2]);
        u[g4 + 1] = _mm512_unpackhi_epi64(t[g4], t[g4 + 2]);
        u[g4 + 2] = _mm512_unpacklo_epi64(t[g4 + 1], t[g4 + 3]);
        u[g4 + 3] = _mm512_unpackhi_epi64(t[g4 + 1], t[g4 + 3]);
    }
    for (int j = 0; j < 4; ++j) {
        V x0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
        V x1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
        V y0 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
        V y1 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
        r[j] = _mm512_shuffle_i32x4(x0, y0, 0x88);
        r[4 + j] = _mm512_shuffle_i32x4(x0, y0, 0xDD);
        r[8 + j] = _mm512_shuffle_i32x4(x1, y1, 0x88);
        r[12 + j] = _mm512_shuffle_i32x4(x1, y1, 0xDD);
    }
}

void hash16(
    const std::uint8_t* const* in, std::size_t blocks, const ManyParams& p, std::uint64_t counter, std::uint8_t* out)
{
    V h[8];
    for (std::size_t i = 0; i < 8; ++i)
        h[i] = _mm512_set1_epi32(static_cast<int>(p.key[i]));
    const std::uint64_t step = p.increment_counter ? 1 : 0;
    alignas(64) std::uint32_t lo[16];
    alignas(64) std::uint32_t hi[16];
    for (std::size_t i = 0; i < 16; ++i) {
        std::uint64_t c = counter + i * step;
        lo[i] = static_cast<std::uint32_t>(c);
        hi[i] = static_cast<std::uint32_t>(c >> 32);
    }
    const V counter_lo = _mm512_load_si512(lo);
    const V counter_hi = _mm512_load_si512(hi);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint32_t flags = p.flags | (b == 0 ? p.flags_start : 0u) | (b + 1 == blocks ? p.flags_end : 0u);
        V m[16];
        for (std::size_t i = 0; i < 16; ++i)
            m[i] = _mm512_loadu_si512(in[i] + b * k_block_len);
        // Each input is only 16 lines long, too short for the hardware's stream detection. Whole
        // chunks lie back to back, so the next group of chunks is fetched, 16 lines per block.
        if (blocks == k_chunk_len / k_block_len) {
            const char* next = reinterpret_cast<const char*>(in[15]) + k_chunk_len + 16 * 64 * b;
            for (std::size_t line = 0; line < 16 * 64; line += 64)
                _mm_prefetch(next + line, _MM_HINT_T0);
        }
        transpose16(m);
        V v[16] = { h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], _mm512_set1_epi32(static_cast<int>(k_iv[0])),
            _mm512_set1_epi32(static_cast<int>(k_iv[1])), _mm512_set1_epi32(static_cast<int>(k_iv[2])),
            _mm512_set1_epi32(static_cast<int>(k_iv[3])), counter_lo, counter_hi,
            _mm512_set1_epi32(static_cast<int>(k_block_len)), _mm512_set1_epi32(static_cast<int>(flags)) };
#pragma GCC unroll 7
        for (std::size_t r = 0; r < 7; ++r) {
            const std::uint8_t* s = k_schedule[r];
            g(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
            g(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
            g(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
            g(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
            g(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
            g(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
            g(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
            g(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
        }
        for (std::size_t i = 0; i < 8; ++i)
            h[i] = _mm512_xor_si512(v[i], v[i + 8]);
    }
    // Back to one chaining value per input, through memory: once per input, not per block.
    alignas(64) std::uint32_t words[8][16];
    for (std::size_t w = 0; w < 8; ++w)
        _mm512_store_si512(words[w], h[w]);
    for (std::size_t i = 0; i < 16; ++i)
        for (std::size_t w = 0; w < 8; ++w) {
            const std::uint32_t x = words[w][i];
            std::uint8_t* o = out + 32 * i + 4 * w;
            o[0] = static_cast<std::uint8_t>(x);
            o[1] = static_cast<std::uint8_t>(x >> 8);
            o[2] = static_cast<std::uint8_t>(x >> 16);
            o[3] = static_cast<std::uint8_t>(x >> 24);
        }
}

} // namespace

void hash_many_avx512(
    const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks, const ManyParams& p, std::uint8_t* out)
{
    std::size_t done = 0;
    for (; count - done >= 16; done += 16)
        hash16(inputs + done, blocks, p, p.counter + (p.increment_counter ? done : 0), out + 32 * done);
    if (done < count) {
        ManyParams rest = p;
        rest.counter = p.counter + (p.increment_counter ? done : 0);
        hash_many_avx2(inputs + done, count - done, blocks, rest, out + 32 * done);
    }
}

} // namespace crypto::blake3_detail
