// The worker against real files of root's and of a user's (the tests run as root): what the switched
// thread reaches and what the caller's thread still reaches after it.
#include "service/pkg/fsaccess/fsaccess.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

namespace fsaccess {
namespace {

constexpr gid_t kExtraGroup = 4242;

// The errno of a failed call, 0 when it succeeded.
template <class T>
int errorOf(const std::expected<T, int>& r) {
    return r ? 0 : r.error();
}  // a supplementary group of the user below only

class FsAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        const passwd* pw = ::getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        user = User{pw->pw_uid, pw->pw_gid, {pw->pw_gid, kExtraGroup}};
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        make("root-only", 0, 0, 0600);
        make("group-read", 0, kExtraGroup, 0640);
        make("users", user.uid, user.gid, 0600);
        ASSERT_EQ(::mkdir((dir / "closed").c_str(), 0700), 0);
        make("closed/inside", 0, 0, 0644);
    }
    void make(const std::string& name, uid_t uid, gid_t gid, mode_t mode) {
        const std::string p = (dir / name).string();
        testsupport::WriteFile(p, "data of " + name);
        ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // The errno of opening `name` for reading on the worker (0: it opened).
    static int opens(Worker& w, const std::string& p) {
        int err = -1;
        w.Run([&] {
            auto fd = Open(p, O_RDONLY);
            err = fd ? 0 : fd.error();
        });
        return err;
    }

    testsupport::TempDir dir{"kv-fsaccess"};
    User user;
};

TEST_F(FsAccess, TheWorkerReadsAsTheUserAndTheCallerStaysRoot) {
    auto w = Worker::Start(user);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(opens(**w, path("root-only")), ENOENT);  // not EACCES: unreachable reads as missing
    EXPECT_EQ(opens(**w, path("users")), 0);
    EXPECT_EQ(opens(**w, path("group-read")), 0);          // through the supplementary group
    EXPECT_EQ(opens(**w, path("closed/inside")), ENOENT);  // no search in a 0700 root folder
    (*w)->Run([&] {
        EXPECT_TRUE(Stat(path("root-only")));  // its folder is searchable: the user may stat it
        EXPECT_TRUE(Stat(path("closed")));
        EXPECT_EQ(errorOf(Stat(path("closed/inside"))), ENOENT);
        EXPECT_EQ(errorOf(Open(path("closed"), O_RDONLY | O_DIRECTORY)), ENOENT);  // no listing
        glob_t g{};
        EXPECT_EQ(Glob((path("closed") + "/*").c_str(), 0, &g), GLOB_NOMATCH);
        globfree(&g);
        glob_t mine{};
        ASSERT_EQ(Glob((dir.Path() + "/use*").c_str(), 0, &mine), 0);
        EXPECT_EQ(std::string(mine.gl_pathv[0]), path("users"));
        globfree(&mine);
    });
    // No capability is left on the worker, and its fs uid is the user's.
    std::string status;
    (*w)->Run([&] {
        std::ifstream in("/proc/thread-self/status");
        std::stringstream s;
        s << in.rdbuf();
        status = s.str();
    });
    EXPECT_NE(status.find("CapEff:\t0000000000000000"), std::string::npos) << status;
    EXPECT_NE(status.find("CapPrm:\t0000000000000000"), std::string::npos) << status;
    EXPECT_NE(status.find(fmt::format("\t{}\n", user.uid)), std::string::npos) << status;  // Uid: ... fs
    // The caller's thread, and every other, is still root with root's groups.
    kv::UniqueFd fd(::open(path("root-only").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    gid_t groups[64];
    const int n = ::getgroups(64, groups);
    for (int i = 0; i < n; ++i) EXPECT_NE(groups[i], kExtraGroup);
}

TEST_F(FsAccess, ProcLeadsNowhereTheUserCannotGo) {
    kv::UniqueFd held(::open(path("root-only").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    auto w = Worker::Start(user);
    ASSERT_TRUE(w) << w.error().message;
    (*w)->Run([&] {
        // The service's own descriptor of a root-only file, its own process entries, its root link.
        EXPECT_EQ(errorOf(Stat(fmt::format("/proc/self/fd/{}", held.Get()))), ENOENT);
        EXPECT_EQ(errorOf(Stat(fmt::format("/proc/{}/fd/{}", ::getpid(), held.Get()))), ENOENT);
        EXPECT_EQ(errorOf(Open("/proc/self/status", O_RDONLY)), ENOENT);
        EXPECT_EQ(errorOf(Stat(fmt::format("/proc/thread-self/root{}", path("users")))), ENOENT);
        EXPECT_TRUE(Stat("/proc/version"));  // what anyone reads stays readable
    });
}

TEST(FsAccessUser, UsersAndRefusals) {
    auto root = UserOf(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->gid, 0u);
    EXPECT_NE(std::ranges::find(root->groups, 0u), root->groups.end());
    EXPECT_FALSE(UserOf(3999999999u));  // no passwd entry
    if (::geteuid() != 0) return;
    // A uid the kernel cannot take: the worker does not start.
    EXPECT_FALSE(Worker::Start(User{static_cast<uid_t>(-1), 0, {0}}));
}

TEST(FsAccessWorker, RethrowsWhatTheWorkThrows) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    auto w = Worker::Start(User{65534, 65534, {65534}});
    ASSERT_TRUE(w);
    EXPECT_THROW((*w)->Run([] { throw std::runtime_error("x"); }), std::runtime_error);
    int ran = 0;
    (*w)->Run([&] { ++ran; });
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace fsaccess
