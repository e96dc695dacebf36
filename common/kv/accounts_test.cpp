/*
 * Looks up accounts of the host it runs on, so it needs a root user and a group named root with id
 * 0, and no entry under the made-up names.
 */
#include "common/kv/accounts.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kv {
namespace {

TEST(Accounts, RootAndAnAccountThatIsNot) {
    const auto root = AccountOf(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(root->gid, 0u);
    const auto groups = GroupsOf(*root);
    ASSERT_TRUE(groups);
    EXPECT_NE(std::ranges::find(*groups, gid_t{0}), groups->end());  // the primary group is one of them
    EXPECT_EQ(GroupNamed("root"), gid_t{0});
    const auto named = AccountNamed("root");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->uid, 0u);

    // The cast wraps to the second-highest uid, 4294967294 for a 32-bit uid_t.
    EXPECT_FALSE(AccountOf(static_cast<uid_t>(-2)));
    EXPECT_FALSE(AccountNamed("no-such-account-of-this-host"));
    EXPECT_FALSE(GroupNamed("no-such-group-of-this-host"));
}

}  // namespace
}  // namespace kv
