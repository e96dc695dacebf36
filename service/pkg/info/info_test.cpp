/*
 * Exercises the device id, the PRETTY_NAME parser and the host name against real files and the
 * real kernel. The device-id tests share a fixture that points the process-wide path into a fresh
 * temporary folder, then drive GetDeviceId() through creation, rereading, damage and concurrent
 * first use. They check the state on disk as well as the returned value, because the id is never
 * cached and the file alone decides what the next call does. The version tests feed the parser
 * text directly, then go through a file and `cat`.
 */
#include "service/pkg/info/info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/pkg/crypto/crypto.h"
#include "service/pkg/crypto/secrets.h"

namespace fs = std::filesystem;

namespace {

// Accepts lower-case hex only, as NewUuid() prints it. Byte 6 lands at index 14, where its high
// digit is 4; byte 8 lands at index 19, where the variant bits leave 8, 9, a or b. The length
// check comes first so that both indexes are in range.
bool isV4Uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
            return false;
        }
    }
    return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class DeviceIdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        oldMask_ = ::umask(077);  // the modes must not depend on the inherited mask
        // mkdtemp() writes the final name into this buffer, so it has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/info_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Neither "a" nor "a/device" exists yet, so the first call has to make both levels.
        file_ = root_ / "a/device/uuid";
        // Must precede any GetDeviceId() call of the test, which would otherwise use the service's
        // default path.
        info::InitDeviceIdFile(file_.string());
    }
    void TearDown() override {
        fs::remove_all(root_);
        ::umask(oldMask_);
    }
    std::string passphrase() const { return crypto::ServiceSecrets().deviceIdPassphrase; }

    mode_t oldMask_ = 0;
    fs::path root_;
    fs::path file_;
};

TEST_F(DeviceIdTest, CreatedOnFirstCallThenReadBack) {
    auto id = info::GetDeviceId();
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_TRUE(isV4Uuid(*id)) << *id;

    const std::string content = readText(file_);
    EXPECT_EQ(content.size(), 88u);
    EXPECT_EQ(content.find('\n'), std::string::npos);
    EXPECT_EQ(crypto::Decrypt(content, passphrase()).value_or(""), *id);
    EXPECT_EQ(modeOf(file_), 0600u);
    // Under the fixture's mask of 077 a plain mkdir with 0755 would give 0700, so these checks
    // also show that the mask does not narrow the folders' modes.
    EXPECT_EQ(modeOf(root_ / "a/device"), 0755u);
    EXPECT_EQ(modeOf(root_ / "a"), 0755u);

    auto again = info::GetDeviceId();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *id);
    // Unchanged bytes show that the second call read the file and did not seal the id again.
    EXPECT_EQ(readText(file_), content);
}

TEST_F(DeviceIdTest, BrokenFilesAreRemovedAndReplaced) {
    auto sealedEmpty = crypto::Encrypt("", passphrase());
    auto foreign = crypto::Encrypt("11111111-2222-4333-8444-555555555555", "another passphrase");
    ASSERT_TRUE(sealedEmpty && foreign);

    auto first = info::GetDeviceId();
    ASSERT_TRUE(first.has_value());
    std::string changed = readText(file_);
    // Swaps one character for a different one whatever it was: 'A' becomes 'B', anything else
    // becomes 'A'.
    changed[20] = changed[20] == 'A' ? 'B' : 'A';

    const struct {
        const char* name;
        std::string content;
        const char* error;
    } cases[] = {
        {"changed", changed, "uuid file is broken"},
        {"cut", changed.substr(0, 40), "uuid file is broken"},
        {"foreign", *foreign, "uuid file is broken"},
        {"empty file", "", "uuid file is broken"},
        {"sealed empty text", *sealedEmpty, "no uuid saved for this device"},
        // A file beyond the read bound is not read at all, and is as broken as a changed one.
        {"over the bound", changed + std::string((1 << 20) + 1 - changed.size(), 'A'), "uuid file is broken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before GetDeviceId() reads the file. Truncating matters because the previous round left
        // a fresh id here.
        std::ofstream(file_, std::ios::trunc | std::ios::binary) << c.content;
        auto r = info::GetDeviceId();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_FALSE(fs::exists(file_));

        auto fresh = info::GetDeviceId();
        ASSERT_TRUE(fresh.has_value());
        EXPECT_TRUE(isV4Uuid(*fresh));
        EXPECT_NE(*fresh, *first);
    }
}

// Something else than a file at the path (a FIFO nobody writes, a link to an endless device) fails at
// once, like a file that cannot be opened, and is left where it is.
TEST_F(DeviceIdTest, WhatIsNotARegularFileFailsAtOnceAndStays) {
    fs::create_directories(file_.parent_path());
    // stat() succeeds on the FIFO and, through the link, on the device, so GetDeviceId() tries to
    // read and not to create. The resulting error is not EFBIG, so it returns before reaching
    // unlink().
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "link to /dev/zero");
        if (fifo) ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
        else fs::create_symlink("/dev/zero", file_);
        auto r = info::GetDeviceId();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "open " + file_.string() + ": not a regular file");
        EXPECT_TRUE(fs::exists(fs::symlink_status(file_)));
        // Removes the link itself, not its target, and frees the path for the next kind.
        fs::remove(file_);
    }
}

// After decryption only emptiness is checked, so an id of any other shape is returned as stored.
TEST_F(DeviceIdTest, StoredIdNeedNotBeAUuid) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << crypto::Encrypt("legacy-id", passphrase()).value();
    EXPECT_EQ(info::GetDeviceId().value_or(""), "legacy-id");
}

TEST_F(DeviceIdTest, FolderThatCannotBeMadeLeavesNoFile) {
    // With a regular file named "a", stat() of the id path fails and creation is tried; making the
    // folder then fails before anything is written.
    std::ofstream(root_ / "a") << "a file where the folder should be";
    auto r = info::GetDeviceId();
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(fs::exists(file_));
}

// The vector has its full size before the threads start, so each reference stays valid and each
// thread writes its own element. A failed call yields an empty string, which breaks the UUID check
// or makes the set larger than one.
TEST_F(DeviceIdTest, ConcurrentFirstCallsAgree) {
    std::vector<std::string> ids(8);
    {
        // Leaving this block joins the threads, so every id is written before the checks read
        // them.
        std::vector<std::jthread> threads;
        for (auto& id : ids) threads.emplace_back([&id] { id = info::GetDeviceId().value_or(""); });
    }
    EXPECT_TRUE(isV4Uuid(ids[0]));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
}

// For `"a" "b"` the parser drops the line's last quote, then the leading one, which leaves `a"
// "b`. A line that does not end in a quote is skipped and the search goes on to the next
// PRETTY_NAME=.
TEST(DeviceVersion, PrettyNameRule) {
    const struct {
        const char* text;
        const char* version;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=Debian\nID=debian\n", ""},                // unquoted
        {"ID=debian\nPRETTY_NAME=\"Debian 12\"", ""},           // last line without a line feed
        {"ID=debian\n", ""},                                    // missing
        {"PRETTY_NAME=\"\"\n", ""},                             // empty value
        {"PRETTY_NAME=\"a\" \"b\"\n", "a\" \"b"},               // up to the last quote of the line
        {"PRETTY_NAME=plain\"\n", "plain"},                     // the opening quote is optional
        {"PRETTY_NAME=x\nPRETTY_NAME=\"Second\"\n", "Second"},  // the first line that fits
        {"PRETTY_NAME=\"no end\nNEXT=\"v\"\n", ""},             // a value never spans lines
    };
    for (const auto& c : cases) EXPECT_EQ(info::detail::PrettyName(c.text), c.version) << c.text;
}

TEST(DeviceVersion, ReadsFileThroughCat) {
    char tmpl[] = "/tmp/info_os.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const std::string path = (dir / "os-release").string();

    // Only the folder exists so far, so the call fails at the existence check, before `cat` is
    // started.
    auto missing = info::GetDeviceVersion(path);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "get no path for " + path);

    std::ofstream(path) << "NAME=X\nPRETTY_NAME=\"Test OS 1.0\"\n";
    EXPECT_EQ(info::GetDeviceVersion(path).value_or("?"), "Test OS 1.0");
    std::ofstream(path, std::ios::trunc) << "PRETTY_NAME=Test\n";
    // The "?" fallback tells a failed call from a successful one with an empty name.
    EXPECT_EQ(info::GetDeviceVersion(path).value_or("?"), "");
    fs::remove_all(dir);
}

TEST(DeviceName, HostName) {
    auto name = info::GetDeviceName();
    ASSERT_TRUE(name.has_value());
    // Zero-filled and passed one byte short, so the name stays terminated even if it is cut.
    char expected[256] = {};
    ::gethostname(expected, sizeof expected - 1);
    EXPECT_EQ(*name, expected);
}

}  // namespace
