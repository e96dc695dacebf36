#include "service/app/kvapp/kvapp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/kv/base64.h"

namespace {

using constants::State;
using json = nlohmann::ordered_json;

// The profile store and the HTTPS client as the application state sees them.
struct FakeNeighbours final : kvapp::Neighbours {
    int cleanUps = 0;
    int resets = 0;
    void DeleteTemporaryProfiles() override { ++cleanUps; }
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

// The ends of a login or a connection, and a login that ended for good in IDLE (a reset or a cancel),
// each clean up the temporary profiles once (the store deletes the login owner's own); IDLE alone is
// also the restart after a password change, which keeps them.
TEST_F(KvappTest, EndStatesDeleteTemporaryProfiles) {
    for (State end : {State::CONNECTING_FAILED, State::DISCONNECTED, State::LOGGING_FAILED}) {
        n.cleanUps = 0;
        app.EnterState(State::LOGGING);
        EXPECT_EQ(n.cleanUps, 0);
        app.EnterState(end);
        EXPECT_EQ(n.cleanUps, 1);
    }
    n.cleanUps = 0;
    app.EnterState(State::PASSWD_CHANGED);
    app.EnterState(State::IDLE);
    EXPECT_EQ(n.cleanUps, 0);
    app.MakeLoginEndHook()();
    EXPECT_EQ(n.cleanUps, 1);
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

// A state reply that is longer than its limit keeps status, state and the short members, and cuts
// the lists of its content to whole entries from their start, the long ones alike.
TEST(FitReply, CutsTheContentsListsToWholeEntries) {
    auto list = [](int n, const char* prefix) {
        std::string out;
        for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(prefix) + std::to_string(i);
        return out;
    };
    const json small = {{"status", 0}, {"state", 1282}, {"content", {{"connection", {{"server", "s"}}}}}};
    EXPECT_EQ(kvapp::FitReply(small, small.dump().size()), small.dump());

    const std::string routes = list(400, "10.0.0."), suffixes = list(100, "corp.test"), servers = "10.0.0.2";
    json big = {
        {"status", 0},
        {"state", 1282},
        {"content",
         {{"connection",
           {{"server", "vpn"},
            {"routesv4", routes},
            {"nameServers", servers},
            {"domainSuffixes", suffixes},
            {"tunnelAll", true}}},
          {"postScriptOption",
           {{"shouldRunPostScripts", true}, {"scripts", std::vector<std::string>(50, "/usr/bin/true ")}}}}}};
    for (std::size_t limit : {std::size_t{2000}, std::size_t{600}}) {
        SCOPED_TRACE(limit);
        const std::string text = kvapp::FitReply(big, limit);
        ASSERT_LE(text.size(), limit);
        json j = json::parse(text);
        EXPECT_EQ(j["status"], 0);
        EXPECT_EQ(j["state"], 1282);
        const json& c = j["content"]["connection"];
        EXPECT_EQ(c["server"], "vpn");
        EXPECT_EQ(c["nameServers"], servers);
        EXPECT_EQ(c["tunnelAll"], true);
        for (const auto& [name, full] :
             {std::pair{"routesv4", routes}, std::pair{"domainSuffixes", suffixes}}) {
            const std::string kept = c[name].get<std::string>();
            ASSERT_LT(kept.size(), full.size()) << name;
            EXPECT_EQ(full.compare(0, kept.size(), kept), 0) << name;
            if (!kept.empty()) {
                EXPECT_EQ(full[kept.size()], ',') << name;
            }
        }
        const json& scripts = j["content"]["postScriptOption"]["scripts"];
        EXPECT_LT(scripts.size(), 50u);
        for (const auto& s : scripts) EXPECT_EQ(s, "/usr/bin/true ");
        if (limit == 2000) {
            EXPECT_FALSE(c["routesv4"].get<std::string>().empty());
        }
    }

    // A text without a comma keeps nothing; text that writes longer than it is (escapes) still fits.
    json escaped = {
        {"status", 1},
        {"content", {{"defaultMessage", std::string(3000, '\x01')}, {"list", list(300, "\x02")}}}};
    const std::string text = kvapp::FitReply(escaped, 500);
    ASSERT_LE(text.size(), 500u);
    json j = json::parse(text);
    EXPECT_EQ(j["status"], 1);
    EXPECT_EQ(j["content"]["defaultMessage"], "");

    // A content of many short members that cannot be cut is left out whole.
    json many = {{"status", 0}, {"state", 1282}, {"content", json::object()}};
    for (int i = 0; i < 200; ++i) many["content"][fmt::format("m{}", i)] = i;
    EXPECT_EQ(kvapp::FitReply(many, 500), R"({"status":0,"state":1282})");
}

// A server certificate's description that is longer than its limit loses the lines of its dump that
// do not fit, and nothing that a client answers the trust question with: the thumbprint, the names,
// the dates and the certificate itself.
TEST(FitReply, CutsTheCertificateDumpFirst) {
    std::string dump;
    for (int i = 0; i < 2000; ++i) dump += fmt::format("        line {} of the dump\n", i);
    const std::string pem =
        "-----BEGIN CERTIFICATE-----\n" + std::string(20000, 'A') + "\n-----END CERTIFICATE-----\n";
    const json cert = {{"thumbprint", std::string(64, 'f')},
                       {"issueTo", "vpn.example"},
                       {"issueBy", "vpn.example"},
                       {"validFrom", "01/02/2026"},
                       {"validTo", "01/03/2026"},
                       {"certInfo", kv::Base64Encode(dump)},
                       {"rawCert", pem}};
    const json reply = {{"state", 0}, {"status", 786}, {"content", cert}};
    ASSERT_GT(reply.dump().size(), 60000u);
    for (std::size_t limit : {std::size_t{40000}, std::size_t{21000}}) {
        SCOPED_TRACE(limit);
        const std::string text = kvapp::FitReply(reply, limit);
        ASSERT_LE(text.size(), limit);
        json j = json::parse(text);
        EXPECT_EQ(j["state"], 0);
        EXPECT_EQ(j["status"], 786);
        for (const char* name : {"thumbprint", "issueTo", "issueBy", "validFrom", "validTo", "rawCert"})
            EXPECT_EQ(j["content"][name], cert[name]) << name;
        auto kept = kv::Base64Decode(j["content"]["certInfo"].get<std::string>());
        ASSERT_TRUE(kept.has_value());
        EXPECT_LT(kept->size(), dump.size());
        EXPECT_EQ(dump.compare(0, kept->size(), *kept), 0);
        if (!kept->empty()) {
            EXPECT_EQ(kept->back(), '\n');
        }
        if (limit == 40000) {
            EXPECT_GT(kept->size(), 10000u);
        }
    }
    // The text of a handler's reply the same way; one that fits, or is no JSON object, as it is.
    EXPECT_EQ(json::parse(kvapp::FitReplyText(reply.dump(), 40000)),
              json::parse(kvapp::FitReply(reply, 40000)));
    EXPECT_EQ(kvapp::FitReplyText("{\"status\": 0}", 100), "{\"status\": 0}");
    EXPECT_EQ(kvapp::FitReplyText(std::string(200, '['), 100), std::string(200, '['));
}
