#include "common/kv/process.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcessTest, CollectsOutputsExitStatusAndFeedsInput) {
    auto r = kv::Run({"sh", "-c", "cat; echo oops >&2; exit 3"}, "hello\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "hello\n");
    EXPECT_EQ(r->err, "oops\n");
    EXPECT_EQ(r->exitStatus, 3);
}

TEST(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
    auto r = kv::Run({"echo", "$(id)", ";", "rm"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "$(id) ; rm\n");
}

TEST(ProcessTest, MissingProgramFailsToStart) {
    EXPECT_FALSE(kv::Run({"/nonexistent/program"}));
}

TEST(ProcessTest, LargeInputAndOutputDoNotDeadlock) {
    std::string big(1 << 20, 'x');
    auto r = kv::Run({"cat"}, big);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), big.size());
}

}  // namespace
