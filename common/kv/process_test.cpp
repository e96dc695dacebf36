#include "common/kv/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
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

TEST(ProcessTest, WaitExitEndsAChildPastItsLimit) {
    auto pid = kv::Spawn({"sleep", "30"});
    ASSERT_TRUE(pid);
    auto r = kv::WaitExit(*pid, std::chrono::milliseconds(100));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ETIMEDOUT);
    EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);  // killed and reaped
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(kv::Spawn({"/nonexistent/program"}));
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
