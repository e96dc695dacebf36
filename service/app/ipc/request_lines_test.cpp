// The log lines a request causes, through the dispatcher and the real profile and settings stores: a
// member's requests beyond the members' budget write none of their handlers' lines (they are
// counted), root's always write theirs, and a line shows a few KiB of any text a request carries.
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/kv/cut.h"
#include "common/tlv/tlv.h"
#include "service/app/ipc/dispatcher.h"
#include "service/app/kvapp/kvapp.h"
#include "service/app/profile/profile.h"
#include "service/app/setting/setting.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"
#include "tests/support/testsupport.h"

namespace {

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Stores final : ipc::Profiles, ipc::Client {
    profile::ProfileStore& profiles;
    setting::Store& settings;
    Stores(profile::ProfileStore& p, setting::Store& s) : profiles(p), settings(s) {}

    std::optional<std::string> Load(std::string_view r, const ipc::Caller& c) override {
        if (!probe) return profiles.Load(r, c.Uid());
        probe();
        return R"({"status":0})";
    }
    std::optional<std::string> Add(std::string_view r, const ipc::Caller& c) override {
        return profiles.Add(r, c.Uid());
    }
    std::optional<std::string> Delete(std::string_view r, const ipc::Caller& c) override {
        return profiles.Delete(r, c.Uid());
    }
    std::optional<std::string> Edit(std::string_view r, const ipc::Caller& c) override {
        return profiles.Edit(r, c.Uid());
    }
    std::optional<std::string> SwitchDefaultProfile(std::string_view, const ipc::Caller&) override {
        return std::nullopt;
    }
    bool Probes(std::string_view) override { return static_cast<bool>(probe); }
    std::function<void()> probe;  // when set: a profile load probes a server, and runs this
    std::optional<std::string> GetSetting(std::string_view r, const ipc::Caller& c) override {
        return settings.Get(r, c.Uid());
    }
    std::optional<std::string> SetSetting(std::string_view r, const ipc::Caller& c) override {
        return settings.Update(r, c.Uid());
    }
    std::optional<std::string> ProxyAuth(std::string_view, const ipc::Caller&) override { return std::nullopt; }
    void BeginLogin(const std::string&, const std::optional<setting::Config>&, std::int64_t) override {}
    bool CheckBypassRule(const std::string&) override { return false; }
    kv::Result<setting::Config> GetConfig() override { return settings.GetConfig(); }
};

class RequestLines : public ::testing::Test {
  protected:
    void SetUp() override {
        locale::InitializeFrom(dir);  // no message files: the built-in English texts
        ASSERT_TRUE(profiles.Init(dir + "/Config/profile.json"));
        ASSERT_TRUE(settings.Init().has_value());
        ASSERT_TRUE(logger::InitLogger(log, true).has_value());
    }
    void TearDown() override { logger::Close(); }

    std::string send(int code, const std::string& text, bool root) {
        ipc::Caller caller;
        caller.root = root;
        if (!root) caller.uid = 1000;
        auto d = tlv::Decode(
            dispatcher.Manage(tlv::Encode(static_cast<std::uint8_t>(code), text).value(), caller));
        return d.text ? *d.text : std::string();
    }
    static std::string addRequest(const std::string& name, const std::string& server) {
        return nlohmann::json{{"profile", {{"name", name}, {"server", server}}}}.dump();
    }

    testsupport::TempDir tmp{"kv-request-lines"};
    const std::string& dir = tmp.Path();
    const std::string log = dir + "/krservice.log";
    profile::ProfileStore profiles;
    setting::Store settings{dir + "/Config/setting.json"};
    Stores stores{profiles, settings};
    kvapp::App app;
    ipc::Dispatcher dispatcher{app, ipc::Neighbours{.profiles = &stores, .client = &stores}};
};

// A member's flood of invalid servers (of 60,000 bytes) and over-long names: the requests beyond the
// budget write no handler line; root's requests after it write every line; no line is longer than a
// few KiB; the member's next request after the second writes the count.
TEST_F(RequestLines, AMembersRequestsBeyondTheBudgetWriteNoHandlerLines) {
    std::string server(60000, 's');
    server += ":1:2";  // no IPv6 address: refused unresolved
    const std::string name(4000, 'n');
    constexpr int kFlood = 40;
    for (int i = 0; i < kFlood; ++i) {
        EXPECT_NE(send(2, addRequest(fmt::format("m{}", i), server), false).find("\"status\":548"),
                  std::string::npos);
        EXPECT_NE(send(2, addRequest(name, "198.51.100.1"), false).find("\"status\""), std::string::npos);
    }
    for (int i = 0; i < 3; ++i) send(2, addRequest(fmt::format("root{}", i), server), true);
    send(2, addRequest(name, "198.51.100.1"), true);
    const std::string flood = testsupport::ReadFile(log);
    const std::size_t parsed = count(flood, "Failed to parse server ");
    const std::size_t refused = count(flood, "Refused to add a profile whose name has 4000 bytes");
    // Root's four lines, and the budget's share of the member's (ten a second, for as long as the
    // flood takes): fewer than the member's requests.
    EXPECT_GE(parsed, 3u);
    EXPECT_GE(refused, 1u);
    EXPECT_LT(parsed + refused, static_cast<std::size_t>(2 * kFlood)) << parsed << " " << refused;
    EXPECT_TRUE(
        flood.ends_with(fmt::format("Refused to add a profile whose name has {} bytes\n", name.size())))
        << flood.substr(flood.size() - std::min<std::size_t>(flood.size(), 300));
    EXPECT_NE(flood.find(" [... 60004 bytes in all]"), std::string::npos);
    std::istringstream lines(flood);
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    send(2, addRequest("after", server), false);
    const std::string after = testsupport::ReadFile(log);
    EXPECT_NE(after.find(" more requests of members were handled without their log lines"),
              std::string::npos);
    EXPECT_EQ(count(after, "Failed to parse server "), parsed + 1);
}

// The members' lines are bounded in bytes as well as in count: a member's flood of requests whose
// lines carry 2 KiB of its texts each, at the debug level, writes at most the members' burst and
// their bytes a second (and the count lines, at most one of each a second); what its requests left
// out is counted in a line; root's requests in the flood's wake write all of theirs.
TEST_F(RequestLines, AMembersFloodWritesAtMostTheMembersBytes) {
    logger::SetDebugMode(true);
    std::string server(60000, 's');
    server += ":1:2";
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    int sent = 0;
    while (elapsed() < std::chrono::seconds(3)) {
        send(2, addRequest(fmt::format("m{}", sent++), server), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds = std::chrono::duration<double>(elapsed()).count();
    const std::size_t flood = testsupport::ReadFile(log).size();
    // The members' bytes, and a count line of each kind a second.
    const double bound = 128 * 1024 + 2 * 1024 * seconds + 400 * (seconds + 1);
    EXPECT_LE(static_cast<double>(flood), bound) << sent << " requests in " << seconds << " s";
    for (int i = 0; i < 3; ++i) send(2, addRequest(fmt::format("root{}", i), server), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    send(2, addRequest("after", "198.51.100.1"), false);
    logger::SetDebugMode(false);
    const std::string text = testsupport::ReadFile(log);
    EXPECT_EQ(count(text.substr(flood), "Failed to parse server "), 3u);
    EXPECT_NE(text.find(" of members were left out: "), std::string::npos);
    EXPECT_NE(text.find(" of logins, tunnels and connections (a member's request writes at most 65536 bytes, all "
                        "members' lines 2048 bytes a second)"),
              std::string::npos);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 4096u) << line.substr(0, 200);
}

// The count of a member's requests left without their lines is the service's own line: written on a
// member's connection (whose lines are the member's) while the flood it counts takes every byte of
// the members' budget as it refills, so the counts add up to the requests that wrote nothing.
TEST_F(RequestLines, TheCountOfRequestsLeftOutIsWrittenUnderTheFloodItCounts) {
    logger::SetDebugMode(true);
    ipc::Caller member;
    member.uid = 1000;
    logger::RequestScope connection(dispatcher.OwnersLines(member));
    std::string server(60000, 's');
    server += ":1:2";
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3200)) {
        send(2, addRequest(fmt::format("m{}", sent++), server), false);
        // A line of the member's connection between its requests: it takes what the budget refills.
        logger::Infof("The member's connection writes\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    send(2, addRequest("last", server), false);
    ++sent;
    logger::SetDebugMode(false);
    const std::string text = testsupport::ReadFile(log);
    std::size_t counted = 0;
    const std::string_view what = " more requests of members were handled without their log lines";
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        const auto begin = text.rfind(' ', at - 1) + 1;
        counted += std::stoul(text.substr(begin, at - begin));
    }
    // Ten requests a second have their lines: at most 60 in the flood's five windows.
    EXPECT_GE(counted + 60, static_cast<std::size_t>(sent)) << counted << " of " << sent;
    EXPECT_LT(counted, static_cast<std::size_t>(sent));
}

// The line that a member's leaving writes when it cuts its probe short is one of the request's lines:
// a request beyond the members' budget writes none.
TEST_F(RequestLines, ALeavingMembersCutIsALineOfItsRequest) {
    for (int i = 0; i < 30; ++i) send(2, addRequest(fmt::format("m{}", i), "198.51.100.1"), false);
    std::promise<void> probing;
    stores.probe = [&] {
        probing.set_value();
        for (int i = 0; i < 1000 && !kv::CutScope::Current().stop_requested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    std::stop_source client;
    std::thread leaving([&] {
        probing.get_future().wait();
        client.request_stop();
    });
    ipc::Caller caller;
    caller.uid = 1000;
    caller.gone = client.get_token();
    (void)dispatcher.Manage(tlv::Encode(0, R"({"profile":{"server":"198.51.100.1"}})").value(), caller);
    leaving.join();
    const std::string text = testsupport::ReadFile(log);
    EXPECT_EQ(text.find("cuts the running login step or probe short"), std::string::npos) << text;
}

// Root's settings update writes its line after a member's burst of (refused) updates.
TEST_F(RequestLines, RootsSettingsLineIsWrittenAfterAMembersBurst) {
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(send(62, fmt::format(R"({{"mtu":{}}})", 1000 + i), false),
                  R"({"status":1,"content":{"defaultMessage":"Only root may change the settings."}})");
    EXPECT_EQ(send(62, R"({"mtu":1300})", true), R"({"status":0,"content":{}})");
    EXPECT_NE(testsupport::ReadFile(log).find("Set MTU to 1300 successfully"), std::string::npos)
        << testsupport::ReadFile(log);
    EXPECT_EQ(settings.GetConfig().value().mtu, std::optional<std::uint64_t>(1300));
}

}  // namespace
