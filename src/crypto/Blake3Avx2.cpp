// BLAKE3 compression of eight inputs side by side with AVX2: vector lane i holds one state word
// of input i. The message words are brought into that layout by an 8x8 transpose of each half
// block (32-bit interleaves, then 64-bit interleaves, then an exchange of 128-bit halves).
#include "crypto/Blake3Simd.h"

#include <immintrin.h>

namespace crypto::blake3_detail {
namespace {

using V = __m256i;

inline V add(V a, V b)
{
    return _mm256_add_epi32(a, b);
}

inline V rotr16(V x)
{
    return _mm256_shuffle_epi8(x,
        _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14,
            15, 12, 13));
}

inline V rotr8(V x)
{
    return _mm256_shuffle_epi8(x,
        _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13,
            14, 15, 12));
}

inline V rotr12(V x)
{
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}

inline V rotr7(V x)
{
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

inline void g(V& a, V& b, V& c, V& d, V mx, V my)
{
    a = add(add(a, b), mx);
    d = rotr16(_mm256_xor_si256(d, a));
    c = add(c, d);
    b = rotr12(_mm256_xor_si256(b, c));
    a = add(add(a, b), my);
    d = rotr8(_mm256_xor_si256(d, a));
    c = add(c, d);
    b = rotr7(_mm256_xor_si256(b, c));
}

// Rows r[0..7] of eight words become columns: word j of row i goes to lane i of r[j].
inline void transpose8(V* r)
{
    V t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    V t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    V t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    V t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    V t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    V t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    V t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    V t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    // Rows 0-3 (u0..u3) and rows 4-7 (u4..u7): words j | j+4 in the two 128-bit halves.
    V u0 = _mm256_unpacklo_epi64(t0, t2);
    V u1 = _mm256_unpackhi_epi64(t0, t2);
    V u2 = _mm256_unpacklo_epi64(t1, t3);
    V u3 = _mm256_unpackhi_epi64(t1, t3);
    V u4 = _mm256_unpacklo_epi64(t4, t6);
    V u5 = _mm256_unpackhi_epi64(t4, t6);
    V u6 = _mm256_unpacklo_epi64(t5, t7);
    V u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

inline V load(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
}

void load_message(const std::uint8_t* const* in, std::size_t offset, V* m)
{
    for (std::size_t half = 0; half < 2; ++half) {
        V* w = m + 8 * half;
        for (std::size_t i = 0; i < 8; ++i)
            w[i] = load(in[i] + offset + 32 * half);
        transpose8(w);
    }
}

void hash8(
    const std::uint8_t* const* in, std::size_t blocks, const ManyParams& p, std::uint64_t counter, std::uint8_t* out)
{
    V h[8];
    for (std::size_t i = 0; i < 8; ++i)
        h[i] = _mm256_set1_epi32(static_cast<int>(p.key[i]));
    const std::uint64_t step = p.increment_counter ? 1 : 0;
    alignas(32) std::uint32_t lo[8];
    alignas(32) std::uint32_t hi[8];
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint64_t c = counter + i * step;
        lo[i] = static_cast<std::uint32_t>(c);
        hi[i] = static_cast<std::uint32_t>(c >> 32);
    }
    const V counter_lo = _mm256_load_si256(reinterpret_cast<const V*>(lo));
    const V counter_hi = _mm256_load_si256(reinterpret_cast<const V*>(hi));
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint32_t flags = p.flags | (b == 0 ? p.flags_start : 0u) | (b + 1 == blocks ? p.flags_end : 0u);
        V m[16];
        load_message(in, b * k_block_len, m);
        // Each input is only 16 lines long, too short for the hardware's stream detection. Whole
        // chunks lie back to back, so the next group of chunks is fetched, 8 lines per block.
        if (blocks == k_chunk_len / k_block_len) {
            const char* next = reinterpret_cast<const char*>(in[7]) + k_chunk_len + 8 * 64 * b;
            for (std::size_t line = 0; line < 8 * 64; line += 64)
                _mm_prefetch(next + line, _MM_HINT_T0);
        }
        V v[16] = { h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], _mm256_set1_epi32(static_cast<int>(k_iv[0])),
            _mm256_set1_epi32(static_cast<int>(k_iv[1])), _mm256_set1_epi32(static_cast<int>(k_iv[2])),
            _mm256_set1_epi32(static_cast<int>(k_iv[3])), counter_lo, counter_hi,
            _mm256_set1_epi32(static_cast<int>(k_block_len)), _mm256_set1_epi32(static_cast<int>(flags)) };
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
            h[i] = _mm256_xor_si256(v[i], v[i + 8]);
    }
    // Back to one chaining value per input (the transpose is its own inverse).
    transpose8(h);
    for (std::size_t i = 0; i < 8; ++i)
        _mm256_storeu_si256(reinterpret_cast<V*>(out + 32 * i), h[i]);
}

} // namespace

void hash_many_avx2(
    const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks, const ManyParams& p, std::uint8_t* out)
{
    std::size_t done = 0;
    for (; count - done >= 8; done += 8)
        hash8(inputs + done, blocks, p, p.counter + (p.increment_counter ? done : 0), out + 32 * done);
    if (done < count) {
        ManyParams rest = p;
        rest.counter = p.counter + (p.increment_counter ? done : 0);
        hash_many_sse41(inputs + done, count - done, blocks, rest, out + 32 * done);
    }
}

} // namespace crypto::blake3_detail
