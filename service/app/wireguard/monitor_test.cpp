/*
 * Runs HandshakeWatch through tables of ticks and compares the tick at which it stops with the
 * expected one. The loop plays the monitor's part: it gives a handshake to OnTick and, when asked,
 * the tick's status to OnStatus. Small numbers serve as times, since only their order and zero
 * matter to the watch.
 */
#include "service/app/wireguard/monitor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wireguard {
namespace {

using Step = HandshakeWatch::Step;

// One event per tick: a handshake time, and the session status when the watch asks for it.
struct Tick {
    std::int64_t handshake;
    // Null means that this tick must not ask for a status; an empty string is a real answer
    // without a usable word.
    const char* status = nullptr;
};

struct Case {
    const char* name;
    std::vector<Tick> ticks;
    int stopsAtTick;  // 1-based; 0: runs through
};

TEST(HandshakeWatch, Table) {
    const Case cases[] = {
        {"NoHandshakeEverStopsAtTheSecondTick", {{0}, {0}}, 2},
        {"HandshakeAfterOneEmptyTickResets", {{0}, {5}, {7}, {9}}, 0},
        {"StalledWhileActiveStopsAtTheThirdStalledTick",
         {{5}, {5, "active"}, {5, "active"}, {5, "active"}},
         4},
        {"IdleCountsAsActive", {{5}, {5, "idle"}, {5, "active"}, {5, "idle"}}, 4},
        {"NewHandshakeInBetweenResetsTheCount",
         {{5}, {5, "active"}, {5, "active"}, {6}, {6, "active"}, {6, "active"}},
         0},
        {"SessionNotFoundStopsAtOnce", {{5}, {5, "notfound"}}, 2},
        {"EmptyStatusStopsAtOnce", {{5}, {5, ""}}, 2},
        {"OlderHandshakeWaits", {{5}, {3}, {3}, {3}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeWatch w;
        int stoppedAt = 0;
        // Ends at the first Stop, as the monitor does, so ticks listed after it would go unused.
        for (std::size_t i = 0; i < c.ticks.size() && !stoppedAt; ++i) {
            Step s = w.OnTick(c.ticks[i].handshake);
            if (s == Step::AskStatus) {
                ASSERT_NE(c.ticks[i].status, nullptr) << "tick " << i + 1 << " asked for the status";
                s = w.OnStatus(c.ticks[i].status);
            } else {
                // A status in the table that the watch did not ask for fails the case, so both
                // directions are checked.
                EXPECT_EQ(c.ticks[i].status, nullptr) << "tick " << i + 1 << " did not ask for the status";
            }
            if (s == Step::Stop) stoppedAt = static_cast<int>(i + 1);
        }
        EXPECT_EQ(stoppedAt, c.stopsAtTick);
    }
}

TEST(HandshakeWatch, ANewConnectionStartsItsOwnCount) {
    HandshakeWatch earlier;
    EXPECT_EQ(earlier.OnTick(0), Step::Wait);  // one empty period left behind
    HandshakeWatch next;                       // the next connection's watch
    EXPECT_EQ(next.OnTick(0), Step::Wait);     // its first empty period does not stop it
    EXPECT_EQ(next.OnTick(0), Step::Stop);
}

}  // namespace
}  // namespace wireguard
