#include "service/pkg/tarball/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/kv/process.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
    Entry(std::string n, std::string d = "", mode_t m = 0644, unsigned t = AE_IFREG, std::string l = "")
        : name(std::move(n)), data(std::move(d)), mode(m), type(t), link(std::move(l)) {}
    std::string name;
    std::string data;
    mode_t mode;
    unsigned type;
    std::string link;  // symbolic link target, or hard link source
};

// Writes a real tar file (pax restricted, as common tools do), gzip-compressed when asked.
void writeTar(const std::string& path, const std::vector<Entry>& entries, bool gzip = false) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzip) archive_write_add_filter_gzip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        if (e.type == AE_IFLNK) {
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_symlink(en, e.link.c_str());
        } else if (!e.link.empty()) {
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_hardlink(en, e.link.c_str());
        } else {
            archive_entry_set_filetype(en, e.type);
            archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        }
        archive_entry_set_perm(en, e.mode);
        ASSERT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
        if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

class ExtractTest : public ::testing::Test {
  protected:
    void SetUp() override {
        oldMask_ = ::umask(022);
        char tmpl[] = "/tmp/tarball_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dest_ = (root_ / "dest").string() + "/";
        fs::create_directory(root_ / "dest");
        tar_ = (root_ / "a.tar").string();
    }
    void TearDown() override {
        fs::remove_all(root_);
        ::umask(oldMask_);
    }
    std::vector<std::string> destListing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root_ / "dest"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    mode_t oldMask_ = 0;
    fs::path root_;
    std::string dest_;
    std::string tar_;
};

TEST_F(ExtractTest, PlainFilesDirectoryAndDotSlash) {
    writeTar(tar_, {{"lib.so", "ELF data", 0755},
                    {"./version", "1.2.3\n", 0644},
                    {"sub/", "", 0750, AE_IFDIR},
                    {"empty", "", 0600}});
    ASSERT_TRUE(tarball::ExtractTgz(tar_, dest_).has_value());
    EXPECT_EQ(destListing(), (std::vector<std::string>{"empty", "lib.so", "sub", "version"}));
    EXPECT_EQ(readText(root_ / "dest/lib.so"), "ELF data");
    EXPECT_EQ(readText(root_ / "dest/version"), "1.2.3\n");
    EXPECT_EQ(readText(root_ / "dest/empty"), "");
    EXPECT_EQ(modeOf(root_ / "dest/lib.so") & 07777, 0755u);
    EXPECT_EQ(modeOf(root_ / "dest/version") & 07777, 0644u);
    EXPECT_TRUE(S_ISDIR(modeOf(root_ / "dest/sub")));
    EXPECT_EQ(modeOf(root_ / "dest/sub") & 07777, 0750u);
}

// A second extraction puts new files in place: the old ones are never emptied or rewritten, so a
// reader (or a mapping) of the old file keeps its bytes.
TEST_F(ExtractTest, ExtractingAgainReplacesFilesWithoutTouchingTheOldOnes) {
    writeTar(tar_, {{"f", "a much longer first content", 0644}});
    ASSERT_TRUE(tarball::ExtractTgz(tar_, dest_).has_value());
    ::chmod((root_ / "dest/f").c_str(), 0600);
    const int old = ::open((root_ / "dest/f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    writeTar(tar_, {{"f", "short", 0777}});
    ASSERT_TRUE(tarball::ExtractTgz(tar_, dest_).has_value());
    EXPECT_EQ(readText(root_ / "dest/f"), "short");
    EXPECT_EQ(modeOf(root_ / "dest/f") & 07777, 0755u);  // the entry's, less the umask
    char buf[64] = {};
    EXPECT_EQ(::pread(old, buf, sizeof buf, 0), 27);
    EXPECT_EQ(std::string(buf), "a much longer first content");
    ::close(old);
    EXPECT_EQ(destListing(), std::vector<std::string>{"f"});  // no temporary file left
}

TEST_F(ExtractTest, EntriesOutsideTheFolderFailAndLeaveNothing) {
    for (const char* bad : {"a/b", "../x", "sub/../../x", ".", "x/..", "/a/b"}) {
        SCOPED_TRACE(bad);
        fs::remove_all(root_ / "dest");
        fs::create_directory(root_ / "dest");
        writeTar(tar_, {{"first", "1"}, {"folder/", "", 0755, AE_IFDIR}, {bad, "evil"}, {"after", "2"}});
        auto r = tarball::ExtractTgz(tar_, dest_);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "Failed");
        EXPECT_TRUE(destListing().empty());
    }
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_FALSE(fs::exists(root_ / "a"));
}

TEST_F(ExtractTest, DestinationWithoutFinalSlashFailsAtFirstEntry) {
    writeTar(tar_, {{"f", "1"}});
    std::string noSlash = dest_.substr(0, dest_.size() - 1);
    auto r = tarball::ExtractTgz(tar_, noSlash);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Failed");
    EXPECT_TRUE(destListing().empty());
}

TEST_F(ExtractTest, LinksBecomeEmptyFilesAndSpecialBitsAreDropped) {
    writeTar(tar_, {{"data", "content", 0644},
                    {"sym", "", 0777, AE_IFLNK, "/etc/passwd"},
                    {"hard", "", 0644, AE_IFREG, "data"},
                    {"suid", "x", 04755},
                    {"sgid", "y", 02755},
                    {"stickydir/", "", 01777, AE_IFDIR}});
    ASSERT_TRUE(tarball::ExtractTgz(tar_, dest_).has_value());
    for (const char* link : {"sym", "hard"}) {
        SCOPED_TRACE(link);
        mode_t m = modeOf(root_ / "dest" / link);
        EXPECT_TRUE(S_ISREG(m));
        EXPECT_EQ(readText(root_ / "dest" / link), "");
    }
    EXPECT_EQ(fs::hard_link_count(root_ / "dest/data"), 1u);
    EXPECT_EQ(readText(root_ / "dest/data"), "content");
    EXPECT_EQ(modeOf(root_ / "dest/suid") & 07777, 0755u);
    EXPECT_EQ(modeOf(root_ / "dest/sgid") & 07777, 0755u);
    EXPECT_EQ(modeOf(root_ / "dest/stickydir") & 07777, 0755u);  // 0777 less the umask 022
}

TEST_F(ExtractTest, PlantedSymlinkAtTargetIsReplacedNotFollowed) {
    std::ofstream(root_ / "outside") << "keep";
    fs::create_symlink(root_ / "outside", root_ / "dest/f");
    writeTar(tar_, {{"f", "new"}});
    ASSERT_TRUE(tarball::ExtractTgz(tar_, dest_).has_value());
    EXPECT_EQ(readText(root_ / "outside"), "keep");
    EXPECT_TRUE(S_ISREG(modeOf(root_ / "dest/f")));
    EXPECT_EQ(readText(root_ / "dest/f"), "new");
}

TEST_F(ExtractTest, EmptyArchivesSucceed) {
    writeTar(tar_, {});  // only the end blocks
    ASSERT_GE(fs::file_size(tar_), 1024u);
    EXPECT_TRUE(tarball::ExtractTgz(tar_, dest_).has_value());
    std::ofstream(tar_, std::ios::trunc).close();  // zero bytes
    EXPECT_TRUE(tarball::ExtractTgz(tar_, dest_).has_value());
    EXPECT_TRUE(destListing().empty());
}

TEST_F(ExtractTest, GzipAndBrokenInputFailWithoutWriting) {
    writeTar(tar_, {{"f", "1"}}, /*gzip=*/true);
    EXPECT_FALSE(tarball::ExtractTgz(tar_, dest_).has_value());

    std::ofstream(tar_, std::ios::trunc) << std::string(600, 'x');
    EXPECT_FALSE(tarball::ExtractTgz(tar_, dest_).has_value());

    EXPECT_FALSE(tarball::ExtractTgz((root_ / "missing.tar").string(), dest_).has_value());
    EXPECT_TRUE(destListing().empty());
}

TEST_F(ExtractTest, TruncatedDataFailsAndLeavesNothing) {
    writeTar(tar_, {{"small", "s"}, {"big", std::string(5000, 'b')}});
    fs::resize_file(tar_, 3 * 512 + 1024);
    EXPECT_FALSE(tarball::ExtractTgz(tar_, dest_).has_value());
    EXPECT_TRUE(destListing().empty());
}

// Nothing is in place before Commit, and an unpacking that is dropped leaves nothing.
TEST_F(ExtractTest, UnpackedFilesWaitForCommit) {
    writeTar(tar_, {{"lib.so", "new"}, {"version", "2\n"}});
    std::ofstream(root_ / "dest/lib.so") << "old";
    {
        auto unpacked = tarball::Unpack(tar_, dest_);
        ASSERT_TRUE(unpacked.has_value());
        EXPECT_EQ(readText(root_ / "dest/lib.so"), "old");
        EXPECT_FALSE(fs::exists(root_ / "dest/version"));
    }
    EXPECT_EQ(destListing(), std::vector<std::string>{"lib.so"});
    auto unpacked = tarball::Unpack(tar_, dest_);
    ASSERT_TRUE(unpacked.has_value());
    ASSERT_TRUE(unpacked->Commit().has_value());
    EXPECT_EQ(readText(root_ / "dest/lib.so"), "new");
    EXPECT_EQ(destListing(), (std::vector<std::string>{"lib.so", "version"}));
}

// Every entry counts against the bound, folders and links too: one more than it refuses the archive
// and removes what was written for it.
TEST_F(ExtractTest, EntriesAreBoundedInNumber) {
    std::vector<Entry> many;
    for (int i = 0; i <= 10000; ++i) many.emplace_back(fmt::format("e{}", i));
    writeTar(tar_, many);
    auto r = tarball::ExtractTgz(tar_, dest_);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("more than 10000 entries"), std::string::npos) << r.error().message;
    EXPECT_TRUE(destListing().empty());

    const tarball::Limits limits{.entries = 3};
    writeTar(tar_, {{"a", "1"}, {"d/", "", 0755, AE_IFDIR}, {"l", "", 0777, AE_IFLNK, "a"}});
    ASSERT_TRUE(tarball::ExtractTgz(tar_, dest_, limits).has_value());
    EXPECT_EQ(destListing(), (std::vector<std::string>{"a", "d", "l"}));
    fs::remove_all(root_ / "dest");
    fs::create_directory(root_ / "dest");
    writeTar(tar_, {{"a", "1"}, {"d/", "", 0755, AE_IFDIR}, {"l", "", 0777, AE_IFLNK, "a"}, {"b", "2"}});
    EXPECT_FALSE(tarball::ExtractTgz(tar_, dest_, limits).has_value());
    EXPECT_TRUE(destListing().empty());
}

// A replacing unpack leaves the folder holding the new archive's names alone: the names of the
// earlier archive and anything else there (a folder with its content, a link, a stale temporary
// file) go, a link without what it points to. The replaced library is only unlinked, so a mapping of
// it keeps its bytes.
TEST_F(ExtractTest, ReplaceLeavesOnlyTheNewArchivesNames) {
    writeTar(tar_, {{"libwaapi.so", "first library", 0755},
                    {"version", "1\n"},
                    {"data-1", "x"},
                    {"folder/", "", 0755, AE_IFDIR}});
    ASSERT_TRUE(tarball::ExtractTgz(tar_, dest_).has_value());
    fs::create_directories(root_ / "dest/folder/inner");
    std::ofstream(root_ / "dest/folder/inner/file") << "in";
    std::ofstream(root_ / "outside") << "keep";
    fs::create_symlink(root_ / "outside", root_ / "dest/link");
    std::ofstream(root_ / "dest/.lib.0123456789abcdef.tmp") << "stale";

    const int fd = ::open((root_ / "dest/libwaapi.so").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    void* map = ::mmap(nullptr, before.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(map, MAP_FAILED);

    writeTar(tar_, {{"libwaapi.so", "second", 0755}, {"version", "2\n"}, {"data-2", "y"}});
    auto unpacked = tarball::Unpack(tar_, dest_);
    ASSERT_TRUE(unpacked.has_value());
    ASSERT_TRUE(unpacked->Replace().has_value());
    EXPECT_EQ(destListing(), (std::vector<std::string>{"data-2", "libwaapi.so", "version"}));
    EXPECT_EQ(readText(root_ / "dest/libwaapi.so"), "second");
    EXPECT_EQ(readText(root_ / "dest/version"), "2\n");
    EXPECT_EQ(readText(root_ / "outside"), "keep");

    struct stat now {};
    ASSERT_EQ(::fstat(fd, &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino);
    EXPECT_EQ(now.st_size, before.st_size);
    EXPECT_EQ(std::string(static_cast<const char*>(map), static_cast<size_t>(before.st_size)),
              "first library");
    EXPECT_NE(::stat((root_ / "dest/libwaapi.so").c_str(), &now), -1);
    EXPECT_NE(now.st_ino, before.st_ino);
    ::munmap(map, before.st_size);
    ::close(fd);

    // An archive without entries (an empty reply among them) brings nothing to install: what is
    // there stays.
    for (bool zeroBytes : {false, true}) {
        writeTar(tar_, {});
        if (zeroBytes) std::ofstream(tar_, std::ios::trunc).close();
        auto none = tarball::Unpack(tar_, dest_);
        ASSERT_TRUE(none.has_value());
        ASSERT_TRUE(none->Replace().has_value());
        EXPECT_EQ(destListing(), (std::vector<std::string>{"data-2", "libwaapi.so", "version"}));
    }
}

// The named file (the SDK's version) is put in place last, after every other file and the
// removals: an update that fails on the way leaves the old one, so that the next update is tried
// whole again, and it succeeds once the obstacle is gone. The archive names the version first, so
// a rename in archive order would have put it in place before the failure.
TEST_F(ExtractTest, ReplacePutsTheNamedFileLastAndKeepsTheOldOneWhenItFails) {
    std::string tooDeep = "cache-1";  // deeper than a removal goes
    for (int i = 0; i < 32; ++i) tooDeep += "/d";
    struct Case {
        const char* what;
        std::string obstacle;  // a folder in place before the update, "" for none
        std::vector<std::string> afterFailure;
    };
    const std::vector<Case> cases{
        {"an ordinary update", "", {}},
        {"a folder where the archive has a file",
         "waapi.json/inner",
         {"libwaapi.so", "version", "waapi.json"}},
        {"a leftover that cannot be removed", tooDeep, {"cache-1", "libwaapi.so", "version", "waapi.json"}},
    };
    const fs::path dest = root_ / "dest";
    const std::vector<std::string> installed{"libwaapi.so", "version", "waapi.json"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest);
        fs::create_directory(dest);
        writeTar(tar_, {{"libwaapi.so", "first"}, {"version", "1\n"}});
        ASSERT_TRUE(tarball::ExtractTgz(tar_, dest_).has_value());
        if (!c.obstacle.empty()) fs::create_directories(dest / c.obstacle);

        writeTar(tar_, {{"version", "2\n"}, {"libwaapi.so", "second"}, {"waapi.json", "{}"}});
        if (!c.obstacle.empty()) {
            for (int attempt = 0; attempt < 2; ++attempt) {  // the next try fails as long as it is there
                auto unpacked = tarball::Unpack(tar_, dest_);
                ASSERT_TRUE(unpacked.has_value());
                EXPECT_FALSE(unpacked->Replace("version").has_value());
                EXPECT_EQ(readText(dest / "version"), "1\n");
            }
            EXPECT_EQ(destListing(), c.afterFailure);  // no temporary file left
            fs::remove_all(dest / c.obstacle.substr(0, c.obstacle.find('/')));
        }

        auto unpacked = tarball::Unpack(tar_, dest_);
        ASSERT_TRUE(unpacked.has_value());
        auto replaced = unpacked->Replace("version");
        ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
        EXPECT_EQ(readText(dest / "version"), "2\n");
        EXPECT_EQ(readText(dest / "libwaapi.so"), "second");
        EXPECT_EQ(destListing(), installed);
    }
}

// Sparse entries made by GNU tar from files with a hole: `size` bytes of which only the last four
// ("tail") are stored in the archive.
void writeSparseTar(const fs::path& root, const std::string& path,
                    const std::vector<std::pair<std::string, off_t>>& entries) {
    const fs::path src = root / "sparse-src";
    fs::remove_all(src);
    fs::create_directory(src);
    std::vector<std::string> argv = {"tar", "--sparse", "--format=pax", "-cf", path, "-C", src.string()};
    for (const auto& [name, size] : entries) {
        const int fd = ::open((src / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
        ::close(fd);
        argv.push_back(name);
    }
    auto r = kv::Run(argv);
    ASSERT_TRUE(r && r->exitStatus == 0);
}

// Holes count as written bytes: a small archive that unpacks to a huge file is refused at the
// service's bound (64 MiB for an entry and for the archive) and leaves nothing behind.
TEST_F(ExtractTest, SparseEntriesAreBoundedPerEntryAndPerArchive) {
    writeSparseTar(root_, tar_, {{"first", 1000}, {"huge", off_t{1} << 30}});
    ASSERT_LT(fs::file_size(tar_), 64u * 1024);
    auto r = tarball::ExtractTgz(tar_, dest_);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("huge"), std::string::npos) << r.error().message;
    EXPECT_TRUE(destListing().empty());

    // At the edge, with small bounds: an entry of exactly the bound is taken, one byte more is not.
    const tarball::Limits limits{.entryBytes = 100000, .totalBytes = 150000};
    writeSparseTar(root_, tar_, {{"edge", 100000}});
    ASSERT_TRUE(tarball::ExtractTgz(tar_, dest_, limits).has_value());
    EXPECT_EQ(fs::file_size(root_ / "dest/edge"), 100000u);
    EXPECT_EQ(readText(root_ / "dest/edge").substr(99996), "tail");
    fs::remove(root_ / "dest/edge");
    writeSparseTar(root_, tar_, {{"over", 100001}});
    EXPECT_FALSE(tarball::ExtractTgz(tar_, dest_, limits).has_value());
    EXPECT_TRUE(destListing().empty());

    // Two entries each within its bound, together past the archive's.
    writeSparseTar(root_, tar_, {{"one", 100000}, {"two", 50000}});
    EXPECT_TRUE(tarball::ExtractTgz(tar_, dest_, limits).has_value());  // 150000: at the edge
    fs::remove(root_ / "dest/one");
    fs::remove(root_ / "dest/two");
    writeSparseTar(root_, tar_, {{"one", 100000}, {"two", 50001}});
    auto total = tarball::ExtractTgz(tar_, dest_, limits);
    ASSERT_FALSE(total.has_value());
    EXPECT_NE(total.error().message.find("two"), std::string::npos) << total.error().message;
    EXPECT_TRUE(destListing().empty());
}

TEST(CleanPath, Lexical) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "."},         {"/", "/"},      {"a//b", "a/b"},   {"/d//./x", "/d/x"},
        {"/d/../x", "/x"}, {"/../x", "/x"}, {"../a", "../a"},  {"a/../..", ".."},
        {"a/b/", "a/b"},   {"./x", "x"},    {"/d/x/..", "/d"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tarball::CleanPath(in), out) << in;
}

}  // namespace
