#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/kv/files.h"
#include "service/app/wireguard/wireguard.h"
#include "service/pkg/netconf/recording_runner.h"

namespace wireguard {
namespace {

using ::testing::ElementsAreArray;

// What a killed run left, and the commands that take it away.
TEST(WireguardLeftovers, InterfaceAndFileOfAKilledRun) {
    const auto dir = std::filesystem::temp_directory_path() / ("wg-leftovers-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Options o;
    o.configFile = (dir / "vltr_wgtunnel.conf").string();
    const std::string show = "ip link show dev vltr_wgtunnel", del = "ip link del dev vltr_wgtunnel";
    const std::string down = "/usr/local/koravel/wg-quick down " + o.configFile;
    struct Case {
        const char* name;
        bool link, file, downFails;
        std::vector<std::string> lines;
    } cases[] = {
        {"interface and file: wg-quick takes it down", true, true, false, {show, down}},
        {"wg-quick fails: the interface is deleted", true, true, true, {show, down, del}},
        {"interface without its file", true, false, false, {show, del}},
        {"file alone", false, true, false, {show}},
        {"a clean host", false, false, false, {show}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file) {
            ASSERT_TRUE(kv::WriteFileAtomic(o.configFile, "[Interface]\n", 0600));
        }
        netconf::RecordingRunner runner;
        if (!c.link) runner.On(show, {1, "", "Device \"vltr_wgtunnel\" does not exist.\n"});
        if (c.downFails) runner.On(down, {1, "", "wg-quick: not found\n"});
        RemoveLeftovers(runner, o);
        EXPECT_THAT(runner.Lines(), ElementsAreArray(c.lines));
        EXPECT_FALSE(std::filesystem::exists(o.configFile));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wireguard
