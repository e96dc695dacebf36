#include "service/app/kvapp/kvapp.h"

#include <gtest/gtest.h>

namespace {

using constants::State;
using json = nlohmann::ordered_json;

// The profile store and the HTTPS client as the application state sees them.
struct FakeNeighbours final : kvapp::Neighbours {
    std::function<std::string(std::string_view)> loadProfiles;
    std::function<std::string(std::string_view)> deleteProfile;
    int resets = 0;
    std::string LoadProfiles(std::string_view r) override { return loadProfiles ? loadProfiles(r) : "{}"; }
    std::string DeleteProfile(std::string_view r) override { return deleteProfile ? deleteProfile(r) : "{}"; }
    void ResetProxyAuthFailedCount() override { ++resets; }
};

class KvappTest : public ::testing::Test {
protected:
    FakeNeighbours n;
    kvapp::App app{&n};
};

TEST_F(KvappTest, StateChangeClearsContentButReenteringKeepsIt) {
    app.EnterState(State::LOGGING);
    app.OnContentHook(std::make_shared<kvapp::JsonContent>(json{{"a", 1}}));
    app.EnterState(State::LOGGING);
    ASSERT_TRUE(app.GetContent());
    EXPECT_EQ(app.GetContent()->ToJson().dump(), R"({"a":1})");
    app.OnStateHook(State::LOGGING, State::NEED_OTP);
    EXPECT_EQ(app.CurrentState(), State::NEED_OTP);
    EXPECT_FALSE(app.GetContent());
}

TEST_F(KvappTest, EndStatesDeleteOnlyTemporaryProfiles) {
    std::vector<std::string> deleted;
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
    for (State end : {State::CONNECTING_FAILED, State::DISCONNECTED, State::LOGGING_FAILED}) {
        deleted.clear();
        app.EnterState(State::LOGGING);
        EXPECT_TRUE(deleted.empty());
        app.EnterState(end);
        EXPECT_EQ(deleted, (std::vector<std::string>{"VeltraneTemp_abc", "VeltraneTemp_def"}));
    }
}

TEST_F(KvappTest, ClearTempVarsResetsTheProxyCountOnlyWhenNamed) {
    int& resets = n.resets;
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
        EXPECT_EQ(app.ClearTempVars(request), R"({"status":0})");
        EXPECT_EQ(resets, expected) << request;
    }
}

TEST_F(KvappTest, ObserversAreNotifiedOfEveryChange) {
    struct Recorder : kvapp::Observer {
        std::vector<std::pair<State, State>> changes;
        void onNotify(kvapp::Event, State o, State n) override { changes.emplace_back(o, n); }
    };
    auto r = std::make_shared<Recorder>();
    app.AddObserver(r);
    app.AddObserver(r);  // once only
    app.EnterState(State::CONNECTING);
    app.EnterState(State::CONNECTING);
    app.EnterState(State::CONNECTED);
    EXPECT_EQ(r->changes, (std::vector<std::pair<State, State>>{{State::IDLE, State::CONNECTING},
                                                               {State::CONNECTING, State::CONNECTED}}));
    EXPECT_EQ(kvapp::EventName(0), "StateUpdate");
    EXPECT_EQ(kvapp::EventName(3), "Unknown event");
}

}  // namespace
