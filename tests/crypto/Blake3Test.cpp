// BLAKE3 against the published test vectors (all three modes, extended output) and against b3sum,
// under every compression kernel the processor supports (portable, SSE4.1, AVX2, AVX-512F).

#include "ToolRunner.h"
#include "crypto/Hashes.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace crypto {
namespace {

constexpr std::string_view k_vector_key = "whats the Elvish word for friend";

// The input pattern of the published vectors: 0, 1, ..., 250, 0, 1, ...
std::string pattern_input(std::size_t len)
{
    std::string input(len, '\0');
    for (std::size_t i = 0; i < len; ++i)
        input[i] = static_cast<char>(i % 251);
    return input;
}

Key32 vector_key()
{
    return *Key32::try_from_bytes(as_bytes(k_vector_key));
}

std::string hex_of(const Blake3Hasher& hasher, std::size_t len)
{
    std::vector<std::uint8_t> out(len);
    hasher.finalize(out);
    return to_hex(out);
}

struct VectorCase {
    std::size_t input_len;
    std::string hash;
    std::string keyed_hash;
    std::string derive_key;
    std::string context;
};

std::vector<VectorCase> load_vectors()
{
    std::ifstream file(MAIL_SOURCE_DIR "/tests/crypto/data/blake3_test_vectors.json");
    auto doc = nlohmann::json::parse(file);
    std::vector<VectorCase> cases;
    for (const auto& c : doc.at("cases"))
        cases.push_back({ c.at("input_len").get<std::size_t>(), c.at("hash").get<std::string>(),
            c.at("keyed_hash").get<std::string>(), c.at("derive_key").get<std::string>(),
            doc.at("context_string").get<std::string>() });
    return cases;
}

class Blake3Vectors : public testing::TestWithParam<VectorCase> { };

// Every kernel the processor has, the portable one first; the best one is in use again afterwards.
std::vector<Blake3Backend> available_backends()
{
    std::vector<Blake3Backend> out;
    const Blake3Backend best = blake3_backend();
    for (auto b : { Blake3Backend::Portable, Blake3Backend::Sse41, Blake3Backend::Avx2, Blake3Backend::Avx512 })
        if (set_blake3_backend(b))
            out.push_back(b);
    set_blake3_backend(best);
    return out;
}

const char* backend_name(Blake3Backend b)
{
    switch (b) {
    case Blake3Backend::Portable:
        return "portable";
    case Blake3Backend::Sse41:
        return "sse41";
    case Blake3Backend::Avx2:
        return "avx2";
    case Blake3Backend::Avx512:
        return "avx512";
    }
    return "?";
}

// Runs the body once under each kernel.
template<typename F> void for_each_backend(F&& body)
{
    const Blake3Backend best = blake3_backend();
    for (Blake3Backend b : available_backends()) {
        ASSERT_TRUE(set_blake3_backend(b));
        SCOPED_TRACE(backend_name(b));
        body();
    }
    set_blake3_backend(best);
}

TEST(Blake3Backends, PortableIsAlwaysThereAndTheBestIsInUse)
{
    auto all = available_backends();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), Blake3Backend::Portable);
    EXPECT_EQ(blake3_backend(), all.back());
}

void check_all_modes(const VectorCase& c)
{
    const std::string input = pattern_input(c.input_len);
    const std::size_t xof_len = c.hash.size() / 2;

    Blake3Hasher plain;
    plain.update(as_bytes(input));
    EXPECT_EQ(hex_of(plain, xof_len), c.hash);
    EXPECT_EQ(to_hex(blake3(as_bytes(input))), c.hash.substr(0, 64));
    EXPECT_EQ(blake3_hex(input), c.hash.substr(0, 64));

    Blake3Hasher keyed = Blake3Hasher::keyed(vector_key());
    keyed.update(as_bytes(input));
    EXPECT_EQ(hex_of(keyed, xof_len), c.keyed_hash);
    EXPECT_EQ(to_hex(blake3_keyed(vector_key(), as_bytes(input))), c.keyed_hash.substr(0, 64));

    Blake3Hasher derive = Blake3Hasher::derive_key(c.context);
    derive.update(as_bytes(input));
    EXPECT_EQ(hex_of(derive, xof_len), c.derive_key);
}

TEST_P(Blake3Vectors, AllModesMatchExtendedOutput)
{
    for_each_backend([&] { check_all_modes(GetParam()); });
}

// Feeding the input in uneven pieces must give the one-shot result: the piece sizes straddle block
// and chunk boundaries, where a buffered block or chunk must not be closed too early.
TEST_P(Blake3Vectors, SplitUpdatesMatchOneShot)
{
    const VectorCase& c = GetParam();
    const std::string input = pattern_input(c.input_len);
    for_each_backend([&] {
        for (std::size_t piece :
            { std::size_t { 1 }, std::size_t { 63 }, std::size_t { 64 }, std::size_t { 65 }, std::size_t { 1023 },
                std::size_t { 1024 }, std::size_t { 1025 }, std::size_t { 3073 }, std::size_t { 65537 } }) {
            Blake3Hasher hasher = Blake3Hasher::keyed(vector_key());
            for (std::size_t at = 0; at < input.size(); at += piece)
                hasher.update(as_bytes(std::string_view(input).substr(at, piece)));
            EXPECT_EQ(to_hex(hasher.finalize()), c.keyed_hash.substr(0, 64)) << "piece " << piece;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Published, Blake3Vectors, testing::ValuesIn(load_vectors()),
    [](const testing::TestParamInfo<VectorCase>& param_info) {
        return "len_" + std::to_string(param_info.param.input_len);
    });

TEST(Blake3, HexIsLowerCaseAndSixtyFourCharacters)
{
    for (std::string_view input : { std::string_view {}, std::string_view { "abc" } }) {
        std::string hex = blake3_hex(input);
        ASSERT_EQ(hex.size(), 64u);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

// b3sum --no-names prints the 64 hex digits and a line break.
std::string b3sum_hex(const std::vector<std::string>& args, std::string_view input)
{
    auto result = test::run_tool(args, input);
    if (!result || result->exit_code != 0)
        return "b3sum failed";
    return result->out.substr(0, 64);
}

class Blake3Interop : public testing::TestWithParam<std::size_t> { };

TEST_P(Blake3Interop, PlainAndKeyedMatchB3sum)
{
    REQUIRE_TOOL("b3sum");
    // Bytes that are not the vector pattern, so this checks more than the published cases.
    std::string input(GetParam(), '\0');
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<char>((i * 7919u + 13u) >> 3);
    const std::string plain = b3sum_hex({ "b3sum", "--no-names" }, input);

    // --keyed reads the 32-byte key from standard input, so the message goes through a file.
    const std::string path = test::write_temp_file("b3-" + std::to_string(GetParam()), input);
    const Key32 key = vector_key();
    auto keyed = test::run_tool({ "b3sum", "--keyed", "--no-names", path }, k_vector_key);
    std::filesystem::remove(path);
    ASSERT_TRUE(keyed.has_value());
    ASSERT_EQ(keyed->exit_code, 0);
    for_each_backend([&] {
        EXPECT_EQ(plain, blake3_hex(input));
        EXPECT_EQ(keyed->out.substr(0, 64), to_hex(blake3_keyed(key, as_bytes(input))));
    });
}

INSTANTIATE_TEST_SUITE_P(Sizes, Blake3Interop,
    testing::Values(0u, 1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2049u, 8193u, 102400u, 1048577u, 5u * 65536u + 3000u),
    [](const testing::TestParamInfo<std::size_t>& param_info) { return "bytes_" + std::to_string(param_info.param); });

} // namespace
} // namespace crypto
