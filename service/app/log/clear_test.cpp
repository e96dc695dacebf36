/*
 * Runs Clear against real files in a temporary folder and checks both the reply and what is left
 * on disk. The logger is live in each test, because Clear closes it and then logs its own outcome,
 * which opens the log file again. Where that record would disturb the path under test, the logger
 * is pointed at another file.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "service/app/log/log.h"
#include "common/kv/owner.h"
#include "service/locale/locale.h"
#include "tests/support/testsupport.h"

namespace {

namespace fs = std::filesystem;

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Compared byte for byte, so the order of the members counts as well as the English text.
const std::string kFailed = R"({"status":1,"content":{"defaultMessage":"Failed to clear service log."}})";

class Clear : public ::testing::Test {
  protected:
    TempDir dir{"applog-test"};
    // Only a path at first: the logger or a test case creates what stands there.
    fs::path serviceLog = dir / "krservice.log";

    void SetUp() override {
        ::unsetenv("LANG");
        // This folder is never created, so the replies do not depend on translations installed on
        // the machine.
        locale::InitializeFrom((dir / "no-locales").string());
    }
    // Runs before the fixture's members are destroyed, so the log file is closed by the time `dir`
    // goes.
    void TearDown() override { logger::Close(); }
};

TEST_F(Clear, RegularLogFileIsEmptiedAndTheNextRecordStartsIt) {
    ASSERT_TRUE(logger::InitLogger(serviceLog.string(), true).has_value());
    logger::Infof("earlier record {}\n", 1);
    logger::Infof("another record {}\n", 2);
    ASSERT_GT(fs::file_size(serviceLog), 0u);

    EXPECT_EQ(applog::Clear(kv::kRootUid, serviceLog.string()), R"({"status":0})");
    const std::string got = ReadFile(serviceLog);
    // One record, written by Clear after the file was emptied: "YYYY-MM-DD HH:MM:SS [INF] [clear.cpp:N] ...".
    ASSERT_GT(got.size(), 19u) << got;
    // The timestamp takes 19 characters: 10 for the date, a space and 8 for the time.
    EXPECT_TRUE(got.substr(19).starts_with(" [INF] [clear.cpp:")) << got;
    EXPECT_TRUE(got.ends_with("] Clear service log successfully.\n")) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
}

TEST_F(Clear, AnotherUsersRequestLeavesTheLogAsItIs) {
    ASSERT_TRUE(logger::InitLogger(serviceLog.string(), true).has_value());
    logger::Infof("root's marker {}\n", 1);
    const std::string before = ReadFile(serviceLog);
    // An ordinary uid and the nobody uid are refused alike; being a system account gives no right
    // to clear.
    for (uid_t member : {uid_t{1000}, kv::kNobodyUid}) {
        EXPECT_EQ(applog::Clear(member, serviceLog.string()),
                  R"({"status":1,"content":{"defaultMessage":"Only root may clear the service log."}})");
    }
    const std::string after = ReadFile(serviceLog);
    // A prefix check and not equality, because the refusal itself is logged to this same file.
    EXPECT_TRUE(after.starts_with(before)) << after;
    EXPECT_NE(after.find("root's marker 1"), std::string::npos) << after;
}

TEST_F(Clear, MissingLinkedOrUntruncatableFileGivesTheFailureReplyAndTouchesNothing) {
    // The logger writes elsewhere, so that only Clear can touch the cleared path.
    ASSERT_TRUE(logger::InitLogger((dir / "other.log").string(), true).has_value());
    const fs::path target = dir / "target.log";
    struct Case {
        const char* name;
        std::function<void()> setUp;
    };
    // Each case fails at a different step: the missing file at lstat, the link at the S_ISLNK
    // check, and the folder only when it is opened for writing.
    const Case cases[] = {
        {"missing", [] {}},
        {"symbolic link",
         [&] {
             WriteFile(target, "kept\n");
             fs::create_symlink(target, serviceLog);
         }},
        {"folder", [&] { fs::create_directory(serviceLog); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The cases share one path, so leftovers go first. For a link, remove_all deletes the link
        // and not its target; `ec` absorbs errors.
        fs::remove_all(serviceLog, ec);
        fs::remove(target, ec);
        c.setUp();
        EXPECT_EQ(applog::Clear(kv::kRootUid, serviceLog.string()), kFailed);
        // True only in the link case, the one that creates the target.
        if (fs::exists(target)) {
            EXPECT_TRUE(fs::is_symlink(serviceLog));
            EXPECT_EQ(ReadFile(target), "kept\n");
        }
    }
}

TEST_F(Clear, ALinkPutInPlaceOfTheOpenLogLeavesItsTargetUntouched) {
    // The logger writes to the cleared path: the failure record that Clear logs after closing the
    // file must not reopen it through the link.
    ASSERT_TRUE(logger::InitLogger(serviceLog.string(), true).has_value());
    logger::Infof("before {}\n", 1);
    const fs::path target = dir / "target.log";
    WriteFile(target, "kept\n");
    // The logger still holds the removed file open, so only a reopening by name can meet the link.
    fs::remove(serviceLog);
    fs::create_symlink(target, serviceLog);

    EXPECT_EQ(applog::Clear(kv::kRootUid, serviceLog.string()), kFailed);
    EXPECT_EQ(ReadFile(target), "kept\n");
    // The link has given way to a regular file that holds the failure record.
    ASSERT_FALSE(fs::is_symlink(serviceLog));
    EXPECT_TRUE(ReadFile(serviceLog).ends_with("] the service log file is broken\n")) << ReadFile(serviceLog);
}

}  // namespace
