// BLAKE3 kernels against each other: every kernel the processor has, fed the input in one piece
// and in pieces whose sizes the input's first bytes choose, must give the portable one-shot digest
// (plain and keyed, with extended output).
#include "crypto/Hashes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<std::uint8_t> digest(crypto::Blake3Hasher hasher, const std::uint8_t* data, std::size_t size,
    const std::uint8_t* steps, std::size_t step_count)
{
    std::size_t at = 0;
    std::size_t i = 0;
    while (at < size) {
        // Piece sizes around block and chunk boundaries, up to a few subtrees.
        std::size_t piece
            = step_count == 0 ? size : (static_cast<std::size_t>(steps[i++ % step_count]) * 517) % 70000 + 1;
        piece = std::min(piece, size - at);
        hasher.update(crypto::ByteView(data + at, piece));
        at += piece;
    }
    std::vector<std::uint8_t> out(131);
    hasher.finalize(out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::size_t step_count = size > 0 ? std::min<std::size_t>(data[0] % 8, size - 1) : 0;
    const std::uint8_t* steps = data + 1;
    const std::uint8_t* message = data + (size > 0 ? 1 + step_count : 0);
    const std::size_t message_size = size > 0 ? size - 1 - step_count : 0;
    // Short inputs are repeated so the many-chunk paths are reached.
    std::vector<std::uint8_t> input(message, message + message_size);
    if (!input.empty())
        while (input.size() < 100'000 && input.size() < message_size * 64)
            input.insert(input.end(), message, message + message_size);
    crypto::Key32 key;
    for (std::size_t i = 0; i < 32 && i < message_size; ++i)
        key.data()[i] = message[i];

    const crypto::Blake3Backend best = crypto::blake3_backend();
    crypto::set_blake3_backend(crypto::Blake3Backend::Portable);
    const auto plain = digest(crypto::Blake3Hasher(), input.data(), input.size(), nullptr, 0);
    const auto keyed = digest(crypto::Blake3Hasher::keyed(key), input.data(), input.size(), nullptr, 0);
    for (auto backend : { crypto::Blake3Backend::Portable, crypto::Blake3Backend::Sse41, crypto::Blake3Backend::Avx2,
             crypto::Blake3Backend::Avx512 }) {
        if (!crypto::set_blake3_backend(backend))
            continue;
        if (digest(crypto::Blake3Hasher(), input.data(), input.size(), steps, step_count) != plain
            || digest(crypto::Blake3Hasher::keyed(key), input.data(), input.size(), steps, step_count) != keyed
            || digest(crypto::Blake3Hasher(), input.data(), input.size(), nullptr, 0) != plain)
            __builtin_trap();
    }
    crypto::set_blake3_backend(best);
    return 0;
}
