// Every test executable runs as a few shards (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX, set by ctest).
// GoogleTest picks the shard's cases before global environments are set up, so removing the two
// variables here keeps them from child processes that tests start (a test binary re-running itself
// with a filter would otherwise run only its own shard's share of that filter).
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

class ForgetShardVariables : public testing::Environment {
public:
    void SetUp() override
    {
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_INDEX");
    }
};

[[maybe_unused]] testing::Environment* const s_forget_shards
    = testing::AddGlobalTestEnvironment(new ForgetShardVariables);

}
