#include "common/kv/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvfilesXXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeFileWithExactMode) {
    std::string path = dir_ + "/a.json";
    ASSERT_TRUE(kv::WriteFileAtomic(path, "first", 0600));
    umask(0077);
    ASSERT_TRUE(kv::WriteFileAtomic(path, "second", 0644));
    umask(022);
    EXPECT_EQ(kv::ReadFile(path).value(), "second");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // No temporary file is left beside it.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_)) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, AtomicWriteReplacesALinkInsteadOfFollowingIt) {
    std::string target = dir_ + "/target";
    ASSERT_TRUE(kv::WriteFileAtomic(target, "keep", 0600));
    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(kv::WriteFileAtomic(link, "new", 0600));
    EXPECT_EQ(kv::ReadFile(target).value(), "keep");
    EXPECT_EQ(kv::ReadFile(link).value(), "new");
}

TEST_F(FilesTest, MakeDirsCreatesParentsWithModeAndRefusesAFile) {
    umask(0077);
    std::string path = dir_ + "/x/y/z";
    ASSERT_TRUE(kv::MakeDirs(path, 0755));
    umask(022);
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/x/y").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_TRUE(kv::WriteFileAtomic(dir_ + "/f", "", 0600));
    EXPECT_FALSE(kv::MakeDirs(dir_ + "/f/g", 0755));
}

// A folder of this process's own: made when missing, kept when it is one, refused when anything
// else holds the name (a file, a link to a good folder, a folder others may write, another user's).
TEST_F(FilesTest, OwnFolderIsMadeOrRefused) {
    const std::string folder = dir_ + "/run/upgrade";
    ASSERT_TRUE(kv::MakeOwnFolder(folder, 0700));
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat((dir_ + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(kv::MakeOwnFolder(folder, 0700));  // again: kept as it is

    const std::string file = dir_ + "/file", link = dir_ + "/link", open = dir_ + "/open",
                      other = dir_ + "/other";
    ASSERT_TRUE(kv::WriteFileAtomic(file, "", 0600));
    ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 01777), 0);
    std::vector<std::string> refused = {file, link, open};
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
        ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
        refused.push_back(other);
    }
    for (const auto& planted : refused) EXPECT_FALSE(kv::MakeOwnFolder(planted, 0700)) << planted;
    auto r = kv::MakeOwnFolder(open, 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, open + " is writable by others (mode 1777)");
}

TEST(PathTest, DirAndBaseName) {
    EXPECT_EQ(kv::DirName("a/b/c"), "a/b");
    EXPECT_EQ(kv::DirName("c"), ".");
    EXPECT_EQ(kv::DirName("/c"), "/");
    EXPECT_EQ(kv::BaseName("/x/y/login_manager.cpp"), "login_manager.cpp");
    EXPECT_EQ(kv::BaseName("plain"), "plain");
}

}  // namespace
