/*
 * Runs RemoveLeftovers against a recording runner, once for each mix of interface, configuration
 * file, wg-quick result and resolver state that a killed run may leave. The scripted answers and
 * the files in a temporary directory set the scene before the call; afterwards the recorded
 * commands must match the expected list exactly, order included, and the configuration file must
 * be gone.
 */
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

// What a killed run left, and the commands that take it away. The interface's resolver entry goes
// whether or not the interface is still there: wg-quick removes it only while it is.
TEST(WireguardLeftovers, InterfaceFileAndResolverEntryOfAKilledRun) {
    const auto dir = std::filesystem::temp_directory_path() / ("wg-leftovers-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Options o;
    o.configFile = (dir / "vltr_wgtunnel.conf").string();
    o.resolvConf = (dir / "resolv.conf").string();
    const std::string show = "ip link show dev vltr_wgtunnel", del = "ip link del dev vltr_wgtunnel";
    const std::string down = "/usr/local/koravel/wg-quick down " + o.configFile;
    const std::string listed = "resolvconf -l vltr_wgtunnel", drop = "resolvconf -d vltr_wgtunnel -f";
    const std::string record = "# resolv.conf from vltr_wgtunnel\nnameserver 203.0.113.53\n";
    // The first two values are hosts with openresolv, told apart by what the listing prints; the
    // last two are hosts without it, told apart by the header of the resolver file.
    enum class Resolver { RecordGone, Record, OurMount, OtherFile };
    struct Case {
        const char* name;
        bool link, file, downFails;
        Resolver resolver;
        std::vector<std::string> lines;
    } cases[] = {
        {"interface and file: wg-quick down", true, true, false, Resolver::RecordGone, {show, down, listed}},
        {"wg-quick fails: deleted", true, true, true, Resolver::Record, {show, down, del, listed, drop}},
        {"interface without its file", true, false, false, Resolver::Record, {show, del, listed, drop}},
        {"file and record without the interface", false, true, false, Resolver::Record, {show, listed, drop}},
        {"a clean host", false, false, false, Resolver::RecordGone, {show, listed}},
        {"no openresolv: our file mounted for the interface",
         false,
         false,
         false,
         Resolver::OurMount,
         {show, "umount " + o.resolvConf}},
        {"no openresolv: a resolver file of someone else", false, false, false, Resolver::OtherFile, {show}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file) {
            ASSERT_TRUE(kv::WriteFileAtomic(o.configFile, "[Interface]\n", 0600));
        }
        netconf::RecordingRunner runner;
        // Only failures and the resolver record are scripted: a command without an answer here
        // counts as a success with no output, so an unscripted "show" means the interface exists.
        if (!c.link) runner.On(show, {1, "", "Device \"vltr_wgtunnel\" does not exist.\n"});
        if (c.downFails) runner.On(down, {1, "", "wg-quick: not found\n"});
        if (c.resolver == Resolver::Record) runner.On(listed, {0, record, ""});
        const bool openresolv = c.resolver == Resolver::Record || c.resolver == Resolver::RecordGone;
        netconf::DnsConfigurer dns(openresolv, runner,
                                   {(dir / "koravel" / "resolv.conf").string(), o.resolvConf});
        // The configurer lives for one round only, so the pointer is set anew in each.
        o.dns = &dns;
        // Without openresolv this header decides: the interface's own name leads to the umount,
        // another name leaves the file alone.
        const std::string header = c.resolver == Resolver::OurMount ? "vltr_wgtunnel" : "vltr_ssltunnel";
        ASSERT_TRUE(
            kv::WriteFileAtomic(o.resolvConf, netconf::ResolverFile({{"203.0.113.53"}, {}, header}), 0644));
        RemoveLeftovers(runner, o);
        EXPECT_THAT(runner.Lines(), ElementsAreArray(c.lines));
        // Holds also where wg-quick never ran, as with a file but no interface, and gives the next
        // case a clean start.
        EXPECT_FALSE(std::filesystem::exists(o.configFile));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wireguard
