#include "cli/cmd/log_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/kv/files.h"
#include "common/kv/unique_fd.h"

namespace {

class LogArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvlogarchiveXXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static void put(const std::string& path, const std::string& text) {
        ASSERT_TRUE(kv::WriteFileAtomic(path, text, 0644)) << path;
    }

    // The archive of the folder open at `fd`: each member's name and the bytes of the regular ones.
    kv::Result<std::map<std::string, std::string>> archived(
        int fd, const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60),
        std::size_t maxEntries = cmd::kArchiveMaxEntries) {
        const std::string file = dir_ + "/archive.tar.gz";
        kv::UniqueFd out(::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
        const cmd::ArchivedFolder folders[] = {{fd, path}};
        if (auto r = cmd::WriteFolderArchive(out.Get(), folders, limit, maxEntries); !r)
            return std::unexpected(r.error());
        std::map<std::string, std::string> members;
        archive* a = archive_read_new();
        archive_read_support_filter_gzip(a);
        archive_read_support_format_tar(a);
        EXPECT_EQ(archive_read_open_filename(a, file.c_str(), 10240), ARCHIVE_OK);
        archive_entry* e = nullptr;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            std::string data;
            char buf[4096];
            for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) data.append(buf, n);
            members[archive_entry_pathname(e)] = data;
        }
        archive_read_free(a);
        return members;
    }

    std::string dir_;
};

// The folder is read through the descriptor it was opened as: a link put at its path afterwards, to a
// folder that holds the same names, changes nothing.
TEST_F(LogArchiveTest, TheOpenedFolderIsArchivedWhateverItsPathBecomes) {
    const std::string log = dir_ + "/log", other = dir_ + "/other";
    ASSERT_TRUE(kv::MakeDirs(log + "/sub", 0755));
    ASSERT_TRUE(kv::MakeDirs(other + "/sub", 0755));
    put(log + "/a", "mine");
    put(log + "/sub/b", "mine too");
    put(other + "/a", "secret");
    put(other + "/sub/b", "secret too");
    kv::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::rename(log.c_str(), (log + ".moved").c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), log.c_str()), 0);
    auto members = archived(fd.Get(), log);
    ASSERT_TRUE(members) << members.error().message;
    EXPECT_EQ(*members,
              (std::map<std::string, std::string>{{"./a", "mine"}, {"./sub/", ""}, {"./sub/b", "mine too"}}));
}

// Subfolders are followed 64 levels deep; one more fails the archive.
TEST_F(LogArchiveTest, SubfoldersNestDeeperThanTheBoundFail) {
    std::string deepest = dir_ + "/top";
    for (int level = 0; level < 64; ++level) deepest += "/d";
    ASSERT_TRUE(kv::MakeDirs(deepest, 0755));
    put(deepest + "/f", "deep");
    kv::UniqueFd fd(::open((dir_ + "/top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto members = archived(fd.Get(), dir_ + "/top");
    ASSERT_TRUE(members) << members.error().message;
    std::string name = ".";
    for (int level = 0; level < 64; ++level) name += "/d";
    EXPECT_EQ(members->at(name + "/f"), "deep");

    ASSERT_TRUE(kv::MakeDirs(deepest + "/d", 0755));
    members = archived(fd.Get(), dir_ + "/top");
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error().message, deepest + "/d: folders nested deeper than 64");
}

// The listing of a folder is bounded too: by the count of names listed in all (a subfolder's
// included), and by the time, whose end is looked at before a folder is listed, so that a folder too
// large to list in time fails in its listing rather than after it.
TEST_F(LogArchiveTest, ListingsAreBoundedByCountAndTime) {
    const std::string top = dir_ + "/top";
    ASSERT_TRUE(kv::MakeDirs(top + "/sub", 0755));
    for (const char* name : {"a", "b", "sub/c", "sub/d"}) put(top + "/" + name, name);
    kv::UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto members = archived(fd.Get(), top, std::chrono::seconds(60), 5);
    ASSERT_TRUE(members) << members.error().message;
    EXPECT_EQ(members->size(), 5u);
    members = archived(fd.Get(), top, std::chrono::seconds(60), 4);
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error().message, top + "/sub: more than 4 entries");

    // Out of time before the first listing: even an empty folder is not listed.
    const std::string empty = dir_ + "/empty";
    ASSERT_TRUE(kv::MakeDirs(empty, 0755));
    kv::UniqueFd emptyFd(::open(empty.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    members = archived(emptyFd.Get(), empty, std::chrono::seconds(0));
    ASSERT_FALSE(members);
    EXPECT_EQ(members.error().message, "no result within 0 seconds");
}

}  // namespace
