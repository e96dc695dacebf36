/*
 * Checks the build values by form, then assembles the expected reply from the same constants and
 * compares it with Load's text byte for byte.
 */
#include "service/app/info/about.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Takes three digit groups split by dots: "1.20.3" passes, while "1..3" fails at its second dot,
// where digit is still false.
bool isThreeNumbers(std::string_view v) {
    int dots = 0;
    bool digit = false;
    for (char c : v) {
        if (c == '.') {
            if (!digit) return false;
            ++dots;
            digit = false;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    // The last group needs a digit too: "1.2." has two dots but ends with digit false.
    return dots == 2 && digit;
}

TEST(About, BuildValues) {
    EXPECT_EQ(appinfo::kName, "KRService");
    EXPECT_TRUE(isThreeNumbers(appinfo::kVersion)) << appinfo::kVersion;
    EXPECT_TRUE(appinfo::kMode == "release" || appinfo::kMode == "debug") << appinfo::kMode;
    EXPECT_FALSE(appinfo::kNumber.empty());
    EXPECT_FALSE(appinfo::kDate.empty());
}

TEST(About, LoadReplyIsCompactInMemberOrder) {
    const std::string expected = R"({"status":0,"content":{"info":{"copyright":)" +
                                 nlohmann::json(std::string(appinfo::kCopyright)).dump() + R"(,"version":")" +
                                 std::string(appinfo::kVersion) + "(" + std::string(appinfo::kNumber) +
                                 R"x()","string":")x" + std::string(appinfo::kMode) + R"(","buildDate":")" +
                                 std::string(appinfo::kDate) + R"("}}})";
    EXPECT_EQ(appinfo::Load(), expected);
}

}  // namespace
