#include "common/kv/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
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

// What stands at a store's path instead of a file is refused at once: a FIFO without a writer (whose
// open or read would wait for ever), a link to an endless device, a folder.
TEST_F(FilesTest, StoreReadRefusesWhatIsNotARegularFileWithoutWaiting) {
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string zero = dir_ + "/zero";
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    for (const std::string& path : {fifo, zero, dir_}) {
        SCOPED_TRACE(path);
        auto read = std::async(std::launch::async, [&] { return kv::ReadRegularFile(path, 1 << 20); });
        if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Let a reader that waits on the FIFO go, so that the test ends.
            kv::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
            read.wait();
            FAIL() << "the read waited";
        }
        auto r = read.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "open " + path + ": not a regular file");
        EXPECT_EQ(r.error().code, EINVAL);
    }
    auto missing = kv::ReadRegularFile(dir_ + "/missing", 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

// A file of exactly the bound is read whole; one byte more is refused. The bounds below, at and
// around the first buffer of a file whose size is not known (4096) and its doublings.
TEST_F(FilesTest, StoreReadTakesTheBoundAndRefusesOneByteMore) {
    for (std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096},
                              std::size_t{10000}, kv::kMaxSmallStoreBytes}) {
        for (std::size_t size : {limit, limit + 1}) {
            SCOPED_TRACE(testing::Message() << "limit " << limit << " size " << size);
            std::string text(size, 'x');
            for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
            // As a regular file (its size known) ...
            std::string path = dir_ + "/store";
            ASSERT_TRUE(kv::WriteFileAtomic(path, text, 0600));
            auto fromFile = kv::ReadRegularFile(path, limit);
            // ... and as a stream (its size unknown, so the buffer grows).
            int p[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
            kv::UniqueFd in(p[0]), out(p[1]);
            std::thread writer([&] {
                std::size_t done = 0;
                while (done < text.size()) {
                    ssize_t n = ::send(out.Get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;  // the reader has gone after refusing the text
                    done += static_cast<std::size_t>(n);
                }
                out.Reset();
            });
            auto fromPipe = kv::ReadAtMost(in.Get(), limit, "stream");
            in.Reset();
            writer.join();
            for (auto* r : {&fromFile, &fromPipe}) {
                if (size == limit) {
                    ASSERT_TRUE(*r) << r->error().message;
                    EXPECT_EQ(**r, text);
                } else {
                    ASSERT_FALSE(*r);
                    EXPECT_EQ(r->error().code, EFBIG);
                    EXPECT_THAT(r->error().message,
                                testing::EndsWith(": larger than " + std::to_string(limit) + " bytes"));
                }
            }
        }
    }
}

TEST_F(FilesTest, OpenRegularFileCreatesWithTheFlagsAsked) {
    std::string path = dir_ + "/certs";
    auto fd = kv::OpenRegularFile(path, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
    ASSERT_TRUE(fd) << fd.error().message;
    struct stat st {};
    ASSERT_EQ(fstat(fd->Get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(kv::ReadAtMost(fd->Get(), 10, path).value(), "");
    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(kv::OpenRegularFile(link, O_RDONLY | O_NOFOLLOW).error().code, ELOOP);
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

// Only what a killed WriteFileAtomic of that store leaves goes: a regular file of this user with the
// exact name pattern. Near names, another store's, links, folders and other users' files stay.
TEST_F(FilesTest, AtomicWriteLeftoversOfTheStoreAreRemovedAndNothingElse) {
    const std::string store = dir_ + "/a.json";
    ASSERT_TRUE(kv::WriteFileAtomic(store, "{}", 0600));
    const std::string outside = dir_ + "/outside";
    ASSERT_TRUE(kv::WriteFileAtomic(outside, "keep", 0600));
    for (const char* name :
         {".a.json.0123456789abcdef.tmp", ".a.json.0123456789ABCDEF.tmp", ".a.json.0123456789abcde.tmp",
          ".a.json.0123456789abcdef0.tmp", "a.json.0123456789abcdef.tmp", ".a.json.0123456789abcdef.tmpx",
          ".b.json.0123456789abcdef.tmp", ".a.json.3333333333333333.tmp"})
        ASSERT_TRUE(kv::WriteFileAtomic(dir_ + "/" + name, "x", 0600));
    ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/.a.json.1111111111111111.tmp").c_str()), 0);
    ASSERT_EQ(mkdir((dir_ + "/.a.json.2222222222222222.tmp").c_str(), 0700), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir_ + "/.a.json.3333333333333333.tmp").c_str(), 12345, 12345), 0);
    }

    auto removed = kv::RemoveAtomicWriteLeftovers(store);
    ASSERT_TRUE(removed) << removed.error().message;
    std::vector<std::string> expected = {dir_ + "/.a.json.0123456789abcdef.tmp"};
    if (!root) expected.push_back(dir_ + "/.a.json.3333333333333333.tmp");
    EXPECT_THAT(*removed, ::testing::UnorderedElementsAreArray(expected));
    int left = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_)) (void)e, ++left;
    EXPECT_EQ(left, root ? 11 : 10);
    EXPECT_EQ(kv::ReadFile(outside).value(), "keep");
    EXPECT_EQ(kv::ReadFile(store).value(), "{}");

    auto none = kv::RemoveAtomicWriteLeftovers(dir_ + "/missing/a.json");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Every name of the folder once, "." and ".." left out, links and folders as names; the caller's
// descriptor stays usable, and what is not a folder fails with the path in the text.
TEST_F(FilesTest, ListFolderGivesEveryNameOnce) {
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        expected.push_back("f" + std::to_string(i));
        kv::UniqueFd f(::open((dir_ + "/" + expected.back()).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(f);
    }
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/nonexistent", (dir_ + "/-link").c_str()), 0);
    expected.insert(expected.end(), {"sub", "-link"});
    kv::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    for (int round = 0; round < 2; ++round) {
        auto names = kv::ListFolder(dir.Get(), dir_);
        ASSERT_TRUE(names) << names.error().message;
        EXPECT_THAT(*names, ::testing::UnorderedElementsAreArray(expected));
    }
    kv::UniqueFd file(::open((dir_ + "/f0").c_str(), O_RDONLY | O_CLOEXEC));
    auto notFolder = kv::ListFolder(file.Get(), dir_ + "/f0");
    ASSERT_FALSE(notFolder);
    EXPECT_EQ(notFolder.error().message, "read " + dir_ + "/f0: " + kv::ErrnoText(ENOTDIR));
    EXPECT_EQ(notFolder.error().code, ENOTDIR);
}

TEST(PathTest, DirAndBaseName) {
    EXPECT_EQ(kv::DirName("a/b/c"), "a/b");
    EXPECT_EQ(kv::DirName("c"), ".");
    EXPECT_EQ(kv::DirName("/c"), "/");
    EXPECT_EQ(kv::BaseName("/x/y/login_manager.cpp"), "login_manager.cpp");
    EXPECT_EQ(kv::BaseName("plain"), "plain");
}

}  // namespace
