#include "service/app/ipc/dispatcher.h"

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/jsontext/members.h"
#include "common/kv/cut.h"
#include "common/tlv/tlv.h"
#include "service/app/kvapp/kvapp.h"
#include "service/locale/locale.h"

namespace {

using constants::Message;
using constants::State;
using json = nlohmann::ordered_json;

struct Reply {
    int code;
    std::string text;
};

std::string frameOf(int code, std::string_view text) { return tlv::Encode(static_cast<std::uint8_t>(code), text).value(); }

Reply decode(const std::string& frame) {
    auto d = tlv::Decode(frame);
    EXPECT_TRUE(d.text) << "reply frame does not verify";
    return {d.code, d.text ? *d.text : std::string()};
}

// Doubles of every neighbour; an entry left empty answers without a reply.
// A neighbour's handler of the request alone.
using RequestFunc = std::function<std::optional<std::string>(std::string_view request)>;

struct Fakes final : ipc::Profiles, ipc::Login, ipc::Tunnel, ipc::Client, ipc::Info {
    RequestFunc loadProfile, addProfile, deleteProfile, editProfile, switchDefaultProfile;
    RequestFunc login, getSetting, setSetting, proxyAuth;
    std::function<std::optional<std::string>()> about, clearLogs;
    std::function<std::optional<std::string>(const std::string&)> tunnelStart;
    std::function<std::optional<std::string>()> tunnelStop;
    std::function<std::optional<std::string>(bool)> tunnelCancel;
    std::function<void()> tunnelStopForLogout;
    std::function<bool()> tunnelInterruptStart;
    std::string stopCaller;  // the function the last stop names as its caller
    std::function<json()> tunnelStatistics;
    std::function<std::optional<json>()> postScriptsOption;
    std::function<void()> loginReset;
    std::function<std::string()> loginProfile;
    std::function<bool()> isPasswordChanged;
    std::function<void(const std::string&, const std::optional<setting::Config>&, std::int64_t)> beginLogin;
    std::function<bool(const std::string&)> checkBypassRule;
    std::function<kv::Result<setting::Config>()> getConfig;
    RequestFunc addCertificate;
    std::function<bool(std::string_view)> probes;

    template <class F, class... A>
    static auto call(const F& f, A&&... a) -> decltype(f(std::forward<A>(a)...)) {
        using R = decltype(f(std::forward<A>(a)...));
        if (!f) {
            if constexpr (std::is_void_v<R>) return;
            else return R{};
        }
        return f(std::forward<A>(a)...);
    }

    std::optional<std::string> Load(std::string_view r, const ipc::Caller&) override { return call(loadProfile, r); }
    std::optional<std::string> Add(std::string_view r, const ipc::Caller&) override { return call(addProfile, r); }
    std::optional<std::string> Delete(std::string_view r, const ipc::Caller&) override {
        return call(deleteProfile, r);
    }
    std::optional<std::string> Edit(std::string_view r, const ipc::Caller&) override { return call(editProfile, r); }
    std::optional<std::string> SwitchDefaultProfile(std::string_view r, const ipc::Caller&) override {
        return call(switchDefaultProfile, r);
    }
    bool Probes(std::string_view r) override { return call(probes, r); }
    std::optional<std::string> Handle(std::string_view r) override { return call(login, r); }
    void Reset() override { call(loginReset); }
    std::string GetProfile() override { return call(loginProfile); }
    bool IsPasswordChanged() override { return call(isPasswordChanged); }
    std::optional<std::string> Start(const std::string& o) override { return call(tunnelStart, o); }
    std::optional<std::string> Stop(std::source_location where) override {
        stopCaller = where.function_name();
        return call(tunnelStop);
    }
    std::optional<std::string> Cancel(bool flag) override { return call(tunnelCancel, flag); }
    void StopForLogout(std::source_location where) override {
        stopCaller = where.function_name();
        call(tunnelStopForLogout);
    }
    bool InterruptStart() override { return call(tunnelInterruptStart); }
    json Statistics() override { return call(tunnelStatistics); }
    std::optional<json> PostScriptsOption() override { return call(postScriptsOption); }
    std::optional<std::string> GetSetting(std::string_view r, const ipc::Caller&) override {
        return call(getSetting, r);
    }
    std::optional<std::string> SetSetting(std::string_view r, const ipc::Caller&) override {
        return call(setSetting, r);
    }
    std::optional<std::string> ProxyAuth(std::string_view r, const ipc::Caller&) override { return call(proxyAuth, r); }
    void BeginLogin(const std::string& s, const std::optional<setting::Config>& c, std::int64_t owner) override {
        call(beginLogin, s, c, owner);
    }
    bool CheckBypassRule(const std::string& s) override { return call(checkBypassRule, s); }
    kv::Result<setting::Config> GetConfig() override {
        if (!getConfig) return kv::Fail("no settings");
        return getConfig();
    }
    std::optional<std::string> About() override { return call(about); }
    std::optional<std::string> ClearLogs(const ipc::Caller&) override { return call(clearLogs); }

    struct CertificateStore final : ipc::Certificates {
        Fakes& f;
        explicit CertificateStore(Fakes& owner) : f(owner) {}
        std::optional<std::string> Load(std::string_view, const ipc::Caller&) override { return std::nullopt; }
        std::optional<std::string> Add(std::string_view r, const ipc::Caller&) override {
            return call(f.addCertificate, r);
        }
        std::optional<std::string> Delete(std::string_view, const ipc::Caller&) override { return std::nullopt; }
    } certificates{*this};

    ipc::Neighbours All() {
        return {.profiles = this,
                .login = this,
                .tunnel = this,
                .client = this,
                .info = this,
                .certificates = &certificates};
    }
};

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        locale::InitializeFrom("/nonexistent-locales");
        // Every handler records the request it got and answers with its name.
        auto recorder = [this](std::string name) {
            return [this, name](std::string_view req) -> std::optional<std::string> {
                std::lock_guard guard(seenLock);
                seen.emplace_back(name, std::string(req));
                return json{{"status", 0}, {"handler", name}}.dump();
            };
        };
        h.loadProfile = recorder("loadProfile");
        h.addProfile = recorder("addProfile");
        h.deleteProfile = recorder("deleteProfile");
        h.editProfile = recorder("editProfile");
        h.login = recorder("login");
        h.getSetting = recorder("getSetting");
        h.proxyAuth = recorder("proxyAuth");
        h.tunnelStop = [this] {
            seen.emplace_back("tunnelStop", "");
            return std::optional<std::string>(R"({"status":0,"state":1285})");
        };
        h.tunnelCancel = [this](bool flag) {
            seen.emplace_back("tunnelCancel", flag ? "true" : "false");
            return std::optional<std::string>(R"({"status":0,"state":1286})");
        };
        h.tunnelStart = [this](const std::string& options) {
            seen.emplace_back("tunnelStart", options);
            return std::optional<std::string>(R"({"status":0,"state":1280})");
        };
        h.loginReset = [this] {
            ++resets;
            app.EnterState(State::IDLE);
        };
        // The fixture's client begins a login, so the States the cases enter are its login's.
        send(8, "{}");
        seen.clear();
    }

    // The fixture's client: a member, the owner of the login.
    static constexpr uid_t kOwner = 1000;
    static ipc::Caller member(uid_t uid = kOwner, std::stop_token gone = {}) {
        return ipc::Caller{.root = false, .uid = uid, .gone = std::move(gone)};
    }
    Reply send(int code, std::string_view text) { return decode(d.Manage(frameOf(code, text), member())); }

    Fakes h;
    kvapp::App app;
    ipc::Dispatcher d{app, h.All()};
    std::mutex seenLock;
    std::vector<std::pair<std::string, std::string>> seen;
    int resets = 0;
};

TEST_F(DispatcherTest, StateGateRunsAllowedHandlersAndRefusesOthersWithTheStateQuery) {
    struct Case {
        int code;
        State state;
        const char* handler;  // nullptr: refused
    };
    const Case cases[] = {
        {0, State::IDLE, "loadProfile"},        {0, State::CONNECTED, "loadProfile"},
        {2, State::IDLE, "addProfile"},         {2, State::LOGGING, nullptr},
        {6, State::CONNECT_NOTICE, "editProfile"}, {6, State::LOGGING, nullptr},
        {10, State::LOGGING, "login"},          {10, State::IDLE, nullptr},
        {16, State::NEED_OTP, "login"},         {16, State::NEED_SAML_INFO, "login"},
        {16, State::CONNECT_NOTICE, nullptr},   {16, State::NEED_LOGOUT, nullptr},
        {16, State::CONNECTING, "tunnelCancel"}, {16, State::LOGON_SUCCESS, "login"},
        {16, State::IDLE, nullptr},             {26, State::OTP_FAILED, "login"},
        {30, State::OTP_FAILED, nullptr},       {40, State::CANCELING, "login"},
        {48, State::CONNECTING, "tunnelStop"},  {48, State::RECONNECTING, "tunnelStop"},
        {48, State::IDLE, nullptr},
        {60, State::NEED_CERT, "getSetting"},   {66, State::IDLE, "proxyAuth"},
        {66, State::LOGGING, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " in state " << static_cast<int>(c.state));
        app.EnterState(c.state);
        app.OnContentHook(std::make_shared<kvapp::JsonContent>(json{{"defaultMessage", "stored"}}));
        seen.clear();
        Reply r = send(c.code, "{}");
        EXPECT_EQ(r.code, c.code + 1);
        if (c.handler) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].first, c.handler);
        } else {
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(r.text, json({{"status", 0},
                                    {"state", static_cast<std::uint64_t>(c.state)},
                                    {"content", {{"defaultMessage", "stored"}}}})
                                  .dump());
        }
    }
}

TEST_F(DispatcherTest, CodesWithoutAnEntryAreUnknown) {
    const std::pair<int, int> cases[] = {{54, 55}, {70, 71}, {72, 73}, {1, 2}, {47, 48}, {254, 254}, {255, 255}};
    for (auto [code, replyCode] : cases) {
        Reply r = send(code, R"({"ctx":"c"})");
        EXPECT_EQ(r.code, replyCode);
        EXPECT_EQ(r.text, R"({"status": 1, "content": {"defaultMessage": "Unknown message type."},"ctx":"c"})");
    }
}

TEST_F(DispatcherTest, BrokenFramesGetErrorFramesOfCodePlusOneWrapping) {
    ipc::Dispatcher dispatcher(app, h.All());
    const std::pair<int, int> cases[] = {{46, 47}, {254, 255}, {255, 0}};
    for (auto [code, replyCode] : cases) {
        std::string frame = frameOf(code, R"({"ctx":"a"})");
        frame[frame.size() - 3] ^= 1;  // a changed signature digit
        Reply r = decode(dispatcher.Manage(frame));
        EXPECT_EQ(r.code, replyCode);
        EXPECT_EQ(r.text, R"({"status": 1, "content": {"defaultMessage": "Failed to decode ipc data."}})");
    }
    // Not even a header.
    Reply r = decode(dispatcher.Manage(std::string("\x2e", 1)));
    EXPECT_EQ(r.code, 47);
}

// A request is handled only within the parse bound of JSON from outside; a deeper one is answered as
// JSON that is not valid, and no handler sees it.
TEST_F(DispatcherTest, RequestsNestedPastTheParseBoundAreInvalidJson) {
    auto request = [](std::size_t depth) {
        return R"({"profile":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    Reply r = send(0, request(jsontext::kMaxParseDepth));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "loadProfile");
    seen.clear();
    r = send(0, request(jsontext::kMaxParseDepth + 1));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.text, R"({"status": 1, "content": {"defaultMessage": "Invalid json data."}})");
    EXPECT_TRUE(seen.empty());
}

TEST_F(DispatcherTest, CtxIsEchoedAsTextAndTagIsOverwritten) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"ctx":"a b"})", R"("ctx":"a b")"}, {R"({"ctx":12})", R"("ctx":"")"},
        {R"({"ctx":{"x":1}})", R"("ctx":"")"}, {R"({"ctx":null})", R"("ctx":"")"},
    };
    for (auto [request, echoed] : cases) {
        seen.clear();
        Reply r = send(0, request);
        EXPECT_NE(r.text.find(echoed), std::string::npos) << r.text;
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].second, R"({"tag":0})") << "ctx is taken out before the handler runs";
    }
    seen.clear();
    Reply r = send(60, R"({"tag":99,"setting":"mtu"})");
    EXPECT_EQ(r.text.find("ctx"), std::string::npos);
    EXPECT_EQ(seen.at(0).second, R"({"tag":60,"setting":"mtu"})");
}

TEST_F(DispatcherTest, StateQueryShowsStoredContentAndOnceThePostScripts) {
    Reply idle = send(46, R"({"ctx":"a"})");
    EXPECT_EQ(idle.code, 47);
    EXPECT_EQ(idle.text, R"({"status":0,"state":0,"ctx":"a"})");

    int handedOut = 0;
    h.tunnelStatistics = [] { return json{{"server", "vpn.example"}, {"recvBytes", 5}}; };
    h.postScriptsOption = [&]() -> std::optional<json> {
        if (handedOut++) return std::nullopt;
        return json{{"shouldRunPostScripts", true}, {"scripts", {"echo hi"}}};
    };
    app.EnterState(State::CONNECTED);
    EXPECT_EQ(send(46, "{}").text,
              R"({"status":0,"state":1282,"content":{"connection":{"server":"vpn.example","recvBytes":5},)"
              R"("postScriptOption":{"shouldRunPostScripts":true,"scripts":["echo hi"]}}})");
    EXPECT_EQ(send(46, "{}").text,
              R"({"status":0,"state":1282,"content":{"connection":{"server":"vpn.example","recvBytes":5}}})");
}

// Appliance text that is not UTF-8 in a stored content (a CGI login's message header) and in the
// statistics reaches the state query with the replacement character, not as an unsupported request.
TEST_F(DispatcherTest, StateQueryWritesTextThatIsNotUtf8WithTheReplacementCharacter) {
    app.EnterState(State::NEED_CHANGE_PASS);
    app.OnContentHook(std::make_shared<kvapp::JsonContent>(json{{"defaultMessage", "caf\xe9"}}));
    EXPECT_EQ(send(46, "{}").text,
              "{\"status\":0,\"state\":257,\"content\":{\"defaultMessage\":\"caf\xef\xbf\xbd\"}}");
    h.tunnelStatistics = [] { return json{{"domainSuffixes", "corp\xff.test"}}; };
    app.EnterState(State::CONNECTED);
    EXPECT_EQ(send(46, "{}").text,
              "{\"status\":0,\"state\":1282,\"content\":{\"connection\":{\"domainSuffixes\":"
              "\"corp\xef\xbf\xbd.test\"}}}");
}

// Whatever the tunnel's lists hold, the CONNECTED state reply fits one frame: the lists are cut, the
// status, the state and the other members stay, and the "ctx" of the client still fits.
TEST_F(DispatcherTest, ConnectedStateReplyWithLongListsFitsAFrame) {
    std::string routes, suffixes;
    for (int i = 0; i < 20000; ++i)
        routes += fmt::format("{}10.{}.{}.0/24", i ? "," : "", i / 256 % 256, i % 256);
    for (int i = 0; i < 6000; ++i) suffixes += fmt::format("{}s{}.corp.test", i ? "," : "", i);
    h.tunnelStatistics = [&] {
        return json{{"server", "vpn.corp.test"},          {"proto", "sslvpn"},          {"routesv4", routes},
                    {"nameServers", "10.0.0.2,10.0.0.3"}, {"domainSuffixes", suffixes}, {"tunnelAll", false}};
    };
    h.postScriptsOption = [] {
        return json{{"shouldRunPostScripts", true},
                    {"scripts", std::vector<std::string>(32, std::string(4000, 'x'))}};
    };
    app.EnterState(State::CONNECTED);
    const std::string frame = d.Manage(frameOf(46, R"({"ctx":")" + std::string(400, 'c') + R"("})"));
    ASSERT_LE(frame.size(), tlv::kHeaderSize + tlv::kMaxPayload);
    Reply r = decode(frame);
    ASSERT_EQ(r.code, 47);
    json j = json::parse(r.text);
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["state"], 1282);
    EXPECT_EQ(j["ctx"], std::string(400, 'c'));
    const json& c = j["content"]["connection"];
    EXPECT_EQ(c["server"], "vpn.corp.test");
    EXPECT_EQ(c["nameServers"], "10.0.0.2,10.0.0.3");
    EXPECT_EQ(c["tunnelAll"], false);
    // Each list keeps whole entries from its start.
    for (const char* name : {"routesv4", "domainSuffixes"}) {
        const std::string kept = c[name].get<std::string>();
        const std::string& full = std::string(name) == "routesv4" ? routes : suffixes;
        EXPECT_LT(kept.size(), full.size()) << name;
        EXPECT_EQ(full.compare(0, kept.size(), kept), 0) << name;
        EXPECT_EQ(full[kept.size()], ',') << name;
    }
}

TEST_F(DispatcherTest, MissingReplyThrowingHandlerAndOverlongReplyAreAnswered) {
    h.login = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    h.getSetting = [](std::string_view) -> std::optional<std::string> { throw std::runtime_error("boom"); };
    h.loadProfile = [](std::string_view) -> std::optional<std::string> {
        return json{{"status", 0}, {"big", std::string(70000, 'x')}}.dump();
    };
    h.addProfile = nullptr;  // not built yet
    const std::string notSupport = R"({"status": 1, "content": {"defaultMessage": "Not Support"}})";
    EXPECT_EQ(send(8, "{}").text, notSupport);
    EXPECT_EQ(send(60, "{}").text, notSupport);
    EXPECT_EQ(send(2, "{}").text, notSupport);
    Reply big = send(0, "{}");
    EXPECT_EQ(big.code, 1);
    EXPECT_EQ(big.text, R"({"status": 1, "content": {"defaultMessage": "Failed to encode ipc data."}})");
}

TEST_F(DispatcherTest, EndStatesAreReportedOnceThenTheLoginIsReset) {
    h.login = [this](std::string_view) -> std::optional<std::string> {
        app.EnterState(State::CONNECTING_FAILED);
        return R"({"status":1,"state":1281})";
    };
    EXPECT_EQ(send(8, "{}").text, R"({"status":1,"state":1281})");
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(app.CurrentState(), State::IDLE);
    send(46, "{}");
    EXPECT_EQ(resets, 1) << "no reset while IDLE";
}

TEST_F(DispatcherTest, ConnectionStartHandsOptionsToTheTunnelStart) {
    std::vector<std::string> servers;
    h.beginLogin = [&](const std::string& s, const std::optional<setting::Config>& c, std::int64_t) {
        servers.push_back(s);
        // The login's client gets the settings that its tunnel's options get.
        ASSERT_TRUE(c && c->proxy);
        EXPECT_EQ(c->proxy->server, "proxy.example");
    };
    h.checkBypassRule = [](const std::string& server) { return server == "vpn.local"; };
    setting::Proxy proxy;
    proxy.enabled = true;
    proxy.server = "proxy.example";
    proxy.port = "3128";
    proxy.bypass = "*.local";
    h.getConfig = [&]() -> kv::Result<setting::Config> {
        setting::Config c;
        c.proxy = proxy;
        return c;
    };
    h.loginProfile = [] { return std::string(R"({"name":"p","server":"vpn.local","password":"pw"})"); };

    struct Case {
        const char* request;
        bool disableZorvik;
        bool proxyEnabled;
    };
    const Case cases[] = {
        {R"({"profile":{"server":"vpn.local"},"noUpgrade":true})", true, false},
        {R"({"profile":{"server":"other.example"}})", false, true},
        {R"({"profile":{"server":"vpn.local"},"noUpgrade":"TRUE"})", true, false},
        {R"({"profile":{"server":"vpn.local"},"noUpgrade":0})", false, false},
        {R"({"profile":{"server":"vpn.local"},"noUpgrade":2.5})", true, false},
        {R"({"profile":{"server":"vpn.local"},"noUpgrade":"yes"})", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        app.EnterState(State::IDLE);
        seen.clear();
        send(8, c.request);
        app.EnterState(State::LOGON_SUCCESS);
        send(44, R"({"ignored":1})");
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].first, "tunnelStart");
        json options = json::parse(seen[1].second);
        EXPECT_EQ(options["name"], "p");
        EXPECT_EQ(options["password"], "pw");
        EXPECT_EQ(options["disableZorvik"], c.disableZorvik);
        EXPECT_EQ(options["proxy"]["enabled"], c.proxyEnabled);
        EXPECT_EQ(options["proxy"]["server"], "proxy.example");
    }
    EXPECT_EQ(servers.front(), "vpn.local");
    EXPECT_EQ(servers.size(), 6u);
}

// A login's client state is begun for the user whose request begins it.
TEST_F(DispatcherTest, ALoginsClientIsBegunForItsOwner) {
    std::vector<std::int64_t> owners;
    h.beginLogin = [&](const std::string&, const std::optional<setting::Config>&, std::int64_t owner) {
        owners.push_back(owner);
    };
    const ipc::Caller root{.root = true, .uid = 0, .gone = {}};
    for (const ipc::Caller& who : {member(), root}) {
        app.EnterState(State::IDLE);
        d.Manage(frameOf(8, "{}"), who);
    }
    EXPECT_EQ(owners, (std::vector<std::int64_t>{kOwner, 0}));
}

TEST_F(DispatcherTest, PasswordChangeWhileConnectedStopsTheTunnel) {
    bool changed = true;
    h.isPasswordChanged = [&] { return changed; };
    app.EnterState(State::CONNECTED);
    Reply r = send(42, "{}");
    EXPECT_EQ(r.text, R"({"status":0,"handler":"login"})");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, "tunnelStop");

    seen.clear();
    app.EnterState(State::NEED_CHANGE_PASS);
    send(42, "{}");
    EXPECT_EQ(seen.size(), 1u) << "no tunnel to stop outside CONNECTED";
}

TEST_F(DispatcherTest, SessionEndedByTheApplianceStopsTheTunnel) {
    int stops = 0;
    h.tunnelStopForLogout = [&] { ++stops; };
    std::string loginState = "keep";
    h.login = [&](std::string_view) -> std::optional<std::string> {
        if (loginState == "end") app.EnterState(State::DISCONNECTED);
        return R"({"status":0,"state":511})";
    };
    app.EnterState(State::CONNECTED);
    send(40, "{}");
    EXPECT_EQ(stops, 0);
    loginState = "end";
    send(40, "{}");
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(app.CurrentState(), State::IDLE) << "reset after the end state";
}

// A handler that blocks until the test lets it go (or, as a safety net, a minute passes) and says
// whether it was let go.
struct Gate {
    std::promise<void> entered;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    bool Wait() {
        entered.set_value();
        return opened.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    }
};

// Waits, at most `limit`, for the cut of the request that runs on this thread (what its appliance
// exchanges watch); true when it came.
bool waitForCut(std::chrono::milliseconds limit) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, kv::CutScope::Current(), limit, [] { return false; });
    return kv::CutScope::Current().stop_requested();
}

TEST_F(DispatcherTest, StateQueryIsAnsweredWhileAConnectWaitsForTheAppliance) {
    Gate gate;
    bool letGo = false;
    h.tunnelStart = [&](const std::string&) -> std::optional<std::string> {
        app.EnterState(State::CONNECTING);
        app.OnContentHook(std::make_shared<kvapp::JsonContent>(json{{"step", "params"}}));
        letGo = gate.Wait();
        app.EnterState(State::CONNECTED);
        return R"({"status":0,"state":1282})";
    };
    app.EnterState(State::LOGON_SUCCESS);
    std::thread connect([&] { EXPECT_EQ(send(44, "{}").text, R"({"status":0,"state":1282})"); });
    gate.entered.get_future().wait();

    EXPECT_EQ(send(46, R"({"ctx":"q"})").text, R"({"status":0,"state":1280,"content":{"step":"params"},"ctx":"q"})");
    gate.open.set_value();
    connect.join();
    EXPECT_TRUE(letGo) << "the query waited for the connect to end";
}

TEST_F(DispatcherTest, EndStateSeenByAQueryDuringARequestIsResetByThatRequest) {
    Gate gate;
    h.login = [&](std::string_view) -> std::optional<std::string> {
        app.EnterState(State::CONNECTING_FAILED);
        gate.Wait();
        return R"({"status":1,"state":1281})";
    };
    std::thread start([&] { send(8, "{}"); });
    gate.entered.get_future().wait();
    EXPECT_EQ(send(46, "{}").text, R"({"status":0,"state":1281})");
    EXPECT_EQ(resets, 0) << "the running request resets the login, not the query";
    gate.open.set_value();
    start.join();
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(app.CurrentState(), State::IDLE);
}

// A reset or stop, where its State allows it, ends what the running request waits for instead of
// queueing behind it: a login step is cut short, a tunnel start is interrupted (it ends at its next
// step and leaves the rest to the stop) and never cut.
TEST_F(DispatcherTest, ResetAndStopEndTheApplianceWaitOfTheRunningRequest) {
    struct Case {
        State state;
        int running;  // the request that waits for the appliance
        int stopper;
        const char* stopperHandler;
    };
    const Case cases[] = {
        {State::LOGGING, 10, 16, "login"},
        {State::LOGON_SUCCESS, 44, 16, "tunnelCancel"},
        {State::LOGON_SUCCESS, 44, 48, "tunnelStop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.stopper << " during " << c.running);
        app.EnterState(c.state);
        seen.clear();
        std::promise<void> entered, interrupted;
        std::shared_future<void> wasInterrupted = interrupted.get_future().share();
        int interrupts = 0;
        bool ended = false, startCuttable = true;
        h.tunnelInterruptStart = [&] {
            if (c.running != 44) return false;
            if (interrupts++ == 0) interrupted.set_value();
            return true;
        };
        h.login = [&](std::string_view r) -> std::optional<std::string> {
            if (r.find(R"("tag":10)") != std::string_view::npos) {
                entered.set_value();
                ended = waitForCut(std::chrono::minutes(1));
                return R"({"status":1})";
            }
            std::lock_guard guard(seenLock);
            seen.emplace_back("login", std::string(r));
            return R"({"status":0})";
        };
        h.tunnelStart = [&](const std::string&) -> std::optional<std::string> {
            app.EnterState(State::CONNECTING);
            startCuttable = kv::CutScope::Current().stop_possible();
            entered.set_value();
            ended = wasInterrupted.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
            return R"({"status":1})";
        };
        std::thread running([&] { send(c.running, "{}"); });
        entered.get_future().wait();
        send(c.stopper, "{}");
        running.join();
        EXPECT_TRUE(ended) << "the stopper waited for the appliance's time limit";
        if (c.running == 44) {
            EXPECT_EQ(interrupts, 1);
            EXPECT_FALSE(startCuttable) << "a tunnel start can be cut";
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, c.stopperHandler);
    }
}

// Waits until `n` requests wait for the request lock.
void waitForQueue(const ipc::Dispatcher& d, std::size_t n) {
    while (d.Waiting() != n) std::this_thread::yield();
}

// A stop or reset that its State allows, coming while a tunnel start runs, interrupts that start
// (which then asks the appliance for nothing more) and so runs even when its client goes away
// while it waits: otherwise nobody would take down what the interrupted start set up.
TEST_F(DispatcherTest, StopOrResetInterruptsARunningStartAndRunsThoughItsClientWent) {
    for (int stopper : {48, 16}) {
        SCOPED_TRACE(stopper);
        app.EnterState(State::LOGON_SUCCESS);
        seen.clear();
        std::promise<void> entered, interrupted;
        std::shared_future<void> wasInterrupted = interrupted.get_future().share();
        std::stop_source stopperClient;
        int interrupts = 0;
        h.tunnelInterruptStart = [&] {
            if (interrupts++ == 0) interrupted.set_value();
            return true;
        };
        h.tunnelStart = [&](const std::string&) -> std::optional<std::string> {
            app.EnterState(State::CONNECTING);
            entered.set_value();
            (void)wasInterrupted.wait_for(std::chrono::seconds(5));
            stopperClient.request_stop();  // the stopper's client goes while the start still runs
            return R"({"status":0,"state":1280})";
        };
        // What the stop or cancel asks of the appliance (its logout) is never cut for its client.
        bool stopCut = true;
        h.tunnelStop = [&]() -> std::optional<std::string> {
            stopCut = kv::CutScope::Current().stop_requested();
            seen.emplace_back("tunnelStop", "");
            return R"({"status":0,"state":1285})";
        };
        h.tunnelCancel = [&](bool) -> std::optional<std::string> {
            stopCut = kv::CutScope::Current().stop_requested();
            seen.emplace_back("tunnelCancel", "");
            return R"({"status":0,"state":1286})";
        };
        std::thread running([&] { send(44, "{}"); });
        entered.get_future().wait();
        (void)d.Manage(frameOf(stopper, "{}"), member(kOwner, stopperClient.get_token()));
        running.join();
        EXPECT_EQ(interrupts, 1);
        EXPECT_FALSE(stopCut);
        ASSERT_EQ(seen.size(), 1u) << "the stop did not run";
        EXPECT_EQ(seen[0].first, stopper == 48 ? "tunnelStop" : "tunnelCancel");
    }
    // A stop its State does not allow interrupts nothing.
    app.EnterState(State::LOGGING);
    int interrupts = 0;
    h.tunnelInterruptStart = [&] { return ++interrupts > 0; };
    std::promise<void> entered, release;
    h.login = [&](std::string_view) -> std::optional<std::string> {
        entered.set_value();
        release.get_future().wait();
        return R"({"status":1})";
    };
    std::thread running([&] { send(10, "{}"); });
    entered.get_future().wait();
    auto stop = std::async(std::launch::async, [&] { return send(48, "{}"); });
    waitForQueue(d, 1);
    release.set_value();
    running.join();
    stop.get();
    EXPECT_EQ(interrupts, 0);
}

// The stops the dispatcher asks for name the handler that asked, not the interface's wrapper.
TEST_F(DispatcherTest, StopsNameTheHandlerThatAskedForThem) {
    app.EnterState(State::CONNECTED);
    send(48, "{}");
    EXPECT_NE(h.stopCaller.find("ipc::Dispatcher::Dispatcher"), std::string::npos) << h.stopCaller;
    h.isPasswordChanged = [] { return true; };
    send(42, "{}");
    EXPECT_NE(h.stopCaller.find("changePassword"), std::string::npos) << h.stopCaller;
    h.login = [this](std::string_view) -> std::optional<std::string> {
        app.EnterState(State::DISCONNECTED);
        return R"({"status":0})";
    };
    app.EnterState(State::CONNECTED);
    send(40, "{}");
    EXPECT_NE(h.stopCaller.find("querySessionStatus"), std::string::npos) << h.stopCaller;
}

// Only a frame that verifies may cut the running request short: a stop or reset with a bad
// signature, or a bare three-byte header, waits its turn and is answered as a broken frame.
TEST_F(DispatcherTest, BrokenStopOrResetFramesDoNotEndTheRunningRequest) {
    struct Case {
        const char* what;
        State state;
        int running;
        std::string frame;
        int replyCode;
    };
    auto badSignature = [](int code) {
        std::string f = frameOf(code, "{}");
        f[f.size() - 3] ^= 1;
        return f;
    };
    const Case cases[] = {
        {"reset, bad signature", State::LOGGING, 10, badSignature(16), 17},
        {"stop, bad signature", State::LOGON_SUCCESS, 44, badSignature(48), 49},
        {"three bytes", State::LOGGING, 10, std::string("\x10\x00\x00", 3), 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app.EnterState(c.state);
        int interrupts = 0;
        h.tunnelInterruptStart = [&] {
            ++interrupts;
            return true;
        };
        std::promise<void> entered;
        bool cutShort = false;
        // The running request waits for its appliance until the broken frame has had its chance.
        auto waitForAppliance = [&] {
            entered.set_value();
            cutShort = waitForCut(std::chrono::milliseconds(500));
        };
        h.login = [&](std::string_view) -> std::optional<std::string> {
            waitForAppliance();
            return R"({"status":0})";
        };
        h.tunnelStart = [&](const std::string&) -> std::optional<std::string> {
            app.EnterState(State::CONNECTING);
            waitForAppliance();
            return R"({"status":0})";
        };
        std::thread running([&] { send(c.running, "{}"); });
        entered.get_future().wait();
        Reply r = decode(d.Manage(c.frame));
        running.join();
        EXPECT_FALSE(cutShort);
        EXPECT_EQ(interrupts, 0);
        EXPECT_EQ(r.code, c.replyCode);
        EXPECT_EQ(r.text, R"({"status": 1, "content": {"defaultMessage": "Failed to decode ipc data."}})");
    }
}

// An import (seconds of key derivation) runs beside the other requests: a stop does not wait for it.
TEST_F(DispatcherTest, StopIsAnsweredWhileAnImportRuns) {
    Gate gate;
    bool importEnded = false;
    h.addCertificate = [&](std::string_view) -> std::optional<std::string> {
        importEnded = gate.Wait();
        return R"({"status":0,"content":null})";
    };
    app.EnterState(State::CONNECTED);
    std::thread import([&] { EXPECT_EQ(send(20, R"({"certFile":"","certPass":""})").code, 21); });
    gate.entered.get_future().wait();
    auto stop = std::async(std::launch::async, [&] { return send(48, "{}"); });
    const bool answered = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    gate.open.set_value();
    import.join();
    EXPECT_TRUE(answered) << "the stop waited for the import";
    EXPECT_EQ(stop.get().text, R"({"status":0,"state":1285})");
    EXPECT_TRUE(importEnded);
}

// The requests that only read are answered while a long request runs, and so is a profile load that
// probes a server: it takes no turn of the request lock.
TEST_F(DispatcherTest, ReadsAndProbesAreAnsweredWhileARequestRuns) {
    Gate gate;
    h.setSetting = [&](std::string_view) -> std::optional<std::string> {
        gate.Wait();
        return R"({"status":0})";
    };
    h.about = [] { return std::optional<std::string>(R"({"status":0,"about":1})"); };
    h.probes = [](std::string_view r) { return r.find("server") != std::string_view::npos; };
    app.EnterState(State::CONNECTED);
    std::thread running([&] { send(62, "{}"); });
    gate.entered.get_future().wait();

    const std::pair<int, const char*> reads[] = {
        {60, R"({"status":0,"handler":"getSetting","ctx":"r"})"},
        {50, R"({"status":0,"about":1,"ctx":"r"})"},
        {18, R"({"status": 1, "content": {"defaultMessage": "Not Support"},"ctx":"r"})"},
        {0, R"({"status":0,"handler":"loadProfile","ctx":"r"})"},
    };
    for (auto [code, answer] : reads) {
        SCOPED_TRACE(code);
        EXPECT_EQ(send(code, R"({"ctx":"r"})").text, answer);
    }
    EXPECT_EQ(send(0, R"({"profile":{"server":"vpn.example"}})").text,
              R"({"status":0,"handler":"loadProfile"})");
    EXPECT_EQ(d.Waiting(), 0u);
    gate.open.set_value();
    running.join();
}

// A member's probe of a server that accepts and never answers holds nothing of anyone else's: root's
// login start and steps, root's session query and another member's probe are answered while it
// waits; only the same user's next probe waits for it (a user's probes run one at a time). The
// member's leaving cuts its probe short, and the next one then runs, uncut.
TEST_F(DispatcherTest, AProbeHoldsNoTurnOfAnotherUsersRequests) {
    const ipc::Caller root{.root = true, .uid = 0, .gone = {}};
    h.probes = [](std::string_view r) { return r.find("server") != std::string_view::npos; };
    std::promise<void> waiting;
    std::atomic<bool> cutShort = false, secondRan = false, secondCut = true;
    h.loadProfile = [&](std::string_view r) -> std::optional<std::string> {
        if (r.find("silent") != std::string_view::npos) {
            waiting.set_value();
            cutShort = waitForCut(std::chrono::minutes(1));
            return R"({"status":549})";
        }
        if (r.find("second") != std::string_view::npos) {
            secondRan = true;
            secondCut = kv::CutScope::Current().stop_requested();
        }
        return R"({"status":0})";
    };
    std::stop_source leaving;
    auto silent = std::async(std::launch::async, [&] {
        return d.Manage(frameOf(0, R"({"profile":{"server":"silent"}})"), member(1001, leaving.get_token()));
    });
    waiting.get_future().wait();
    auto second = std::async(std::launch::async, [&] {
        return decode(d.Manage(frameOf(0, R"({"profile":{"server":"second"}})"), member(1001)));
    });

    auto asRoot = [&](int code) { return decode(d.Manage(frameOf(code, "{}"), root)); };
    EXPECT_EQ(asRoot(8).text, R"({"status":0,"handler":"login"})");  // root's login begins
    app.EnterState(State::LOGGING);
    EXPECT_EQ(asRoot(10).text, R"({"status":0,"handler":"login"})");
    app.EnterState(State::CONNECTED);
    EXPECT_EQ(asRoot(40).text, R"({"status":0,"handler":"login"})");
    EXPECT_EQ(decode(d.Manage(frameOf(0, R"({"profile":{"server":"other"}})"), member(1002))).text,
              R"({"status":0})");
    EXPECT_FALSE(cutShort);
    EXPECT_FALSE(secondRan) << "a user's second probe ran beside its first";

    leaving.request_stop();
    silent.get();
    EXPECT_TRUE(cutShort);
    EXPECT_EQ(second.get().text, R"({"status":0})");
    EXPECT_TRUE(secondRan);
    EXPECT_FALSE(secondCut);
}

// Root's request gets the next turn ahead of the members' requests that queued before it.
TEST_F(DispatcherTest, RootGoesAheadOfQueuedMembers) {
    Gate gate;
    std::vector<std::string> order;
    h.setSetting = [&](std::string_view r) -> std::optional<std::string> {
        if (order.empty() && r.find("first") != std::string_view::npos) gate.Wait();
        order.push_back(json::parse(r)["who"]);
        return R"({"status":0})";
    };
    auto sendAs = [&](bool root, const char* who) {
        return std::async(std::launch::async, [this, root, who] {
            std::string text = json{{"who", who}}.dump();
            return decode(d.Manage(frameOf(62, text), ipc::Caller{.root = root, .uid = {}, .gone = {}}));
        });
    };
    auto first = sendAs(false, "first");
    gate.entered.get_future().wait();
    std::vector<std::future<Reply>> queued;
    const char* members[] = {"m1", "m2", "m3"};
    for (std::size_t i = 0; i < 3; ++i) {
        queued.push_back(sendAs(false, members[i]));
        waitForQueue(d, i + 1);
    }
    queued.push_back(sendAs(true, "root"));
    waitForQueue(d, 4);
    queued.push_back(sendAs(false, "m4"));
    waitForQueue(d, 5);
    gate.open.set_value();
    first.get();
    for (auto& f : queued) EXPECT_EQ(f.get().code, 63);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "root", "m1", "m2", "m3", "m4"}));
}

// Root's stop or reset cuts the running login step short in every State (a member's only where its
// State allows it), then is answered: here refused with the state query's reply.
TEST_F(DispatcherTest, RootsStopOrResetCutsTheRunningRequestShortInEveryState) {
    struct Case {
        bool root;
        int code;
        bool cuts;
    };
    const Case cases[] = {{true, 16, true}, {true, 48, true}, {false, 16, false}, {false, 48, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.root ? "root's " : "a member's ") << c.code);
        app.EnterState(State::IDLE);
        std::promise<void> entered;
        bool cutShort = false;
        // A login to an appliance that does not answer, in IDLE, where neither stop nor reset is
        // allowed; without a cut it waits 500 ms.
        h.login = [&](std::string_view) -> std::optional<std::string> {
            entered.set_value();
            cutShort = waitForCut(c.cuts ? std::chrono::minutes(1) : std::chrono::milliseconds(500));
            return R"({"status":1})";
        };
        std::thread running([&] { send(8, "{}"); });
        entered.get_future().wait();
        Reply r = decode(d.Manage(frameOf(c.code, "{}"), ipc::Caller{.root = c.root, .uid = {}, .gone = {}}));
        running.join();
        EXPECT_EQ(cutShort, c.cuts);
        EXPECT_EQ(r.text, R"({"status":0,"state":0})");
    }
}

// A cut is its request's own: one that comes while a read or a request that is no login step holds
// the lock cuts nothing, and none outlives the request it cut.
TEST_F(DispatcherTest, ACutEndsWithTheRequestItCut) {
    const ipc::Caller root{.root = true, .uid = 0, .gone = {}};
    Gate read;
    h.getSetting = [&](std::string_view) -> std::optional<std::string> {
        read.Wait();
        return R"({"status":0})";
    };
    std::thread reading([&] { send(60, "{}"); });
    read.entered.get_future().wait();
    auto reset = std::async(std::launch::async, [&] { return d.Manage(frameOf(16, "{}"), root); });
    waitForQueue(d, 1);
    read.open.set_value();
    reading.join();
    reset.get();

    // Root's reset cuts a login step; the login step after it runs uncut.
    std::vector<bool> cut;
    std::promise<void> first;
    h.login = [&](std::string_view) -> std::optional<std::string> {
        if (cut.empty()) {
            first.set_value();
            cut.push_back(waitForCut(std::chrono::minutes(1)));
        } else {
            cut.push_back(kv::CutScope::Current().stop_requested());
        }
        return R"({"status":1})";
    };
    std::thread running([&] { send(8, "{}"); });
    first.get_future().wait();
    (void)d.Manage(frameOf(16, "{}"), root);
    running.join();
    send(8, "{}");
    EXPECT_EQ(cut, (std::vector<bool>{true, false}));
}

// A request whose client has gone is not run while it waits for its turn; while it runs, a login
// step or a probe is cut short, and nothing else is: a tunnel start, a stop, a reset (a logout)
// runs to its end.
TEST_F(DispatcherTest, RequestOfAGoneClientIsDroppedOrCutShort) {
    std::promise<void> entered;
    bool cutShort = false;
    std::stop_token runningCut;
    int logins = 0;
    h.login = [&](std::string_view) -> std::optional<std::string> {
        if (logins++ == 0) {
            runningCut = kv::CutScope::Current();
            entered.set_value();
            cutShort = waitForCut(std::chrono::minutes(1));
        }
        return R"({"status":1})";
    };
    std::stop_source runningClient, queuedClient, goneClient;
    goneClient.request_stop();
    EXPECT_EQ(d.Manage(frameOf(8, "{}"), member(kOwner, goneClient.get_token())), "");
    EXPECT_EQ(logins, 0) << "a request of a client already gone runs";

    auto running = std::async(std::launch::async, [&] {
        return d.Manage(frameOf(8, "{}"), member(kOwner, runningClient.get_token()));
    });
    entered.get_future().wait();
    auto queued = std::async(std::launch::async, [&] {
        return d.Manage(frameOf(8, "{}"), member(kOwner, queuedClient.get_token()));
    });
    waitForQueue(d, 1);
    queuedClient.request_stop();
    EXPECT_EQ(queued.get(), "");
    EXPECT_EQ(d.Waiting(), 0u);
    EXPECT_FALSE(runningCut.stop_requested()) << "a queued request's client going cuts the running one";
    runningClient.request_stop();
    running.get();
    EXPECT_TRUE(cutShort);
    EXPECT_EQ(logins, 1);

    // The requests that are no login step or probe, each while its client goes.
    struct Case {
        State state;
        int code;
    };
    for (const Case c :
         {Case{State::LOGON_SUCCESS, 44}, Case{State::CONNECTED, 48}, Case{State::LOGGING, 16}}) {
        SCOPED_TRACE(c.code);
        app.EnterState(c.state);
        std::stop_source client;
        bool bound = true, cut = true;
        auto work = [&]() -> std::optional<std::string> {
            bound = kv::CutScope::Current().stop_possible();
            client.request_stop();
            cut = kv::CutScope::Current().stop_requested();
            return R"({"status":0})";
        };
        h.tunnelStart = [&](const std::string&) { return work(); };
        h.tunnelStop = work;
        h.login = [&](std::string_view) { return work(); };
        (void)d.Manage(frameOf(c.code, "{}"), member(kOwner, client.get_token()));
        EXPECT_FALSE(bound);
        EXPECT_FALSE(cut);
    }
}

// The login and its tunnel belong to the uid whose StartConnectionRequest began the login. Ending
// them (a reset, a stop, a connect notice declined) is that uid's and root's; acting on them (every
// login step, the tunnel start, and the rest below) is that uid's only, root's only when root began
// it. Anyone else's request, in each State its list allows, is refused with that caller's state
// query reply ("own": false) and changes nothing.
TEST_F(DispatcherTest, OnlyTheLoginsOwnerActsOnItAndOnlyItOrRootEndsIt) {
    const ipc::Caller root{.root = true, .uid = 0, .gone = {}};
    const ipc::Caller unknown{.root = false, .uid = std::nullopt, .gone = {}};
    constexpr bool kEnds = true, kActs = false;
    struct Request {
        State state;
        int code;
        const char* body;
        const char* handler;  // "clearTempVars": answered by the application state itself
        bool ends;
    };
    const Request requests[] = {
        {State::LOGGING, 16, "{}", "login", kEnds},
        {State::NEED_CHANGE_PASS, 16, "{}", "login", kEnds},
        {State::NEED_CERT, 16, "{}", "login", kEnds},
        {State::NEED_NEXT_PIN, 16, "{}", "login", kEnds},
        {State::NEED_OTP, 16, "{}", "login", kEnds},
        {State::PASSWD_CHANGED, 16, "{}", "login", kEnds},
        {State::NEED_SAML_INFO, 16, "{}", "login", kEnds},
        {State::LOGON_SUCCESS, 16, "{}", "login", kEnds},
        {State::CONNECTING, 16, "{}", "tunnelCancel", kEnds},
        {State::CONNECTING, 48, "{}", "tunnelStop", kEnds},
        {State::CONNECTED, 48, "{}", "tunnelStop", kEnds},
        {State::RECONNECTING, 48, "{}", "tunnelStop", kEnds},  // a reconnect keeps the tunnel's owner
        {State::CONNECT_NOTICE, 12, R"({"action":"decline"})", "login", kEnds},
        {State::CONNECT_NOTICE, 12, R"({"action":"accept"})", "login", kActs},
        {State::CONNECT_NOTICE, 6, "{}", "editProfile", kActs},
        {State::PASSWD_CHANGED, 8, "{}", "login", kActs},
        {State::LOGGING, 10, "{}", "login", kActs},
        {State::NEED_CERT, 14, "{}", "login", kActs},
        {State::NEED_TOTP_BIND, 24, "{}", "login", kActs},
        {State::OTP_FAILED, 26, "{}", "login", kActs},
        {State::NEED_OTP, 28, "{}", "login", kActs},
        {State::NEED_SMS, 30, "{}", "login", kActs},
        {State::NEED_SAML, 32, "{}", "login", kActs},
        {State::DUO, 32, "{}", "login", kActs},
        {State::NEED_EPC, 34, "{}", "login", kActs},
        {State::NEED_PDA_REG, 36, "{}", "login", kActs},
        {State::NEED_PDA, 38, "{}", "login", kActs},
        {State::CONNECTED, 40, "{}", "login", kActs},
        {State::NEED_CHANGE_PASS, 42, "{}", "login", kActs},
        {State::CONNECTED, 42, "{}", "login", kActs},
        {State::LOGON_SUCCESS, 44, "{}", "tunnelStart", kActs},
        {State::NEED_SYS_PIN, 56, "{}", "login", kActs},
        {State::NEED_CERT_PIN, 58, "{}", "login", kActs},
        {State::LOGGING, 68, "{}", "clearTempVars", kActs},
    };
    struct Who {
        const char* name;
        ipc::Caller begins;  // the login's first request
        ipc::Caller sends;
        bool ends, acts;
    };
    const Who whos[] = {
        {"its owner", member(), member(), true, true},
        {"another member", member(), member(1001), false, false},
        {"root, a member's login", member(), root, true, false},
        {"a member, root's login", root, member(), false, false},
        {"root, its own", root, root, true, true},
        {"a member, a login begun by an unknown uid", unknown, member(), false, false},
        {"an unknown uid, a login begun by an unknown uid", unknown, unknown, false, false},
    };
    for (const auto& w : whos) {
        for (const auto& r : requests) {
            SCOPED_TRACE(testing::Message() << w.name << ": code " << r.code << " " << r.body << " in state "
                                            << static_cast<int>(r.state));
            app.EnterState(State::IDLE);
            (void)d.Manage(frameOf(8, "{}"), w.begins);
            app.EnterState(r.state);
            app.OnContentHook(std::make_shared<kvapp::JsonContent>(json{{"defaultMessage", "stored"}}));
            seen.clear();
            std::string body = r.body;
            body.insert(1, R"("ctx":"r")" + std::string(body.size() > 2 ? "," : ""));
            Reply reply = decode(d.Manage(frameOf(r.code, body), w.sends));
            EXPECT_EQ(reply.code, r.code + 1);
            if (r.ends ? w.ends : w.acts) {
                if (std::string_view(r.handler) == "clearTempVars") {
                    EXPECT_EQ(reply.text, R"({"status":0,"ctx":"r"})");
                } else {
                    ASSERT_EQ(seen.size(), 1u);
                    EXPECT_EQ(seen[0].first, r.handler);
                }
            } else {
                EXPECT_TRUE(seen.empty());
                EXPECT_EQ(reply.text, decode(d.Manage(frameOf(46, R"({"ctx":"r"})"), w.sends)).text);
                json refused = json::parse(reply.text);
                EXPECT_EQ(refused["state"], static_cast<std::uint64_t>(r.state));
                EXPECT_EQ(refused["own"], false);
                EXPECT_EQ(app.CurrentState(), r.state);
            }
        }
    }
    // The next login is its own first request's: the member who began it owns it, the owner of the
    // login before it no longer.
    app.EnterState(State::IDLE);
    (void)d.Manage(frameOf(8, "{}"), member(1001));
    app.EnterState(State::CONNECTED);
    seen.clear();
    (void)d.Manage(frameOf(48, "{}"), member());
    EXPECT_TRUE(seen.empty());
    (void)d.Manage(frameOf(48, "{}"), member(1001));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "tunnelStop");
}

// A content that holds a secret of the login, and what it shows to others.
struct SecretContent final : kvapp::ResponseContent {
    json ToJson() const override { return {{"password", "ROOT-SECRET-2"}, {"domain", "d"}}; }
    std::optional<json> ForOthers() const override { return json{{"domain", "d"}}; }
};

// The state reply shows a login to its owner as it is; to anyone else (root too, for a member's
// login) it says "own": false and shows the content's view for others, none when the content has
// none, and in CONNECTED the statistics without the post-connection scripts, which stay for the
// owner. Root's end of a member's login gets its reply without a content.
TEST_F(DispatcherTest, TheStateReplyShowsALoginsSecretsToItsOwnerOnly) {
    const ipc::Caller root{.root = true, .uid = 0, .gone = {}};
    struct Case {
        State state;
        kvapp::ContentPtr content;
        const char* owner;   // the owner's reply
        const char* others;  // another member's, and root's
    };
    const Case cases[] = {
        {State::LOGGING, std::make_shared<SecretContent>(),
         R"({"status":0,"state":256,"content":{"password":"ROOT-SECRET-2","domain":"d"}})",
         R"({"status":0,"state":256,"content":{"domain":"d"},"own":false})"},
        {State::NEED_OTP, std::make_shared<kvapp::JsonContent>(json{{"defaultMessage", "code 1234"}}),
         R"({"status":0,"state":264,"content":{"defaultMessage":"code 1234"}})",
         R"({"status":0,"state":264,"own":false})"},
        {State::IDLE, std::make_shared<SecretContent>(),  // no login: everyone's
         R"({"status":0,"state":0,"content":{"password":"ROOT-SECRET-2","domain":"d"}})",
         R"({"status":0,"state":0,"content":{"password":"ROOT-SECRET-2","domain":"d"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        app.EnterState(c.state);
        app.OnContentHook(c.content);
        EXPECT_EQ(send(46, "{}").text, c.owner);
        EXPECT_EQ(decode(d.Manage(frameOf(46, "{}"), member(1001))).text, c.others);
        EXPECT_EQ(decode(d.Manage(frameOf(46, "{}"), root)).text, c.others);
        // A refusal shows the same.
        EXPECT_EQ(decode(d.Manage(frameOf(44, "{}"), member(1001))).text, c.others);
    }

    int handedOut = 0;
    h.tunnelStatistics = [] { return json{{"server", "vpn.example"}}; };
    h.postScriptsOption = [&]() -> std::optional<json> {
        if (handedOut++) return std::nullopt;
        return json{{"shouldRunPostScripts", true}, {"scripts", {"id"}}};
    };
    app.EnterState(State::CONNECTED);
    const char* shown = R"({"status":0,"state":1282,"content":{"connection":{"server":"vpn.example"}},"own":false})";
    EXPECT_EQ(decode(d.Manage(frameOf(46, "{}"), member(1001))).text, shown);
    EXPECT_EQ(decode(d.Manage(frameOf(46, "{}"), root)).text, shown);
    EXPECT_EQ(handedOut, 0) << "another user's query took the owner's scripts";
    EXPECT_EQ(send(46, "{}").text,
              R"({"status":0,"state":1282,"content":{"connection":{"server":"vpn.example"},)"
              R"("postScriptOption":{"shouldRunPostScripts":true,"scripts":["id"]}}})");

    // Root ends the member's login: the reply shows nothing of it; the owner's own end is unchanged.
    h.login = [](std::string_view) -> std::optional<std::string> {
        return R"({"state":0,"status":0,"content":{"samlLogoutURL":"https://idp/slo?session"}})";
    };
    app.EnterState(State::NEED_OTP);
    EXPECT_EQ(decode(d.Manage(frameOf(16, "{}"), root)).text, R"({"state":0,"status":0})");
    app.EnterState(State::NEED_OTP);
    EXPECT_EQ(send(16, "{}").text, R"({"state":0,"status":0,"content":{"samlLogoutURL":"https://idp/slo?session"}})");
}

// Another member's reset or stop, coming while the owner's login step or tunnel start runs, neither
// cuts the step short nor interrupts the start; it waits its turn and is refused.
TEST_F(DispatcherTest, AnotherMembersResetOrStopCutsAndInterruptsNothing) {
    struct Case {
        State state;
        int running;
        int stopper;
        State after;  // the State the running request leaves
    };
    const Case cases[] = {
        {State::LOGGING, 10, 16, State::NEED_OTP},
        {State::LOGON_SUCCESS, 44, 16, State::CONNECTING},
        {State::LOGON_SUCCESS, 44, 48, State::CONNECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.stopper << " during " << c.running);
        app.EnterState(c.state);
        seen.clear();
        std::promise<void> entered;
        int interrupts = 0;
        bool cutShort = true;
        h.tunnelInterruptStart = [&] {
            ++interrupts;
            return true;
        };
        // Without a cut or an interrupt the running request ends after 500 ms.
        h.login = [&](std::string_view) -> std::optional<std::string> {
            entered.set_value();
            cutShort = waitForCut(std::chrono::milliseconds(500));
            app.EnterState(c.after);
            return R"({"status":0})";
        };
        h.tunnelStart = [&](const std::string&) -> std::optional<std::string> {
            app.EnterState(State::CONNECTING);
            entered.set_value();
            cutShort = waitForCut(std::chrono::milliseconds(500));
            app.EnterState(c.after);
            return R"({"status":0})";
        };
        h.tunnelStop = [&]() -> std::optional<std::string> {
            seen.emplace_back("tunnelStop", "");
            return R"({"status":0,"state":1285})";
        };
        h.tunnelCancel = [&](bool) -> std::optional<std::string> {
            seen.emplace_back("tunnelCancel", "");
            return R"({"status":0,"state":1286})";
        };
        std::thread running([&] { send(c.running, "{}"); });
        entered.get_future().wait();
        Reply r = decode(d.Manage(frameOf(c.stopper, "{}"), member(1001)));
        running.join();
        EXPECT_FALSE(cutShort);
        EXPECT_EQ(interrupts, 0);
        EXPECT_TRUE(seen.empty());
        json reply = json::parse(r.text);
        EXPECT_EQ(reply["status"], 0);
        EXPECT_EQ(reply["state"], static_cast<std::uint64_t>(c.after));
        EXPECT_EQ(app.CurrentState(), c.after);
    }
}

TEST(FairLockTest, WaitersGetTheLockInTheOrderTheyCame) {
    ipc::FairLock lock;
    lock.lock();
    EXPECT_TRUE(lock.Busy());
    EXPECT_FALSE(lock.try_lock());
    std::mutex orderLock;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    constexpr int kWaiters = 8;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            std::lock_guard guard(lock);
            std::lock_guard o(orderLock);
            order.push_back(i);
        });
        while (lock.Waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    // One more that comes ahead: it is served first, before all who came earlier.
    std::stop_source never;
    waiters.emplace_back([&] {
        ASSERT_TRUE(lock.lock(never.get_token(), true));
        {
            std::lock_guard o(orderLock);
            order.push_back(-1);
        }
        lock.unlock();
    });
    while (lock.Waiting() != static_cast<std::size_t>(kWaiters + 1)) std::this_thread::yield();
    lock.unlock();
    for (auto& t : waiters) t.join();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), -1);
    order.erase(order.begin());
    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(lock.Busy());
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

}  // namespace
