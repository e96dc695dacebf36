#include "common/kv/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kv {
namespace {

// A gate the tasks wait at until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
    void Pass() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
    }
};

TEST(TaskGroup, WaitAndDestructionJoinEveryTask) {
    std::atomic<int> ran{0};
    {
        TaskGroup group;
        for (int i = 0; i < 8; ++i) group.Spawn([&] { ++ran; });
        group.Wait();
        EXPECT_EQ(ran.load(), 8);
        EXPECT_EQ(group.Size(), 0u);
        // A task that spawns another: Wait joins the new one too.
        group.Spawn([&] { group.Spawn([&] { ++ran; }); });
        for (int i = 0; i < 4; ++i) group.Spawn([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 13);
}

TEST(TaskGroup, ReapJoinsOnlyFinishedTasks) {
    Gate gate;
    std::atomic<int> finished{0};
    TaskGroup group;
    group.Spawn([&] { gate.Pass(); });
    for (int i = 0; i < 3; ++i) group.Spawn([&] { ++finished; });
    while (finished.load() < 3) std::this_thread::yield();
    // The three have set their counter; their threads end right after, so reap until they are gone.
    while (group.Reap() != 1) std::this_thread::yield();
    EXPECT_EQ(group.Size(), 1u);
    gate.Open();
    group.Wait();
    EXPECT_EQ(group.Reap(), 0u);
}

TEST(TaskGroup, RequestStopReachesTasksThatTakeAStopToken) {
    TaskGroup group;
    std::atomic<int> stopped{0};
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
        group.Spawn([&](std::stop_token stop) {
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            ++started;
            cv.wait(lock, stop, [] { return false; });
            ++stopped;
        });
    }
    while (started.load() < 3) std::this_thread::yield();
    group.RequestStop();
    group.Wait();
    EXPECT_EQ(stopped.load(), 3);
}

}  // namespace
}  // namespace kv
