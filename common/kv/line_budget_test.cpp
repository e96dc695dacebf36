#include "common/kv/line_budget.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = kv::LineBudget::Clock;

// Three a second: the fourth and fifth are counted, and the count goes with the first of the next
// period, or is taken on its own once the period is over.
TEST(LineBudget, CountsWhatIsBeyondTheBudgetOfAPeriod) {
    const Clock::time_point t0{};
    kv::LineBudget budget(3);
    std::uint64_t leftOut = 99;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(budget.Take(t0 + i * 100ms, leftOut)) << i;
        EXPECT_EQ(leftOut, 0u);
    }
    EXPECT_FALSE(budget.Take(t0 + 300ms, leftOut));
    EXPECT_FALSE(budget.Take(t0 + 999ms, leftOut));
    EXPECT_EQ(budget.Due(), t0 + 1s);
    EXPECT_EQ(budget.TakeDue(t0 + 999ms), 0u) << "not due yet";
    EXPECT_TRUE(budget.Take(t0 + 1s, leftOut));
    EXPECT_EQ(leftOut, 2u);
    EXPECT_FALSE(budget.Due()) << "the count went with that one";

    for (int i = 0; i < 3; ++i) (void)budget.Take(t0 + 1100ms, leftOut);
    EXPECT_EQ(budget.TakeDue(t0 + 2s), 1u);
    EXPECT_FALSE(budget.Due());
    // The count's line took a place of the period it started.
    EXPECT_TRUE(budget.Take(t0 + 2100ms, leftOut));
    EXPECT_TRUE(budget.Take(t0 + 2200ms, leftOut));
    EXPECT_FALSE(budget.Take(t0 + 2300ms, leftOut));
}

}  // namespace
