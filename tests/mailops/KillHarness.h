// What the kill harness and its test agree on: the fixed test keys and account of the harness's
// store, and the bytes of the n-th message of a run.
#pragma once

#include <cstddef>
#include <string>

namespace mailops::testing {

inline constexpr const char* k_harness_account = "6d2f0c1e-4b8a-4e3f-9a71-2c5d8e0f1b34";

/// The index-th message of the token's batch: a Message-ID naming both, the body padded to size.
inline std::string harness_message(const std::string& token, std::size_t index, std::size_t size)
{
    std::string id = token + "-" + std::to_string(index);
    std::string out = "From: Me <me@lumen.test>\r\nTo: A <a@lumen.test>\r\nSubject: kill " + id
        + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + id
        + "@lp>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    static const std::string k_line = std::string(76, 'x') + "\r\n";
    while (out.size() + k_line.size() <= size)
        out += k_line;
    return out;
}

/// The text the peer's copy of that message contains exactly once.
inline std::string harness_message_key(const std::string& token, std::size_t index)
{
    return "Message-ID: <" + token + "-" + std::to_string(index) + "@lp>\r\n";
}

} // namespace mailops::testing
