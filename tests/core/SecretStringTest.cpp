#include "core/SecretString.h"

#include <gtest/gtest.h>

namespace {

using core::SecretString;

TEST(SecretStringTest, TakesTextOverAndLeavesNoCopyInTheSource)
{
    std::string short_text = "pin1234"; // lives inside the string object
    const char* inline_bytes = short_text.data();
    SecretString secret(std::move(short_text));
    EXPECT_EQ(secret.view(), "pin1234");
    EXPECT_EQ(std::string_view(inline_bytes, 7), std::string(7, '\0'));

    SecretString moved(std::move(secret));
    EXPECT_EQ(moved.view(), "pin1234");
    EXPECT_TRUE(secret.empty()); // NOLINT(bugprone-use-after-move): the moved-from state is defined
}

TEST(SecretStringTest, AppendGrowsAndCompares)
{
    SecretString a("abc");
    for (int i = 0; i < 100; ++i)
        a.append("0123456789");
    EXPECT_EQ(a.size(), 1003u);
    EXPECT_EQ(a.view().substr(0, 13), "abc0123456789");
    SecretString b(a.view());
    EXPECT_TRUE(a == b);
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(SecretString("abd") == SecretString("abc"));
    EXPECT_TRUE(SecretString() == SecretString(""));
    b = a;
    EXPECT_TRUE(a == b);
    EXPECT_STREQ(SecretString("x").c_str(), "x");
}

} // namespace
