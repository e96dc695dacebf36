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

// Bytes: the burst at once, then the rate; a piece that does not fit takes nothing, and the bucket
// fills no higher than the burst however long it waits.
TEST(ByteBudget, LetsThroughTheBurstAndThenTheRate) {
    const Clock::time_point t0{};
    kv::ByteBudget budget(1000, 4000);
    EXPECT_TRUE(budget.Take(t0, 3000));
    EXPECT_FALSE(budget.Take(t0, 1001)) << "past the burst";
    EXPECT_TRUE(budget.Take(t0, 1000));
    EXPECT_FALSE(budget.Take(t0 + 499ms, 500));
    EXPECT_TRUE(budget.Take(t0 + 500ms, 500));
    EXPECT_FALSE(budget.Take(t0 + 500ms, 1));
    // A byte's time in parts of it: the parts add up.
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(budget.Take(t0 + 500ms + i * 250us, 1)) << i;
    EXPECT_TRUE(budget.Take(t0 + 501ms, 1));
    // Waiting long fills it to the burst only.
    EXPECT_FALSE(budget.Take(t0 + 1h, 4001));
    EXPECT_TRUE(budget.Take(t0 + 1h, 4000));
    // At most burst + rate * T in any T.
    std::uint64_t passed = 0;
    for (int ms = 0; ms < 10000; ++ms)
        if (budget.Take(t0 + 2h + ms * 1ms, 7)) passed += 7;
    EXPECT_LE(passed, 4000u + 10 * 1000u);
    EXPECT_GE(passed, 4000u + 10 * 1000u - 14);
}

}  // namespace
