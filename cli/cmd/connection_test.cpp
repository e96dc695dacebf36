// The name that `connection add --force` tries after a taken one.
#include <gtest/gtest.h>

#include "cli/cmd/connection.h"

namespace {

// A number in closing parentheses is counted up, with spaces after it dropped; otherwise "(1)" is
// appended. The twenty nines do not fit in 64 bits and so count as plain text.
TEST(ConnectionAdd, ForcedNames) {
    const struct {
        const char* taken;
        const char* next;
    } cases[] = {
        {"test", "test(1)"},
        {"test(1)", "test(2)"},
        {"office(7)", "office(8)"},
        {"office(7)  ", "office(8)"},
        {"a(9)", "a(10)"},
        {"a()", "a()(1)"},
        {"a(x1)", "a(x1)(1)"},
        {"(3)", "(4)"},
        {"a(99999999999999999999)", "a(99999999999999999999)(1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(cmd::nextForcedName(c.taken), c.next) << c.taken;
}

}  // namespace
