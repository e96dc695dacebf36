#include "service/app/ipc/dispatcher.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "service/app/kvapp/kvapp.h"
#include "service/locale/locale.h"
#include "common/tlv/tlv.h"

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

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        locale::InitializeFrom("/nonexistent-locales");
        kvapp::detail::ResetForTest();
        // Every handler records the request it got and answers with its name.
        auto recorder = [this](std::string name) {
            return [this, name](std::string_view req) -> std::optional<std::string> {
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
        h.clearTempVars = recorder("clearTempVars");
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
            kvapp::EnterState(State::IDLE);
        };
    }

    Reply send(int code, std::string_view text) {
        if (!d) d = std::make_unique<ipc::Dispatcher>(h);
        return decode(d->Manage(frameOf(code, text)));
    }

    ipc::Handlers h;
    std::unique_ptr<ipc::Dispatcher> d;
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
        {16, State::CONNECTING, "tunnelCancel"}, {26, State::OTP_FAILED, "login"},
        {30, State::OTP_FAILED, nullptr},       {40, State::CANCELING, "login"},
        {48, State::CONNECTING, "tunnelStop"},  {48, State::RECONNECTING, "tunnelStop"},
        {48, State::IDLE, nullptr},
        {60, State::NEED_CERT, "getSetting"},   {66, State::IDLE, "proxyAuth"},
        {66, State::LOGGING, nullptr},          {68, State::CONNECTING, "clearTempVars"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " in state " << static_cast<int>(c.state));
        kvapp::EnterState(c.state);
        kvapp::OnContentHook(std::make_shared<kvapp::JsonContent>(json{{"defaultMessage", "stored"}}));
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
    ipc::Dispatcher dispatcher(h);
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
    d.reset();  // a dispatcher with the tunnel's accessors
    kvapp::EnterState(State::CONNECTED);
    EXPECT_EQ(send(46, "{}").text,
              R"({"status":0,"state":1282,"content":{"connection":{"server":"vpn.example","recvBytes":5},)"
              R"("postScriptOption":{"shouldRunPostScripts":true,"scripts":["echo hi"]}}})");
    EXPECT_EQ(send(46, "{}").text,
              R"({"status":0,"state":1282,"content":{"connection":{"server":"vpn.example","recvBytes":5}}})");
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
    h.login = [](std::string_view) -> std::optional<std::string> {
        kvapp::EnterState(State::CONNECTING_FAILED);
        return R"({"status":1,"state":1281})";
    };
    EXPECT_EQ(send(8, "{}").text, R"({"status":1,"state":1281})");
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(kvapp::CurrentState(), State::IDLE);
    send(46, "{}");
    EXPECT_EQ(resets, 1) << "no reset while IDLE";
}

TEST_F(DispatcherTest, ConnectionStartHandsOptionsToTheTunnelStart) {
    std::vector<std::string> servers;
    int refreshed = 0;
    h.setServer = [&](const std::string& s) { servers.push_back(s); };
    h.refreshProxy = [&] { ++refreshed; };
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
        kvapp::EnterState(State::IDLE);
        seen.clear();
        send(8, c.request);
        kvapp::EnterState(State::LOGON_SUCCESS);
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
    EXPECT_EQ(refreshed, 6);
}

TEST_F(DispatcherTest, PasswordChangeWhileConnectedStopsTheTunnel) {
    bool changed = true;
    h.isPasswordChanged = [&] { return changed; };
    kvapp::EnterState(State::CONNECTED);
    Reply r = send(42, "{}");
    EXPECT_EQ(r.text, R"({"status":0,"handler":"login"})");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, "tunnelStop");

    seen.clear();
    kvapp::EnterState(State::NEED_CHANGE_PASS);
    send(42, "{}");
    EXPECT_EQ(seen.size(), 1u) << "no tunnel to stop outside CONNECTED";
}

TEST_F(DispatcherTest, SessionEndedByTheApplianceStopsTheTunnel) {
    int stops = 0;
    h.tunnelStopForLogout = [&] { ++stops; };
    std::string loginState = "keep";
    h.login = [&](std::string_view) -> std::optional<std::string> {
        if (loginState == "end") kvapp::EnterState(State::DISCONNECTED);
        return R"({"status":0,"state":511})";
    };
    kvapp::EnterState(State::CONNECTED);
    send(40, "{}");
    EXPECT_EQ(stops, 0);
    loginState = "end";
    send(40, "{}");
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(kvapp::CurrentState(), State::IDLE) << "reset after the end state";
}

}  // namespace
