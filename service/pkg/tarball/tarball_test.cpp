#include "service/pkg/tarball/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

TEST_F(ExtractTest, ExtractingAgainOverwritesInPlaceAndKeepsMode) {
    writeTar(tar_, {{"f", "a much longer first content", 0644}});
    ASSERT_TRUE(tarball::ExtractTgz(tar_, dest_).has_value());
    ::chmod((root_ / "dest/f").c_str(), 0600);
    writeTar(tar_, {{"f", "short", 0777}});
    ASSERT_TRUE(tarball::ExtractTgz(tar_, dest_).has_value());
    EXPECT_EQ(readText(root_ / "dest/f"), "short");
    EXPECT_EQ(modeOf(root_ / "dest/f") & 07777, 0600u);
}

TEST_F(ExtractTest, EntriesOutsideTheFolderFailAndStop) {
    for (const char* bad : {"a/b", "../x", "sub/../../x", ".", "x/..", "/a/b"}) {
        SCOPED_TRACE(bad);
        fs::remove_all(root_ / "dest");
        fs::create_directory(root_ / "dest");
        writeTar(tar_, {{"first", "1"}, {bad, "evil"}, {"after", "2"}});
        auto r = tarball::ExtractTgz(tar_, dest_);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "Failed");
        EXPECT_EQ(destListing(), std::vector<std::string>{"first"});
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

TEST_F(ExtractTest, PlantedSymlinkAtTargetIsNotFollowed) {
    std::ofstream(root_ / "outside") << "keep";
    fs::create_symlink(root_ / "outside", root_ / "dest/f");
    writeTar(tar_, {{"f", "evil"}});
    EXPECT_FALSE(tarball::ExtractTgz(tar_, dest_).has_value());
    EXPECT_EQ(readText(root_ / "outside"), "keep");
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

TEST_F(ExtractTest, TruncatedDataFails) {
    writeTar(tar_, {{"big", std::string(5000, 'b')}});
    fs::resize_file(tar_, 512 + 1024);
    EXPECT_FALSE(tarball::ExtractTgz(tar_, dest_).has_value());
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
