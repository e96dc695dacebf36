// The control client against a real wireguard-go device (see testdata/wgctrl_e2e.sh).
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "common/kv/process.h"
#include "service/pkg/wgctrl/wgctrl.h"

namespace wgctrl {
namespace {

// An empty field between two tabs is kept, so the positions stay fixed: "a\t\tb" gives three
// fields. A tab at the very end adds none.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t')) out.push_back(f);
    return out;
}

class WgctrlDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so without the variable neither
        // test runs wg or opens a client.
        if (!std::getenv("WGCTRL_SANDBOX")) GTEST_SKIP() << "runs only inside its sandbox";
    }
};

TEST_F(WgctrlDevice, ReadsWhatWgShowReports) {
    auto dump = kv::Run({"wg", "show", "wgt0", "dump"});
    ASSERT_TRUE(dump && dump->exitStatus == 0);
    std::stringstream lines(dump->out);
    std::string deviceLine, peerLine;
    std::getline(lines, deviceLine);
    // Only the first peer line is read; the check of peers.size() below fails if the device has
    // more.
    std::getline(lines, peerLine);
    auto dev = fields(deviceLine);
    auto want = fields(peerLine);
    ASSERT_EQ(dev.size(), 4u);
    ASSERT_EQ(want.size(), 8u);

    auto client = Client::Open();
    ASSERT_TRUE(client) << client.error().message;
    auto d = client->GetDevice("wgt0");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->name, "wgt0");
    EXPECT_EQ(std::to_string(d->listenPort), dev[2]);
    ASSERT_EQ(d->peers.size(), 1u);
    const Peer& p = d->peers[0];
    EXPECT_EQ(p.publicKey, want[0]);
    EXPECT_EQ(p.endpoint, want[2]);
    std::string ips;
    // Joined in the order the client returned them, so a different order fails as well as a
    // different set.
    for (const auto& ip : p.allowedIPs) ips += (ips.empty() ? "" : ",") + ip;
    EXPECT_EQ(ips, want[3]);
    EXPECT_EQ(std::to_string(p.lastHandshakeSec), want[4]);
    // Equality alone would also hold for zeros on both sides, so a handshake and traffic both ways
    // must precede this test.
    EXPECT_GT(p.lastHandshakeSec, 0);
    EXPECT_EQ(std::to_string(p.rxBytes), want[5]);
    EXPECT_EQ(std::to_string(p.txBytes), want[6]);
    EXPECT_GT(p.rxBytes, 0u);
    EXPECT_GT(p.txBytes, 0u);
    EXPECT_EQ(std::to_string(p.persistentKeepalive), want[7]);
}

TEST_F(WgctrlDevice, AMissingDeviceIsNoDevice) {
    auto client = Client::Open();
    ASSERT_TRUE(client);
    // An absent device, a path that climbs out of a folder and an empty name must all end in the
    // same code.
    for (const char* name : {"wgnone0", "../wgt0", ""}) {
        SCOPED_TRACE(name);
        auto d = client->GetDevice(name);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().code, ENODEV);
    }
}

}  // namespace
}  // namespace wgctrl
