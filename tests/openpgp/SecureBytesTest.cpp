/*
 * Checks that splice leaves the buffer holding the prefix followed by the old bytes from index
 * from up to, but excluding, to, with everything else dropped.
 */
#include "openpgp/SecureBytes.h"

#include <gtest/gtest.h>

using openpgp::SecureBytes;

namespace {

std::span<const std::uint8_t> secure_bytes_bytes(std::string_view text)
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

} // namespace

TEST(SecureBytesSplice, RewritesInPlace)
{
    struct Case {
        const char* prefix;
        std::size_t from;
        std::size_t to;
        const char* result;
    };
    // The buffer has 16 bytes, with "body" at 10 to 13. Range 16 to 16 is empty, and 20 to 99 lies
    // past the end and also keeps nothing.
    for (const Case& c : { Case { "H: v\r\n\r\n", 10, 14, "H: v\r\n\r\nbody" }, // shorter prefix
             Case { "Longer-Header: value\r\n\r\n", 4, 10, "Longer-Header: value\r\n\r\nyz\r\n\r\n" }, // grows
             Case { "", 0, 16, "abcxyz\r\n\r\nbody\r\n" }, Case { "p", 16, 16, "p" }, Case { "q", 20, 99, "q" } }) {
        SecureBytes buffer(std::string_view("abcxyz\r\n\r\nbody\r\n"));
        buffer.splice(secure_bytes_bytes(c.prefix), c.from, c.to);
        EXPECT_EQ(buffer.view(), c.result) << c.prefix;
    }
}
