// A seeded generator of real-looking mail for the benchmarks: names, subjects and bodies from a
// fixed vocabulary, threads, HTML alternatives and base64 attachments, sizes from 2 to 200 KiB
// (most of them small, as in a real mailbox). The same seed always gives the same messages.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace bench_corpus {

class Corpus {
public:
    explicit Corpus(std::uint64_t seed);
    /// The next message, CRLF line ends.
    std::string next();

private:
    std::string word();
    std::string sentence(int words);
    std::string person();

    std::mt19937_64 m_rng;
    std::uint64_t m_count = 0;
};

} // namespace bench_corpus
