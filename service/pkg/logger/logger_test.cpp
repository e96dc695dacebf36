#include "service/pkg/logger/logger.h"

#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/repeats.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh folder under /tmp, removed again at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "logger-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The log with each line's leading local time ("YYYY-MM-DD HH:MM:SS") replaced by "T"; a line
// that does not start with such a time is kept as it is, so a comparison shows it.
std::string stripStamps(const std::string& log) {
    constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd ";
    std::string out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        bool stamped = line.size() >= shape.size();
        for (size_t i = 0; stamped && i < shape.size(); ++i)
            stamped = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                      : line[i] == shape[i];
        out += stamped ? "T " + line.substr(shape.size()) : line;
        if (!in.eof()) out += '\n';
    }
    return out;
}

TEST(LoggerFormat, LinesForTimeLevelPositionAndMessage) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct Case {
        std::int64_t when;
        int level;
        std::string_view file;
        int line;
        std::string_view msg;
        std::string_view want;
    };
    const Case cases[] = {
        {0, 4, "/src/service/app/a.cpp", 7, "Set MTU to 1400 successfully\n",
         "1970-01-01 00:00:00 [INF] [a.cpp:7] Set MTU to 1400 successfully\n"},
        {0, 4, "a.cpp", 7, "two\n\n", "1970-01-01 00:00:00 [INF] [a.cpp:7] two\n\n"},
        {1700000000, 2, "b.cpp", 12, "no line feed", "2023-11-14 22:13:20 [ERR] [b.cpp:12] no line feed\n"},
        {1700000000, 5, "", 0, "no position", "2023-11-14 22:13:20 [DEB] no position\n"},
        {0, 3, "w.cpp", 1, "", "1970-01-01 00:00:00 [WARN] [w.cpp:1] \n"},
        {0, 0, "x.cpp", 1, "m", "1970-01-01 00:00:00 [PANIC] [x.cpp:1] m\n"},
        {0, 1, "x.cpp", 1, "m", "1970-01-01 00:00:00 [FATAL] [x.cpp:1] m\n"},
        {0, 6, "x.cpp", 1, "m", "1970-01-01 00:00:00 [TRACE] [x.cpp:1] m\n"},
        {0, 7, "x.cpp", 1, "m", "1970-01-01 00:00:00 [UNKNOWN] [x.cpp:1] m\n"},
        {0, -1, "x.cpp", 1, "m", "1970-01-01 00:00:00 [UNKNOWN] [x.cpp:1] m\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logger::Format(c.when, c.level, c.file, c.line, c.msg), c.want) << c.want;
    }
}

// Runs in a child process started afresh, so no earlier test has set the logger up.
TEST(LoggerStderr, BeforeInitAndAfterFailedInitLinesGoToStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            logger::Infof("early {}\n", 1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), R"(\[INF\] \[logger_test\.cpp:[0-9]+\] early 1)");
    EXPECT_EXIT(
        {
            auto r = logger::InitLogger("/dev/null/cannot/krservice.log", true);
            logger::Errorf("after failed init {}\n", r.has_value());
            std::exit(r.has_value() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), R"(\[ERR\] \[logger_test\.cpp:[0-9]+\] after failed init false)");
}

class LoggerFile : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path file = dir.path / "log" / "Koravel" / "krservice.log";

    void SetUp() override {
        mode_t old = ::umask(077);
        auto r = logger::InitLogger(file.string(), true);
        ::umask(old);
        ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    void TearDown() override {
        logger::SetDebugMode(false);
        logger::Close();
    }
};

TEST_F(LoggerFile, InitMakesFolderAndAFileReadableByOwnerAndGroupOnly) {
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(file.parent_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(LoggerFile, LinesCarryTheCallersPositionAndTheLevelDecidesWhatIsWritten) {
    const int infoLine = __LINE__ + 1;
    logger::Infof("Set MTU to {} successfully\n", 1400);
    logger::Debugf("hidden at info {}\n", 1);
    const int lnLine = __LINE__ + 1;
    logger::Infoln("no line feed");
    logger::SetDebugMode(true);
    EXPECT_TRUE(logger::DebugMode());
    const int debugLine = __LINE__ + 1;
    logger::Debugf("shown at debug {} {}\n", true, logger::Hex{"\x01\xab"});
    const int warnLine = __LINE__ + 1;
    logger::Warnf("warn {}\n", "w");
    logger::SetDebugMode(false);
    logger::Debugf("hidden again\n");
    logger::Debugln("hidden again");
    const int errLine = __LINE__ + 1;
    logger::Errorln("err");

    EXPECT_EQ(stripStamps(readAll(file)),
              fmt::format("T [INF] [logger_test.cpp:{}] Set MTU to 1400 successfully\n"
                          "T [INF] [logger_test.cpp:{}] no line feed\n"
                          "T [DEB] [logger_test.cpp:{}] shown at debug true 01ab\n"
                          "T [WARN] [logger_test.cpp:{}] warn w\n"
                          "T [ERR] [logger_test.cpp:{}] err\n",
                          infoLine, lnLine, debugLine, warnLine, errLine));
}

TEST_F(LoggerFile, WithoutFileOnlyEachLineGoesToFileAndStandardOutput) {
    ASSERT_TRUE(logger::InitLogger(file.string(), false).has_value());
    ::testing::internal::CaptureStdout();
    const int line = __LINE__ + 1;
    logger::Infof("to both {}\n", 2);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(readAll(file), out);
    EXPECT_EQ(stripStamps(out), fmt::format("T [INF] [logger_test.cpp:{}] to both 2\n", line));
}

// A thread body run through Guarded never lets an exception out (one would end the process): the
// exception is logged with the task's name and the answer for a waiter runs, even when it throws.
TEST_F(LoggerFile, GuardedLogsAnExceptionAndRunsTheAnswerOnlyThen) {
    int answered = 0;
    std::thread([&] {
        logger::Guarded(
            "task one", [] { throw std::runtime_error("broken"); }, [&] { ++answered; });
        logger::Guarded(
            "task two", [] { throw 7; },
            [&] {
                ++answered;
                throw std::runtime_error("the answer fails too");
            });
        logger::Guarded(
            "task three", [] {}, [&] { answered += 10; });
    }).join();
    EXPECT_EQ(answered, 2);
    const std::string log = readAll(file);
    EXPECT_NE(log.find("An exception ended task one: broken\n"), std::string::npos) << log;
    EXPECT_NE(log.find("An exception ended task two\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("task three"), std::string::npos) << log;
}

TEST_F(LoggerFile, DeletedFileIsWrittenUntilClosedThenMadeAnew) {
    logger::Infoln("a\n");
    fs::remove(file);
    logger::Infoln("b\n");  // still goes to the open, deleted file
    EXPECT_FALSE(fs::exists(file));
    logger::Close();
    const int line = __LINE__ + 1;
    logger::Infoln("c");
    EXPECT_EQ(stripStamps(readAll(file)), fmt::format("T [INF] [logger_test.cpp:{}] c\n", line));

    logger::Close();
    logger::Infoln("d");  // reopened for appending
    EXPECT_EQ(
        stripStamps(readAll(file)),
        fmt::format("T [INF] [logger_test.cpp:{}] c\nT [INF] [logger_test.cpp:{}] d\n", line, line + 4));
}

TEST_F(LoggerFile, LinesOfConcurrentTasksNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    const int callLine = __LINE__ + 6;
    {
        std::vector<std::jthread> tasks;
        for (int t = 0; t < kThreads; ++t) {
            tasks.emplace_back([t] {
                for (int i = 0; i < kLines; ++i)
                    logger::Infof("task {} line {} {}\n", t, i, std::string(50, 'x'));
            });
        }
    }
    // Each task's lines come whole, in the order the task wrote them, with no empty line between.
    std::istringstream in(stripStamps(readAll(file)));
    const std::string prefix = fmt::format("T [INF] [logger_test.cpp:{}] task ", callLine);
    std::map<int, int> next;
    std::string line;
    while (std::getline(in, line)) {
        ASSERT_TRUE(line.starts_with(prefix)) << line;
        const int t = line[prefix.size()] - '0';
        ASSERT_EQ(line, fmt::format("{}{} line {} {}", prefix, t, next[t]++, std::string(50, 'x')));
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST_F(LoggerFile, ALinkInTheLogsPlaceIsReplacedAndItsTargetNeverWritten) {
    const fs::path target = dir.path / "target";
    {
        std::ofstream(target) << "kept\n";
    }
    for (const fs::path& to : {target, dir.path / "dangling"}) {
        SCOPED_TRACE(to.string());
        logger::Close();
        fs::remove(file);
        fs::create_symlink(to, file);
        logger::Infoln("after the link");
        EXPECT_FALSE(fs::is_symlink(file));
        EXPECT_TRUE(stripStamps(readAll(file)).ends_with("] after the link\n")) << readAll(file);
        EXPECT_FALSE(fs::exists(dir.path / "dangling"));
    }
    EXPECT_EQ(readAll(target), "kept\n");
}

TEST_F(LoggerFile, AnExistingWiderFileIsNarrowedAndGivenTheReadersGroup) {
    logger::Close();
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    logger::Infoln("x");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (const group* g = ::getgrnam(logger::kLogReadersGroup); g != nullptr && ::geteuid() == 0) {
        EXPECT_EQ(st.st_gid, g->gr_gid);
    }
}

}  // namespace

namespace {

// A whole reply body of megabytes is not one record of megabytes: the message is cut to its first
// 64 KiB (never inside a UTF-8 character) and says how long it was.
// A value shows at most its first 2 KiB and its length, whoever forgot to cut it; a message with
// several such values at most kMaxMessageBytes, so that no line is longer than 4 KiB.
TEST_F(LoggerFile, LongValuesAndMessagesAreCutWithTheirLength) {
    struct Case {
        std::string message;
        std::string want;  // the message part of the line
    };
    constexpr std::size_t max = logger::kMaxValueBytes;
    const std::string big(3 * 1024 * 1024, 'b');
    // "é" is two bytes: one that would be cut in half at the bound is left out whole.
    const std::string split = std::string(max - 1, 'a') + "\xc3\xa9" + std::string(100, 't');
    // A value within the bound and the room of a note (one cut before, say) is written whole.
    const std::string exact(max + kv::kCutNoteBytes, 'e');
    const Case cases[] = {
        {big, std::string(max, 'b') + " [... 3145728 bytes in all]"},
        {split, std::string(max - 1, 'a') + fmt::format(" [... {} bytes in all]", split.size())},
        {exact, exact},
        {kv::CutShown(big), kv::CutShown(big)},
    };
    for (const auto& c : cases) {
        ::truncate(file.c_str(), 0);
        logger::Close();
        logger::Infof("{}", c.message);
        std::string line = readAll(file);
        auto body = line.find("] ", line.find("[logger_test.cpp:"));
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(line.substr(body + 2), c.want + "\n") << c.message.size();
    }
    // Two long values: the message is cut after kMaxMessageBytes, with its length after the values' cuts.
    ::truncate(file.c_str(), 0);
    logger::Close();
    logger::Errorf("{} {}", big, big);
    const std::string shown = kv::CutShown(big);
    const std::string two = readAll(file);
    EXPECT_TRUE(two.ends_with(fmt::format("] {} [... {} bytes in all]\n",
                                          (shown + " " + shown).substr(0, logger::kMaxMessageBytes),
                                          2 * shown.size() + 1)))
        << two.substr(two.size() - 80);
    EXPECT_LE(two.size(), 4096u);
    // Lines written as they stand are bounded the same way.
    ::truncate(file.c_str(), 0);
    logger::Close();
    logger::Infoln(big);
    EXPECT_LE(readAll(file).size(), 4096u);
}

// A text of the appliance ("linuxVer" with a line break, say) never starts a line of its own: every
// control character but TAB is escaped, in each kind of record. A value is escaped whole; a text
// written as it stands keeps only the line feed that ends it.
TEST_F(LoggerFile, ControlCharactersAreEscapedSoNoTextForgesALine) {
    struct Case {
        std::string message;
        std::string value;  // the message part of the line when it is a value, its line feed included
        std::string text;   // ... when it is a text as it stands
    };
    const Case cases[] = {
        {"linuxVer is 5.1\n2026-01-01 00:00:00 [INF] [x.cpp:1] forged\n",
         "linuxVer is 5.1\\n2026-01-01 00:00:00 [INF] [x.cpp:1] forged\\n\n",
         "linuxVer is 5.1\\n2026-01-01 00:00:00 [INF] [x.cpp:1] forged\n"},
        {"cr\rlf\ncrlf\r\n", "cr\\rlf\\ncrlf\\r\\n\n", "cr\\rlf\\ncrlf\\r\n"},
        {"two\n\n", "two\\n\\n\n", "two\\n\n"},
        {std::string("nul") + '\0' +
             "soh\x01"
             "esc\x1b[31m us\x1f",
         "nul\\x00soh\\x01esc\\x1b[31m us\\x1f\n", "nul\\x00soh\\x01esc\\x1b[31m us\\x1f\n"},
        {"tab\tand space, \xc3\xa9 and \xc2\xa0 as they are",
         "tab\tand space, \xc3\xa9 and \xc2\xa0 as they are\n",
         "tab\tand space, \xc3\xa9 and \xc2\xa0 as they are\n"},
        // A CGI launcher value carrying CSI (U+009B) in UTF-8, and the bare byte, which is no UTF-8.
        {"launcher \xc2\x9b"
         "31mred \x9b"
         "0m",
         "launcher \\xc2\\x9b31mred \\x9b0m\n", "launcher \\xc2\\x9b31mred \\x9b0m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ::truncate(file.c_str(), 0);
        logger::Close();
        logger::Warnf("{}", c.message);
        logger::Infoln(c.message);
        {
            logger::FileLog own((dir.path / "own.log").string(), logger::Level::Debug, true);
            own.Errorf("{}", c.message);
        }
        // Two records, two lines, each ending in the escaped message.
        const std::string log = readAll(file);
        const std::size_t second = log.find('\n') + 1;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
        EXPECT_TRUE(log.substr(0, second).ends_with("] " + c.value)) << log;
        EXPECT_TRUE(log.ends_with("] " + c.text)) << log;
        const std::string own = readAll(dir.path / "own.log");
        EXPECT_EQ(std::count(own.begin(), own.end(), '\n'), 1) << own;
        EXPECT_TRUE(own.ends_with("] " + c.value)) << own;
        fs::remove(dir.path / "own.log");
    }
    // Escapes count towards the bound of a value and of a message.
    ::truncate(file.c_str(), 0);
    logger::Close();
    const std::string feeds(logger::kMaxMessageBytes, '\n');
    logger::Infof("{}", feeds);
    logger::Infoln(feeds + "\n");
    const std::string log = readAll(file);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    const std::string value =
        fmt::format("] {} [... {} bytes in all]\n",
                    kv::Printable(feeds.substr(0, logger::kMaxValueBytes / 2)), feeds.size());
    EXPECT_NE(log.find(value), std::string::npos) << log.substr(0, 80);
    EXPECT_TRUE(log.ends_with(fmt::format("] {} [... {} bytes in all]\n",
                                          kv::Printable(feeds.substr(0, logger::kMaxMessageBytes / 2)),
                                          feeds.size() + 1)))
        << log.substr(log.size() - 50);
}

// DEL and each C1 control (U+0080 to U+009F, two bytes in UTF-8) are escaped byte by byte in a
// value, in a text as it stands and in a FileLog's line, as kvcli shows them.
TEST_F(LoggerFile, DelAndEachC1ControlAreEscaped) {
    struct Case {
        std::string control;
        std::string shown;
    };
    std::vector<Case> cases{{"\x7f", "\\x7f"}};
    for (int c = 0x80; c <= 0x9f; ++c)
        cases.push_back({std::string("\xc2") + static_cast<char>(c), fmt::format("\\xc2\\x{:02x}", c)});
    ASSERT_EQ(cases.size(), 33u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        ::truncate(file.c_str(), 0);
        logger::Close();
        logger::Infof("value <{}>\n", "a" + c.control + "b");
        logger::Errorln("text <a" + c.control + "b>\n");
        {
            logger::FileLog own((dir.path / "own.log").string(), logger::Level::Debug, true);
            own.Errorf("own <{}>", "a" + c.control + "b");
        }
        const std::string log = readAll(file);
        EXPECT_NE(log.find("] value <a" + c.shown + "b>\n"), std::string::npos) << log;
        EXPECT_NE(log.find("] text <a" + c.shown + "b>\n"), std::string::npos) << log;
        EXPECT_TRUE(readAll(dir.path / "own.log").ends_with("] own <a" + c.shown + "b>\n"));
        fs::remove(dir.path / "own.log");
    }
}

// The lines of a request whose scope leaves them out are not written, at any level and by any kind
// of record; scopes nest (an inner one never brings back what an enclosing one leaves out) and are
// the calling thread's own: another thread writes as ever, unless it takes the scope along.
TEST_F(LoggerFile, ARequestScopeThatLeavesItsLinesOutWritesNothingOnItsThread) {
    logger::SetDebugMode(true);
    EXPECT_FALSE(logger::RequestScope::Current().root);
    EXPECT_TRUE(logger::RequestScope::Current().written);
    {
        logger::RequestScope root(true, true);
        logger::Infof("root {}\n", 1);
        EXPECT_TRUE(logger::RequestScope::Current().root);
        {
            logger::RequestScope quiet(true, false);
            logger::Infof("root quiet\n");
        }
        logger::Infof("root {}\n", 2);
    }
    {
        logger::RequestScope member(false, false);
        EXPECT_FALSE(logger::detail::Enabled(logger::Level::Error));
        logger::Errorf("member error {}\n", 1);
        logger::Debugf("member debug\n");
        logger::Infoln("member text\n");
        logger::DebugLines("member\nlines\n");
        {
            logger::RequestScope inner(false, true);
            logger::Infof("member inner\n");
        }
        {
            logger::FileLog own((dir.path / "own.log").string(), logger::Level::Debug, true);
            own.Errorf("member own");
        }
        std::thread other([] { logger::Infof("another thread\n"); });
        other.join();
        std::thread along([lines = logger::RequestScope::Current()] {
            logger::RequestScope scope(lines);
            logger::Infof("taken along\n");
        });
        along.join();
    }
    {
        logger::RequestScope member(false, true);
        logger::Infof("member written\n");
    }
    logger::Infof("no scope\n");
    const std::string log = readAll(file);
    EXPECT_EQ(log.find("member error"), std::string::npos) << log;
    EXPECT_EQ(log.find("member debug"), std::string::npos) << log;
    EXPECT_EQ(log.find("member text"), std::string::npos) << log;
    EXPECT_EQ(log.find("lines"), std::string::npos) << log;
    EXPECT_EQ(log.find("member inner"), std::string::npos) << log;
    EXPECT_EQ(log.find("taken along"), std::string::npos) << log;
    EXPECT_EQ(log.find("root quiet"), std::string::npos) << log;
    EXPECT_EQ(readAll(dir.path / "own.log"), "");
    for (const char* line : {"root 1", "root 2", "another thread", "member written", "no scope"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// A member's request writes lines only as far as its share of the members' bytes goes: its own cap,
// then the budget of all members' lines. From its first line that does not fit, the request's lines
// are left out, on every thread and in a FileLog too, and counted: the count line comes at once, and
// then at most one a second. Root's lines are never charged.
TEST_F(LoggerFile, AMembersLinesAreChargedToTheMembersBytes) {
    auto members = std::make_shared<logger::MemberBytes>(
        logger::MemberBytes::Limits{.perRequest = 600, .perSecond = 1, .burst = 1000});
    const std::string text(100, 'x');
    std::size_t written = 0;
    {
        logger::RequestScope first({false, true, members->Open()});
        for (int i = 0; i < 10; ++i) logger::Infof("first {} {}\n", i, text);  // about 170 bytes each
        std::thread along([lines = logger::RequestScope::Current()] {
            logger::RequestScope scope(lines);
            logger::Infof("taken along\n");
        });
        along.join();
        {
            logger::RequestScope settings(false, true);  // a handler's own scope inside the request's
            logger::Infof("inner\n");
        }
        logger::FileLog own((dir.path / "own.log").string(), logger::Level::Debug, true);
        own.Errorf("own");
        // The request's own lines; the count line is charged to nobody.
        std::istringstream lines(readAll(file));
        for (std::string line; std::getline(lines, line);)
            written += line.find("of members were left out") == std::string::npos ? line.size() + 1 : 0;
    }
    const std::string after = readAll(file);
    EXPECT_LE(written, 600u);
    EXPECT_GT(written, 400u);
    EXPECT_NE(after.find("first 2 "), std::string::npos) << after;
    EXPECT_EQ(after.find("first 3 "), std::string::npos)
        << "a line past the cap is left out, and all after it";
    for (const char* line : {"first 9", "taken along", "inner"})
        EXPECT_EQ(after.find(line), std::string::npos) << line;
    EXPECT_EQ(readAll(dir.path / "own.log"), "");
    {
        logger::RequestScope second({false, true, members->Open()});
        logger::Infof("second {}\n", text);  // the burst holds some 400 bytes more: written
        // Past the budget of all members:
        logger::Infof("second {} {} {} {} {}\n", text, text, text, text, text);
        logger::Infof("second after\n");
    }
    {
        logger::RequestScope root(true, true);
        for (int i = 0; i < 20; ++i) logger::Infof("root {} {}\n", i, text);
    }
    logger::Infof("no scope {}\n", text);
    const std::string log = readAll(file);
    EXPECT_NE(log.find("second " + text + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("second after"), std::string::npos) << log;
    for (const char* line : {"root 19 ", "no scope "}) EXPECT_NE(log.find(line), std::string::npos) << line;
    // "first 3" was counted at once; the count of the others waits for its second.
    EXPECT_NE(log.find("] 1 log lines ("), std::string::npos) << log;
    EXPECT_NE(log.find(" bytes) of members were left out: 1 of 1 requests, 0 of logins, tunnels and connections "
                       "(a member's request writes at most 600 bytes, all members' lines 1 bytes a second)\n"),
              std::string::npos)
        << log;
    const auto now = kv::ByteBudget::Clock::now();
    const logger::MemberBytes::LeftOut left = members->TakeLeftOut(now + std::chrono::seconds(2));
    EXPECT_EQ(left.requests, 1u);
    EXPECT_EQ(left.lines, 6u + 1 + 1 + 1 + 2);  // first 4-9, along, inner, own; the second's last two
    EXPECT_GT(left.bytes, 6u * 150);
    EXPECT_EQ(left.otherLines, 0u);
    EXPECT_EQ(members->TakeLeftOut(now + std::chrono::seconds(4)).lines, 0u);
}

// A thread without a scope writes as the owner of the login: every line of a member's login and
// tunnel, on any thread the tunnel starts and in the tasks those take it to, is charged on its own to
// the members' bytes, and what does not fit is counted; root's login's lines are charged to nobody.
// A thread that opens a scope of its own (the service's) is no login's.
TEST_F(LoggerFile, AThreadWithoutAScopeWritesAsTheOwnerOfTheLogin) {
    auto members = std::make_shared<logger::MemberBytes>(
        logger::MemberBytes::Limits{.perRequest = 100000, .perSecond = 1, .burst = 1000});
    const std::string text(100, 'x');
    auto inThread = [](auto body) { std::thread(body).join(); };
    logger::SetLoginLines({false, true, members->OpenLines()});
    inThread([&] {
        EXPECT_FALSE(logger::RequestScope::Current().root);
        EXPECT_TRUE(logger::RequestScope::Current().bytes);
        for (int i = 0; i < 10; ++i) logger::Infof("tunnel {} {}\n", i, text);  // about 170 bytes each
        // A task the tunnel's thread starts takes the login's lines along.
        std::thread([&text, lines = logger::RequestScope::Current()] {
            logger::RequestScope scope(lines);
            logger::Infof("observer {}\n", text);
        }).join();
    });
    inThread([&] {
        logger::RequestScope own(logger::RequestScope::Own());
        EXPECT_FALSE(logger::RequestScope::Current().bytes);
        for (int i = 0; i < 10; ++i) logger::Infof("listener {} {}\n", i, text);
    });
    logger::SetLoginLines({true, true, nullptr});
    inThread([&] {
        for (int i = 0; i < 10; ++i) logger::Infof("root's tunnel {} {}\n", i, text);
    });
    logger::SetLoginLines(logger::RequestScope::Own());

    const std::string log = readAll(file);
    EXPECT_NE(log.find("] tunnel 0 "), std::string::npos) << log;
    for (const char* line : {"] tunnel 9 ", "] observer "}) EXPECT_EQ(log.find(line), std::string::npos) << line;
    EXPECT_NE(log.find(" bytes) of members were left out: 0 of 0 requests, 1 of logins, tunnels and connections"),
              std::string::npos)
        << log;
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(log.find(fmt::format("listener {} ", i)), std::string::npos) << i;
        EXPECT_NE(log.find(fmt::format("root's tunnel {} ", i)), std::string::npos) << i;
    }
    const auto left = members->TakeLeftOut(kv::ByteBudget::Clock::now() + std::chrono::seconds(2));
    EXPECT_EQ(left.requests, 0u);
    EXPECT_GT(left.lines, 0u);
    EXPECT_EQ(left.otherLines, left.lines);
}

// The format text is the service's own: its line breaks stay, while the values in it are escaped
// whatever their type, with their own format options.
TEST_F(LoggerFile, TheMessagesOwnLineBreaksStayAndOnlyItsValuesAreEscaped) {
    logger::SetDebugMode(true);
    const int line = __LINE__ + 1;
    logger::Errorf("{}\nError: {}", "Possibly was a problem with the port binding",
                   kv::Error("listen tcp 127.0.0.1:51330: bind: in use\n2026-01-01 00:00:00 [INF] forged"));
    logger::Debugf("Recieve a message '{}', the receiving json is:\n{}\n", "QueryStateRequest",
                   std::string("{\"a\":\n\"b\r\"}"));
    const char* none = nullptr;
    logger::Infof("{:>4}|{:x}|{}|{}|{}\n", 'a', 255, std::string_view("\x01"), none, true);
    EXPECT_EQ(
        stripStamps(readAll(file)),
        fmt::format("T [ERR] [logger_test.cpp:{0}] Possibly was a problem with the port binding\n"
                    "Error: listen tcp 127.0.0.1:51330: bind: in use\\n2026-01-01 00:00:00 [INF] forged\n"
                    "T [DEB] [logger_test.cpp:{1}] Recieve a message 'QueryStateRequest', the receiving json "
                    "is:\n"
                    "{{\"a\":\\n\"b\\r\"}}\n"
                    "T [INF] [logger_test.cpp:{2}]    a|ff|\\x01|(null)|true\n",
                    line, line + 2, line + 5));
}

// A dump of our own keeps its lines readable: one record for each, each escaped.
TEST_F(LoggerFile, DebugLinesWritesARecordForEachLine) {
    logger::DebugLines("hidden at info\nlevel");
    logger::SetDebugMode(true);
    const int line = __LINE__ + 1;
    logger::DebugLines("LCP packet received:\nLCP code: unknown (0x0D)\r\n    [0x01 0x02]\n");
    EXPECT_EQ(stripStamps(readAll(file)),
              fmt::format("T [DEB] [logger_test.cpp:{0}] LCP packet received:\n"
                          "T [DEB] [logger_test.cpp:{0}] LCP code: unknown (0x0D)\\r\n"
                          "T [DEB] [logger_test.cpp:{0}]     [0x01 0x02]\n",
                          line));
    // The text as a whole is bounded as one message.
    ::truncate(file.c_str(), 0);
    logger::Close();
    std::string many;
    for (int i = 0; i < 20000; ++i) many += "0123456789\n";
    logger::DebugLines(many);
    const std::string log = readAll(file);
    EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 6000);
    EXPECT_TRUE(log.ends_with(" [... 220000 bytes in all]\n")) << log.substr(log.size() - 80);
    // A long line of it (an appliance's header) is cut as a value is.
    ::truncate(file.c_str(), 0);
    logger::Close();
    const std::string header = "Set-Cookie: " + std::string(10000, 'c');
    logger::DebugLines("HTTP/1.1 200 OK\n" + header + "\nServer: x\n");
    const std::string trace = readAll(file);
    EXPECT_NE(trace.find("] " + kv::CutShown(header) + "\n"), std::string::npos) << trace.substr(0, 200);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 3);
}

// A flood of one line writes it once; Flush writes its count. Lines beyond the kept number are only
// counted together.
TEST_F(LoggerFile, RepeatsWritesEachLineOnceAndTheCountsAtFlush) {
    const int line = __LINE__ + 3;
    {
        logger::Repeats lines;
        for (int i = 0; i < 5000; ++i) lines.Warnf("Ignoring {}", i % 2 == 0 ? "unknown" : "echoreq");
        lines.Errorf("Too many CONFREJ");
        lines.Debugf("hidden at info");
        lines.Flush();
        lines.Warnf("Ignoring {}", "unknown");  // a new period; nothing repeated for the destructor
    }
    EXPECT_EQ(
        stripStamps(readAll(file)),
        fmt::format(
            "T [WARN] [logger_test.cpp:{0}] Ignoring unknown\n"
            "T [WARN] [logger_test.cpp:{0}] Ignoring echoreq\n"
            "T [ERR] [logger_test.cpp:{1}] Too many CONFREJ\n"
            "T [WARN] [logger_test.cpp:{0}] Ignoring unknown (2499 more lines like it were not logged)\n"
            "T [WARN] [logger_test.cpp:{0}] Ignoring echoreq (2499 more lines like it were not logged)\n"
            "T [WARN] [logger_test.cpp:{2}] Ignoring unknown\n",
            line, line + 1, line + 4));

    ::truncate(file.c_str(), 0);
    logger::Close();
    {
        logger::Repeats lines;
        for (std::size_t i = 0; i < logger::Repeats::kMaxLines + 300; ++i) lines.Infof("line {}\n", i);
        lines.Infof("line 0\n");
        logger::Repeats moved = std::move(lines);  // the counts go with it
    }
    const std::string log = readAll(file);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(logger::Repeats::kMaxLines + 2))
        << log;
    EXPECT_NE(log.find("] line 0 (1 more lines like it were not logged)\n"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("] 300 more lines were not logged\n")) << log;
}

// Every rotation of a log of its own (the endpoint SDK's) left its backup behind for good.
TEST(FileLog, KeepsTheNewestTenBackups) {
    TempDir dir;
    const fs::path path = dir.path / "opswat.log";
    {
        logger::FileLog log(path.string(), logger::Level::Debug, true, 200);
        for (int i = 0; i < 40; ++i) log.Errorf("record {:03} {}\n", i, std::string(100, 'x'));
    }  // waits for the compressions
    int backups = 0;
    for (const auto& e : fs::directory_iterator(dir.path))
        if (e.path().filename() != "opswat.log") ++backups;
    EXPECT_EQ(backups, logger::kFileLogBackups);
}

}  // namespace
