// BLAKE3, written from the published algorithm paper ("BLAKE3: one function, fast everywhere", 2020):
// 1024-byte chunks of 64-byte blocks compressed with a 7-round ChaCha-like function, chunk chaining
// values merged in a binary tree, and the root node's output extended by its block counter.
// Whole chunks are compressed several at a time by a kernel chosen at run time (portable, SSE4.1,
// AVX2 or AVX-512F, Blake3Simd.h) in subtrees of up to 64 chunks; no multi-threading.

#include "crypto/Blake3Simd.h"
#include "crypto/Hashes.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace crypto {
namespace {

using blake3_detail::k_block_len;
using blake3_detail::k_chunk_len;
using blake3_detail::k_iv;
using blake3_detail::k_schedule;

// The kernels' schedule table is the message permutation's powers.
constexpr bool schedule_is_permutation_powers()
{
    constexpr std::uint8_t permutation[16] = { 2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8 };
    for (std::size_t r = 1; r < 7; ++r)
        for (std::size_t i = 0; i < 16; ++i)
            if (k_schedule[r][i] != k_schedule[r - 1][permutation[i]])
                return false;
    for (std::uint8_t i = 0; i < 16; ++i)
        if (k_schedule[0][i] != i)
            return false;
    return true;
}
static_assert(schedule_is_permutation_powers());

// Chunks compressed side by side at most: a subtree of 64 chunks (64 KiB).
constexpr std::size_t k_max_subtree_chunks = 64;

enum Flag : std::uint32_t {
    ChunkStart = 1u << 0,
    ChunkEnd = 1u << 1,
    Parent = 1u << 2,
    Root = 1u << 3,
    KeyedHash = 1u << 4,
    DeriveKeyContext = 1u << 5,
    DeriveKeyMaterial = 1u << 6,
};

inline std::uint32_t load_le32(const std::uint8_t* p) noexcept
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8
        | static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void store_le32(std::uint8_t* p, std::uint32_t w) noexcept
{
    p[0] = static_cast<std::uint8_t>(w);
    p[1] = static_cast<std::uint8_t>(w >> 8);
    p[2] = static_cast<std::uint8_t>(w >> 16);
    p[3] = static_cast<std::uint8_t>(w >> 24);
}

inline void load_block(const std::uint8_t* block, std::uint32_t* words) noexcept
{
    for (std::size_t i = 0; i < 16; ++i)
        words[i] = load_le32(block + 4 * i);
}

inline void g(std::uint32_t* s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx,
    std::uint32_t my) noexcept
{
    s[a] = s[a] + s[b] + mx;
    s[d] = std::rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = std::rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + my;
    s[d] = std::rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = std::rotr(s[b] ^ s[c], 7);
}

// The compression function; writes all 16 output words (the first 8 are the chaining value).
void compress(const std::uint32_t* cv, const std::uint32_t* m, std::uint64_t counter, std::uint32_t block_len,
    std::uint32_t flags, std::uint32_t* out) noexcept
{
    std::uint32_t s[16] = { cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7], k_iv[0], k_iv[1], k_iv[2], k_iv[3],
        static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32), block_len, flags };
    // Fully unrolled, every message index below is a constant.
#pragma GCC unroll 7
    for (const auto& o : k_schedule) {
        g(s, 0, 4, 8, 12, m[o[0]], m[o[1]]);
        g(s, 1, 5, 9, 13, m[o[2]], m[o[3]]);
        g(s, 2, 6, 10, 14, m[o[4]], m[o[5]]);
        g(s, 3, 7, 11, 15, m[o[6]], m[o[7]]);
        g(s, 0, 5, 10, 15, m[o[8]], m[o[9]]);
        g(s, 1, 6, 11, 12, m[o[10]], m[o[11]]);
        g(s, 2, 7, 8, 13, m[o[12]], m[o[13]]);
        g(s, 3, 4, 9, 14, m[o[14]], m[o[15]]);
    }
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = s[i] ^ s[i + 8];
        out[i + 8] = s[i + 8] ^ cv[i];
    }
}

// Compresses and keeps only the chaining value, in place.
inline void compress_cv(std::uint32_t* cv, const std::uint32_t* m, std::uint64_t counter, std::uint32_t block_len,
    std::uint32_t flags) noexcept
{
    std::uint32_t out[16];
    compress(cv, m, counter, block_len, flags, out);
    std::memcpy(cv, out, 8 * sizeof(std::uint32_t));
}

// The inputs of a node's last compression, kept so the root can be extended to any length.
struct Output {
    std::uint32_t cv[8];
    std::uint32_t block[16];
    std::uint64_t counter;
    std::uint32_t block_len;
    std::uint32_t flags;

    void chaining_value(std::uint32_t* out8) const noexcept
    {
        std::uint32_t out[16];
        compress(cv, block, counter, block_len, flags, out);
        std::memcpy(out8, out, 8 * sizeof(std::uint32_t));
    }

    void root_bytes(std::span<std::uint8_t> out) const noexcept
    {
        std::uint64_t block_counter = 0;
        std::size_t done = 0;
        while (done < out.size()) {
            std::uint32_t words[16];
            compress(cv, block, block_counter++, block_len, flags | Root, words);
            std::uint8_t bytes[k_block_len];
            for (std::size_t i = 0; i < 16; ++i)
                store_le32(bytes + 4 * i, words[i]);
            std::size_t take = std::min(k_block_len, out.size() - done);
            std::memcpy(out.data() + done, bytes, take);
            done += take;
        }
    }
};

Output parent_output(
    const std::uint32_t* left, const std::uint32_t* right, const std::uint32_t* key, std::uint32_t flags) noexcept
{
    Output o {};
    std::memcpy(o.cv, key, sizeof o.cv);
    std::memcpy(o.block, left, 8 * sizeof(std::uint32_t));
    std::memcpy(o.block + 8, right, 8 * sizeof(std::uint32_t));
    o.counter = 0;
    o.block_len = k_block_len;
    o.flags = Parent | flags;
    return o;
}

using blake3_detail::HashManyFn;

HashManyFn kernel_of(Blake3Backend backend)
{
    switch (backend) {
    case Blake3Backend::Portable:
        return blake3_detail::hash_many_portable;
#if defined(MAIL_BLAKE3_X86)
    case Blake3Backend::Sse41:
        return blake3_detail::hash_many_sse41;
    case Blake3Backend::Avx2:
        return blake3_detail::hash_many_avx2;
    case Blake3Backend::Avx512:
        return blake3_detail::hash_many_avx512;
#else
    case Blake3Backend::Sse41:
    case Blake3Backend::Avx2:
    case Blake3Backend::Avx512:
        break;
#endif
    }
    return nullptr;
}

bool cpu_supports(Blake3Backend backend)
{
#if defined(MAIL_BLAKE3_X86)
    __builtin_cpu_init();
    switch (backend) {
    case Blake3Backend::Portable:
        return true;
    case Blake3Backend::Sse41:
        return __builtin_cpu_supports("sse4.1");
    case Blake3Backend::Avx2:
        return __builtin_cpu_supports("avx2");
    case Blake3Backend::Avx512:
        return __builtin_cpu_supports("avx512f");
    }
    return false;
#else
    return backend == Blake3Backend::Portable;
#endif
}

Blake3Backend best_backend()
{
    for (auto b : { Blake3Backend::Avx512, Blake3Backend::Avx2, Blake3Backend::Sse41 })
        if (cpu_supports(b))
            return b;
    return Blake3Backend::Portable;
}

std::atomic<Blake3Backend>& backend_in_use()
{
    static std::atomic<Blake3Backend> backend { best_backend() };
    return backend;
}

} // namespace

namespace blake3_detail {

void hash_many_portable(
    const std::uint8_t* const* inputs, std::size_t count, std::size_t blocks, const ManyParams& p, std::uint8_t* out)
{
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t cv[8];
        std::copy_n(p.key, 8, cv);
        const std::uint64_t counter = p.counter + (p.increment_counter ? i : 0);
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint32_t words[16];
            load_block(inputs[i] + b * k_block_len, words);
            std::uint32_t flags = p.flags | (b == 0 ? p.flags_start : 0u) | (b + 1 == blocks ? p.flags_end : 0u);
            compress_cv(cv, words, counter, k_block_len, flags);
        }
        for (std::size_t w = 0; w < 8; ++w)
            store_le32(out + 32 * i + 4 * w, cv[w]);
    }
}

} // namespace blake3_detail

Blake3Backend blake3_backend() noexcept
{
    return backend_in_use().load(std::memory_order_relaxed);
}

bool set_blake3_backend(Blake3Backend backend) noexcept
{
    if (!cpu_supports(backend) || !kernel_of(backend))
        return false;
    backend_in_use().store(backend, std::memory_order_relaxed);
    return true;
}

Blake3Hasher::Blake3Hasher() noexcept
    : Blake3Hasher(k_iv, 0)
{
}

Blake3Hasher::Blake3Hasher(const std::uint32_t* key_words, std::uint32_t flags) noexcept
    : m_flags(flags)
{
    std::copy_n(key_words, 8, m_key.begin());
    m_chunk_cv = m_key;
}

Blake3Hasher::~Blake3Hasher()
{
    // The key words and the buffered input of keyed hashing are secret.
    secure_wipe(this, sizeof *this);
}

Blake3Hasher Blake3Hasher::keyed(const Key32& key) noexcept
{
    std::uint32_t words[8];
    for (std::size_t i = 0; i < 8; ++i)
        words[i] = load_le32(key.data() + 4 * i);
    Blake3Hasher hasher(words, KeyedHash);
    secure_wipe(words, sizeof words);
    return hasher;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) noexcept
{
    Blake3Hasher context_hasher(k_iv, DeriveKeyContext);
    context_hasher.update(as_bytes(context));
    Digest32 context_key = context_hasher.finalize();
    std::uint32_t words[8];
    for (std::size_t i = 0; i < 8; ++i)
        words[i] = load_le32(context_key.data() + 4 * i);
    Blake3Hasher hasher(words, DeriveKeyMaterial);
    secure_wipe(words, sizeof words);
    secure_wipe(context_key.data(), context_key.size());
    return hasher;
}

void Blake3Hasher::push_chunk_cv(const std::uint32_t* cv, std::uint64_t total_chunks) noexcept
{
    // Each trailing zero bit of the chunk count completes one subtree: merge with the stack top.
    std::array<std::uint32_t, 8> merged;
    std::copy_n(cv, 8, merged.begin());
    while ((total_chunks & 1) == 0) {
        --m_stack_len;
        Output parent = parent_output(m_stack[m_stack_len].data(), merged.data(), m_key.data(), m_flags);
        parent.chaining_value(merged.data());
        total_chunks >>= 1;
    }
    m_stack[m_stack_len++] = merged;
}

// Compresses the largest subtree of whole chunks that starts at the current chunk counter (a
// subtree starts at a multiple of its size) and leaves at least one byte for the chunk state, as
// the last chunk may be the root. Its chaining value joins the stack like one chunk's, one level up
// per halving. Returns the bytes taken.
std::size_t Blake3Hasher::compress_subtree(const std::uint8_t* input, std::size_t len) noexcept
{
    using blake3_detail::ManyParams;
    std::size_t chunks = std::bit_floor(std::min((len - 1) / k_chunk_len, k_max_subtree_chunks));
    while (m_chunk_counter % chunks != 0)
        chunks /= 2;
    const HashManyFn hash_many = kernel_of(blake3_backend());
    const std::uint8_t* inputs[k_max_subtree_chunks];
    std::uint8_t cvs[2][k_max_subtree_chunks * 32];
    for (std::size_t i = 0; i < chunks; ++i)
        inputs[i] = input + i * k_chunk_len;
    hash_many(inputs, chunks, k_chunk_len / k_block_len,
        ManyParams { m_key.data(), m_chunk_counter, true, m_flags, ChunkStart, ChunkEnd }, cvs[0]);
    // Each level pairs neighbouring chaining values: two of them side by side are one parent block.
    std::size_t level = 0;
    for (std::size_t n = chunks; n > 1; n /= 2, level ^= 1) {
        for (std::size_t i = 0; i < n / 2; ++i)
            inputs[i] = cvs[level] + 64 * i;
        hash_many(inputs, n / 2, 1, ManyParams { m_key.data(), 0, false, m_flags | Parent, 0, 0 }, cvs[level ^ 1]);
    }
    std::uint32_t cv[8];
    for (std::size_t w = 0; w < 8; ++w)
        cv[w] = load_le32(cvs[level] + 4 * w);
    m_chunk_counter += chunks;
    push_chunk_cv(cv, m_chunk_counter / chunks);
    return chunks * k_chunk_len;
}

void Blake3Hasher::update(ByteView input) noexcept
{
    const std::uint8_t* p = input.data();
    std::size_t left = input.size();
    while (left > 0) {
        // A full chunk is closed only once more input arrives: the last chunk may be the root.
        if (m_blocks_compressed * k_block_len + m_block_len == k_chunk_len) {
            std::uint32_t words[16];
            load_block(m_block.data(), words);
            std::uint32_t flags = m_flags | ChunkEnd | (m_blocks_compressed == 0 ? ChunkStart : 0u);
            compress_cv(m_chunk_cv.data(), words, m_chunk_counter, k_block_len, flags);
            push_chunk_cv(m_chunk_cv.data(), m_chunk_counter + 1);
            ++m_chunk_counter;
            m_chunk_cv = m_key;
            m_blocks_compressed = 0;
            m_block_len = 0;
        }
        // At a chunk boundary, whole chunks go through the many-input kernel, one subtree at a time.
        if (m_blocks_compressed == 0 && m_block_len == 0 && left > k_chunk_len) {
            std::size_t taken = compress_subtree(p, left);
            p += taken;
            left -= taken;
            continue;
        }
        // A full buffered block is compressed once more input for the same chunk arrives.
        if (m_block_len == k_block_len) {
            std::uint32_t words[16];
            load_block(m_block.data(), words);
            std::uint32_t flags = m_flags | (m_blocks_compressed == 0 ? ChunkStart : 0u);
            compress_cv(m_chunk_cv.data(), words, m_chunk_counter, k_block_len, flags);
            ++m_blocks_compressed;
            m_block_len = 0;
        }
        // Blocks that are surely not the chunk's last are compressed straight from the input.
        while (m_block_len == 0 && left > k_block_len && m_blocks_compressed + 1u < k_chunk_len / k_block_len) {
            std::uint32_t words[16];
            load_block(p, words);
            std::uint32_t flags = m_flags | (m_blocks_compressed == 0 ? ChunkStart : 0u);
            compress_cv(m_chunk_cv.data(), words, m_chunk_counter, k_block_len, flags);
            ++m_blocks_compressed;
            p += k_block_len;
            left -= k_block_len;
        }
        std::size_t take = std::min(k_block_len - m_block_len, left);
        std::memcpy(m_block.data() + m_block_len, p, take);
        m_block_len = static_cast<std::uint8_t>(m_block_len + take);
        p += take;
        left -= take;
    }
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const noexcept
{
    Output o {};
    std::memcpy(o.cv, m_chunk_cv.data(), sizeof o.cv);
    std::uint8_t block[k_block_len] {};
    std::memcpy(block, m_block.data(), m_block_len);
    load_block(block, o.block);
    o.counter = m_chunk_counter;
    o.block_len = m_block_len;
    o.flags = m_flags | ChunkEnd | (m_blocks_compressed == 0 ? ChunkStart : 0u);
    for (std::size_t i = m_stack_len; i > 0; --i) {
        std::uint32_t right[8];
        o.chaining_value(right);
        o = parent_output(m_stack[i - 1].data(), right, m_key.data(), m_flags);
    }
    o.root_bytes(out);
    secure_wipe(&o, sizeof o);
    secure_wipe(block, sizeof block);
}

Digest32 Blake3Hasher::finalize() const noexcept
{
    Digest32 out;
    finalize(out);
    return out;
}

Digest32 blake3(ByteView input) noexcept
{
    Blake3Hasher hasher;
    hasher.update(input);
    return hasher.finalize();
}

Digest32 blake3_keyed(const Key32& key, ByteView input) noexcept
{
    Blake3Hasher hasher = Blake3Hasher::keyed(key);
    hasher.update(input);
    return hasher.finalize();
}

std::string blake3_hex(ByteView input)
{
    Digest32 digest = blake3(input);
    return to_hex(digest);
}

std::string blake3_hex(std::string_view input)
{
    return blake3_hex(as_bytes(input));
}

} // namespace crypto
