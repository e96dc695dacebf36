// The listener on a loopback port of its own, with the real dispatcher, peer look-up and log file.
#include "service/app/ipc/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "common/kv/cut.h"
#include "common/kv/send_all.h"
#include "common/kv/unique_fd.h"
#include "common/tlv/tlv.h"
#include "service/app/kvapp/kvapp.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"
#include "tests/support/testsupport.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t kMemberUid = 4242;

// The service's memory bound; AddressSanitizer's shadow and quarantine add their own on top.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kRssBound = std::size_t{256} << 20;
#else
constexpr std::size_t kRssBound = std::size_t{64} << 20;
#endif

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Only the load-profile request is answered by a handler: it waits at the gate, so that the
// requests behind it queue.
struct SlowProfiles final : ipc::Profiles {
    std::promise<void> entered;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> calls{0};
    std::once_flag once;
    void Open() {
        std::call_once(once, [this] { open.set_value(); });
    }
    // A cut of the request (its client gone) ends the wait, as it ends the probe's exchanges.
    std::atomic<int> cuts{0};
    std::optional<std::string> Load(std::string_view, const ipc::Caller&) override {
        if (calls++ == 0) {
            std::stop_callback onCut(kv::CutScope::Current(), [this] {
                ++cuts;
                Open();
            });
            entered.set_value();
            opened.wait_for(60s);
        }
        return R"({"status":0})";
    }
    std::optional<std::string> Add(std::string_view, const ipc::Caller&) override { return std::nullopt; }
    std::optional<std::string> Delete(std::string_view, const ipc::Caller&) override { return std::nullopt; }
    std::optional<std::string> Edit(std::string_view, const ipc::Caller&) override { return std::nullopt; }
    std::optional<std::string> SwitchDefaultProfile(std::string_view, const ipc::Caller&) override {
        return std::nullopt;
    }
    bool Probes(std::string_view) override { return true; }  // waits for its turn like a probe
};

struct GateClient final : ipc::Client {
    SlowProfiles& profiles;
    explicit GateClient(SlowProfiles& p) : profiles(p) {}
    std::optional<std::string> GetSetting(std::string_view, const ipc::Caller&) override { return std::nullopt; }
    std::optional<std::string> SetSetting(std::string_view, const ipc::Caller&) override { return std::nullopt; }
    std::optional<std::string> ProxyAuth(std::string_view, const ipc::Caller&) override { return std::nullopt; }
    void BeginLogin(const std::string&, const std::optional<setting::Config>&, std::int64_t) override {}
    bool CheckBypassRule(const std::string&) override { return false; }
    kv::Result<setting::Config> GetConfig() override { return kv::Fail("none"); }
};

class ListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ipc::BlockStopSignals();  // before any thread of the test starts
        locale::InitializeFrom("/nonexistent-locales");
        ASSERT_TRUE(logger::InitLogger(log_.string(), true));
    }

    // `untilClosed`: the connection that finds the listener ready is held until the service closes
    // it, so that a refusing admission always sees it, and counts it, as a live client's.
    void Start(ipc::Admission admission, bool untilClosed = false) {
        service_ = std::make_unique<ipc::Service>(dispatcher_, port_, std::move(admission));
        serving_ = std::async(std::launch::async, [this] { return service_->Manage(); });
        for (int i = 0; i < 500; ++i) {
            if (int fd = connectTo(port_); fd >= 0) {
                char c;
                if (untilClosed) {
                    EXPECT_EQ(::read(fd, &c, 1), 0) << "a refused connection is closed";
                }
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the listener does not accept";
    }

    void TearDown() override {
        if (serving_.valid()) {
            ::kill(::getpid(), SIGTERM);
            EXPECT_EQ(serving_.wait_for(30s), std::future_status::ready);
        }
        logger::Close();
    }

    std::string Log() { return testsupport::ReadFile(log_.string()); }

    // A member's connection that sent two requests and shut its sending side (shutdown(SHUT_WR),
    // as nc -N does); the first request has been held for half a second, time enough to take the
    // end of its input for a leaving, and was not cut short.
    void HalfCloseAfterTwoRequests(kv::UniqueFd& conn) {
        ASSERT_NO_FATAL_FAILURE(Start([](uid_t) { return ipc::Peer::Member; }));
        const std::string load = tlv::Encode(0, "{}").value();
        conn.Reset(connectTo(port_));
        ASSERT_TRUE(conn);
        ASSERT_TRUE(kv::SendAll(conn.Get(), load + load));
        ASSERT_EQ(::shutdown(conn.Get(), SHUT_WR), 0);
        profiles_.entered.get_future().wait();
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(profiles_.cuts, 0) << "the request of a client that still reads was cut short";
    }

    testsupport::TempDir dir_{"listener-test"};
    std::filesystem::path log_ = dir_ / "krservice.log";
    std::uint16_t port_ = static_cast<std::uint16_t>(testsupport::FreePort());
    SlowProfiles profiles_;
    kvapp::App app_;
    GateClient client_{profiles_};
    ipc::Dispatcher dispatcher_{app_, ipc::Neighbours{.profiles = &profiles_, .client = &client_}};
    std::unique_ptr<ipc::Service> service_;
    std::future<ipc::ManageResult> serving_;
};

// The lines of a flood's log and the events they count: each line that names one event counts it
// and the number it adds (group 1, when present); each line of a count alone counts its number.
std::pair<int, long> countLogged(const std::string& log, const std::regex& named, const std::regex& alone) {
    int lines = 0;
    long counted = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), named), end; it != end; ++it) {
        ++lines;
        counted += 1 + ((*it)[1].matched ? std::stol((*it)[1]) : 0);
    }
    for (std::sregex_iterator it(log.begin(), log.end(), alone), end; it != end; ++it) {
        ++lines;
        counted += std::stol((*it)[1]);
    }
    return {lines, counted};
}

// Any local user can open connections by the thousand: the refusals make a line a second at most,
// and every one of them is counted.
TEST_F(ListenerTest, AFloodOfRefusedConnectionsMakesAFewLinesWithCounts) {
    // The connection that finds the listener ready is refused and counted too.
    Start([](uid_t) { return ipc::Peer::Refused; }, true);
    constexpr int kFlood = 1000;
    for (int i = 0; i < kFlood; ++i) {
        int fd = connectTo(port_);
        ASSERT_GE(fd, 0);
        char c;
        EXPECT_EQ(::read(fd, &c, 1), 0) << "a refused connection is closed";
        ::close(fd);
    }
    std::this_thread::sleep_for(1500ms);  // the count of the last second is written on its own
    std::string log = Log();
    std::regex refused(
        R"(Refused a local connection of uid 0: [^\n]*?(?: \((\d+) more refused local connections were not logged\))?\n)");
    std::regex alone(R"(\] (\d+) refused local connections were not logged\n)");
    auto [lines, counted] = countLogged(log, refused, alone);
    EXPECT_EQ(counted, kFlood + 1) << log;
    EXPECT_LE(lines, 8) << log;
    EXPECT_LT(testsupport::PeakRssBytes(), kRssBound);  // the service runs in this process
}

// 64 connections of a member, all in requests queued behind a slow one, leave no slot free: root
// still gets one, in the place of the member's newest queued request, which is dropped.
TEST_F(ListenerTest, RootIsServedWhenMembersFillEverySlotWithQueuedRequests) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to open connections as another user";
    Start([](uid_t uid) {
        return uid == 0 ? ipc::Peer::Root : uid == kMemberUid ? ipc::Peer::Member : ipc::Peer::Refused;
    });
    const std::string load = tlv::Encode(0, "{}").value();
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const std::uint16_t port = port_;
    pid_t member = ::fork();
    ASSERT_GE(member, 0);
    if (member == 0) {
        // Only plain system calls here: the parent has threads. Ends when the parent closes `done`.
        ::close(ready[1]);
        ::close(done[1]);
        if (::setresgid(kMemberUid, kMemberUid, kMemberUid) != 0 ||
            ::setresuid(kMemberUid, kMemberUid, kMemberUid) != 0)
            ::_exit(2);
        for (int i = 0; i < 64; ++i) {
            int fd = connectTo(port);
            if (fd < 0 || ::write(fd, load.data(), load.size()) != static_cast<ssize_t>(load.size()))
                ::_exit(3);
            // The first request must run before the others queue behind it.
            if (i == 0) {
                char c;
                if (::read(ready[0], &c, 1) != 1) ::_exit(4);
            }
        }
        char c;
        (void)::read(done[0], &c, 1);  // 0 once the parent closes it
        ::_exit(0);
    }
    ::close(ready[0]);
    ::close(done[0]);
    // However the test ends: the member's connections close and its process is reaped.
    struct Reap {
        pid_t pid;
        int ready, done;
        ~Reap() {
            ::close(ready);
            ::close(done);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{member, ready[1], done[1]};
    profiles_.entered.get_future().wait();
    ASSERT_EQ(::write(ready[1], "g", 1), 1);
    for (int i = 0; i < 1000 && dispatcher_.Waiting() < 63; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(dispatcher_.Waiting(), 63u);

    kv::UniqueFd root(connectTo(port_));
    ASSERT_TRUE(root);
    timeval limit{10, 0};
    ::setsockopt(root.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_TRUE(kv::SendAll(root.Get(), tlv::Encode(46, "{}").value()));
    auto reply = tlv::ReadTlvData(root.Get());
    ASSERT_TRUE(reply) << "root was refused: " << reply.error().message;
    auto decoded = tlv::Decode(*reply);
    ASSERT_TRUE(decoded.text);
    EXPECT_EQ(*decoded.text, R"({"status":0,"state":0})");
    // The member's newest queued request was dropped, without running.
    for (int i = 0; i < 1000 && dispatcher_.Waiting() > 62; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(dispatcher_.Waiting(), 62u);

    profiles_.Open();
    for (int i = 0; i < 1000 && profiles_.calls < 63; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(profiles_.calls, 63) << "the dropped request ran after all";
}

// A client that sends three requests and hangs up during the first: that one is cut short (its
// appliance exchanges end) and the two behind it are not run, their answers could reach nobody.
TEST_F(ListenerTest, AClientThatHangsUpHasItsRequestCutShortAndNothingMoreRun) {
    Start([](uid_t) { return ipc::Peer::Member; });
    const std::string load = tlv::Encode(0, "{}").value();
    {
        kv::UniqueFd conn(connectTo(port_));
        ASSERT_TRUE(conn);
        ASSERT_TRUE(kv::SendAll(conn.Get(), load + load + load));
        profiles_.entered.get_future().wait();
    }  // closed here
    EXPECT_EQ(profiles_.opened.wait_for(20s), std::future_status::ready) << "the request ran on for nobody";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(profiles_.calls, 1) << "requests of a client that has gone were run";
    EXPECT_EQ(profiles_.cuts, 1);
}

// A client that sends its requests and shuts its sending side (shutdown(SHUT_WR), as nc -N does)
// still reads: its request is not cut short, and every request it sent is answered.
TEST_F(ListenerTest, AHalfClosedClientIsAnsweredForEveryRequest) {
    kv::UniqueFd conn;
    ASSERT_NO_FATAL_FAILURE(HalfCloseAfterTwoRequests(conn));
    timeval limit{20, 0};
    ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    profiles_.Open();
    for (int i = 0; i < 2; ++i) {
        auto reply = tlv::ReadTlvData(conn.Get());
        ASSERT_TRUE(reply) << "reply " << i << ": " << reply.error().message;
        auto decoded = tlv::Decode(*reply);
        ASSERT_TRUE(decoded.text);
        EXPECT_EQ(decoded.code, 1);
        EXPECT_EQ(*decoded.text, R"({"status":0})");
    }
    char c;
    EXPECT_EQ(::read(conn.Get(), &c, 1), 0) << "the service closes after the last reply";
    EXPECT_EQ(profiles_.calls, 2);
}

// ... until it closes its socket too: then it has gone, and its request is cut short.
TEST_F(ListenerTest, AHalfClosedClientThatClosesHasItsRequestCutShort) {
    kv::UniqueFd conn;
    ASSERT_NO_FATAL_FAILURE(HalfCloseAfterTwoRequests(conn));
    conn.Reset();
    EXPECT_EQ(profiles_.opened.wait_for(20s), std::future_status::ready) << "the request ran on for nobody";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(profiles_.calls, 1) << "a request of a client that has gone was run";
    EXPECT_EQ(profiles_.cuts, 1);
}

// The owner of a client is looked up as soon as it is accepted, not when the main task comes to it:
// a client that writes its request and closes while the main task is busy is known all the same.
TEST_F(ListenerTest, TheOwnerIsLookedUpAtAcceptWhileTheMainTaskIsBusy) {
    std::atomic<bool> armed{false};
    std::atomic<int> admitted{0};
    std::promise<void> busy;
    std::promise<void> free;
    std::shared_future<void> freed = free.get_future().share();
    Start([&](uid_t) {
        if (armed && admitted++ == 0) {
            busy.set_value();
            freed.wait_for(20s);
        }
        return ipc::Peer::Member;
    });
    std::this_thread::sleep_for(200ms);  // the start's probe, closed at once, is over
    const std::size_t before = Log().size();
    armed = true;
    kv::UniqueFd first(connectTo(port_));
    ASSERT_TRUE(first);
    busy.get_future().wait();  // the main task is in the admission of the first connection
    {
        kv::UniqueFd second(connectTo(port_));
        ASSERT_TRUE(second);
        std::this_thread::sleep_for(200ms);  // accepted meanwhile
        ASSERT_TRUE(kv::SendAll(second.Get(), tlv::Encode(46, "{}").value()));
    }  // closed before the main task has come to it
    free.set_value();
    for (int i = 0; i < 500 && admitted < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(admitted, 2) << Log();
    EXPECT_EQ(Log().find("its owner is unknown", before), std::string::npos) << Log();
    // The first client's task ends with its connection before the service does (a task still
    // running at the service's end is left to the process's end).
    first.Reset();
    std::this_thread::sleep_for(300ms);
}

// A member's connections that break off in the middle of a frame: their failed reads make a line a
// second at most, and every one is counted.
TEST_F(ListenerTest, AFloodOfBrokenConnectionsMakesAFewLinesWithCounts) {
    Start([](uid_t) { return ipc::Peer::Member; });
    const std::string half = tlv::Encode(46, "{}").value().substr(0, 5);
    constexpr int kFlood = 1000;
    for (int i = 0; i < kFlood; ++i) {
        int fd = connectTo(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kv::SendAll(fd, half));
        ::shutdown(fd, SHUT_WR);
        char c;
        EXPECT_EQ(::read(fd, &c, 1), 0) << "the service closes the connection";
        ::close(fd);
    }
    std::this_thread::sleep_for(1500ms);  // the count of the last second is written on its own
    std::string log = Log();
    std::regex failed(
        R"(read data from client failed(?: \((\d+) more failed reads of local clients were not logged\))?\n)");
    std::regex alone(R"(\] (\d+) failed reads of local clients were not logged\n)");
    auto [lines, counted] = countLogged(log, failed, alone);
    EXPECT_EQ(counted, kFlood) << log;
    EXPECT_LE(lines, 8) << log;
}

}  // namespace
