/*
 * Drives a real Controller against a test appliance with canned replies and against test
 * transports, and checks the replies, the state changes and what is left on the host. A test sets
 * the transport plan and the fixture's values, calls make(), loads a scenario and then starts,
 * stops or cancels. The plan and the time limits have to be set before make(), which copies them
 * into the controller. Hooks write into one Recorder, under its mutex, as they may run on the
 * controller's threads. Tests that loop over cases call TearDown() themselves, so that no
 * background task of one case reaches into the next.
 */
#include "service/app/tunnel/controller.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/app/profile/profile.h"
#include "service/app/streamsession/session.h"
#include "service/app/tunnel/test_appliance.h"
#include "service/app/tunnel/test_transport.h"
#include "service/app/tunnel/upgrade.h"
#include "service/pkg/logger/logger.h"
#include "service/tunnel_ports.h"

namespace tunnel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::Appliance;
using ::testing::HasSubstr;
using testing::ThreadCount;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The appliance answers the VPN parameters with `params`, a logout with success, and no scripts.
void loadParameters(const Json& params) {
    Json scenario = {
        {"routes",
         {{{"path", "/__api__/v1/client/vpnparameters"}, {"reply", {{"status", 200}, {"body", params}}}},
          {{"path", "/__api__/v1/logon/logout"},
           {"reply", {{"status", 200}, {"body", {{"status", "success"}}}}}},
          {{"path", "/__api__/v1/client/kvpostconnectionscript"}, {"reply", {{"status", 400}}}}}}};
    // With true the first argument is the scenario's own JSON text; without it, the name of a
    // scenario file.
    Appliance::Get().Load(scenario.dump(), true);
}

// What the hooks saw: `states` holds pairs of the state left and the state entered, and the
// counters add up over controllers. make() does not clear them, so a looping test resets those it
// compares.
struct Recorder {
    std::mutex mu;
    std::vector<std::pair<State, State>> states;
    std::vector<kvapp::ContentPtr> contents;
    int routeAdds = 0, routeDeletes = 0, applianceRouteDeletes = 0, watchersStarted = 0, watchersStopped = 0;
};

class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Appliance::Get();
        plan = std::make_shared<TestTransportPlan>();
        // A new file name at each call: some tests call SetUp() again for every round, and must
        // not find the profiles that the round before has changed.
        profileFile = dir.Path() + "/profile-" + std::to_string(++stores) + ".json";
        ASSERT_TRUE(profiles.Init(profileFile));
        ASSERT_THAT(profiles.Add(R"({"profile":{"name":"one","server":"10.0.0.1"}})", kv::kRootUid),
                    HasSubstr(R"("status":0)"));
        ASSERT_THAT(profiles.Add(R"({"profile":{"name":"two","server":"10.0.0.2","username":"old"}})", kv::kRootUid),
                    HasSubstr(R"("status":0)"));
        profiles.SwitchDefaultProfile(R"({"profile":{"id":"1","default":"false"}})", kv::kRootUid);
        Appliance::Get().BeginLogin(kv::kRootUid);
    }
    // Called by hand at the end of a round and once more by the framework, hence the check for a
    // controller already gone. The background tasks are waited for first, while everything their
    // hooks use is still there.
    void TearDown() override {
        if (c) {
            c->WaitBackground();
            c.reset();
        }
    }

    // Builds a new controller from the fixture's values as they are now. The login mode, the
    // endpoint-check setting and its result are read through `this` at each hook call, so a later
    // change still reaches a running controller; the plan, the time limits and the period unit are
    // fixed here.
    Controller& make() {
        Options o;
        o.markerFile = dir.Path() + "/Zorviker";
        o.installedScript = dir.Path() + "/kvupgrade.sh";
        o.scriptCopy = dir.Path() + "/tmp-kvupgrade.sh";
        o.archiveFile = dir.Path() + "/tmp-Koravel.tar.gz";
        o.postScriptDir = dir.Path() + "/postscript";
        o.postScripts = scriptLimits;
        o.version = "2.15.300";
        o.requestTimeout = requestTimeout;
        o.epcPeriodUnit = epcUnit;
        o.reconnect.interval = 20ms;  // the counts stay the service's
        o.transports = TestTransports(plan);
        o.client = &Appliance::Get().Client();
        LoginHooks login;
        login.loginMode = [this] { return loginMode; };
        login.relogin = [](const Json& profile, int mode) {
            return service::TunnelRelogin(Appliance::Get().Client(), profile, mode);
        };
        login.epcSetting = [this] { return epc; };
        login.evaluate = [this] {
            // Counted before the throw, so an evaluation that fails is counted as well.
            ++evaluations;
            // The byte 0xe9 opens a multi-byte UTF-8 sequence that never follows, and dump()
            // throws on invalid UTF-8 by default.
            if (epcThrows) (void)Json(std::string("/opt/caf\xe9")).dump();  // the strict writer throws
            return std::pair<std::string, std::optional<kv::Error>>(epcResult, std::nullopt);
        };
        HostHooks host;
        host.addRouteToAppliance = [this](const std::string&, const setting::Proxy&) -> kv::Result<void> {
            std::lock_guard l(rec.mu);
            ++rec.routeAdds;
            return {};
        };
        host.deleteRouteToAppliance = [this](const std::string&, const setting::Proxy&) -> kv::Result<void> {
            std::lock_guard l(rec.mu);
            ++rec.routeDeletes;
            return {};
        };
        host.deleteApplianceRoute = [this](const std::string&) -> kv::Result<void> {
            std::lock_guard l(rec.mu);
            ++rec.applianceRouteDeletes;
            return {};
        };
        // The returned function ends the watcher. The controller owes one call of it for each
        // start, so the two counters are equal once nothing is left running.
        host.startWatcher = [this](std::chrono::seconds) -> std::function<void()> {
            std::lock_guard l(rec.mu);
            ++rec.watchersStarted;
            return [this] {
                std::lock_guard l(rec.mu);
                ++rec.watchersStopped;
            };
        };
        auto onConnected = [this](const ConnectedProfile& connected) {
            service::TunnelConnected(profiles, kv::kRootUid, connected);
        };
        c = std::make_unique<Controller>(std::move(o), std::move(login), std::move(host),
                                         ProfileHooks{.onConnected = onConnected});
        // Both hooks are set before the controller is handed out, so the record begins with the
        // first change of the first start.
        c->OnAfterStateUpdate([this](State a, State b) {
            std::lock_guard l(rec.mu);
            rec.states.emplace_back(a, b);
        });
        c->OnTunnelContentUpdate([this](kvapp::ContentPtr p) {
            std::lock_guard l(rec.mu);
            rec.contents.push_back(std::move(p));
        });
        return *c;
    }

    // The options of profile "two", which the store already holds with the user name "old". There
    // is no "port" member, which the test of the missing port relies on, and the protocol is the
    // key under which the plan finds the transport's behaviour.
    std::string startOptions(bool disableZorvik = false) {
        Json o;
        o["id"] = "2";
        o["default"] = "false";
        o["name"] = "two";
        o["server"] = Appliance::Get().Server();
        o["host"] = "127.0.0.1";
        o["username"] = "alice";
        o["password"] = "pw-secret";
        o["protocol"] = "sslvpn";
        o["domain"] = "";
        o["clientCert"] = "";
        o["disableZorvik"] = disableZorvik;
        return o.dump();
    }

    // A bound for a hang, not a timing check: a loaded machine under the sanitizers is slow.
    bool waitState(State s, std::chrono::milliseconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (c->CurrentState() == s) return true;
            // A state that comes and goes between two looks is missed, so wait for states that
            // last until the test itself acts.
            std::this_thread::sleep_for(5ms);
        }
        // One more look after the deadline, in case the state arrived during the last sleep.
        return c->CurrentState() == s;
    }

    // The queries of the script downloads asked for so far.
    std::vector<std::string> scriptQueries() {
        std::vector<std::string> out;
        for (auto& r : Appliance::Get().Requests())
            if (r["path"] == "/__api__/v1/client/kvpostconnectionscript/file") out.push_back(r["query"]);
        return out;
    }

    // A scenario that connects and whose script options are `options`, then the `files` routes.
    static std::string scriptScenario(const Json& options, Json files) {
        Json routes = Json::array();
        routes.push_back({{"method", "GET"},
                          {"path", "/__api__/v1/client/vpnparameters"},
                          {"reply",
                           {{"status", 200},
                            {"body", {{"clientIPv4", "203.0.113.10"}, {"selectedProtocol", "sslvpn"}}}}}});
        routes.push_back({{"method", "POST"},
                          {"path", "/__api__/v1/logon/logout"},
                          {"reply", {{"status", 200}, {"body", {{"status", "success"}}}}}});
        routes.push_back({{"method", "GET"},
                          {"path", "/__api__/v1/client/kvpostconnectionscript"},
                          {"query", "platform=2"},
                          {"reply", {{"status", 200}, {"body", options}}}});
        for (auto& f : files) {
            // Callers give the reply and, where one name is meant, the query; the path is the same
            // for all downloads and is filled in here.
            f["path"] = "/__api__/v1/client/kvpostconnectionscript/file";
            routes.push_back(std::move(f));
        }
        return Json{{"routes", routes}}.dump();
    }

    // The queries of the parameter requests in the order they were sent. They show which protocols
    // a start asked for; an empty list means that the start ended before that step.
    std::vector<std::string> vpnQueries() {
        std::vector<std::string> out;
        for (auto& r : Appliance::Get().Requests())
            if (r["path"] == "/__api__/v1/client/vpnparameters") out.push_back(r["query"]);
        return out;
    }

    TempDir dir;
    int stores = 0;
    std::string profileFile;
    profile::ProfileStore profiles;  // the store the connected profile is saved into
    std::shared_ptr<TestTransportPlan> plan;
    // rec is declared after this member and would be destroyed first, while the controller's hooks
    // still write to it; TearDown() therefore resets the controller before the members go.
    std::unique_ptr<Controller> c;
    Recorder rec;
    std::optional<EPCSetting> epc;
    int loginMode = 0;
    // Short, so that the stalled-appliance cases end soon; tests that need every request answered
    // on a loaded machine (the sanitizer build) take a longer one.
    std::chrono::milliseconds requestTimeout = 1s;
    script::Limits scriptLimits;
    std::string epcResult = R"({"epcStatus":"pass"})";
    bool epcThrows = false;
    std::chrono::nanoseconds epcUnit = 50ms;  // the recurring period's minute
    // Raised by the evaluation hook on the controller's side and read by the test's thread while
    // the check is still recurring.
    std::atomic<int> evaluations{0};
};

// The reply depends on when the transport connects. Later than the start, it is CONNECTING (1280)
// and the state follows; inside the start, it is CONNECTED (1282) with the connection's content; a
// refusal gives 1281 with the appliance's message and logout link.
TEST_F(ControllerTest, StartReplies) {
    struct Case {
        const char* scenario;
        TestBehaviour behaviour;
        const char* reply;  // exact, or empty to check the connection content
        State after;
    };
    const Case cases[] = {
        {"start_connect.json", TestBehaviour::ConnectLater, R"({"status":0,"state":1280})", State::CONNECTED},
        {"start_connect.json", TestBehaviour::ConnectNow, "", State::CONNECTED},
        {"start_refused.json", TestBehaviour::ConnectNow,
         R"({"status":1,"state":1281,"content":{"defaultMessage":"The appliance refused the tunnel","samlLogoutURL":"https://idp.test/slo"}})",
         State::CONNECTING_FAILED},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.scenario);
        plan = std::make_shared<TestTransportPlan>();
        plan->byProtocol["sslvpn"] = k.behaviour;
        make();
        Appliance::Get().Load(k.scenario);
        const std::string reply = c->Start(startOptions());
        // Tests the first character: the empty reply marks the case whose content holds values
        // known at run time, such as the server, and is checked member by member.
        if (*k.reply) {
            EXPECT_EQ(reply, k.reply);
        } else {
            Json r = Json::parse(reply);
            EXPECT_EQ(r["status"], 0);
            EXPECT_EQ(r["state"], 1282);
            EXPECT_EQ(r["content"]["connection"]["proto"], "sslvpn");
            EXPECT_EQ(r["content"]["connection"]["server"], Appliance::Get().Server());
            EXPECT_EQ(r["content"]["connection"]["ipv4"], "203.0.113.10");
            // No client IPv6: the IPv6 routes are not handed to the transport.
            EXPECT_EQ(Json::parse(plan->params.at(0))["allowedIPsv6"], "");
        }
        EXPECT_TRUE(waitState(k.after));
        // A connected tunnel has exactly one watcher, and Stop() returns after it was ended, so
        // the second count can be read without waiting.
        if (k.after == State::CONNECTED) {
            EXPECT_EQ(rec.watchersStarted, 1);
            c->Stop();
            EXPECT_EQ(rec.watchersStopped, 1);
        }
        TearDown();
        // The recorder outlives the controller; without this the next case would count this one's
        // watcher too.
        rec.states.clear();
        rec.watchersStarted = rec.watchersStopped = 0;
    }
}

// The route-all-traffic flag starts set and changes only when the appliance sends its member; the
// transport always gets the flag's value.
TEST_F(ControllerTest, RouteAllTrafficIsKeptWhileTheApplianceLeavesItOut) {
    plan->byProtocol["sslvpn"] = TestBehaviour::ConnectNow;
    // One controller serves all five starts, because the flag lives in the controller and the
    // point is what it keeps from one start to the next.
    make();
    // Traced start by start: nothing sent leaves the initial 1, "0" clears it, nothing sent keeps
    // 0, "1" sets it, and nothing sent keeps 1.
    const char* sent[] = {nullptr, "0", nullptr, "1", nullptr};
    const int want[] = {1, 0, 0, 1, 1};
    for (std::size_t i = 0; i < std::size(sent); ++i) {
        SCOPED_TRACE(i);
        Json params = {{"clientIPv4", "203.0.113.10"}, {"krTunnelAll", 1}, {"selectedProtocol", "SSLVPN"}};
        if (sent[i]) params["krRouteAllTrafficInTunnel"] = Json::parse(sent[i]);
        loadParameters(params);
        c->Start(startOptions());
        // The plan collects the parameters of each start, so entry i belongs to this round.
        ASSERT_EQ(plan->params.size(), i + 1);
        EXPECT_EQ(Json::parse(plan->params[i])["krRouteAllTrafficInTunnel"], want[i]);
        c->Stop();
    }
}

// Parameters the appliance sent in bytes that are not UTF-8 fail the start as a bad reply; a start
// options without "port" dials the port the login used, 443.
TEST_F(ControllerTest, BadParametersFailTheStartAndAMissingPortIs443) {
    plan->byProtocol["sslvpn"] = TestBehaviour::Pending;
    loginMode = 1;
    make();
    Appliance::Get().Load("cgi_not_utf8.json");
    std::string reply;
    // The bad bytes must not travel into the reply: writing them as JSON would throw out of
    // Start() instead of giving the caller an error.
    ASSERT_NO_THROW(reply = c->Start(startOptions()));
    Json r = Json::parse(reply);
    EXPECT_EQ(r["status"], 1);
    EXPECT_EQ(r["state"], 1281);
    EXPECT_FALSE(r["content"]["defaultMessage"].get<std::string>().empty());
    // No transport may be started from parameters that could not be read.
    EXPECT_TRUE(plan->started.empty());
    TearDown();

    loginMode = 0;
    make();
    Appliance::Get().Load("start_connect.json");
    c->Start(startOptions());
    // The pending transport never connects here, which is enough: the link already exists and
    // knows its port once the start has returned.
    ASSERT_EQ(plan->links.size(), 1u);
    EXPECT_EQ(plan->links[0].Port(), "443");
    c->Stop();
}

// A transport's link names where the tunnel's own traffic goes, past the tunnel: the appliance's address,
// and the proxy's while one is enabled (no name server of the tunnel may be one of them).
TEST_F(ControllerTest, TheLinksEndsAreTheApplianceAndTheEnabledProxy) {
    plan->byProtocol["sslvpn"] = TestBehaviour::ConnectNow;
    make();
    loadParameters({{"clientIPv4", "203.0.113.10"}, {"selectedProtocol", "SSLVPN"}});
    using V = std::vector<std::string>;
    // The four cases are no proxy, an IPv4 proxy, which comes back in its IPv4-mapped IPv6 form,
    // an IPv6 proxy, which comes back without its brackets, and a proxy that is set but disabled
    // and therefore not named.
    for (const auto& [proxy, ends] :
         {std::pair{Json(nullptr), V{"127.0.0.1"}},
          {Json{{"enabled", true}, {"server", "192.0.2.80"}, {"port", "3128"}},
           V{"127.0.0.1", "::ffff:192.0.2.80"}},
          {Json{{"enabled", true}, {"server", "[2001:db8::80]"}}, V{"127.0.0.1", "2001:db8::80"}},
          {Json{{"enabled", false}, {"server", "192.0.2.80"}}, V{"127.0.0.1"}}}) {
        SCOPED_TRACE(proxy.dump());
        Json o = Json::parse(startOptions());
        o["proxy"] = proxy;
        c->Start(o.dump());
        ASSERT_FALSE(plan->links.empty());
        // The plan keeps the links of the earlier rounds, so the last one is that of this start.
        EXPECT_EQ(plan->links.back().Ends(), ends);
        c->Stop();
    }
}

// Parameters cut inside the WireGuard private key fail the start as a bad reply, and the error the
// controller logs names where the text broke off, never the key.
TEST_F(ControllerTest, ParametersCutInsideTheKeyKeepItOutOfTheLog) {
    const std::string key = "cHJpdmF0ZS1rZXktb2YtdGhlLWNsaWVudC0wMTIzNDU";
    // Ends inside the string value, with neither the closing quote nor the brace, so the parser
    // runs into the end of the text while it is reading the key.
    const std::string cut =
        R"({"clientIPv4":"203.0.113.10","selectedProtocol":"WIREGUARD","clientPrivateKey":")" + key;
    // "bodyText" sends the text as it stands; a "body" would be written as JSON and could not be
    // cut short.
    Json scenario = {
        {"routes",
         {{{"path", "/__api__/v1/client/vpnparameters"}, {"reply", {{"status", 200}, {"bodyText", cut}}}}}}};
    const std::string log = dir.Path() + "/service.log";
    ASSERT_TRUE(logger::InitLogger(log, true));
    make();
    Appliance::Get().Load(scenario.dump(), true);
    const std::string reply = c->Start(startOptions());
    // Closed before the file is read below, so that all the lines of the start are in it.
    logger::Close();
    EXPECT_EQ(reply,
              R"({"status":1,"state":1281,"content":{"defaultMessage":"Failed to fetch VPN parameters."}})");
    EXPECT_TRUE(plan->started.empty());
    const std::string written = ReadFile(log);
    // The parser counts bytes from 1 and stops at the end of the text, one past the last byte,
    // hence the size plus one.
    EXPECT_THAT(written, HasSubstr("Failed to get VPN params, the err is invalid JSON at byte " +
                                   std::to_string(cut.size() + 1) + "\n"));
    // Looking for the first eight characters also catches a log line that quotes just the
    // beginning of the key.
    EXPECT_THAT(written, ::testing::Not(HasSubstr(key.substr(0, 8))));
}

// What follows when the first protocol fails. A list is tried in order, with the parameters asked
// for anew for each protocol; the word "none" ends the start; a missing member causes one more
// request that names no protocol, and no second transport is started.
TEST_F(ControllerTest, SecondaryProtocols) {
    struct Case {
        const char* secondary;  // JSON, or null for a missing member
        std::vector<std::string> started;
        std::vector<std::string> protocolsAsked;
        const char* reply;
        int routeDeletes;
    };
    const std::string base = "clientHostNameDHCP=";
    const Case cases[] = {
        {R"(["dtlsvpn","wireguard"])",
         {"sslvpn", "dtlsvpn", "wireguard"},
         {"sslvpn", "dtlsvpn", "wireguard"},
         R"({"status":0,"state":1280})",
         0},
        {R"("none")",
         {"sslvpn"},
         {"sslvpn"},
         R"({"status":1,"state":1281,"content":{"defaultMessage":"Failed to start tunnel."}})",
         1},
        {nullptr,
         {"sslvpn"},
         {"sslvpn", ""},
         R"({"status":1,"state":1281,"content":{"defaultMessage":"Failed to start tunnel."}})",
         1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.secondary ? k.secondary : "absent");
        plan = std::make_shared<TestTransportPlan>();
        plan->byProtocol = {{"sslvpn", TestBehaviour::Fail},
                            {"dtlsvpn", TestBehaviour::Fail},
                            {"wireguard", TestBehaviour::ConnectLater}};
        make();
        Json params = {{"clientIPv4", "203.0.113.10"}, {"selectedProtocol", "SSLVPN"}};
        // Parsed, so that the member is sent as a list or as a string, as the case has it; a null
        // case leaves it out altogether.
        if (k.secondary) params["secondaryProtocol"] = Json::parse(k.secondary);
        loadParameters(params);
        EXPECT_EQ(c->Start(startOptions()), k.reply);
        EXPECT_EQ(plan->started, k.started);
        auto asked = vpnQueries();
        ASSERT_EQ(asked.size(), k.protocolsAsked.size());
        // The protocol asked for stands at the end of the query, so the comparison needs nothing
        // of what comes before it.
        for (std::size_t i = 0; i < asked.size(); ++i)
            EXPECT_THAT(asked[i], ::testing::EndsWith("connectionProtocol=" + k.protocolsAsked[i]));
        // One route to the appliance serves all the tries: it is added once, and taken out again
        // when none of them succeeds.
        EXPECT_EQ(rec.routeAdds, 1);
        EXPECT_EQ(rec.routeDeletes, k.routeDeletes);
        if (k.routeDeletes == 0) {
            EXPECT_TRUE(waitState(State::CONNECTED));
            // The statistics name the protocol that connected in the end, not the "sslvpn" of the
            // start options.
            EXPECT_EQ(c->GetStatistics().proto, "wireguard");
            c->Stop();
        }
        TearDown();
        rec.states.clear();
        rec.routeAdds = rec.routeDeletes = 0;
    }
}

TEST_F(ControllerTest, StopAnswersSamlLogoutAndEndsEverything) {
    make();
    Appliance::Get().Load("stop_slo.json");
    // No behaviour is set for the protocol, and the plan's default connects after the start has
    // returned: the reply is CONNECTING and the state follows.
    ASSERT_EQ(c->Start(startOptions()), R"({"status":0,"state":1280})");
    ASSERT_TRUE(waitState(State::CONNECTED));
    // The state 273 stands in the reply alone; the next line shows that the machine itself ended
    // at DISCONNECTED.
    EXPECT_EQ(c->Stop(), R"({"status":0,"state":273,"content":{"samlLogoutURL":"https://idp.test/slo"}})");
    EXPECT_EQ(c->CurrentState(), State::DISCONNECTED);
    EXPECT_EQ(plan->stops.load(), 1);
    EXPECT_EQ(rec.watchersStopped, 1);
    EXPECT_EQ(rec.applianceRouteDeletes, 1);
    EXPECT_EQ(rec.states.back(), std::make_pair(State::DISCONNECTING, State::DISCONNECTED));
    // The stopped session can still be asked for its statistics, and its connection time must not
    // go on counting.
    EXPECT_EQ(c->GetStatistics().connectedSeconds, 0u);
}

TEST_F(ControllerTest, CancelWhileConnecting) {
    // The transport stays in its negotiation, so the cancel meets a start that has answered but
    // has not connected.
    plan->byProtocol["sslvpn"] = TestBehaviour::Pending;
    make();
    Appliance::Get().Load("start_connect.json");
    ASSERT_EQ(c->Start(startOptions()), R"({"status":0,"state":1280})");
    EXPECT_EQ(c->Cancel(true), R"({"status":0,"state":1286})");
    // Cancel(true) answers before the stop has run; the checks below hold once that background
    // stop is through.
    c->WaitBackground();
    EXPECT_EQ(c->CurrentState(), State::DISCONNECTED);
    // The background stop also asks for DISCONNECTING, but that change is not made from CANCELING,
    // so the record has no such entry.
    const std::vector<std::pair<State, State>> want = {{State::DISCONNECTED, State::CONNECTING},
                                                       {State::CONNECTING, State::CANCELING},
                                                       {State::CANCELING, State::DISCONNECTED}};
    EXPECT_EQ(rec.states, want);
    EXPECT_EQ(plan->stops.load(), 1);
}

TEST_F(ControllerTest, ConnectedActionsByCachingPolicy) {
    // The name expected in the saved profile for policies 0 to 3: 0 leaves the old name, 1 and 2
    // store the one used for this connection, and 3 clears it.
    const char* wantUser[] = {"old", "alice", "alice", ""};
    for (int policy = 0; policy <= 3; ++policy) {
        SCOPED_TRACE(policy);
        // Gives each policy a new store in which profile two has its old name again; otherwise the
        // result of one policy would be the start of the next.
        SetUp();
        requestTimeout = 15s;
        make();
        Json scenario = Json::parse(ReadFile(testing::Testdata("connected_scripts.json")));
        // Relies on the parameters being the first route of the scenario file; a route put in
        // front of it would take the policy instead.
        scenario["routes"][0]["reply"]["body"]["krCacheUsernamePassword"] = policy;
        Appliance::Get().Load(scenario.dump(), true);
        c->Start(startOptions());
        ASSERT_TRUE(waitState(State::CONNECTED));
        c->WaitBackground();

        const std::string folder = dir.Path() + "/postscript";
        auto scripts = c->GetPostScriptsOption();
        ASSERT_TRUE(scripts);
        EXPECT_TRUE(scripts->shouldRunPostScripts);
        // Downloaded scripts are listed by their path and local ones by their command line. The
        // script missing.sh was asked for, as the queries below show, but is not in the list.
        EXPECT_EQ(scripts->scripts,
                  (std::vector<std::string>{folder + "/first.sh", folder + "/b+c.sh",
                                            "cd /opt/corp && ./join.sh --quiet", "/usr/bin/true "}));
        // The first call took the scripts; a second client must not be told to run them again.
        EXPECT_FALSE(c->GetPostScriptsOption());
        // The scripts were downloaded before the state became CONNECTED.
        auto all = profiles.LoadAll(kv::kRootUid);
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), 2u);
        EXPECT_EQ((*all)[1].username, wantUser[policy]);
        EXPECT_EQ((*all)[1].isDefault, "true");
        EXPECT_EQ((*all)[0].isDefault, "false");
        // Whatever the policy says about the user name, the password must not reach the profile
        // file.
        EXPECT_THAT(ReadFile(profileFile), ::testing::Not(HasSubstr("pw-secret")));

        struct stat st {};
        ASSERT_EQ(stat((folder + "/first.sh").c_str(), &st), 0);
        // The file was written from a download, so it needs the execute bits set for it to run.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        std::vector<std::string> asked;
        for (auto& r : Appliance::Get().Requests())
            if (r["path"] == "/__api__/v1/client/kvpostconnectionscript/file") asked.push_back(r["query"]);
        // The plus sign has to be sent as %2B, because a bare one in a query is commonly read as a
        // space.
        EXPECT_EQ(asked, (std::vector<std::string>{"scriptName=first.sh", "scriptName=b%2Bc.sh",
                                                   "scriptName=missing.sh"}));
        c->Stop();
        TearDown();
    }
}

// The appliance's scripts are bounded: 32 names and local options together, 1 MiB a script.
TEST_F(ControllerTest, PostConnectionScriptsAreBoundedInCountAndSize) {
    requestTimeout = 15s;
    make();
    std::string names;
    // Builds "n0.sh|n1.sh|" and so on up to n39.sh. These 40 names alone exceed the limit of 32,
    // so the local option behind them is dropped as well.
    for (int i = 0; i < 40; ++i) names += fmt::format("{}n{}.sh", i ? "|" : "", i);
    const Json options = {{{"type", "remote"}, {"scripts", names}},
                          {{"type", "local"}, {"dir", ""}, {"path", "/usr/bin/true"}, {"args", ""}}};
    // The sizes sit on both sides of the limit: n1.sh has exactly 1 MiB and is taken, n2.sh has
    // one byte more and is not. The names without a route of their own get a 404 with a short
    // body.
    Json files = {{{"query", "scriptName=n0.sh"}, {"reply", {{"status", 200}, {"bodyText", "#!/bin/sh\n"}}}},
                  {{"query", "scriptName=n1.sh"}, {"reply", {{"status", 200}, {"fillBytes", 1 << 20}}}},
                  {{"query", "scriptName=n2.sh"}, {"reply", {{"status", 200}, {"fillBytes", (1 << 20) + 1}}}},
                  {{"reply", {{"status", 404}, {"bodyText", "no"}}}}};
    Appliance::Get().Load(scriptScenario(options, std::move(files)), true);
    c->Start(startOptions());
    ASSERT_TRUE(waitState(State::CONNECTED));

    const std::string folder = dir.Path() + "/postscript";
    auto scripts = c->GetPostScriptsOption();
    ASSERT_TRUE(scripts);
    // A script is offered to the client if it was answered with 200 and is within the size: n0.sh
    // and n1.sh. The short 404 bodies are saved but not listed.
    EXPECT_EQ(scripts->scripts, (std::vector<std::string>{folder + "/n0.sh", folder + "/n1.sh"}));
    EXPECT_EQ(std::filesystem::file_size(folder + "/n1.sh"), 1u << 20);
    // Every body at most 1 MiB is saved, whatever its status; the longer one is not, not even in part.
    std::vector<std::string> saved;
    for (const auto& e : std::filesystem::directory_iterator(folder)) saved.push_back(e.path().filename());
    // 32 names are asked for, and n2.sh leaves no file: 31.
    EXPECT_EQ(saved.size(), 31u);
    EXPECT_EQ(std::count(saved.begin(), saved.end(), "n2.sh"), 0);
    const auto asked = scriptQueries();
    ASSERT_EQ(asked.size(), 32u);
    // Counted from 0, the thirty-second name is n31.sh; nothing is asked for beyond it.
    EXPECT_EQ(asked.back(), "scriptName=n31.sh");
    c->Stop();
}

// Downloads that never answer hold nothing up: the state stays CONNECTING while they run, a state
// query and a stop are answered at once and the stop ends them, whether the transport connects in
// its own task or inside the start. Without a stop they end with the time the scripts are given.
TEST_F(ControllerTest, StalledScriptDownloadsHoldUpNeitherAStateQueryNorAStop) {
    std::string names;
    for (int i = 0; i < 10; ++i) names += fmt::format("{}s{}.sh", i ? "|" : "", i);
    const std::string scenario = scriptScenario(Json::array({{{"type", "remote"}, {"scripts", names}}}),
                                                Json::array({{{"reply", {{"fault", "stall"}}}}}));
    auto waitDownload = [this] {
        // At most 3000 looks of 10 ms, about 30 s: a bound for a hang on a slow machine, not an
        // expected time.
        for (int i = 0; i < 3000 && scriptQueries().empty(); ++i) std::this_thread::sleep_for(10ms);
        return !scriptQueries().empty();
    };
    for (TestBehaviour b : {TestBehaviour::ConnectLater, TestBehaviour::ConnectNow}) {
        SCOPED_TRACE(static_cast<int>(b));
        SetUp();
        // Far above the 2 s allowed below, so a stop that waited for the stalled request to time
        // out would fail the test.
        requestTimeout = 15s;
        plan->byProtocol["sslvpn"] = b;
        make();
        Appliance::Get().Load(scenario, true);
        // With ConnectNow the start itself is held by the download, so it needs a thread of its
        // own while the test queries and stops.
        std::jthread start([this] { c->Start(startOptions()); });
        ASSERT_TRUE(waitDownload());

        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c->CurrentState(), State::CONNECTING);
        // Scripts become available with CONNECTED, so while the downloads run there is nothing to
        // take.
        EXPECT_FALSE(c->GetPostScriptsOption());
        c->GetStatistics();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        t0 = std::chrono::steady_clock::now();
        c->Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        start.join();
        EXPECT_EQ(c->CurrentState(), State::DISCONNECTED);
        EXPECT_EQ(scriptQueries().size(), 1u);  // none after the stop
        TearDown();
    }

    SetUp();
    requestTimeout = 15s;
    // One limit for all scripts together: the first stalled download uses it up, so the nine names
    // left are not asked for and the tunnel still connects.
    scriptLimits.total = 1500ms;
    make();
    Appliance::Get().Load(scenario, true);
    const auto t0 = std::chrono::steady_clock::now();
    c->Start(startOptions());
    ASSERT_TRUE(waitState(State::CONNECTED));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // ten stalled downloads took 150 s
    EXPECT_FALSE(c->GetPostScriptsOption());
    EXPECT_EQ(scriptQueries().size(), 1u);
    c->Stop();
}

// A "failed" result, and an evaluation that throws (taken as an evaluation error), both stop the
// tunnel with the endpoint-check content.
TEST_F(ControllerTest, FailedRecurringCheckStopsWithItsContent) {
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "the evaluation throws" : "the result is failed");
        plan->byProtocol["sslvpn"] = TestBehaviour::ConnectNow;
        // A period of 1 with the fixture's unit means one evaluation about every 50 ms, so the
        // failure comes soon after the connection.
        epc = EPCSetting{
            .recurringMode = 1, .recurringPeriod = 1, .logDetailMessage = 0, .showCustomMessage = 3};
        // The throwing case keeps a passing result, so that the exception alone can be the reason
        // for the stop.
        epcResult = throws ? R"({"epcStatus":"pass"})" : R"({"epcStatus":"failed"})";
        epcThrows = throws;
        make();
        Appliance::Get().Load("start_connect.json");
        c->Start(startOptions());
        // Before its first start a controller is DISCONNECTED as well. The transport connects
        // inside Start(), so that state is past by now and what is seen here is the end of the
        // tunnel.
        ASSERT_TRUE(waitState(State::DISCONNECTED));
        // The stop publishes its content after DISCONNECTED, so the wait for the state is not
        // enough: the list could still be empty.
        c->WaitBackground();
        {
            std::lock_guard l(rec.mu);
            ASSERT_EQ(rec.contents.size(), 1u);
            const std::string want =
                R"({"messageToken":"RVG_AUTHENTICATION_ERROR_EPC_BLOCK","defaultMessage":"Epc failed. EndPoint Security set to block the device.","showCustomMessage":3,"epcCustomMessageLocation":"https://)" +
                Appliance::Get().Server() + R"(/cgi-bin/epcquarantine?action=show"})";
            EXPECT_EQ(rec.contents[0]->ToJson().dump(), want);
            // The next round expects exactly one content again.
            rec.contents.clear();
        }
        TearDown();
    }
}

// The appliance's period is taken as 1 to 1000000 minutes: 0 or less would evaluate without pause,
// and a period too long for the clock would wrap around to one in the past.
TEST_F(ControllerTest, RecurringPeriodIsBounded) {
    // At one evaluation per 50 ms the wait of 500 ms holds about ten; 40 leaves room for a slow
    // machine and is still far below a loop without pause. The largest int, with a unit of a real
    // minute, must give none.
    struct Case {
        int period;
        std::chrono::nanoseconds unit;
        int most;  // evaluations within the wait below
    } const cases[] = {
        {0, 50ms, 40},  // one every unit, not thousands
        {-5, 50ms, 40},
        {std::numeric_limits<int>::max(), std::chrono::minutes(1), 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.period);
        plan->byProtocol["sslvpn"] = TestBehaviour::ConnectNow;
        epc = EPCSetting{.recurringMode = 1, .recurringPeriod = k.period};
        // Set before make(), which copies the unit into the controller's options.
        epcUnit = k.unit;
        evaluations = 0;
        make();
        Appliance::Get().Load("start_connect.json");
        c->Start(startOptions());
        ASSERT_TRUE(waitState(State::CONNECTED));
        std::this_thread::sleep_for(500ms);
        EXPECT_LE(evaluations.load(), k.most);
        c->Stop();
        TearDown();
    }
}

TEST_F(ControllerTest, StopAndCancelInEveryPhaseAreBoundedAndLeaveNoThread) {
    // Warm the HTTPS client up so its one-time set-up does not count.
    make();
    Appliance::Get().Load("start_connect.json");
    c->Start(startOptions());
    // The result is not checked: this round is there to let the client create what it keeps.
    waitState(State::CONNECTED);
    c->Stop();
    TearDown();

    // The points at which a tunnel can be asked to end: in its negotiation, connected, cancelled
    // while the appliance no longer answers, after a refused start, and in a start that hangs in a
    // request.
    enum class Phase {
        Negotiating,
        Connected,
        CancelStalled,
        FailedWithRecurringCheck,
        LogoutDuringStalledStart
    };
    for (Phase phase : {Phase::Negotiating, Phase::Connected, Phase::CancelStalled,
                        Phase::FailedWithRecurringCheck, Phase::LogoutDuringStalledStart}) {
        SCOPED_TRACE(static_cast<int>(phase));
        plan = std::make_shared<TestTransportPlan>();
        plan->byProtocol["sslvpn"] =
            phase == Phase::Connected ? TestBehaviour::ConnectLater : TestBehaviour::Pending;
        epc.reset();
        if (phase == Phase::FailedWithRecurringCheck)
            epc = EPCSetting{.recurringMode = 1, .recurringPeriod = 1};
        // Taken before the controller exists, so whatever thread a start, a stop or the recurring
        // check adds and leaves behind shows up in the difference.
        const int before = ThreadCount();
        make();
        const auto t0 = std::chrono::steady_clock::now();
        switch (phase) {
            case Phase::Negotiating:
                Appliance::Get().Load("start_connect.json");
                c->Start(startOptions());
                c->Stop();
                break;
            case Phase::Connected:
                Appliance::Get().Load("start_connect.json");
                c->Start(startOptions());
                ASSERT_TRUE(waitState(State::CONNECTED));
                c->Stop();
                break;
            case Phase::CancelStalled:
                Appliance::Get().Load("start_connect.json");
                c->Start(startOptions());
                // Loaded after the start, so that the tunnel is under way normally and it is the
                // cancel's logout that gets no answer; the limit for the whole logout has to end
                // it.
                Appliance::Get().Load("stalled.json");
                EXPECT_EQ(c->Cancel(true), R"({"status":0,"state":1286})");
                break;
            case Phase::FailedWithRecurringCheck:
                // The check is configured but the start is refused, so a recurring check that went
                // on without a tunnel would show up as a thread left over.
                Appliance::Get().Load("start_refused.json");
                EXPECT_THAT(c->Start(startOptions()), HasSubstr(R"("state":1281)"));
                c->Stop();
                break;
            case Phase::LogoutDuringStalledStart: {
                Appliance::Get().Load("stalled.json");
                std::string reply;
                std::jthread start([&] { reply = c->Start(startOptions()); });
                // Gives the start time to reach its stalled request. StopForLogout() looks at the
                // state first and would do nothing if the start had not yet made it CONNECTING.
                std::this_thread::sleep_for(200ms);
                c->StopForLogout();
                start.join();
                // The stopped start leaves the state to the stop and asks the appliance for nothing.
                EXPECT_EQ(reply, R"({"status":0,"state":1280})");
                break;
            }
        }
        // For the cancel this waits for the stop itself; it is inside the measured time, so a stop
        // that hangs counts against the limit.
        c->WaitBackground();
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, 8s);
        EXPECT_EQ(c->CurrentState(), State::DISCONNECTED);
        // Compared while the controller still exists: the threads must end with the stop, not just
        // with the destructor.
        EXPECT_EQ(ThreadCount(), before);
        TearDown();
    }
}

// Only root's login starts the upgrade; the user's switch is taken from the settings the login began
// with, whatever the settings file says meanwhile. Another user's start goes on with the version
// installed, whether a newer one is offered or required.
TEST_F(ControllerTest, UpgradeHandOff) {
    constexpr std::int64_t kMember = 1000;
    struct Case {
        const char* scenario;
        const char* script;  // the installed upgrade script
        std::int64_t owner;
        bool userDisabled;  // in the settings as the login began; the file says the other
        const char* reply;  // null: the start goes on to the VPN parameters
        bool scriptRuns;
    };
    const std::string ran = dir.Path() + "/ran";
    // The script leaves a file behind, which is the proof that it was really run.
    const std::string good = "#!/bin/sh\necho ran > " + ran + "\n";
    const char* tooLow =
        R"({"status":1,"state":1281,"content":{"defaultMessage":"Current version is too low to connect to server, please upgrade Koravel!"}})";
    // The cases cross three things: whether the newer version is offered or required, who logged
    // in, and the user's switch. The interpreter that does not exist makes the script fail to
    // start, which must come back as an error and not as a hand-off.
    const Case cases[] = {
        {"upgrade.json", good.c_str(), kv::kRootUid, false,
         R"({"status":0,"state":1280,"content":{"zorvik":true}})", true},
        {"upgrade.json", "#!/nonexistent/sh\n", kv::kRootUid, false,
         R"({"status":1,"state":1281,"content":{"defaultMessage":"Failed to upgrade Koravel."}})", false},
        {"upgrade.json", good.c_str(), kv::kRootUid, true, nullptr, false},
        {"upgrade_too_old.json", good.c_str(), kv::kRootUid, true, tooLow, false},
        {"upgrade.json", good.c_str(), kMember, false, nullptr, false},
        {"upgrade_too_old.json", good.c_str(), kMember, false, nullptr, false},
        {"upgrade_too_old.json", good.c_str(), kMember, true, nullptr, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << k.scenario << " uid " << k.owner << (k.userDisabled ? " disabled" : ""));
        // The file of an earlier case would otherwise pass for this one's run.
        std::filesystem::remove(ran);
        WriteFile(dir.Path() + "/Zorviker", "");
        WriteFile(dir.Path() + "/kvupgrade.sh", k.script);
        setting::Config settings;
        settings.disableZorvik = k.userDisabled;
        Appliance::Get().BeginLogin(k.owner, settings);
        // The file says the opposite of what the login was given, so a start that read the file
        // again would end with the other case's reply.
        WriteFile(Appliance::Get().SettingFile(), k.userDisabled ? "{}" : R"({"disableZorvik":true})");
        make();
        Appliance::Get().Load(k.scenario);
        const std::string reply = c->Start(startOptions());
        if (k.reply) {
            EXPECT_EQ(reply, k.reply);
            // A start that handed over to the upgrade, or failed at it, must not have asked for
            // the tunnel's parameters.
            EXPECT_TRUE(vpnQueries().empty());
        } else {
            EXPECT_THAT(reply, ::testing::Not(HasSubstr("zorvik")));
            EXPECT_FALSE(vpnQueries().empty()) << "the start went no further";
        }
        // The script runs on after Start() has returned, so its end is awaited, for up to 5 s,
        // before the file is looked for.
        for (int i = 0; i < 500 && c->RunningUpgradeScripts() > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(std::filesystem::exists(ran), k.scriptRuns);
        if (k.owner != kv::kRootUid) {
            // Another user's start must not even download the archive, not just leave it unused.
            for (auto& r : Appliance::Get().Requests()) EXPECT_NE(r["path"], "/Koravel-amd64.tar.gz");
        }
        TearDown();
    }
    // The appliance and its settings file are shared by all tests in the process, so both are put
    // back.
    WriteFile(Appliance::Get().SettingFile(), "{}");
    Appliance::Get().BeginLogin(kv::kRootUid);
    // The per-connection switch skips the check: no version request at all.
    make();
    Appliance::Get().Load("upgrade.json");
    c->Start(startOptions(true));
    for (auto& r : Appliance::Get().Requests()) EXPECT_NE(r["path"], "/__api__/v1/client/kvversion");
}

// The transports' MTU is the one of the settings the login began with: a change of the settings file
// reaches no start of that login (a second start included), only the next login's.
TEST_F(ControllerTest, TheTransportsMtuIsTheOneTheLoginBeganWith) {
    plan->byProtocol["sslvpn"] = TestBehaviour::ConnectNow;
    setting::Config settings;
    settings.mtu = 1300;
    Appliance::Get().BeginLogin(kv::kRootUid, settings);
    // The file differs from the login's settings from the beginning, so the first start already
    // shows which of the two counts.
    WriteFile(Appliance::Get().SettingFile(), R"({"mtu":1400})");
    make();
    Appliance::Get().Load("start_connect.json");
    // The first two starts belong to one login and keep 1300; the third comes after a new login
    // with 1400.
    for (const std::uint64_t want : {1300u, 1300u, 1400u}) {
        SCOPED_TRACE(want);
        if (want == 1400u) {
            settings.mtu = 1400;
            Appliance::Get().BeginLogin(kv::kRootUid, settings);
        }
        const std::size_t n = plan->links.size();
        c->Start(startOptions());
        // Exactly one link for each start, so the last one is this round's and not an older one
        // with the same value.
        ASSERT_EQ(plan->links.size(), n + 1);
        auto mtu = streamsession::ConfiguredMtu(plan->links.back());
        ASSERT_TRUE(mtu) << mtu.error().message;
        EXPECT_EQ(*mtu, std::optional<std::uint64_t>(want));
        c->Stop();
    }
    WriteFile(Appliance::Get().SettingFile(), "{}");
}

// A stop or reset while a start runs: the start ends at its next step without a further request
// to the appliance (no fallback, no VPN parameters after the installer download, no logout of its
// own), leaves the state to that stop, and the stop logs out once and takes the host back. The
// archive download keeps the session's context under its own longer limit, so the stop ends it
// instead of waiting out the 90 seconds. The dispatcher interrupts the start first (the stop then
// waits for the request lock); a stop of the controller marks it itself.
TEST_F(ControllerTest, AStopDuringAStartEndsItWithoutAFurtherRequest) {
    enum class During { Download, DtlsHandshake };
    struct Case {
        During during;
        bool interruptFirst;
    };
    const Case cases[] = {
        {During::Download, false}, {During::DtlsHandshake, false}, {During::DtlsHandshake, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << static_cast<int>(k.during) << (k.interruptFirst ? " interrupted" : ""));
        plan = std::make_shared<TestTransportPlan>();
        // The transport stays in its handshake until it is stopped and then reports a failure,
        // which the start must not take as a reason to try the next protocol.
        plan->byProtocol["dtlsvpn"] = TestBehaviour::FailWhenStopped;
        // Without the marker file the start skips the upgrade step and goes straight to the
        // parameters; the download case puts it back.
        std::filesystem::remove(dir.Path() + "/Zorviker");
        Json routes = Json::array();
        if (k.during == During::Download) {
            WriteFile(dir.Path() + "/Zorviker", "");
            WriteFile(dir.Path() + "/kvupgrade.sh", "#!/bin/sh\n");
            // Read as 2, 15 and the low 16 bits, the offered version is 2.15.301, one above the
            // controller's 2.15.300, and the minimum is 2.15.0: an upgrade is offered and its
            // download begins.
            routes.push_back({{"path", "/__api__/v1/client/kvversion"},
                              {"reply",
                               {{"status", 200},
                                {"body", {{"linuxMinGoodVer", "0x020f0000"}, {"linuxVer", "0x020f012d"}}}}}});
            routes.push_back({{"path", "/Koravel-amd64.tar.gz"}, {"reply", {{"fault", "stall"}}}});
        }
        // The parameters name a second protocol, so a fallback made by mistake would show up in
        // the list of started transports.
        routes.push_back({{"path", "/__api__/v1/client/vpnparameters"},
                          {"reply",
                           {{"status", 200},
                            {"body",
                             {{"clientIPv4", "203.0.113.10"},
                              {"selectedProtocol", "dtlsvpn"},
                              {"secondaryProtocol", {"sslvpn"}}}}}}});
        routes.push_back({{"path", "/__api__/v1/logon/logout"},
                          {"reply", {{"status", 200}, {"body", {{"status", "success"}}}}}});
        make();
        Appliance::Get().Load(Json{{"routes", routes}}.dump(), true);
        EXPECT_FALSE(c->InterruptStart()) << "no start runs";

        std::string reply;
        std::jthread start([&] { reply = c->Start(startOptions()); });
        // The start is where the case wants it once the archive was asked for, or once the
        // transport was started. Stopping earlier would test another step.
        auto underWay = [&] {
            if (k.during == During::DtlsHandshake) {
                std::lock_guard l(plan->mu);
                return !plan->started.empty();
            }
            for (auto& r : Appliance::Get().Requests())
                if (r["path"] == "/Koravel-amd64.tar.gz") return true;
            return false;
        };
        for (int i = 0; i < 3000 && !underWay(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(underWay());
        // Requests from here on are the ones made after the stop; the list is compared further
        // down.
        const std::size_t before = Appliance::Get().Requests().size();
        const auto t0 = std::chrono::steady_clock::now();
        if (k.interruptFirst) {
            EXPECT_TRUE(c->InterruptStart());
            start.join();
            // No stop has run yet, so the reply gives the state as the start left it: still
            // CONNECTING.
            EXPECT_EQ(reply, R"({"status":0,"state":1280})");
            EXPECT_EQ(Appliance::Get().Requests().size(), before)
                << "the interrupted start asked the appliance";
        }
        EXPECT_EQ(c->Stop(), R"({"status":0,"state":1285})");
        // Already joined when the start was interrupted first.
        if (start.joinable()) start.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_EQ(reply, R"({"status":0,"state":1280})");

        const auto all = Appliance::Get().Requests();
        std::vector<std::string> after;
        for (std::size_t i = before; i < all.size(); ++i) after.push_back(all[i]["path"]);
        // One logout in all: neither a second one by the start nor a further request for
        // parameters.
        EXPECT_EQ(after, std::vector<std::string>{"/__api__/v1/logon/logout"}) << "only the stop's logout";
        EXPECT_EQ(plan->started, k.during == During::DtlsHandshake ? std::vector<std::string>{"dtlsvpn"}
                                                                   : std::vector<std::string>{});
        {
            std::lock_guard l(rec.mu);
            // A start that was stopped has not failed; a client must not be shown
            // CONNECTING_FAILED on the way to DISCONNECTED.
            for (auto& [from, to] : rec.states) EXPECT_NE(to, State::CONNECTING_FAILED);
            // The route is added after the upgrade step and before the transport, so the download
            // case has not got that far.
            EXPECT_EQ(rec.routeAdds, k.during == During::DtlsHandshake ? 1 : 0);
            EXPECT_EQ(rec.applianceRouteDeletes, 1);
            EXPECT_EQ(rec.watchersStarted, 0);
        }
        EXPECT_EQ(c->CurrentState(), State::DISCONNECTED);
        EXPECT_EQ(c->RunningUpgradeScripts(), 0u);
        TearDown();
        rec.states.clear();
        rec.routeAdds = rec.applianceRouteDeletes = rec.watchersStarted = rec.watchersStopped = 0;
    }
}

// The stop's debug line names the function that asked for the stop, not the wrapper it came
// through: the appliance's logout of the session, and a transport's request through its link.
TEST_F(ControllerTest, TheStopLogNamesItsCaller) {
    const std::string log = dir.Path() + "/service.log";
    ASSERT_TRUE(logger::InitLogger(log, true));
    logger::SetDebugMode(true);
    make();
    Appliance::Get().Load("start_connect.json");
    c->Start(startOptions());
    ASSERT_TRUE(waitState(State::CONNECTED));
    // The log is matched against these line numbers, so the call has to stay on the very next
    // line; below, the link's request has to stay directly above the line that computes its
    // number.
    const int line = __LINE__ + 1;
    c->StopForLogout();
    // A second tunnel, because the first one was ended by the logout and the link's request needs
    // a live session.
    c->Start(startOptions());
    ASSERT_TRUE(waitState(State::CONNECTED));
    plan->links.back().RequestStop();
    const int linkLine = __LINE__ - 1;
    // The link's request is carried out by a background task, so its log line may not have been
    // written yet.
    c->WaitBackground();
    logger::SetDebugMode(false);
    logger::Close();
    const std::string written = ReadFile(log);
    const std::string test = "TheStopLogNamesItsCaller_Test::TestBody()";
    EXPECT_THAT(written, HasSubstr(test + " (file " + __FILE__ + " Line No." + std::to_string(line) + ")"));
    EXPECT_THAT(written,
                HasSubstr(test + " (file " + __FILE__ + " Line No." + std::to_string(linkLine) + ")"));
}

// The reconnect after a broken connection, by what the appliance answers: the session-status
// replies in order, the disconnect information and the new login.
TEST_F(ControllerTest, ReconnectByTheAppliancesAnswers) {
    // How the reconnect ends: a second tunnel is connected, the session is ended without a logout,
    // or the queries run out and the session is ended with one.
    enum class End { Restarted, Cancelled, Expired };
    const Json closed = {{"fault", "close"}};
    // Four queries without an answer before the fifth is answered. The cases compare this with the
    // same answer coming at once.
    const Json fourFailures = Json::array({closed, closed, closed, closed});
    auto status = [](int code, Json body) { return Json{{"status", code}, {"body", std::move(body)}}; };
    auto then = [](Json list, Json last) {
        list.push_back(std::move(last));
        return list;
    };
    const Json active = status(200, {{"status", "active"}});
    struct Case {
        const char* name;
        Json statusReplies;     // one reply each query; the last repeats
        Json disconnectInfo;    // null: no route (404, an empty body)
        const char* reloginStatus;  // the appliance's verdict on a new login; null: no login route
        End end;
        bool reloginTried;
    };
    // The same answer can lead to different ends. A "notfound" or a 401 at the first query cancels
    // the session, but after four unanswered queries it leads to a new login. An active session is
    // restarted unless the disconnect information carries code 6 or a logout by schedule is
    // forced.
    const Case cases[] = {
        {"notfound at once", Json::array({status(200, {{"status", "notfound"}})}), nullptr, "success",
         End::Cancelled, false},
        {"notfound after four failures", then(fourFailures, status(200, {{"status", "notfound"}})), nullptr,
         "success", End::Restarted, true},
        {"notfound, the new login refused", then(fourFailures, status(200, {{"status", "notfound"}})), nullptr,
         "failure", End::Cancelled, true},
        {"forced logout by schedule",
         Json::array({status(200, {{"status", "active"}, {"forceUserLogoutBySchedule", true}})}), nullptr,
         nullptr, End::Cancelled, false},
        {"active, disconnect code 6", Json::array({active}), status(200, {{"errCode", 6}, {"errMsg", "kicked"}}),
         nullptr, End::Cancelled, false},
        {"active, another disconnect code", Json::array({active}),
         status(200, {{"errCode", 3}, {"errMsg", "link"}}), nullptr, End::Restarted, false},
        {"active, disconnect information unreachable", Json::array({active}), closed, nullptr, End::Restarted,
         false},
        {"empty status", Json::array({status(200, {{"status", ""}})}), nullptr, nullptr, End::Cancelled, false},
        {"no status", Json::array({status(200, Json::object())}), nullptr, nullptr, End::Cancelled, false},
        {"401 at once", Json::array({status(401, Json::object())}), nullptr, "success", End::Cancelled, false},
        {"401 after four failures", then(fourFailures, status(401, Json::object())), nullptr, "success",
         End::Restarted, true},
        {"403", Json::array({status(403, Json::object())}), nullptr, nullptr, End::Cancelled, false},
        {"500", Json::array({status(500, Json::object())}), nullptr, nullptr, End::Cancelled, false},
        {"unreachable throughout", Json::array({closed}), nullptr, nullptr, End::Expired, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        plan = std::make_shared<TestTransportPlan>();
        make();
        Json scenario = Json::parse(ReadFile(testing::Testdata("start_connect.json")));
        auto& routes = scenario["routes"];
        routes.push_back({{"method", "GET"}, {"path", "/__api__/v1/client/sessionstatus"},
                          {"replies", k.statusReplies}});
        if (!k.disconnectInfo.is_null())
            routes.push_back({{"method", "GET"}, {"path", "/__api__/v1/client/kvdisconnectinformation"},
                              {"reply", k.disconnectInfo}});
        // The login routes are added just for the cases that name a verdict; their presence does
        // not mean a login is expected, which reloginTried says.
        if (k.reloginStatus) {
            routes.push_back({{"method", "GET"}, {"path", "/__api__/v1/logon"},
                              {"reply", {{"body", {{"logonId", "L9"}}}}}});
            routes.push_back({{"method", "POST"}, {"path", "/__api__/v1/logon/L9/authenticate"},
                              {"reply", {{"body", {{"status", k.reloginStatus}}}}}});
        }
        Appliance::Get().Load(scenario.dump(), true);
        ASSERT_EQ(c->Start(startOptions()), R"({"status":0,"state":1280})");
        ASSERT_TRUE(waitState(State::CONNECTED));

        plan->links.at(0).RequestReconnect();
        const auto deadline = std::chrono::steady_clock::now() + 60s;  // a bound, not a timing
        auto ended = [&] {
            std::lock_guard l(plan->mu);
            // CONNECTED alone could still be the old tunnel before the reconnect has begun, so the
            // second transport has to be there too.
            return k.end == End::Restarted
                       ? plan->started.size() == 2 && c->CurrentState() == State::CONNECTED
                       : c->CurrentState() == State::DISCONNECTED;
        };
        while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(ended()) << static_cast<int>(c->CurrentState());
        c->WaitBackground();
        EXPECT_EQ(plan->started.size(), k.end == End::Restarted ? 2u : 1u);
        // Checked before the final Stop(), so for a restarted tunnel the one stop is that of the
        // broken transport.
        EXPECT_EQ(plan->stops.load(), 1) << "the broken transport is taken down once";

        bool reloginSent = false, loggedOut = false;
        for (auto& r : Appliance::Get().Requests()) {
            if (r["path"] == "/__api__/v1/logon/L9/authenticate") {
                reloginSent = true;
                const Json body = Json::parse(r["body"].get<std::string>());
                // The new login has to use the name and password of the start options, which the
                // controller keeps sealed: this shows that they come back unchanged.
                EXPECT_EQ(body["userName"], "alice");
                EXPECT_EQ(body["password"], "pw-secret");
            }
            if (r["path"] == "/__api__/v1/logon/logout") loggedOut = true;
        }
        EXPECT_EQ(reloginSent, k.reloginTried);
        // A session the appliance has ended or refused is not logged out again; one that was
        // merely unreachable may still exist there.
        EXPECT_EQ(loggedOut, k.end == End::Expired) << "only the expired session is logged out";
        {
            std::lock_guard l(rec.mu);
            EXPECT_NE(std::find(rec.states.begin(), rec.states.end(),
                                std::make_pair(State::CONNECTED, State::RECONNECTING)),
                      rec.states.end());
            if (k.end == End::Restarted) {
                EXPECT_EQ(rec.states.back(), std::make_pair(State::RECONNECTING, State::CONNECTED));
                // One watcher for each of the two tunnels.
                EXPECT_EQ(rec.watchersStarted, 2);
            } else {
                EXPECT_EQ(rec.states.back(), std::make_pair(State::DISCONNECTING, State::DISCONNECTED));
                EXPECT_EQ(rec.watchersStopped, rec.watchersStarted) << "nothing keeps running on the host";
                EXPECT_EQ(rec.applianceRouteDeletes, 1);
            }
        }
        if (k.end == End::Restarted) c->Stop();
        TearDown();
        // Held to the end of the round, while the lists and counters are cleared for the next one.
        std::lock_guard l(rec.mu);
        rec.states.clear();
        rec.routeAdds = rec.routeDeletes = rec.applianceRouteDeletes = 0;
        rec.watchersStarted = rec.watchersStopped = 0;
    }
}

// A stop while the reconnect takes the broken transport down returns only once it is down (the host
// is back before DISCONNECTED); a stop during the reconnect's wait starts no tunnel.
TEST_F(ControllerTest, AStopDuringTheReconnectWaitsForTheHostAndStartsNoTunnel) {
    for (bool whileGoingDown : {true, false}) {
        SCOPED_TRACE(whileGoingDown ? "while the transport goes down" : "in the wait");
        plan = std::make_shared<TestTransportPlan>();
        // Half a second in which the broken transport is still going down, so that the stop
        // arrives in the middle of it.
        plan->stopTime = whileGoingDown ? 500ms : 0ms;
        make();
        Json scenario = Json::parse(ReadFile(testing::Testdata("start_connect.json")));
        // Every query is cut off without an answer, which keeps the reconnect waiting and asking
        // until the stop comes.
        scenario["routes"].push_back({{"method", "GET"},
                                      {"path", "/__api__/v1/client/sessionstatus"},
                                      {"reply", {{"fault", "close"}}}});
        Appliance::Get().Load(scenario.dump(), true);
        c->Start(startOptions());
        ASSERT_TRUE(waitState(State::CONNECTED));
        // Counted with the tunnel up, so its own threads are included and the count afterwards may
        // be lower.
        const int before = ThreadCount();
        plan->links.at(0).RequestReconnect();
        ASSERT_TRUE(waitState(State::RECONNECTING));
        if (!whileGoingDown) std::this_thread::sleep_for(100ms);  // a few failed queries
        EXPECT_EQ(c->Stop(), R"({"status":0,"state":1285})");
        // Read straight after Stop() has returned and before the background wait, which would hide
        // a stop that came back too early.
        EXPECT_EQ(plan->stopsDone.load(), 1) << "DISCONNECTED before the transport was down";
        c->WaitBackground();
        EXPECT_EQ(c->CurrentState(), State::DISCONNECTED);
        // The reconnect must notice the stop and not start a second transport afterwards.
        EXPECT_EQ(plan->started.size(), 1u);
        EXPECT_LE(ThreadCount(), before);
        TearDown();
    }
}

TEST(Throughput, SamplesAtMostOncePerSecondAndKeepsItOverAReset) {
    ThroughputMeter m;
    const auto t0 = ThroughputMeter::Clock::now();
    m.Measure(100, 100, t0);
    EXPECT_EQ(m.Current(), 0);
    // If this sample were taken as the new base, the next one would see no bytes added and give 0.
    m.Measure(1100, 1100, t0 + 500ms);  // within a second: nothing changes
    EXPECT_EQ(m.Current(), 0);
    // The two counters together went from 200 to 2200 in 2 s: 2000 divided by 2 is 1000.
    m.Measure(1100, 1100, t0 + 2s);
    EXPECT_DOUBLE_EQ(m.Current(), 1000);
    // Counters lower than the last sample would give a negative rate, so the value measured before
    // stays.
    m.Measure(0, 0, t0 + 3s);  // counters reset
    EXPECT_DOUBLE_EQ(m.Current(), 1000);
}

}  // namespace
}  // namespace tunnel
