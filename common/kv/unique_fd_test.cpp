/*
 * Checks the ownership rules of kv::UniqueFd against real descriptors on /dev/null: whether a
 * move, Reset, Release or the end of a scope closes the number or leaves it open.
 */
#include "common/kv/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace kv {
namespace {

// F_GETFD changes nothing and fails on a closed number. The answer holds only while nothing else
// opens a file, since the kernel hands out freed numbers again.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhenTheLastOwnerGoes) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd a(raw);
        EXPECT_TRUE(a);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(a.Get(), -1);
        EXPECT_EQ(b.Get(), raw);
        UniqueFd c;
        c = std::move(b);
        c = std::move(c);  // self-move keeps the descriptor
        EXPECT_EQ(c.Get(), raw);
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFd, ResetAndRelease) {
    int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Opened while the first is still open, so the two numbers differ and the checks below can
    // tell them apart.
    int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    UniqueFd fd(first);
    fd.Reset(second);
    EXPECT_FALSE(isOpen(first));
    EXPECT_EQ(fd.Get(), second);
    fd.Reset(second);  // the same descriptor again is not closed
    EXPECT_TRUE(isOpen(second));

    int released = fd.Release();
    EXPECT_EQ(released, second);
    EXPECT_FALSE(fd);
    fd.Reset();
    EXPECT_TRUE(isOpen(second));  // released: no longer ours to close
    ::close(released);

    UniqueFd assigned(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int held = assigned.Get();
    assigned = UniqueFd();
    EXPECT_FALSE(isOpen(held));  // move-assignment closes what was held
}

}  // namespace
}  // namespace kv
