// The watch task and the bound methods against real files in a temporary folder, with short pauses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zorvik/app.h"
#include "zorvik/files.h"
#include "zorvik/watcher.h"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using Event = std::pair<std::string, std::string>;

// Stands in for the window. Emit can come from the watch thread while the test thread waits, so
// the events are guarded by a mutex and announced through a condition variable.
class Recorder : public WindowContext {
public:
    void Emit(std::string_view event, std::string payload) override {
        // Runs before the lock is taken, so a reaction that causes another Emit on this thread
        // does not lock the mutex twice. Recording comes last, so a test that sees the event knows
        // the reaction to it is over.
        if (onEvent) onEvent(Event(std::string(event), payload));
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload));
        changed_.notify_all();
    }
    // What the page does with an event, before it is recorded.
    std::function<void(const Event&)> onEvent;
    void Adopt(pid_t child) override { children.push_back(child); }

    // The events once there are `count` of them (or whatever came within a generous bound).
    std::vector<Event> WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        // The bound only keeps a broken run from hanging: after 20 seconds the caller gets a
        // shorter list, and its own check of the size or the last event fails.
        changed_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
        return events_;
    }

    // The events once the last one is `last` (a change of the file may be reported more than once,
    // and each report reads the file again).
    std::vector<Event> WaitForLast(const Event& last) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return !events_.empty() && events_.back() == last; });
        return events_;
    }

    // Not guarded by the mutex: read it only after the watch thread has been joined, or when the
    // test thread itself starts the client.
    std::vector<pid_t> children;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

// A file that is missing gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text) {
    // A failed ASSERT leaves only this helper; the test that called it is marked as failed but
    // runs on.
    ASSERT_TRUE(WriteStatusFile(path, text).has_value()) << path;
}

// Gives each test a folder of its own with every program path pointed into it, and a log that is
// already open. The files themselves do not exist yet, apart from the log, so a test creates just
// those it needs.
class WatchTask : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a literal, because mkdtemp replaces the X characters in place.
        char folder[] = "/tmp/zorvik-test-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        dir_ = folder;
        paths_.status = dir_ + "/kvupsvc";
        paths_.ui = dir_ + "/kvupui";
        paths_.log = dir_ + "/kvupui.log";
        paths_.client = dir_ + "/Koravel";
        ASSERT_TRUE(log_.Open(paths_.log).has_value());
    }
    void TearDown() override {
        log_.Close();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string logText() { return slurp(paths_.log); }

    std::string dir_;
    Paths paths_;
    Log log_;
    // Sixteen pauses of 5 ms make a missing file fail after about 80 ms. The wait for changes
    // stays at 30 seconds, above the recorder's bound of 20, so a slow run does not mix a time-out
    // report into the expected events.
    Timings fast_{.retry = 5ms, .attempts = 16, .wait = 30000ms};
};

TEST_F(WatchTask, FollowsStatusesUntilAnError) {
    App app(log_, paths_);
    Recorder page;
    app.Startup(&page);
    // Written before the task starts, so the first read delivers it and not a file event. The
    // blanks and the line end must be gone from the event.
    put(paths_.status, "  statusPerforming\n");
    Watcher watcher(app, fast_);
    watcher.Start();
    auto events = page.WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Event("updateStatus", "statusPerforming"));
    EXPECT_EQ(slurp(paths_.ui), "openKvUpgradeUIDone");
    EXPECT_EQ(app.GetStatus(), "statusPerforming");

    put(paths_.status, "");  // an empty file sends nothing
    put(paths_.status, "statusDownloading");
    // Waits for the last event and not for a count, since the number of events that one write
    // raises is not fixed.
    events = page.WaitForLast({"updateStatus", "statusDownloading"});
    ASSERT_EQ(events.back(), Event("updateStatus", "statusDownloading"));

    put(paths_.status, "errorFailedToInstallKoravel\n");
    events = page.WaitForLast({"updateErrorInfo", "errorFailedToInstallKoravel"});
    ASSERT_EQ(events.back(), Event("updateErrorInfo", "errorFailedToInstallKoravel"));
    for (const Event& e : events) EXPECT_NE(e.second, "") << "an empty status was sent";
    // The line about the end of watching is written while the task returns, so the log is complete
    // only after the join.
    watcher.Join();
    EXPECT_EQ(app.GetStatus(), "error");
    EXPECT_EQ(app.GetErrTag(), "errorFailedToInstallKoravel");
    std::string log = logText();
    EXPECT_NE(log.find("Write 'openKvUpgradeUIDone' to " + paths_.ui + " successfully\n"), std::string::npos);
    EXPECT_NE(log.find("Watching file '" + paths_.status + "' successfully\n"), std::string::npos);
    EXPECT_NE(log.find("Read status from kvupsvc file: statusPerforming\n"), std::string::npos);
    EXPECT_NE(log.find("Trigger the watcher events.\n"), std::string::npos);
    EXPECT_NE(log.find("Stop to watch the kvupsvc file.\n"), std::string::npos);
}

// Each text is in the file before the task starts, so the first read ends the watch with exactly
// one event. "Status" shows that case counts, and the last case shows that blanks are trimmed
// before the prefix is looked at.
TEST_F(WatchTask, TextsThatEndWatching) {
    struct Case {
        std::string text;
        Event event;
        std::string logLine;
    } cases[] = {
        {"done", {"updateErrorInfo", "done"}, "[Error] Unhandled status: done\n"},
        {"Status", {"updateErrorInfo", "Status"}, "[Error] Unhandled status: Status\n"},
        {"\terrorFailedToCheckKRServiceStatus ", {"updateErrorInfo", "errorFailedToCheckKRServiceStatus"},
         "Read status from kvupsvc file: errorFailedToCheckKRServiceStatus\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        App app(log_, paths_);
        Recorder page;
        app.Startup(&page);
        put(paths_.status, c.text);
        Watcher watcher(app, fast_);
        watcher.Start();
        auto events = page.WaitFor(1);
        watcher.Join();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], c.event);
        // The log is shared by all cases and keeps growing, so each case looks for a line that the
        // others do not write.
        EXPECT_NE(logText().find(c.logLine), std::string::npos);
    }
}

TEST_F(WatchTask, NoChangeWithinTheWaitReportsTheStatusFile) {
    App app(log_, paths_);
    Recorder page;
    app.Startup(&page);
    // The first read finds empty text and sends nothing, so the one event can only come from the
    // 200 ms wait running out.
    put(paths_.status, "");
    Watcher watcher(app, {.retry = 5ms, .attempts = 16, .wait = 200ms});
    watcher.Start();
    auto events = page.WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Event("updateErrorInfo", "errorFailedToCheckKvupsvc"));
    watcher.Join();
    EXPECT_NE(logText().find("[Error] Waiting kvupsvc file events timeout.\n"), std::string::npos);
}

// The status file is never created, so the attempts to place the watch fail one after the other.
TEST_F(WatchTask, MissingStatusFileGivesUpAfterSixteenAttempts) {
    App app(log_, paths_);
    Recorder page;
    app.Startup(&page);
    Watcher watcher(app, fast_);
    watcher.Start();
    auto events = page.WaitFor(1);
    watcher.Join();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Event("updateErrorInfo", "errorFailedToCheckKvupsvc"));
    std::string log = logText();
    size_t attempts = 0;
    // The increment moves past the start of a hit; without it find would return the same place for
    // ever.
    for (size_t at = 0; (at = log.find("Trying to watch status file: ", at)) != std::string::npos; ++at) ++attempts;
    EXPECT_EQ(attempts, 16u);
    EXPECT_NE(log.find("[Error] Watching kvupsvc file timeout.\n"), std::string::npos);
    // No watch was placed, so the line that marks the end of one must not appear.
    EXPECT_EQ(log.find("Stop to watch the kvupsvc file."), std::string::npos);
}

TEST_F(WatchTask, LinkInPlaceOfTheWindowFileIsRefusedBeforeThePageIsThere) {
    std::string target = dir_ + "/target";
    put(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), paths_.ui.c_str()), 0);
    put(paths_.status, "statusPerforming");
    App app(log_, paths_);  // no start-up yet: the error is kept for GetStatus and GetErrTag
    Watcher watcher(app, fast_);
    watcher.Start();
    // The stop request may come before the task has done anything. The result is the same, because
    // the window file is written before the first wait that looks at the request.
    watcher.Join();
    EXPECT_EQ(app.GetStatus(), "error");
    EXPECT_EQ(app.GetErrTag(), "errorFailedToStartKv");
    // The open fails on the link before it can truncate, so the target keeps its text.
    EXPECT_EQ(slurp(target), "keep");
    std::string log = logText();
    EXPECT_NE(log.find("[Error] Failed to write openKvUpgradeUIDone status: "), std::string::npos);
    EXPECT_EQ(log.find("Trying to watch"), std::string::npos);
}

// The watch is placed on the link itself, as the mask has IN_DONT_FOLLOW. The error therefore
// comes from the first read, which refuses the link, and not from the attempts running out.
TEST_F(WatchTask, LinkInPlaceOfTheStatusFileIsNotRead) {
    std::string target = dir_ + "/target";
    put(target, "statusPerforming");
    ASSERT_EQ(::symlink(target.c_str(), paths_.status.c_str()), 0);
    App app(log_, paths_);
    Recorder page;
    app.Startup(&page);
    Watcher watcher(app, fast_);
    watcher.Start();
    auto events = page.WaitFor(1);
    watcher.Join();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Event("updateErrorInfo", "errorFailedToCheckKvupsvc"));
    EXPECT_NE(logText().find("[Error] Failed to get newest status: "), std::string::npos);
}

TEST_F(WatchTask, LogFileLinkIsRefused) {
    Log other;
    std::string link = dir_ + "/log-link";
    // The link points to a file that does not exist: an open that followed it would create the
    // target, which the last check would find.
    ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), link.c_str()), 0);
    auto opened = other.Open(link);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("symbolic link"), std::string::npos);
    EXPECT_NE(::access((dir_ + "/elsewhere").c_str(), F_OK), 0);
}

TEST_F(WatchTask, StartKoravelUI) {
    App app(log_, paths_);
    Recorder page;
    app.Startup(&page);

    // Missing client: error reported and left in the window file for the script.
    EXPECT_EQ(app.StartKoravelUI(), 1);
    // The same key is kept in the App for the page and written to the window file.
    EXPECT_EQ(slurp(paths_.ui), "errorFailedToStartKv");
    EXPECT_EQ(app.GetErrTag(), "errorFailedToStartKv");
    EXPECT_NE(logText().find("[Error] Failed to start koravel ui: "), std::string::npos);

    // Each window starts the client at most once: a later call answers as the first did.
    put(paths_.client, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod(paths_.client.c_str(), 0755), 0);
    // The client could be started now, yet the answer is still 1 because the first result was
    // kept.
    EXPECT_EQ(app.StartKoravelUI(), 1);
    EXPECT_TRUE(page.children.empty());

    // The kept result belongs to one App, so a new one tries again and finds the client.
    App second(log_, paths_);
    second.Startup(&page);
    EXPECT_EQ(second.StartKoravelUI(), 0);
    EXPECT_EQ(slurp(paths_.ui), "openKvUIDone");
    ASSERT_EQ(page.children.size(), 1u);
    int status = -1;
    // The recorder only notes the child, so the test has to reap it.
    EXPECT_EQ(::waitpid(page.children[0], &status, 0), page.children[0]);
    EXPECT_NE(logText().find("Write 'openKvUIDone' to " + paths_.ui + " successfully\n"), std::string::npos);
}

// One write of "statusSuccess" is seen through several events of a batch, each read of the file
// sends the status again, and the page asks for the client at each: the client starts once.
TEST_F(WatchTask, OneSuccessStartsTheClientOnce) {
    const std::string starts = dir_ + "/starts";
    put(paths_.client, "#!/bin/sh\necho start >> " + starts + "\n");
    ASSERT_EQ(::chmod(paths_.client.c_str(), 0755), 0);
    App app(log_, paths_);
    Recorder page;
    std::vector<int> answers;
    // Runs on the watch thread; the answers are read only after the join, so they need no lock.
    page.onEvent = [&](const Event& e) {
        if (e == Event("updateStatus", "statusSuccess")) answers.push_back(app.StartKoravelUI());
    };
    app.Startup(&page);
    put(paths_.status, "statusPerforming");
    Watcher watcher(app, fast_);
    watcher.Start();
    // Waiting for the first status makes sure that the success arrives as a change of a watched
    // file.
    page.WaitFor(1);
    put(paths_.status, "statusSuccess\n");
    page.WaitForLast({"updateStatus", "statusSuccess"});
    std::this_thread::sleep_for(200ms);  // the rest of the batch
    watcher.Join();
    ASSERT_GE(answers.size(), 1u);
    // However many times the page asked, each answer must be 0, so the list is compared with as
    // many zeros.
    EXPECT_EQ(answers, std::vector<int>(answers.size(), 0));
    ASSERT_EQ(page.children.size(), 1u);
    // Waits for the script to end; before that its line might not be in the file yet.
    EXPECT_EQ(::waitpid(page.children[0], nullptr, 0), page.children[0]);
    EXPECT_EQ(slurp(starts), "start\n");
    EXPECT_EQ(slurp(paths_.ui), "openKvUIDone");
}

// Covers blanks at both ends, text that is nothing but blanks, and a blank in the middle, which
// stays.
TEST(TrimSpace, BothEnds) {
    EXPECT_EQ(TrimSpace(" \t statusPerforming\r\n"), "statusPerforming");
    EXPECT_EQ(TrimSpace(" \n "), "");
    EXPECT_EQ(TrimSpace("a b"), "a b");
}

}  // namespace
}  // namespace zorvik
