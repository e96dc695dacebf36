#include "common/kv/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace kv::testing {

// "SigBlk N SigIgn M" from the two lines of /proc/PID/status, as masks of the signals 1 to 31 and the
// real-time signals from 34: the C library keeps its two internal signals (32, 33) ignored in a
// child that it starts while this process handles them, and nothing can change that.
std::string StandardSignals(const std::string& lines) {
    std::string out;
    std::size_t at = 0;
    for (const char* name : {"SigBlk:", "SigIgn:"}) {
        at = lines.find(name, at);
        if (at == std::string::npos) return "missing " + std::string(name) + " in " + lines;
        const unsigned long long mask = std::stoull(lines.substr(at + 7), nullptr, 16) & ~0x180000000ULL;
        out += (out.empty() ? "" : " ") + std::string(name, 6) + " " + std::to_string(mask);
    }
    return out;
}

// Whether `pid` is a process that runs (a zombie has ended).
bool Running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// The process ids a child wrote into `capture`, one a line, once it has written `count` of them.
std::vector<pid_t> WrittenPids(const kv::CaptureFile& capture, std::size_t count) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 500; ++i) {
        pids.clear();
        const std::string text = capture.Text();
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            pids.push_back(std::stoi(text.substr(at, nl - at)));
        if (pids.size() >= count) return pids;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pids;
}

}  // namespace kv::testing

namespace {

TEST(ProcessTest, CollectsOutputsExitStatusAndFeedsInput) {
    auto r = kv::Run({"sh", "-c", "cat; echo oops >&2; exit 3"}, "hello\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "hello\n");
    EXPECT_EQ(r->err, "oops\n");
    EXPECT_EQ(r->exitStatus, 3);
}

TEST(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
    auto r = kv::Run({"echo", "$(id)", ";", "rm"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "$(id) ; rm\n");
}

TEST(ProcessTest, MissingProgramFailsToStart) {
    EXPECT_FALSE(kv::Run({"/nonexistent/program"}));
}

TEST(ProcessTest, LargeInputAndOutputDoNotDeadlock) {
    std::string big(1 << 20, 'x');
    auto r = kv::Run({"cat"}, big);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), big.size());
}

// A thread that blocks every signal in a process that ignores SIGINT and SIGPIPE, as the service
// and kvcli do: what it starts, through either way, has nothing blocked or ignored.
TEST(ProcessTest, ChildrenStartWithDefaultSignals) {
    struct sigaction ignore {
    }, oldInt{}, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGINT, &ignore, &oldInt), 0);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);
    const std::vector<std::string> argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    std::string spawned, ran;
    std::thread([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        auto capture = kv::CaptureFile::Make();
        ASSERT_TRUE(capture);
        auto pid = kv::Spawn(argv, {.in = kv::kNullStream, .out = capture->Fd()});
        ASSERT_TRUE(pid);
        auto ended = kv::WaitExit(*pid);
        EXPECT_TRUE(ended && ended->Success());
        spawned = capture->Text();
        auto out = kv::Run(argv);
        ASSERT_TRUE(out);
        ran = out->out;
    }).join();
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    EXPECT_EQ(kv::testing::StandardSignals(spawned), "SigBlk 0 SigIgn 0");
    EXPECT_EQ(kv::testing::StandardSignals(ran), "SigBlk 0 SigIgn 0");
}

// WaitExit waits for the program, not for the outputs that a background job of its own keeps open.
TEST(ProcessTest, WaitExitDoesNotWaitForABackgroundJob) {
    auto capture = kv::CaptureFile::Make();
    ASSERT_TRUE(capture);
    auto pid = kv::Spawn({"sh", "-c", "sleep 30 & echo $!; echo oops >&2; exit 4"},
                         {.in = kv::kNullStream, .out = capture->Fd(), .err = capture->Fd()});
    ASSERT_TRUE(pid);
    auto ended = kv::WaitExit(*pid);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->Status(), 4);
    const std::string text = capture->Text();
    const pid_t job = std::stoi(text);
    EXPECT_EQ(::kill(job, 0), 0) << "the background job had ended: it was waited for";
    ::kill(job, SIGKILL);  // started by this test
    EXPECT_NE(text.find("oops\n"), std::string::npos);
}

// Past its limit a child is killed and reaped, and so is what it started in the group it leads.
TEST(ProcessTest, WaitExitEndsAChildPastItsLimit) {
    auto pid = kv::Spawn({"sleep", "30"});
    ASSERT_TRUE(pid);
    auto r = kv::WaitExit(*pid, std::chrono::milliseconds(100));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ETIMEDOUT);
    EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);  // killed and reaped
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(kv::Spawn({"/nonexistent/program"}));

    auto capture = kv::CaptureFile::Make();
    ASSERT_TRUE(capture);
    auto leader = kv::Spawn({"sh", "-c", "sleep 30 & echo $!; wait"},
                            {.in = kv::kNullStream, .out = capture->Fd()}, kv::ChildGroup::Own);
    ASSERT_TRUE(leader);
    auto job = kv::testing::WrittenPids(*capture, 1);
    ASSERT_EQ(job.size(), 1u);
    EXPECT_FALSE(kv::WaitExit(*leader, std::chrono::milliseconds(100)));
    EXPECT_FALSE(kv::testing::Running(job[0])) << "the job the child started runs on";
}

// EndChild ends a child of its own group and everything it started there: one that ignores SIGTERM,
// with a child that ignores it too, is killed once the grace has passed; one that ends on SIGTERM
// ends the grace at once, and what it leaves behind is killed with the group. A child of this
// process's group gets the signals alone.
TEST(ProcessTest, EndChildEndsTheGroupTheChildLeads) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        const char* script;  // writes the ids of the shell and of its background job, one a line
        milliseconds atLeast, below;
        int signal;  // that ended the shell
    } cases[] = {
        {"both ignore SIGTERM", "trap '' TERM; sleep 30 & echo $$; echo $!; while :; do sleep 0.05; done",
         milliseconds(900), milliseconds(5000), SIGKILL},
        {"the shell ends on SIGTERM, its job ignores it",
         "(trap '' TERM; exec sleep 30) & echo $$; echo $!; wait", milliseconds(0), milliseconds(900),
         SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto capture = kv::CaptureFile::Make();
        ASSERT_TRUE(capture);
        auto pid = kv::Spawn({"sh", "-c", c.script}, {.in = kv::kNullStream, .out = capture->Fd()},
                             kv::ChildGroup::Own);
        ASSERT_TRUE(pid);
        EXPECT_EQ(::getpgid(*pid), *pid);
        auto pids = kv::testing::WrittenPids(*capture, 2);
        ASSERT_EQ(pids.size(), 2u);
        EXPECT_EQ(pids[0], *pid);
        std::this_thread::sleep_for(milliseconds(100));  // the trap is set before the job starts
        const auto since = std::chrono::steady_clock::now();
        const kv::ExitStatus ended = kv::EndChild(*pid, milliseconds(1000));
        const auto took = std::chrono::steady_clock::now() - since;
        EXPECT_EQ(ended.signal, c.signal);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);  // reaped
        EXPECT_FALSE(kv::testing::Running(pids[1])) << "the job the child started runs on";
    }

    // Of this process's group: the child alone.
    auto pid = kv::Spawn({"sleep", "30"});
    ASSERT_TRUE(pid);
    EXPECT_EQ(kv::EndChild(*pid, milliseconds(1000)).signal, SIGTERM);
}

// Adopted children are reaped as they end; a new child after the thread ended starts it again, and
// a child still running does not hold up the reaper's end.
TEST(ProcessTest, ReaperLeavesNoZombie) {
    auto settled = [](kv::ChildReaper& r, std::size_t pending) {
        for (int i = 0; i < 500 && r.Pending() != pending; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return r.Pending() == pending;
    };
    pid_t running = -1;
    {
        kv::ChildReaper reaper;
        for (int round = 0; round < 2; ++round) {
            auto pid = kv::Spawn({"true"});
            ASSERT_TRUE(pid);
            reaper.Adopt(*pid);
            ASSERT_TRUE(settled(reaper, 0));
            EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*pid))) << "left a zombie";
        }
        auto pid = kv::Spawn({"sleep", "30"});
        ASSERT_TRUE(pid);
        running = *pid;
        reaper.Adopt(running);
        EXPECT_EQ(reaper.Pending(), 1u);
    }
    ::kill(running, SIGKILL);  // started by this test
    EXPECT_EQ(::waitpid(running, nullptr, 0), running);
}

}  // namespace
