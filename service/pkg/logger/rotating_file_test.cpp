/*
 * Exercises the rotating log file through its public calls against a temporary folder, then checks
 * what is left on disk. Small helpers build records of known size, list the backups, unpack them
 * and read file modes. Compression runs on the log's own thread, so the tests call Flush before
 * they look at backups; otherwise a listing could catch a file not yet packed. The cases cover
 * rotation at the size limit, reopening after Close, recovery from a failed open, and several
 * threads writing at once.
 */
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/pkg/logger/logger.h"
#include "tests/support/testsupport.h"

namespace {

namespace fs = std::filesystem;

using testsupport::ReadFile;
using testsupport::TempDir;

// Gives a marker text when the archive can't be opened, so a comparison with the expected records
// fails and shows why. gzread returns 0 at the end and -1 on an error, and both end the loop.
std::string gunzip(const fs::path& p) {
    gzFile g = ::gzopen(p.c_str(), "rb");
    if (g == nullptr) return "<cannot open>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = ::gzread(g, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::gzclose(g);
    return out;
}

// Files in `dir` other than `except`, sorted by name (which sorts backups by rotation time).
std::vector<std::string> othersIn(const fs::path& dir, const std::string& except) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename() != except) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A 40-byte record.
std::string record(int n) {
    std::string r = fmt::format("record {:02} ", n);
    r.resize(39, '.');
    return r + "\n";
}

// "<stem>-YYYY-MM-DDTHH-MM-SS.mmm.log.gz"
bool isBackupName(std::string_view name, std::string_view stem) {
    // A 'd' stands for one digit and every other character for itself. The size check below keeps
    // name[i] in range: with the stem "svc" a name must have 3 + 31 = 34 characters.
    constexpr std::string_view shape = "-dddd-dd-ddTdd-dd-dd.ddd.log.gz";
    if (!name.starts_with(stem) || name.size() != stem.size() + shape.size()) return false;
    name.remove_prefix(stem.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i])
            return false;
    }
    return true;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits, leaving the permissions and the set-id and sticky bits.
    return st.st_mode & 07777;
}

TEST(RotatingFile, TwoRotationsKeepTheNewestBackupsCompressed) {
    struct Case {
        int keepBackups;
        int wantBackups;
    };
    // Two rotations follow: a limit of 1 leaves only the newer backup, while 0 means no limit and
    // leaves both.
    for (const Case c : {Case{1, 1}, Case{0, 2}}) {
        SCOPED_TRACE(c.keepBackups);
        TempDir dir{"rotating-test"};
        const fs::path path = dir / "svc.log";
        // With this mask a plain creation would lose the group's read bit, so the 0640 checks show
        // that the mode is set explicitly. It applies to the whole process, so it is put back only
        // after Flush, when the compressor is done.
        mode_t oldMask = ::umask(077);
        logger::RotatingFile file(path.string(), {.maxBytes = 100, .keepBackups = c.keepBackups});

        // 40 + 40 fits in 100 bytes; the third record would pass it and goes to a new file.
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(file.Write(record(i)).has_value());
        file.Flush();
        auto first = othersIn(dir.Path(), "svc.log");
        ASSERT_EQ(first.size(), 1u);
        EXPECT_TRUE(isBackupName(first[0], "svc")) << first[0];
        EXPECT_EQ(gunzip(dir / first[0]), record(1) + record(2));
        EXPECT_EQ(modeOf(dir / first[0]), 0640u);
        EXPECT_EQ(ReadFile(path), record(3));

        // Record 4 brings the file to 80 bytes; record 5 would make 120, so 3 and 4 become the
        // second backup.
        for (int i = 4; i <= 5; ++i) ASSERT_TRUE(file.Write(record(i)).has_value());
        file.Flush();
        ::umask(oldMask);
        auto second = othersIn(dir.Path(), "svc.log");
        ASSERT_EQ(second.size(), static_cast<size_t>(c.wantBackups));
        for (const auto& name : second) EXPECT_TRUE(name.ends_with(".log.gz")) << name;
        EXPECT_EQ(gunzip(dir / second.back()), record(3) + record(4));
        if (c.wantBackups == 2) {
            EXPECT_EQ(second.front(), first[0]);
        }
        EXPECT_EQ(ReadFile(path), record(5));
        EXPECT_EQ(modeOf(path), 0640u);

        // A record that brings the file exactly to the limit does not rotate it.
        ASSERT_TRUE(file.Write(std::string(59, 'y').append("\n")).has_value());
        file.Flush();
        EXPECT_EQ(othersIn(dir.Path(), "svc.log"), second);
        EXPECT_EQ(fs::file_size(path), 100u);
    }
}

TEST(RotatingFile, CloseThenWriteReopensForAppendingAndRemakesAMissingFolder) {
    TempDir dir{"rotating-test"};
    const fs::path path = dir / "sub" / "a.log";
    mode_t oldMask = ::umask(077);
    logger::RotatingFile file(path.string(), {});
    ASSERT_TRUE(file.Write("one\n").has_value());
    file.Close();
    // Closing twice is allowed; the next Write finds no open descriptor and opens the file again,
    // keeping "one".
    file.Close();
    ASSERT_TRUE(file.Write("two\n").has_value());
    EXPECT_EQ(ReadFile(path), "one\ntwo\n");

    file.Close();
    fs::remove_all(dir / "sub");
    ASSERT_TRUE(file.Write("three\n").has_value());
    ::umask(oldMask);
    EXPECT_EQ(ReadFile(path), "three\n");
    EXPECT_EQ(modeOf(dir / "sub"), 0755u);
    EXPECT_EQ(modeOf(path), 0640u);
}

TEST(RotatingFile, UnwritablePathGivesAnErrorAndLaterWritesTryAgain) {
    TempDir dir{"rotating-test"};
    const fs::path path = dir / "x.log";
    // Opening a folder for writing fails, and the descriptor stays empty, so the next Write tries
    // the open afresh. The failed record is not held back for later.
    fs::create_directory(path);  // a folder where the file should be
    logger::RotatingFile file(path.string(), {});
    EXPECT_FALSE(file.Write("lost\n").has_value());
    fs::remove(path);
    ASSERT_TRUE(file.Write("kept\n").has_value());
    EXPECT_EQ(ReadFile(path), "kept\n");
}

TEST(RotatingFile, ConcurrentWritersLoseNoRecordAcrossRotations) {
    TempDir dir{"rotating-test"};
    const fs::path path = dir / "c.log";
    constexpr int kThreads = 4;
    constexpr int kRecords = 400;
    constexpr std::uint64_t kMax = 1000;
    {
        // Each record is 14 bytes, so a file takes 71 of them (994 bytes) and the 1600 records
        // cause 22 rotations. Keeping all backups means that pruning can't remove any.
        logger::RotatingFile file(path.string(), {.maxBytes = kMax, .keepBackups = 0});
        {
            // The threads are joined at the end of this scope, so no Write is still running when
            // Flush is called.
            std::vector<std::jthread> tasks;
            for (int t = 0; t < kThreads; ++t) {
                tasks.emplace_back([&file, t] {
                    for (int i = 0; i < kRecords; ++i)
                        (void)file.Write(fmt::format("t{} r{:04} ....\n", t, i));
                });
            }
        }
        file.Flush();
    }
    std::string all;
    for (const auto& name : othersIn(dir.Path(), "c.log")) {
        ASSERT_TRUE(name.ends_with(".log.gz")) << name;
        std::string part = gunzip(dir / name);
        EXPECT_LE(part.size(), kMax);
        all += part;
    }
    // The live file holds the newest records, so it goes after the backups to keep each task's
    // order.
    all += ReadFile(path);
    std::istringstream in(all);
    std::map<int, int> next;  // per task, records come in the order each task wrote them
    std::string line;
    while (std::getline(in, line)) {
        ASSERT_TRUE(line.size() > 1 && std::isdigit(static_cast<unsigned char>(line[1]))) << line;
        const int t = line[1] - '0';
        // The counter starts at 0 for a new task, so a gap, a repeat or a torn line fails here;
        // records missing from the end show up in the final count.
        ASSERT_EQ(line, fmt::format("t{} r{:04} ....", t, next[t]++));
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecords);
}

}  // namespace
