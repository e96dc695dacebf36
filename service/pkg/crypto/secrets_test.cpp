/*
 * Checks which files LoadSecrets accepts and when it falls back to the built-in passphrases. The
 * fixture gives each test its own temporary folder, and write() puts text with a chosen mode at
 * path_; the test then loads a path and compares the members. Most loads pass requireRoot() as the
 * second argument, so the tests also work for an ordinary user, whose files root does not own.
 */
#include "service/pkg/crypto/secrets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/kv/files.h"

namespace crypto {
namespace {

class SecretsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() replaces the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/kv-secrets-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/secrets.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write(const std::string& text, mode_t mode) {
        // The unnamed stream is closed at the end of this statement, so the text is on file before
        // the mode changes and before any load.
        std::ofstream(path_) << text;
        // Rewriting an existing file keeps its old mode, so the mode is set on each write, free of
        // the umask too.
        ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    }
    // Tests that are not run by root cannot make a root-owned file.
    bool requireRoot() const { return ::geteuid() == 0; }

    std::string dir_;
    std::string path_;
};

TEST(SecretsDefaults, BuiltInValuesHaveTheirShape) {
    Secrets s;
    EXPECT_EQ(std::strlen(kDefaultProxyPassphrase), 35u);
    EXPECT_EQ(std::strlen(kDefaultDeviceIdPassphrase), 25u);
    EXPECT_EQ(s.proxyPassphrase, kDefaultProxyPassphrase);
    EXPECT_EQ(s.deviceIdPassphrase, kDefaultDeviceIdPassphrase);
}

TEST_F(SecretsFile, MembersOfARootOnlyFileAreUsed) {
    write(R"({"proxyPassphrase":"proxy-secret","deviceIdPassphrase":"device-secret"})", 0600);
    Secrets s = LoadSecrets(path_, requireRoot());
    EXPECT_EQ(s.proxyPassphrase, "proxy-secret");
    EXPECT_EQ(s.deviceIdPassphrase, "device-secret");

    // Blanks up to the read bound do not matter.
    const std::string good = R"({"proxyPassphrase":"proxy-secret"})";
    // The padding makes the file exactly kMaxSmallStoreBytes long, which shows that the bound is
    // inclusive; one byte more is refused in a later test.
    write(good + std::string(kv::kMaxSmallStoreBytes - good.size(), ' '), 0600);
    EXPECT_EQ(LoadSecrets(path_, requireRoot()).proxyPassphrase, "proxy-secret");
}

TEST_F(SecretsFile, AbsentOrUnusableMembersKeepTheDefaults) {
    // A number where a string belongs costs only that member its value; the other one is still
    // taken.
    write(R"({"proxyPassphrase":"proxy-secret","deviceIdPassphrase":42})", 0600);
    Secrets s = LoadSecrets(path_, requireRoot());
    EXPECT_EQ(s.proxyPassphrase, "proxy-secret");
    EXPECT_EQ(s.deviceIdPassphrase, kDefaultDeviceIdPassphrase);

    write(R"({"deviceIdPassphrase":""})", 0600);
    s = LoadSecrets(path_, requireRoot());
    EXPECT_EQ(s.proxyPassphrase, kDefaultProxyPassphrase);
    EXPECT_EQ(s.deviceIdPassphrase, kDefaultDeviceIdPassphrase);
}

TEST_F(SecretsFile, UnsafeOrBrokenFilesAreIgnored) {
    const std::string good = R"({"proxyPassphrase":"proxy-secret"})";
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
    };
    // The cases built from `good` hold text that loads at mode 0600 within the bound, so only the
    // mode or the extra byte can cause the fallback.
    const Case cases[] = {
        {"readable by others", good, 0644},
        {"readable by group", good, 0640},
        {"not JSON", "proxyPassphrase=x", 0600},
        {"not an object", R"(["proxy-secret"])", 0600},
        {"one byte beyond the read bound", good + std::string(kv::kMaxSmallStoreBytes + 1 - good.size(), ' '), 0600},
    };
    for (const auto& c : cases) {
        write(c.text, c.mode);
        EXPECT_EQ(LoadSecrets(path_, requireRoot()).proxyPassphrase, kDefaultProxyPassphrase) << c.what;
    }

    // A link to a good file is not followed; a folder is not a file.
    write(good, 0600);
    const std::string link = dir_ + "/link.json";
    ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
    EXPECT_EQ(LoadSecrets(link, requireRoot()).proxyPassphrase, kDefaultProxyPassphrase);
    EXPECT_EQ(LoadSecrets(dir_, requireRoot()).proxyPassphrase, kDefaultProxyPassphrase);
    // Nor is a FIFO, which is not waited on.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, so a loader that waited
    // would hang here.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(LoadSecrets(path_, requireRoot()).proxyPassphrase, kDefaultProxyPassphrase);
}

TEST_F(SecretsFile, OwnerOtherThanRootIsIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    write(R"({"proxyPassphrase":"proxy-secret"})", 0600);
    ASSERT_EQ(::chown(path_.c_str(), 1000, 1000), 0);
    // The second argument is left out on purpose: this covers the default, under which the owner
    // must be root.
    EXPECT_EQ(LoadSecrets(path_).proxyPassphrase, kDefaultProxyPassphrase);
}

TEST_F(SecretsFile, MissingFileGivesTheDefaults) {
    Secrets s = LoadSecrets(dir_ + "/none.json");
    EXPECT_EQ(s.proxyPassphrase, kDefaultProxyPassphrase);
    EXPECT_EQ(s.deviceIdPassphrase, kDefaultDeviceIdPassphrase);
}

}  // namespace
}  // namespace crypto
