#include "service/app/tunnel/state_machine.h"

#include <gtest/gtest.h>

namespace tunnel {
namespace {

constexpr State kStates[] = {State::CONNECTING,   State::CONNECTING_FAILED, State::CONNECTED,
                             State::RECONNECTING, State::DISCONNECTING,     State::DISCONNECTED,
                             State::CANCELING};

// Rows: old state, columns: new state, both in the order of kStates. 1 = accepted.
constexpr int kAccepted[7][7] = {
    //  CNG FAIL CNTD RECN DCNG DCTD CANC
    {0, 1, 1, 1, 1, 1, 1},  // CONNECTING
    {1, 0, 1, 1, 0, 1, 1},  // CONNECTING_FAILED
    {1, 1, 0, 1, 1, 1, 1},  // CONNECTED
    {1, 1, 1, 0, 1, 1, 1},  // RECONNECTING
    {1, 1, 1, 1, 0, 1, 1},  // DISCONNECTING
    {1, 1, 1, 1, 0, 0, 1},  // DISCONNECTED
    {0, 0, 0, 0, 0, 1, 0},  // CANCELING
};

// A machine in `state`, reached through accepted changes.
void driveTo(StateMachine& m, State state) {
    if (state == State::DISCONNECTING) m.Update(State::CONNECTING);
    m.Update(state);
    ASSERT_EQ(m.Current(), state);
}

TEST(StateMachine, TransitionTableOverEveryPair) {
    for (int i = 0; i < 7; ++i) {
        for (int j = 0; j < 7; ++j) {
            StateMachine m;
            driveTo(m, kStates[i]);
            std::vector<std::pair<State, State>> seen;
            int actions = 0;
            m.OnAfter([&](State a, State b) { seen.emplace_back(a, b); });
            m.SetConnectedActions([&] { ++actions; });
            const bool accepted = m.Update(kStates[j]);
            SCOPED_TRACE(fmt::format("{} -> {}", kStates[i], kStates[j]));
            EXPECT_EQ(accepted, kAccepted[i][j] == 1);
            EXPECT_EQ(m.Current(), accepted ? kStates[j] : kStates[i]);
            EXPECT_EQ(seen.size(), accepted ? 1u : 0u);
            if (accepted) {
                EXPECT_EQ(seen[0], std::make_pair(kStates[i], kStates[j]));
            }
            EXPECT_EQ(actions, accepted && kStates[j] == State::CONNECTED ? 1 : 0);
        }
    }
}

TEST(StateMachine, GuardAndHookOrderAndPendingScripts) {
    StateMachine m;
    std::vector<int> order;
    m.OnAfter([&](State, State) { order.push_back(1); });
    m.OnAfter([&](State, State) { order.push_back(2); });
    EXPECT_FALSE(m.Update(State::CONNECTING, [] { return false; }));
    EXPECT_EQ(m.Current(), State::DISCONNECTED);
    EXPECT_TRUE(m.Update(State::CONNECTING, [] { return true; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Scripts are handed out once; an empty list leaves an untaken one pending.
    m.SetPendingScriptsLocked({"/a.sh"});
    m.SetPendingScriptsLocked({});
    auto first = m.TakePostScripts();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->shouldRunPostScripts);
    EXPECT_EQ(first->scripts, (std::vector<std::string>{"/a.sh"}));
    EXPECT_FALSE(m.TakePostScripts());
}

}  // namespace
}  // namespace tunnel
