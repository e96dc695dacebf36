#include "service/app/kvapp/kvapp.h"

#include <gtest/gtest.h>

namespace {

using constants::State;
using json = nlohmann::ordered_json;

class KvappTest : public ::testing::Test {
protected:
    void SetUp() override { kvapp::detail::ResetForTest(); }
    void TearDown() override { kvapp::detail::ResetForTest(); }
};

TEST_F(KvappTest, StateChangeClearsContentButReenteringKeepsIt) {
    kvapp::EnterState(State::LOGGING);
    kvapp::OnContentHook(std::make_shared<kvapp::JsonContent>(json{{"a", 1}}));
    kvapp::EnterState(State::LOGGING);
    ASSERT_TRUE(kvapp::GetContent());
    EXPECT_EQ(kvapp::GetContent()->ToJson().dump(), R"({"a":1})");
    kvapp::OnStateHook(State::LOGGING, State::NEED_OTP);
    EXPECT_EQ(kvapp::CurrentState(), State::NEED_OTP);
    EXPECT_FALSE(kvapp::GetContent());
}

TEST_F(KvappTest, EndStatesDeleteOnlyTemporaryProfiles) {
    std::vector<std::string> deleted;
    kvapp::Neighbours n;
    n.loadProfiles = [](std::string_view) {
        return json{{"status", 0},
                    {"content",
                     {{"profiles",
                       {{{"name", "VeltraneTemp_abc"}, {"managed", false}},
                        {{"name", "office"}},
                        {{"name", "veltranetemp_x"}},
                        {{"name", "VeltraneTemp_def"}, {"server", "s"}}}}}}}
            .dump();
    };
    n.deleteProfile = [&](std::string_view req) {
        deleted.push_back(json::parse(req)["profile"]["name"]);
        return std::string(R"({"status":0})");
    };
    kvapp::SetNeighbours(n);
    for (State end : {State::CONNECTING_FAILED, State::DISCONNECTED, State::LOGGING_FAILED}) {
        deleted.clear();
        kvapp::EnterState(State::LOGGING);
        EXPECT_TRUE(deleted.empty());
        kvapp::EnterState(end);
        EXPECT_EQ(deleted, (std::vector<std::string>{"VeltraneTemp_abc", "VeltraneTemp_def"}));
    }
}

TEST_F(KvappTest, ClearTempVarsResetsTheProxyCountOnlyWhenNamed) {
    int resets = 0;
    kvapp::Neighbours n;
    n.resetProxyAuthFailedCount = [&] { ++resets; };
    kvapp::SetNeighbours(n);
    const std::pair<const char*, int> cases[] = {
        {R"({"tempVars":["x","proxyAuthFailedCount"]})", 1},
        {R"({"tempVars":"proxyAuthFailedCount"})", 1},
        {R"({"tempVars":["other"]})", 0},
        {R"({"tempVars":[]})", 0},
        {R"({})", 0},
        {R"(not json)", 0},
    };
    for (auto [request, expected] : cases) {
        resets = 0;
        EXPECT_EQ(kvapp::ClearTempVars(request), R"({"status":0})");
        EXPECT_EQ(resets, expected) << request;
    }
}

TEST_F(KvappTest, ObserversAreNotifiedOfEveryChange) {
    struct Recorder : kvapp::Observer {
        std::vector<std::pair<State, State>> changes;
        void onNotify(kvapp::Event, State o, State n) override { changes.emplace_back(o, n); }
    };
    auto r = std::make_shared<Recorder>();
    kvapp::AddObserver(r);
    kvapp::AddObserver(r);  // once only
    kvapp::EnterState(State::CONNECTING);
    kvapp::EnterState(State::CONNECTING);
    kvapp::EnterState(State::CONNECTED);
    EXPECT_EQ(r->changes, (std::vector<std::pair<State, State>>{{State::IDLE, State::CONNECTING},
                                                               {State::CONNECTING, State::CONNECTED}}));
    EXPECT_EQ(kvapp::EventName(0), "StateUpdate");
    EXPECT_EQ(kvapp::EventName(3), "Unknown event");
}

}  // namespace
