// BLAKE3 compression of four inputs side by side with SSE4.1: vector lane i holds one state word
// of input i, so the seven rounds run as written for one input, on four at once. The message
// words are brought into that layout by a 4x4 transpose per 16 bytes of each block.
#include "crypto/Blake3Simd.h"

#include <immintrin.h>

namespace crypto::blake3_detail {
namespace {

using V = __m128i;

inline V add(V a, V b)
{
    return _mm_add_epi32(a, b);
}

inline V rotr16(V x)
{
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}

inline V rotr8(V x)
{
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}

inline V rotr12(V x)
{
    return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}

inline V rotr7(V x)
{
    return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

inline void g(V& a, V& b, V& c, V& d, V mx, V my)
{
    a = add(add(a, b), mx);
    d = rotr16(_mm_xor_si128(d, a));
    c = add(c, d);
    b = rotr12(_mm_xor_si128(b, c));
    a = add(add(a, b), my);
    d = rotr8(_mm_xor_si128(d, a));
    c = add(c, d);
    b = rotr7(_mm_xor_si128(b, c));
}

// Rows r0..r3 become columns: word j of row i goes to lane i of word j.
inline void transpose4(V& r0, V& r1, V& r2, V& r3)
{
    V t0 = _mm_unpacklo_epi32(r0, r1);
    V t1 = _mm_unpackhi_epi32(r0, r1);
    V t2 = _mm_unpacklo_epi32(r2, r3);
    V t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t2);
    r1 = _mm_unpackhi_epi64(t0, t2);
    r2 = _mm_unpacklo_epi64(t1, t3);
    r3 = _mm_unpackhi_epi64(t1, t3);
}

inline V load(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const V*>(p));
}

void load_message(const std::uint8_t* const* in, std::size_t offset, V* m)
{
    for (std::size_t q = 0; q < 4; ++q) {
        V* w = m + 4 * q;
        w[0] = load(in[0] + offset + 16 * q);
        w[1] = load(in[1] + offset + 16 * q);
        w[2] = load(in[2] + offset + 16 * q);
        w[3] = load(in[3] + offset + 16 * q);
        transpose4(w[0], w[1], w[2], w[3]);
    }
}

void hash4(
    const std::uint8_t* const* in, std::size_t blocks, const ManyParams& p, std::uint64_t counter, std::uint8_t* out)
{
    V h[8];
    for (std::size_t i = 0; i < 8; ++i)
        h[i] = _mm_set1_epi32(static_cast<int>(p.key[i]));
    std::uint64_t step = p.increment_counter ? 1 : 0;
    auto lo = [&](std::uint64_t i) { return static_cast<int>(static_cast<std::uint32_t>(counter + i * step)); };
    auto hi = [&](std::uint64_t i) { return static_cast<int>(static_cast<std::uint32_t>((counter + i * step) >> 32)); };
    const V counter_lo = _mm_setr_epi32(lo(0), lo(1), lo(2), lo(3));
    const V counter_hi = _mm_setr_epi32(hi(0), hi(1), hi(2), hi(3));
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint32_t flags = p.flags | (b == 0 ? p.flags_start : 0u) | (b + 1 == blocks ? p.flags_end : 0u);
        V m[16];
        load_message(in, b * k_block_len, m);
        // Each input is only 16 lines long, too short for the hardware's stream detection. Whole
        // chunks lie back to back, so the next group of chunks is fetched, 4 lines per block.
        if (blocks == k_chunk_len / k_block_len) {
            const char* next = reinterpret_cast<const char*>(in[3]) + k_chunk_len + 4 * 64 * b;
            for (std::size_t line = 0; line < 4 * 64; line += 64)
                _mm_prefetch(next + line, _MM_HINT_T0);
        }
        V v[16] = { h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], _mm_set1_epi32(static_cast<int>(k_iv[0])),
            _mm_set1_epi32(static_cast<int>(k_iv[1])), _mm_set1_epi32(static_cast<int>(k_iv[2])),
            _mm_set1_epi32(static_cast<int>(k_iv[3])), counter_lo, counter_hi,
            _mm_set1_epi32(static_cast<int>(k_block_len)), _mm_set1_epi32(static_cast<int>(flags)) };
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
            h[i] = _mm_xor_si128(v[i], v[i + 8]);
    }
    // Back to one chaining value per input: words 0-3 and 4-7 of each.
    transpose4(h[0], h[1], h[2], h[3]);
    transpose4(h[4], h[5], h[6], h[7]);
    for (std::size_t i = 0; i < 4; ++i) {
        _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * i), h[i]);
        _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * i + 16), h[i + 4]);
    }
}

} // namespace

void hash_many_sse41(
    const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks, const ManyParams& p, std::uint8_t* out)
{
    std::size_t done = 0;
    for (; count - done >= 4; done += 4)
        hash4(inputs + done, blocks, p, p.counter + (p.increment_counter ? done : 0), out + 32 * done);
    if (done < count) {
        ManyParams rest = p;
        rest.counter = p.counter + (p.increment_counter ? done : 0);
        hash_many_portable(inputs + done, count - done, blocks, rest, out + 32 * done);
    }
}

} // namespace crypto::blake3_detail
