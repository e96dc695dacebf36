// The SDK binding and the decision against the stand-in libwaapi.so (tests/waapi), copied with its
// scenario into a temporary folder for each case.
#include "service/app/epc/opswat.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/app/epc/epc.h"
#include "service/app/epc/profile.h"
#include "tests/support/testsupport.h"

namespace epc {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each entry differs in the condition it is meant to trip: 11 satisfies every antivirus check, 12
// has another vendor and no real-time protection, 13 is not running, 21 has its firewall off and
// 22 has it on.
const char* kProducts = R"([
  {"category": 5, "signature": 11, "vendor": "Example Corporation Ltd", "product": "Example AV",
   "sig_name": "Example AV 10", "version": "10.2.1", "running": true, "rtp": true,
   "updateTime": "2026-12-01T00:00:00Z", "scanTime": "2026-12-02T00:00:00Z"},
  {"category": 5, "signature": 12, "vendor": "Example Inc", "product": "Other AV", "version": "1.0",
   "running": true, "rtp": false},
  {"category": 5, "signature": 13, "vendor": "Example Corporation Ltd", "product": "Sleeping AV",
   "version": "9.0", "running": false, "rtp": true},
  {"category": 7, "signature": 21, "vendor": "Example Corporation Ltd", "product": "Example FW",
   "version": "3.0", "firewall": false},
  {"category": 7, "signature": 22, "vendor": "Wall Makers", "product": "Wall", "version": "5.1",
   "firewall": true}
])";

// "Literal=KIND,ID,x,VENDOR,PRODUCT,OP,VERSION,,UPDATE,,SCAN,RTP"
std::string sdkRule(const std::string& kind, const std::string& vendor, const std::string& product,
                    const std::string& op, const std::string& version, const std::string& update,
                    const std::string& scan, const std::string& flag) {
    // The fields count by position, so the empty ones must stay. A firewall rule with ">=", "3"
    // and flag "1" becomes "Literal=OPSWATPFW,9,x,Example Corp,Example FW,>=,3,,,,,1".
    return fmt::format("Literal={},9,x,{},{},{},{},,{},,{},{}", kind, vendor, product, op, version, update, scan, flag);
}

// Gives each test its own folder with the library, its scenario, the record of calls and the log,
// so tests do not see each other's files.
class Sdk : public ::testing::Test {
protected:
    // Must be declared before the two paths, whose initializers use it.
    testsupport::TempDir dir{"kv-epc-sdk"};
    std::string lib = (dir / "libwaapi.so").string();
    std::string logFile = (dir / "log/opswat.log").string();

    // The binding's log takes its level when it is first used, so debug mode has to be on before
    // that; some tests look for debug lines such as "lastScanTime".
    void SetUp() override { logger::SetDebugMode(true); }

    void install(const std::string& source, Json scenario) {
        // Removing a file that is not there is no error, so the first install of a test works as
        // well.
        fs::remove(lib);  // a new file, never one rewritten in place
        fs::copy_file(source, lib);
        testsupport::WriteFile((dir / "waapi.json").string(), scenario.dump());
    }
    void install(Json scenario) { install(KV_WAAPI_LIB, std::move(scenario)); }

    // The decision over an allow list with a fresh binding (and so a fresh SDK log).
    std::string decide(const std::string& allow, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        epcOpswatMgr mgr(OpswatOptions{.libFile = lib, .logFile = logFile});
        Evaluator evaluator(Options{.sdkDir = dir.Path() + "/", .downloadDir = dir.Path() + "/dl/",
                                    .decisionLimit = limit},
                            mgr);
        EPCProfile p;
        p.AllowProfiles = parseProfileList(allow);
        std::string out = ToJson(evaluator.Decide(p, nullptr, 0));
        // With a shorter limit the decision may return while a call is still inside the library,
        // so nothing is claimed about the unload then.
        if (limit >= std::chrono::seconds(1)) {
            EXPECT_FALSE(mgr.Initialized());  // unloaded after every decision
        }
        return out;
    }
    std::string log() const { return testsupport::ReadFile(logFile); }
    // Reads the recorded calls in order, one JSON value per line; a broken line throws and fails
    // the test.
    std::vector<Json> calls() const {
        std::vector<Json> out;
        std::istringstream in(testsupport::ReadFile((dir / "waapi-calls.jsonl").string()));
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
};

TEST_F(Sdk, ProductDecisions) {
    install(Json{{"products", Json::parse(kProducts)}});
    struct Case {
        std::string rule;
        std::string status;
    };
    // Most rows change one condition against a row that passes. Version 10.2.1 satisfies ">=" 10.1
    // but not ">" 10.2.1, and the open firewall rule passes with ">" 99 although the product has
    // version 3.0, because its version is never asked.
    const std::vector<Case> cases = {
        // Vendor words occur in "Example Corporation Ltd", not in "Example Inc".
        {sdkRule("OPSWATAV", "Example Corp", "Example AV", ">=", "10.1", "", "", "1"), "pass"},
        {sdkRule("OPSWATAV", "Example Corp", "Other AV", "", "", "", "", "0"), "failed"},
        {sdkRule("OPSWATAS", "Example", "Example AV 10", "", "", "x", "x", "true"), "pass"},  // sig_name
        {sdkRule("OPSWATAV", "example corp", "Example AV", "", "", "", "", "0"), "failed"},  // case counts
        {sdkRule("OPSWATAV", "Example Corp", "Example AV", ">", "10.2.1", "", "", "0"), "failed"},
        {sdkRule("OPSWATAV", "Example Corp", "Sleeping AV", "", "", "", "", "0"), "failed"},  // not running
        {sdkRule("OPSWATAV", "Example Inc", "[ANY\\]", "", "", "", "", "1"), "failed"},      // no rtp
        {sdkRule("OPSWATAV", "Example Inc", "[ANY\\]", "", "", "", "", "0"), "pass"},
        {sdkRule("OPSWATAV", "Nobody", "", "", "", "", "", "0"), "failed"},
        {sdkRule("OPSWATAV", "Example Corp", "Example AV", "", "", "", "", "yes"), "failed"},  // bad flag
        // Firewalls: any product of the vendor passes at once; a named one needs its version and,
        // with field 9 set, its firewall on.
        {sdkRule("OPSWATPFW", "Example Corp", "[ANY\\]", ">", "99", "", "", "1"), "pass"},
        {sdkRule("OPSWATPFW", "Example Corp", "Example FW", ">=", "3", "", "", "0"), "pass"},
        {sdkRule("OPSWATPFW", "Example Corp", "Example FW", ">=", "3", "", "", "1"), "failed"},
        {sdkRule("OPSWATPFW", "Wall", "Wall", ">=", "5", "", "", "1"), "pass"},
        {sdkRule("OPSWATPFW", "Wall", "Wall", ">=", "6", "", "", "0"), "failed"},
        {sdkRule("OPSWATPFW", "Nobody", "[ANY\\]", "", "", "", "", "0"), "failed"},
        {"Literal=OPSWATAV,9,short", "failed"},
    };
    for (const auto& c : cases) {
        // Every case goes through a full load, decision and unload of its own, with its rule as
        // the only entry of the list.
        const std::string json = decide("{A:[" + c.rule + "]}");
        EXPECT_EQ(Json::parse(json)["epcStatus"], c.status) << c.rule;
    }
    // The requests as the SDK saw them: a setup with its configuration, categories asked one at a time.
    auto seen = calls();
    // Fatal on purpose, as the lines below index into the record.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0]["call"], "setup");
    EXPECT_EQ(seen[0]["config"], Json::parse(R"({"config":{"enable_pretty_print":true,"online_mode":false}})"));
    // The first case's product lookup. Its signature is 0 and its other arguments are empty, so
    // the request carries just the method and the category.
    EXPECT_EQ(seen[1]["request"], Json::parse(R"({"input":{"method":0,"category":5}})"));
    EXPECT_EQ(seen.back()["call"], "teardown");
}

TEST_F(Sdk, AnyFirewallNeedsNoVersionQueryAndTheLaterMatchWins) {
    Json products = Json::parse(kProducts);
    // Signature 23 follows 21 and also matches the vendor word "Example", so the rule has two
    // firewalls to choose from.
    products.push_back({{"category", 7}, {"signature", 23}, {"vendor", "Example Corporation Ltd"},
                        {"product", "Second FW"}, {"version", "1"}, {"firewall", true}});
    install(Json{{"products", products}});
    // Neither version, 3.0 or 1, reaches 50, so a pass is possible only if the version condition
    // is skipped.
    EXPECT_EQ(Json::parse(decide("{A:[" + sdkRule("OPSWATPFW", "Example", "[ANY\\]", ">=", "50", "", "", "1") +
                                 "]}"))["epcStatus"],
              "pass");
    // Method 100 is the version query; not one may appear in the record.
    bool versionAsked = false;
    for (const auto& c : calls())
        if (c.contains("request") && c["request"]["input"]["method"] == 100) versionAsked = true;
    EXPECT_FALSE(versionAsked);

    // Two matching anti-malware products: the later one's signature is asked.
    products.push_back({{"category", 5}, {"signature", 14}, {"vendor", "Example Corporation Ltd"},
                        {"product", "Example AV"}, {"version", "1"}, {"running", true}});
    // Signatures 11 and 14 now match the same vendor words and product name, with 14 later in the
    // list.
    install(Json{{"products", products}});
    // Clears the calls of the first decision, so that only those of the next one are counted.
    fs::remove(dir / "waapi-calls.jsonl");
    decide("{A:[" + sdkRule("OPSWATAV", "Example Corp", "Example AV", "", "", "", "", "0") + "]}");
    std::vector<std::int64_t> asked;
    for (const auto& c : calls())
        if (c.contains("request") && c["request"]["input"]["method"] == 101)
            asked.push_back(c["request"]["input"]["signature"]);
    // Comparing the whole list also proves that the running state was asked just once, and not for
    // 11 first.
    EXPECT_EQ(asked, std::vector<std::int64_t>{14});
}

TEST_F(Sdk, TimeQueriesWarnOnStatusMinus12AndFailOnOthers) {
    // Makes method 1003, the update time query, return -12, the one failure that the rule
    // tolerates.
    install(Json{{"products", Json::parse(kProducts)}, {"statuses", {{"1003", -12}}}});
    // Both time fields are filled, so the rule asks for the update time and for the last scan
    // time.
    const std::string rule = sdkRule("OPSWATAV", "Example Corp", "Example AV", "", "", "x", "x", "1");
    EXPECT_EQ(Json::parse(decide("{A:[" + rule + "]}"))["epcStatus"], "pass");
    EXPECT_NE(log().find("opswat check signature update time warnning: "), std::string::npos) << log();
    // Shows that the loop went on to the scan time after the warning about the update time.
    EXPECT_NE(log().find("lastScanTime: 2026-12-02T00:00:00Z"), std::string::npos) << log();
    // Stays false when no scan time request was recorded, so a query that was left out fails the
    // test too.
    bool full = false;
    for (const auto& c : calls())
        if (c.contains("request") && c["request"]["input"]["method"] == 1004)
            full = c["request"]["input"]["scan_type"] == "full";
    EXPECT_TRUE(full);
    // Now the update time works and the scan time returns -3, which is not tolerated, so the same
    // rule fails.
    install(Json{{"products", Json::parse(kProducts)}, {"statuses", {{"1004", -3}}}});
    EXPECT_EQ(Json::parse(decide("{A:[" + rule + "]}"))["epcStatus"], "failed");
}

TEST_F(Sdk, WithoutAUsableLibraryEveryDecisionFails) {
    // Missing file: "failed" with no profile texts, even for empty lists or lists without SDK rules.
    EXPECT_EQ(decide(""), R"({"epcStatus":"failed"})");
    // This rule does not need the SDK, yet it fails as well, because a decision depends on the
    // library being loaded.
    EXPECT_EQ(decide("{A:[Literal=DIRECTORY,1,/]}"), R"({"epcStatus":"failed"})");
    EXPECT_NE(log().find("load opswat lib failed, please check whether the opswat lib is installed"),
              std::string::npos);
    // An entry point missing.
    install(KV_WAAPI_NOFREE_LIB, Json::object());
    EXPECT_EQ(decide(""), R"({"epcStatus":"failed"})");
    // Setup and invoke are looked up before free, so this message shows that those two were found.
    EXPECT_NE(log().find("load opswat free api failed"), std::string::npos);
    // Setup refused.
    install(Json{{"setup", {{"status", -7}, {"error", "licence"}}}});
    EXPECT_EQ(decide(""), R"({"epcStatus":"failed"})");
    // The quotes around the word belong to the expected text, since the error member is logged as
    // JSON.
    EXPECT_NE(log().find("failed to call the setup api: an error occurred when calling opswat setup api: \"licence\""),
              std::string::npos)
        << log();
    // A library others may change, or a link, is never loaded.
    install(Json::object());
    // Sets one of the bits in the 022 mask, which is enough for the file to be refused.
    fs::permissions(lib, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(decide(""), R"({"epcStatus":"failed"})");
    EXPECT_NE(log().find("is refused"), std::string::npos);
    fs::rename(lib, dir / "real.so");
    // Takes the write permission away again, so that the link is the only reason left for the next
    // refusal.
    fs::permissions(dir / "real.so", fs::perms::others_write, fs::perm_options::remove);
    fs::create_symlink(dir / "real.so", lib);
    EXPECT_EQ(decide(""), R"({"epcStatus":"failed"})");
    // Removes the link and not the file it points to.
    fs::remove(lib);
    // A working library and empty lists: pass.
    install(Json::object());
    // The counterpart to the failures above: the same empty lists pass once the library loads, so
    // it was the load that failed them.
    EXPECT_EQ(decide(""), R"({"epcStatus":"pass"})");
}

TEST_F(Sdk, AStuckCallEndsTheDecisionAsFailed) {
    // The running query, method 101, takes 1500 ms against a limit of 100 ms, so the decision has
    // to end long before the answer arrives.
    install(Json{{"products", Json::parse(kProducts)}, {"hangMs", {{"101", 1500}}}});
    const std::string rule = sdkRule("OPSWATAV", "Example Corp", "Example AV", "", "", "", "", "0");
    EXPECT_EQ(decide("{A:[" + rule + "]}", std::chrono::milliseconds(100)), R"({"epcStatus":"failed"})");
}

TEST(WideText, RoundTrip) {
    // Holds sequences of one, two, three and four bytes, so each length branch of the decoder is
    // used: 24 bytes make 17 code points.
    const std::string text = "{\"a\":\"Grüße ✓ 𝄞\"}";
    auto wide = stringToWchar(text);
    ASSERT_EQ(wide.back(), 0u);
    EXPECT_EQ(wide.size(), 18u);  // 17 code points and the terminator
    EXPECT_EQ(wcharToString(reinterpret_cast<const wchar_t*>(wide.data())), text);
    // A surrogate and the first value above 0x10FFFF; each is replaced by U+FFFD, which is the
    // bytes EF BF BD in UTF-8.
    const wchar_t bad[] = {0x41, static_cast<wchar_t>(0xd800), static_cast<wchar_t>(0x110000), 0};
    EXPECT_EQ(wcharToString(bad), "A\xef\xbf\xbd\xef\xbf\xbd");
    // 0xFF fits none of the lead byte patterns, so it is replaced on its own.
    EXPECT_EQ(stringToWchar("\xff")[0], 0xfffdu);
}

}  // namespace
}  // namespace epc
