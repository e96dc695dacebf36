#include "service/app/profile/profile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tlv/tlv.h"
#include "service/locale/locale.h"
#include "tests/support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The file's layout written readably: every 4 leading blanks of a line stand for one tab; the first
// line feed is dropped.
std::string tabbed(std::string_view text) {
    if (text.starts_with('\n')) text.remove_prefix(1);
    std::string out;
    bool lineStart = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (lineStart && text.substr(i, 4) == "    ") {
            out += '\t';
            i += 3;
            continue;
        }
        lineStart = text[i] == '\n';
        out += text[i];
    }
    return out;
}

const std::string kEmptyStore = "{\n\t\"profiles\": []\n}";

// A label longer than 63 characters fails in the resolver itself, without a query on the network.
std::string unresolvable() {
    return std::string(70, 'a').append(".example");
}

class ProfileStore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("LANG", "C", 1);
        std::string dir = (fs::temp_directory_path() / "kv-profile-locales-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        locale::InitializeFrom(dir);  // no message files: the built-in English texts
        fs::remove_all(dir);
    }

    void SetUp() override {
        dir_ = (fs::temp_directory_path() / "kv-profile-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        path_ = dir_ + "/Config/profile.json";
        ASSERT_TRUE(store_.Init(path_));
    }
    void TearDown() override {
        store_.SetProbe(nullptr);
        fs::remove_all(dir_);
    }

    std::string file() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void setFile(const std::string& text) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // A store of `n` profiles with ids 1..n.
    static std::string storeOf(int n) {
        Json list = Json::array();
        for (int i = 1; i <= n; ++i) {
            list.push_back({{"id", std::to_string(i)},
                            {"default", i == 1 ? "true" : "false"},
                            {"name", "p" + std::to_string(i)},
                            {"server", "10.0.0.1"}});
        }
        return Json{{"profiles", list}}.dump();
    }
    static std::string request(const Json& profile) { return Json{{"profile", profile}}.dump(); }
    std::string add(const std::string& name, const std::string& server) {
        return store_.Add(request({{"name", name}, {"server", server}}), kv::kRootUid);
    }
    std::vector<profile::Profile> stored() {
        auto list = store_.LoadAll(kv::kRootUid);
        EXPECT_TRUE(list.has_value());
        return list.value_or(std::vector<profile::Profile>{});
    }

    std::string dir_;
    std::string path_;
    profile::ProfileStore store_;
};

TEST_F(ProfileStore, StartUpCreatesAnEmptyStoreAndKeepsAnExistingOne) {
    EXPECT_EQ(file(), kEmptyStore);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir_ + "/Config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    setFile("");
    EXPECT_TRUE(store_.Init(path_));
    EXPECT_EQ(file(), kEmptyStore);

    const std::string existing = R"({"profiles":[{"id":"1","name":"a","server":"10.0.0.1"}]})";
    setFile(existing);
    EXPECT_TRUE(store_.Init(path_));
    EXPECT_EQ(file(), existing);

    // Not a store: left as it is, and every read fails.
    setFile("not json");
    EXPECT_FALSE(store_.Init(path_));
    EXPECT_EQ(file(), "not json");
    EXPECT_EQ(store_.Load("{}", kv::kRootUid), R"({"status":544,"content":{"defaultMessage":"Failed to load profiles."}})");
}

// A read-only folder (an image-based system): the start and every read work, only a write fails.
TEST_F(ProfileStore, ReadOnlyFolderAnswersReadsAndRefusesOnlyWrites) {
    setFile(storeOf(2));
    const std::string before = file();
    std::string why;
    const bool ran = testsupport::RunWithReadOnlyFolder(dir_ + "/Config", [&] {
        profile::ProfileStore readOnly;
        EXPECT_TRUE(readOnly.Init(path_));
        auto list = readOnly.LoadAll(kv::kRootUid);
        ASSERT_TRUE(list) << list.error().message;
        EXPECT_EQ(list->size(), 2u);
        EXPECT_EQ(readOnly.Add(request({{"name", "new"}, {"server", "10.0.0.2"}}), kv::kRootUid),
                  R"({"status":551,"content":{"defaultMessage":"Failed to save profiles."}})");
    }, why);
    if (!ran) GTEST_SKIP() << why;
    EXPECT_EQ(file(), before);
}

TEST_F(ProfileStore, StartUpFailureLeavesThePathUnremembered) {
    std::string blocker = dir_ + "/blocker";
    std::ofstream(blocker) << "a file where the folder should be";
    EXPECT_FALSE(store_.Init(blocker + "/Config/profile.json"));
    EXPECT_EQ(store_.Load("{}", kv::kRootUid), R"({"status":544,"content":{"defaultMessage":"Failed to load profiles."}})");
}

TEST_F(ProfileStore, AddWritesTheExactFileAndNeverStoresSecrets) {
    EXPECT_EQ(store_.Load("{}", kv::kRootUid), R"({"status":0,"content":{"profiles":[]}})");
    EXPECT_EQ(add("office", "10.0.0.1"), R"({"status":0,"content":{"id":"1"}})");
    EXPECT_EQ(file(), tabbed(R"(
{
    "profiles": [
        {
            "id": "1",
            "default": "true",
            "name": "office",
            "server": "10.0.0.1",
            "host": "10.0.0.1",
            "port": "443",
            "domain": "",
            "clientCert": ""
        }
    ]
})"));

    // The request's id, host, port, managed and default are not used; unknown members are ignored.
    Json lab = {{"id", "77"},
                {"managed", true},
                {"default", "false"},
                {"name", "lab"},
                {"server", "[2001:db8::1]:8443"},
                {"host", "192.0.2.99"},
                {"port", "1"},
                {"username", "alice"},
                {"password", "s3cret-pw"},
                {"protocol", "ssl"},
                {"domain", "LocalDomain"},
                {"domainType", "local"},
                {"clientCert", ""},
                {"trustCert", "trusted-thumbprint-0123"},
                {"connectNoticeMD5", "abc"},
                {"extra", "ignored"}};
    EXPECT_EQ(store_.Add(request(lab), kv::kRootUid), R"({"status":0,"content":{"id":"2"}})");
    const std::string expected = tabbed(R"(
{
    "profiles": [
        {
            "id": "1",
            "default": "false",
            "name": "office",
            "server": "10.0.0.1",
            "host": "10.0.0.1",
            "port": "443",
            "domain": "",
            "clientCert": ""
        },
        {
            "id": "2",
            "default": "true",
            "name": "lab",
            "server": "[2001:db8::1]:8443",
            "host": "2001:db8::1",
            "port": "8443",
            "username": "alice",
            "protocol": "ssl",
            "domain": "LocalDomain",
            "domainType": "local",
            "clientCert": "",
            "connectNoticeMD5": "abc"
        }
    ]
})");
    EXPECT_EQ(file(), expected);
    EXPECT_EQ(file().find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(file().find("trusted-thumbprint"), std::string::npos);

    EXPECT_EQ(
        store_.Load("{}", kv::kRootUid),
        R"({"status":0,"content":{"profiles":[)"
        R"({"id":"1","default":"false","name":"office","server":"10.0.0.1","host":"10.0.0.1","port":"443",)"
        R"("domain":"","clientCert":""},)"
        R"({"id":"2","default":"true","name":"lab","server":"[2001:db8::1]:8443","host":"2001:db8::1",)"
        R"("port":"8443","username":"alice","protocol":"ssl","domain":"LocalDomain","domainType":"local",)"
        R"("clientCert":"","connectNoticeMD5":"abc"}]}})");

    // Secrets that reach the file by hand are blanked on reading.
    setFile(R"({"profiles":[{"id":"1","name":"a","server":"s","password":"pw","trustCert":"tc"}]})");
    EXPECT_EQ(
        store_.Load("{}", kv::kRootUid),
        R"({"status":0,"content":{"profiles":[{"id":"1","name":"a","server":"s","domain":"","clientCert":""}]}})");
}

TEST_F(ProfileStore, AddRefusals) {
    ASSERT_EQ(add("office", "10.0.0.1"), R"({"status":0,"content":{"id":"1"}})");
    const std::string before = file();
    EXPECT_EQ(add("office", "10.0.0.2"),
              R"({"status":545,"content":{"defaultMessage":"Duplicate profile name."}})");
    for (const std::string& server :
         std::vector<std::string>{"2001:db8::1", "10.0.0.1:0", "10.0.0.1:70000", unresolvable()}) {
        EXPECT_EQ(add("other", server),
                  R"({"status":548,"content":{"defaultMessage":"Invalid server address."}})")
            << server;
    }
    EXPECT_EQ(file(), before);
    // Case counts in names.
    EXPECT_EQ(add("Office", "10.0.0.2"), R"({"status":0,"content":{"id":"2"}})");
}

// An id is never given twice: not after a delete in the middle, nor after the greatest id's delete,
// nor after a restart (the file keeps the next id where its list does not tell it).
TEST_F(ProfileStore, IdsAreNeverReusedAndTheLimitIsAHundred) {
    for (auto name : {"a", "b", "c"}) ASSERT_EQ(add(name, "10.0.0.1").find(R"("status":0)"), 1u);
    EXPECT_EQ(store_.Delete(request({{"id", "2"}}), kv::kRootUid), R"({"status":0,"content":{}})");
    EXPECT_EQ(add("d", "10.0.0.1"), R"({"status":0,"content":{"id":"4"}})");
    auto list = stored();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.back().name, "d");
    EXPECT_EQ(Json::parse(file()).contains("nextId"), false);  // the list tells it: the file as before
    EXPECT_EQ(store_.Delete(request({{"id", "4"}}), kv::kRootUid), R"({"status":0,"content":{}})");
    EXPECT_EQ(Json::parse(file())["nextId"], 5);
    {
        profile::ProfileStore restarted;
        ASSERT_TRUE(restarted.Init(path_));
        EXPECT_EQ(restarted.Add(request({{"name", "e"}, {"server", "10.0.0.1"}}), kv::kRootUid),
                  R"({"status":0,"content":{"id":"5"}})");
    }
    // A file of an older service: ids go on after its greatest.
    setFile(storeOf(99));
    EXPECT_EQ(add("new", "10.0.0.1"), R"({"status":0,"content":{"id":"100"}})");
    const std::string full = file();
    EXPECT_EQ(add("one more", "10.0.0.1"),
              R"({"status":551,"content":{"defaultMessage":"Exceed profile number limit."}})");
    EXPECT_EQ(file(), full);
}

TEST_F(ProfileStore, DeleteMovesTheDefaultAndRefusesManagedProfiles) {
    setFile(R"({"profiles":[{"id":"1","default":"false","name":"a","server":"s"},)"
            R"({"id":"2","default":"true","name":"b","server":"s"},)"
            R"({"id":"3","managed":true,"default":"false","name":"m","server":"s"}]})");
    const std::string before = file();
    const std::string managedRefusal =
        R"({"status":552,"content":{"defaultMessage":"Cannot delete the managed profiles."}})";
    EXPECT_EQ(store_.Delete(request({{"id", "3"}}), kv::kRootUid), managedRefusal);
    EXPECT_EQ(store_.Delete(request({{"id", "1"}, {"managed", true}}), kv::kRootUid), managedRefusal);
    EXPECT_EQ(store_.Delete(request({{"id", "9"}}), kv::kRootUid),
              R"({"status":552,"content":{"defaultMessage":"Failed to delete profile."}})");
    EXPECT_EQ(file(), before);

    EXPECT_EQ(store_.Delete(request({{"id", "2"}}), kv::kRootUid), R"({"status":0,"content":{}})");
    auto list = stored();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].isDefault, "true");
    EXPECT_EQ(list[1].isDefault, "false");

    // The last profile's delete leaves an empty list, and the id the next Add gives.
    setFile(R"({"profiles":[{"id":"4","default":"true","name":"only","server":"s"}]})");
    EXPECT_EQ(store_.Delete(request({{"id", "4"}}), kv::kRootUid), R"({"status":0,"content":{}})");
    EXPECT_EQ(file(), "{\n\t\"profiles\": [],\n\t\"nextId\": 5\n}");
}

TEST_F(ProfileStore, EditAppliesMembersAsGivenOrAlways) {
    const std::string fixture =
        R"({"profiles":[)"
        R"({"id":"1","default":"true","name":"n","server":"10.0.0.1","host":"10.0.0.1","port":"443",)"
        R"("username":"u","protocol":"ssl","domain":"d","domainType":"local","clientCert":"c","connectNoticeMD5":"m"},)"
        R"({"id":"2","default":"false","name":"s","server":"10.0.0.2:8443","host":"10.0.0.2","port":"8443",)"
        R"("username":"u2","domain":"d2","domainType":"saml","clientCert":""}]})";
    struct Case {
        const char* what;
        Json request;
        std::string index;  // which stored profile to look at: "0" or "1"
        std::string expected;
    };
    const Case cases[] = {
        {"empty members: given ones stay, always ones are emptied",
         {{"id", "1"}},
         "0",
         R"({"id":"1","name":"n","server":"10.0.0.1","host":"10.0.0.1","port":"443","protocol":"ssl",)"
         R"("domain":"","clientCert":"","connectNoticeMD5":"m"})"},
        {"local to saml clears the user name even when one is sent",
         {{"id", "1"},
          {"default", "true"},
          {"username", "bob"},
          {"password", "pw1"},
          {"domain", "d"},
          {"domainType", "saml"},
          {"clientCert", "c"}},
         "0",
         R"({"id":"1","default":"true","name":"n","server":"10.0.0.1","host":"10.0.0.1","port":"443",)"
         R"("protocol":"ssl","domain":"d","domainType":"saml","clientCert":"c","connectNoticeMD5":"m"})"},
        {"saml staying saml keeps the sent user name",
         {{"id", "2"}, {"default", "false"}, {"username", "carol"}, {"domain", "d2"}, {"domainType", "saml"}},
         "1",
         R"({"id":"2","default":"false","name":"s","server":"10.0.0.2:8443","host":"10.0.0.2","port":"8443",)"
         R"("username":"carol","domain":"d2","domainType":"saml","clientCert":""})"},
        {"a new server is resolved again",
         {{"id", "1"},
          {"default", "true"},
          {"server", "[2001:db8::5]:10443"},
          {"username", "u"},
          {"domain", "d"},
          {"domainType", "local"},
          {"clientCert", "c"},
          {"trustCert", "tc-never-stored"}},
         "0",
         R"({"id":"1","default":"true","name":"n","server":"[2001:db8::5]:10443","host":"2001:db8::5",)"
         R"("port":"10443","username":"u","protocol":"ssl","domain":"d","domainType":"local","clientCert":"c",)"
         R"("connectNoticeMD5":"m"})"},
        {"a server that does not resolve keeps the host and gets port 443",
         {{"id", "2"},
          {"default", "false"},
          {"server", unresolvable()},
          {"username", "u2"},
          {"domain", "d2"},
          {"domainType", "saml"}},
         "1",
         R"({"id":"2","default":"false","name":"s","server":")" + unresolvable() +
             R"(","host":"10.0.0.2","port":"443","username":"u2","domain":"d2","domainType":"saml","clientCert":""})"},
    };
    for (const auto& c : cases) {
        setFile(fixture);
        EXPECT_EQ(store_.Edit(request(c.request), kv::kRootUid), R"({"status":0,"content":{}})") << c.what;
        auto list = stored();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(profile::ToJson(list[std::stoul(c.index)]).dump(), c.expected) << c.what;
        EXPECT_EQ(file().find("pw1"), std::string::npos);
        EXPECT_EQ(file().find("tc-never-stored"), std::string::npos);
    }
}

TEST_F(ProfileStore, EditRefusals) {
    setFile(
        R"({"profiles":[{"id":"1","name":"a","server":"s"},{"id":"2","managed":true,"name":"m","server":"s"}]})");
    const std::string before = file();
    const std::string managed =
        R"({"status":554,"content":{"defaultMessage":"Failed to edit the managed profile."}})";
    EXPECT_EQ(store_.Edit(request({{"id", "2"}, {"name", "x"}}), kv::kRootUid), managed);
    EXPECT_EQ(store_.Edit(request({{"id", "1"}, {"managed", true}}), kv::kRootUid), managed);
    EXPECT_EQ(store_.Edit(request({{"id", "7"}}), kv::kRootUid),
              R"({"status":554,"content":{"defaultMessage":"Failed to edit profile."}})");
    EXPECT_EQ(file(), before);
}

TEST_F(ProfileStore, SwitchDefaultProfile) {
    const std::string fixture = R"({"profiles":[{"id":"1","default":"true","name":"a","server":"s"},)"
                                R"({"id":"2","default":"false","name":"b","server":"s"},)"
                                R"({"id":"3","default":"maybe","name":"c","server":"s"}]})";
    setFile(fixture);
    // Already the default: nothing is read or written (the compact fixture would be rewritten).
    EXPECT_EQ(store_.SwitchDefaultProfile(request({{"id", "2"}, {"default", "true"}}), kv::kRootUid),
              R"({"status":0,"content":{}})");
    EXPECT_EQ(store_.SwitchDefaultProfile(request({{"id", "1"}, {"default", "false"}}), kv::kRootUid),
              R"({"status":0,"content":{}})");
    EXPECT_EQ(store_.SwitchDefaultProfile(request({{"id", "9"}}), kv::kRootUid),
              R"({"status":544,"content":{"defaultMessage":"Failed to switch the default profile."}})");
    EXPECT_EQ(file(), fixture);

    EXPECT_EQ(store_.SwitchDefaultProfile(request({{"id", "2"}, {"default", "false"}}), kv::kRootUid),
              R"({"status":0,"content":{}})");
    auto list = stored();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].isDefault, "false");
    EXPECT_EQ(list[1].isDefault, "true");
    EXPECT_EQ(list[2].isDefault, "maybe");

    // An unknown stored value: the old default is unmarked, the target is left as it is.
    EXPECT_EQ(store_.SwitchDefaultProfile(request({{"id", "3"}}), kv::kRootUid), R"({"status":0,"content":{}})");
    list = stored();
    EXPECT_EQ(list[1].isDefault, "false");
    EXPECT_EQ(list[2].isDefault, "maybe");

    const std::string single = R"({"profiles":[{"id":"1","default":"false","name":"a","server":"s"}]})";
    setFile(single);
    EXPECT_EQ(store_.SwitchDefaultProfile(request({{"id", "1"}}), kv::kRootUid), R"({"status":0,"content":{}})");
    EXPECT_EQ(file(), single);
}

TEST_F(ProfileStore, SaveUsernameNeverStoresThePassword) {
    setFile(
        R"({"profiles":[{"id":"1","name":"a","server":"s","username":"old"},{"id":"5","name":"b","server":"s"}]})");
    EXPECT_TRUE(store_.SaveUsernameAndPassword(kv::kRootUid, "1", "new"));
    EXPECT_EQ(stored()[0].username, "new");
    EXPECT_EQ(file().find("pa55word"), std::string::npos);
    EXPECT_TRUE(store_.SaveUsernameAndPassword(kv::kRootUid, "1", ""));
    EXPECT_EQ(stored()[0].username, "");

    const std::string before = file();
    EXPECT_FALSE(store_.SaveUsernameAndPassword(kv::kRootUid, "9", "x"));
    EXPECT_EQ(file(), before);
}

// The application state's clean-up reads the store itself: the login owner's temporary profiles go,
// also one that a list too long for one frame leaves out; managed ones and another user's stay.
TEST_F(ProfileStore, TemporaryProfilesAreDeletedUnlessManaged) {
    EXPECT_TRUE(profile::IsTemporaryProfile("VeltraneTemp_1"));
    EXPECT_FALSE(profile::IsTemporaryProfile("veltranetemp_1"));
    EXPECT_FALSE(profile::IsTemporaryProfile("My VeltraneTemp_1"));

    Json list =
        Json::parse(R"([{"id":"1","default":"false","name":"home","server":"s"},)"
                    R"({"id":"2","default":"false","name":"VeltraneTemp_a","server":"s"},)"
                    R"({"id":"3","managed":true,"default":"false","name":"VeltraneTemp_m","server":"s"},)"
                    R"({"id":"4","default":"false","name":"veltranetemp_x","server":"s"},)"
                    R"({"id":"5","default":"true","name":"VeltraneTemp_m1","server":"s","owner":1000}])");
    // Root's long profiles, more than one frame lists, then root's temporary profile, its default.
    for (int i = 6; i < 66; ++i) {
        Json p = {{"id", std::to_string(i)},
                  {"default", "false"},
                  {"name", "long" + std::to_string(i)},
                  {"server", "s"}};
        for (auto member : {"username", "domain", "domainType", "clientCert", "protocol"})
            p[member] = std::string(255, 'x');
        list.push_back(p);
    }
    Json temporary = list.back();
    temporary["id"] = "66";
    temporary["default"] = "true";
    temporary["name"] = "VeltraneTemp_b";
    list.push_back(temporary);
    setFile(Json{{"profiles", list}}.dump());
    ASSERT_EQ(store_.Load("{}", kv::kRootUid).find("VeltraneTemp_b"), std::string::npos);  // left out

    store_.DeleteTemporaryProfiles(kv::kRootUid);
    std::vector<std::string> names;
    for (const auto& p : stored()) names.push_back(p.name);
    ASSERT_EQ(names.size(), 63u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"home", "VeltraneTemp_m", "veltranetemp_x"}));
    EXPECT_EQ(stored()[0].isDefault, "true");  // the deleted temporary profile was the default
    auto members = store_.LoadAll(1000).value();
    ASSERT_EQ(members.size(), 1u);
    store_.DeleteTemporaryProfiles(1000);
    EXPECT_TRUE(store_.LoadAll(1000).value().empty());
    EXPECT_EQ(stored().size(), 63u);
}

// A quick connect's temporary profile becomes the default when added; deleting it gives the default
// back to the profile that had it, also when that one is not first. Without such a profile (it was
// deleted meanwhile, or the deleted one is no temporary profile) the first profile is the default.
TEST_F(ProfileStore, DeletingATemporaryProfileGivesTheDefaultBack) {
    auto defaultName = [&] {
        for (const auto& p : stored())
            if (p.isDefault == "true") return p.name;
        return std::string();
    };
    auto idOf = [](const std::string& reply) {
        return Json::parse(reply)["content"]["id"].get<std::string>();
    };
    setFile(R"({"profiles":[{"id":"1","default":"false","name":"first","server":"s"},)"
            R"({"id":"2","default":"true","name":"office","server":"s"}]})");

    std::string temp = idOf(add("VeltraneTemp_aaaaaaaaaaaa", "203.0.113.5"));
    EXPECT_EQ(defaultName(), "VeltraneTemp_aaaaaaaaaaaa");
    EXPECT_EQ(store_.Delete(request({{"id", temp}}), kv::kRootUid), R"({"status":0,"content":{}})");
    EXPECT_EQ(defaultName(), "office");

    // The earlier default gone meanwhile: the first profile.
    temp = idOf(add("VeltraneTemp_bbbbbbbbbbbb", "203.0.113.5"));
    ASSERT_EQ(store_.Delete(request({{"id", "2"}}), kv::kRootUid), R"({"status":0,"content":{}})");
    ASSERT_EQ(store_.Delete(request({{"id", temp}}), kv::kRootUid), R"({"status":0,"content":{}})");
    EXPECT_EQ(defaultName(), "first");

    // An ordinary profile keeps the rule of the first profile, and so does a temporary profile the
    // store did not add (one from before a restart).
    const std::string last = idOf(add("last", "203.0.113.8"));
    ASSERT_EQ(store_.Delete(request({{"id", last}}), kv::kRootUid), R"({"status":0,"content":{}})");
    EXPECT_EQ(defaultName(), "first");
    setFile(R"({"profiles":[{"id":"1","default":"false","name":"first","server":"s"},)"
            R"({"id":"2","default":"false","name":"office","server":"s"},)"
            R"({"id":"7","default":"true","name":"VeltraneTemp_cccccccccccc","server":"s"}]})");
    ASSERT_EQ(store_.Delete(request({{"id", "7"}}), kv::kRootUid), R"({"status":0,"content":{}})");
    EXPECT_EQ(defaultName(), "first");
}

TEST_F(ProfileStore, BrokenFileAnswersEachHandlersLoadFailure) {
    for (const std::string broken : {"not json", "", R"({"profiles":{}})", R"({"profiles":[{"name":1}]})"}) {
        setFile(broken);
        const std::string req = request({{"id", "1"}, {"name", ""}});
        EXPECT_EQ(store_.Load("{}", kv::kRootUid),
                  R"({"status":544,"content":{"defaultMessage":"Failed to load profiles."}})")
            << broken;
        EXPECT_EQ(add("x", "10.0.0.1"),
                  R"({"status":544,"content":{"defaultMessage":"Failed to load profiles."}})");
        EXPECT_EQ(store_.Delete(req, kv::kRootUid),
                  R"({"status":552,"content":{"defaultMessage":"Failed to load profiles."}})");
        EXPECT_EQ(store_.Edit(req, kv::kRootUid),
                  R"({"status":554,"content":{"defaultMessage":"Failed to load profiles."}})");
        EXPECT_EQ(store_.SwitchDefaultProfile(req, kv::kRootUid),
                  R"({"status":544,"content":{"defaultMessage":"Failed to load profiles."}})");
        EXPECT_FALSE(store_.SaveUsernameAndPassword(kv::kRootUid, "1", "u"));
        EXPECT_EQ(file(), broken);
    }
}

// Only a regular file within kMaxStoreBytes is a store. A FIFO at the path (whose read would wait for
// ever) fails the start at once and is left; a file one byte beyond the bound is a broken store; a
// write that would take the store past the bound is refused, so the store stays readable.
TEST_F(ProfileStore, OnlyARegularFileWithinTheBoundIsAStore) {
    const std::string loadFailed = R"({"status":544,"content":{"defaultMessage":"Failed to load profiles."}})";
    fs::remove(path_);
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_FALSE(store_.Init(path_));
    EXPECT_EQ(fs::status(path_).type(), fs::file_type::fifo);
    EXPECT_EQ(store_.Load("{}", kv::kRootUid), loadFailed);
    fs::remove(path_);
    ASSERT_TRUE(store_.Init(path_));

    const std::string one = storeOf(1);
    setFile(one + std::string(profile::kMaxStoreBytes - one.size(), ' '));
    EXPECT_EQ(stored().size(), 1u);
    setFile(one + std::string(profile::kMaxStoreBytes + 1 - one.size(), ' '));
    EXPECT_EQ(store_.Load("{}", kv::kRootUid), loadFailed);

    // Compact, the store is just within the bound; with the file's layout and one more profile it is not.
    setFile(Json{{"profiles", Json::array({{{"id", "1"},
                                            {"name", "big"},
                                            {"server", "10.0.0.1"},
                                            {"username", std::string(profile::kMaxStoreBytes - 100, 'u')}}})}}
                .dump());
    const std::string before = file();
    ASSERT_LE(before.size(), profile::kMaxStoreBytes);
    EXPECT_EQ(add("small", "10.0.0.2"), R"({"status":551,"content":{"defaultMessage":"Failed to save profiles."}})");
    EXPECT_EQ(file(), before);
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(ProfileStore, UndecodableRequestsGetNoReply) {
    for (const std::string bad : {"garbage", "[1]", R"({"profile":"x"})", R"({"profile":{"managed":"yes"}})",
                                  R"({"profile":{"id":1}})"}) {
        EXPECT_EQ(store_.Load(bad, kv::kRootUid), "") << bad;
        EXPECT_EQ(store_.Add(bad, kv::kRootUid), "") << bad;
        EXPECT_EQ(store_.Delete(bad, kv::kRootUid), "") << bad;
        EXPECT_EQ(store_.Edit(bad, kv::kRootUid), "") << bad;
        EXPECT_EQ(store_.SwitchDefaultProfile(bad, kv::kRootUid), "") << bad;
    }
    EXPECT_EQ(file(), kEmptyStore);
}

TEST_F(ProfileStore, LoadWithANameOrServerGoesToTheProbe) {
    EXPECT_EQ(store_.Load(request({{"name", "x"}}), kv::kRootUid),
              R"({"status":1,"content":{"defaultMessage":"Failed to query domain."}})");
    std::string seen;
    store_.SetProbe([&seen](std::string_view req, uid_t) {
        seen = std::string(req);
        return std::string(R"({"status":0,"content":{}})");
    });
    const std::string req = request({{"server", "10.0.0.1"}});
    EXPECT_EQ(store_.Load(req, kv::kRootUid), R"({"status":0,"content":{}})");
    EXPECT_EQ(seen, req);
    // Without name and server it is the list.
    EXPECT_EQ(store_.Load(request({{"id", "1"}}), kv::kRootUid), R"({"status":0,"content":{"profiles":[]}})");
}

TEST_F(ProfileStore, NamesMustBeNonEmptyUtf8OfAtMost255Bytes) {
    ASSERT_EQ(add("office", "10.0.0.1"), R"({"status":0,"content":{"id":"1"}})");
    const std::string before = file();
    const std::string empty =
        R"({"status":546,"content":{"defaultMessage":"The connection name is empty."}})";
    const std::string notUtf8 =
        R"({"status":544,"content":{"defaultMessage":"The connection name is not valid UTF-8."}})";
    const std::string tooLong =
        R"({"status":544,"content":{"defaultMessage":"The connection name is longer than 255 bytes."}})";
    // Requests written by hand: a JSON library would not write the stray bytes.
    auto raw = [](std::string_view name) {
        return R"({"profile":{"id":"1","name":")" + std::string(name) + R"(","server":"10.0.0.1"}})";
    };
    const struct {
        std::string request;
        std::string reply;
    } refused[] = {
        {request({{"name", ""}, {"server", "10.0.0.1"}}), empty},
        {request({{"server", "10.0.0.1"}}), empty},
        {raw("caf\xE9"), notUtf8},  // Latin-1
        {request({{"name", std::string(256, 'n')}, {"server", "10.0.0.1"}}), tooLong},
    };
    for (const auto& c : refused) EXPECT_EQ(store_.Add(c.request, kv::kRootUid), c.reply) << c.request;
    EXPECT_EQ(file(), before);

    // Edit refuses a given name that breaks a rule; an empty name keeps the stored one.
    const std::string editNotUtf8 =
        R"({"status":554,"content":{"defaultMessage":"The connection name is not valid UTF-8."}})";
    const std::string editTooLong =
        R"({"status":554,"content":{"defaultMessage":"The connection name is longer than 255 bytes."}})";
    EXPECT_EQ(store_.Edit(raw("caf\xE9"), kv::kRootUid), editNotUtf8);
    EXPECT_EQ(store_.Edit(request({{"id", "1"}, {"name", std::string(256, 'n')}, {"server", "10.0.0.1"}}), kv::kRootUid),
              editTooLong);
    EXPECT_EQ(file(), before);
    // The probe refuses a name it could not decode, before asking the appliance anything.
    bool probed = false;
    store_.SetProbe([&probed](std::string_view, uid_t) {
        probed = true;
        return std::string(R"({"status":0,"content":{}})");
    });
    EXPECT_EQ(store_.Load(raw("caf\xE9"), kv::kRootUid), notUtf8);
    EXPECT_FALSE(probed);

    // 255 bytes pass, also when they are 85 three-byte characters.
    std::string kanji;
    for (int i = 0; i < 85; ++i) kanji += "\xE6\x9D\xB1";
    for (const std::string& name : {std::string(255, 'n'), kanji}) {
        EXPECT_EQ(add(name, "10.0.0.1").find(R"("status":0)"), 1u) << name.size();
    }
    EXPECT_EQ(store_.Edit(request({{"id", "1"}, {"name", ""}, {"server", "10.0.0.1"}}), kv::kRootUid),
              R"({"status":0,"content":{}})");
    auto list = stored();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "office");
    EXPECT_EQ(list[2].name, kanji);

    // A name stored before the rules is carried along by an edit of its other members.
    const std::string old(300, 'o');
    setFile(Json{{"profiles", Json::array({{{"id", "1"}, {"name", old}, {"server", "10.0.0.1"}}})}}.dump());
    EXPECT_EQ(store_.Edit(request({{"id", "1"}, {"name", old}, {"server", "10.0.0.1"}, {"username", "u"}}), kv::kRootUid),
              R"({"status":0,"content":{}})");
    EXPECT_EQ(stored()[0].username, "u");
}

TEST_F(ProfileStore, TheListFitsOneFrameWhateverTheStoreHolds) {
    // What an older service stored: four names of 20,000 characters, more than one frame holds.
    Json big = Json::array();
    for (int i = 1; i <= 4; ++i)
        big.push_back({{"id", std::to_string(i)},
                       {"name", std::string(19999, 'a') + std::to_string(i)},
                       {"server", "10.0.0.1"},
                       {"domain", "\xE6\x9D\xB1" + std::string(300, 'd')}});
    setFile(Json{{"profiles", big}}.dump());

    auto listed = [](const std::string& reply) {
        EXPECT_LE(reply.size(), profile::kMaxReplyBytes);
        EXPECT_TRUE(tlv::Encode(1, reply).has_value());
        auto j = Json::parse(reply);
        EXPECT_EQ(j["status"], 0);
        return j["content"]["profiles"];
    };
    Json list = listed(store_.Load("{}", kv::kRootUid));
    ASSERT_EQ(list.size(), 4u);
    for (const auto& p : list) {
        // Cut to 255 bytes, and never inside a character.
        EXPECT_EQ(p["name"].get<std::string>(), std::string(255, 'a'));
        EXPECT_EQ(p["domain"].get<std::string>(), "\xE6\x9D\xB1" + std::string(252, 'd'));
        EXPECT_EQ(p["server"], "10.0.0.1");
    }
    // The store itself is left as it is, and a listed id deletes its profile.
    EXPECT_EQ(stored()[0].name.size(), 20000u);
    EXPECT_EQ(store_.Delete(request({{"id", "2"}}), kv::kRootUid), R"({"status":0,"content":{}})");
    EXPECT_EQ(stored().size(), 3u);

    // Even cut, a hundred profiles of long members do not fit: those that do are listed in order.
    Json many = Json::array();
    for (int i = 1; i <= 100; ++i) {
        Json p = {{"id", std::to_string(i)}, {"name", "p" + std::to_string(i)}, {"server", "10.0.0.1"}};
        for (auto member : {"username", "domain", "domainType", "clientCert", "protocol", "connectNoticeMD5"})
            p[member] = std::string(1000, 'x');
        many.push_back(p);
    }
    setFile(Json{{"profiles", many}}.dump());
    list = listed(store_.Load("{}", kv::kRootUid));
    ASSERT_GT(list.size(), 10u);
    ASSERT_LT(list.size(), 100u);
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["id"], std::to_string(i + 1));

    // A store that fits is listed whole, long members included.
    setFile(
        Json{{"profiles", Json::array({{{"id", "1"}, {"name", "n"}, {"username", std::string(9000, 'u')}}})}}
            .dump());
    EXPECT_EQ(listed(store_.Load("{}", kv::kRootUid))[0]["username"].get<std::string>().size(), 9000u);
}

TEST_F(ProfileStore, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([this, t] {
                for (int i = 0; i < kEach; ++i) {
                    add("t" + std::to_string(t) + "-" + std::to_string(i), "10.0.0.1");
                    store_.SaveUsernameAndPassword(kv::kRootUid, "1", "user" + std::to_string(t));
                }
            });
        }
    }
    auto list = stored();
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> ids;
    int defaults = 0;
    for (const auto& p : list) {
        ids.insert(p.id);
        defaults += p.isDefault == "true" ? 1 : 0;
    }
    EXPECT_EQ(ids.size(), list.size());
    EXPECT_EQ(defaults, 1);
}

}  // namespace

namespace {

// Root's "office" (stored before profiles had owners), member 1000's "home" and member 1001's
// "office", each its owner's default.
constexpr uid_t kMember = 1000;
constexpr uid_t kOther = 1001;
const std::string kThreeOwners =
    R"({"profiles":[{"id":"1","default":"true","name":"office","server":"10.0.0.1"},)"
    R"({"id":"2","default":"true","name":"home","server":"10.0.0.2","owner":1000},)"
    R"({"id":"3","default":"true","name":"office","server":"10.0.0.3","owner":1001}]})";

}  // namespace

TEST_F(ProfileStore, EachUserListsItsOwnAndRootListsAllWithTheirOwners) {
    setFile(kThreeOwners);
    const struct {
        uid_t asker;
        std::vector<std::string> ids;
        std::vector<std::int64_t> owners;  // the "owner" member of each listed profile (-1: none)
        std::vector<std::string> own;  // what a login of the asker finds (LoadAll)
    } cases[] = {
        {kv::kRootUid, {"1", "2", "3"}, {-1, 1000, 1001}, {"1"}},
        {kMember, {"2"}, {-1}, {"2"}},
        {kOther, {"3"}, {-1}, {"3"}},
        {kv::kNobodyUid, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asker);
        Json listed = Json::parse(store_.Load("{}", c.asker))["content"]["profiles"];
        ASSERT_EQ(listed.size(), c.ids.size()) << listed;
        for (std::size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(listed[i]["id"], c.ids[i]);
            EXPECT_EQ(listed[i].value("owner", std::int64_t{-1}), c.owners[i]);
        }
        std::vector<std::string> used;
        const auto own = store_.LoadAll(c.asker).value();
        for (const auto& p : own) used.push_back(p.id);
        EXPECT_EQ(used, c.own);
    }
}

// Another user's profile is answered as an unknown one by every request that changes it, except
// root's delete; the file is left as it was.
TEST_F(ProfileStore, NobodyChangesAnotherUsersProfileButRootDeletesIt) {
    const std::string editFailed = R"({"status":554,"content":{"defaultMessage":"Failed to edit profile."}})";
    const std::string deleteFailed = R"({"status":552,"content":{"defaultMessage":"Failed to delete profile."}})";
    const std::string switchFailed =
        R"({"status":544,"content":{"defaultMessage":"Failed to switch the default profile."}})";
    const struct {
        uid_t asker;
        std::string id;
    } cases[] = {{kMember, "1"}, {kMember, "3"}, {kOther, "2"}, {kv::kRootUid, "2"}, {kv::kNobodyUid, "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.asker << " on " << c.id);
        setFile(kThreeOwners);
        EXPECT_EQ(store_.Edit(request({{"id", c.id}, {"server", "203.0.113.9:8443"}, {"trustCert", "ab"}}), c.asker),
                  editFailed);
        EXPECT_EQ(store_.SwitchDefaultProfile(request({{"id", c.id}}), c.asker), switchFailed);
        EXPECT_FALSE(store_.SaveUsernameAndPassword(c.asker, c.id, "someone"));
        if (c.asker != kv::kRootUid) {
            EXPECT_EQ(store_.Delete(request({{"id", c.id}}), c.asker), deleteFailed);
        }
        EXPECT_EQ(file(), kThreeOwners);
    }
    // Root deletes a member's profile; the member's next default is its own.
    setFile(kThreeOwners);
    ASSERT_EQ(store_.Add(request({{"name", "lab"}, {"server", "10.0.0.4"}}), kMember), R"({"status":0,"content":{"id":"4"}})");
    ASSERT_EQ(store_.Delete(request({{"id", "4"}}), kv::kRootUid), R"({"status":0,"content":{}})");
    auto mine = store_.LoadAll(kMember).value();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].isDefault, "true");
    EXPECT_EQ(store_.LoadAll(kv::kRootUid).value()[0].isDefault, "true");
}

// Names, limits and defaults are each owner's: a member's profiles never move root's default.
TEST_F(ProfileStore, AMembersProfilesAreItsOwnNamesLimitAndDefault) {
    setFile(kThreeOwners);
    // The name root uses is free for the member; its own name is not.
    EXPECT_EQ(store_.Add(request({{"name", "office"}, {"server", "10.0.0.5"}}), kMember),
              R"({"status":0,"content":{"id":"4"}})");
    EXPECT_EQ(store_.Add(request({{"name", "home"}, {"server", "10.0.0.5"}}), kMember),
              R"({"status":545,"content":{"defaultMessage":"Duplicate profile name."}})");
    Json file = Json::parse(this->file())["profiles"];
    ASSERT_EQ(file.size(), 4u);
    EXPECT_EQ(file[0]["default"], "true");   // root's
    EXPECT_EQ(file[1]["default"], "false");  // the member's old default
    EXPECT_EQ(file[2]["default"], "true");   // the other member's
    EXPECT_EQ(file[3]["default"], "true");
    EXPECT_EQ(file[3]["owner"], 1000);
    EXPECT_FALSE(file[0].contains("owner"));

    // The member selects and deletes only among its own.
    EXPECT_EQ(store_.SwitchDefaultProfile(request({{"id", "2"}}), kMember), R"({"status":0,"content":{}})");
    EXPECT_EQ(store_.Delete(request({{"id", "2"}}), kMember), R"({"status":0,"content":{}})");
    auto all = store_.LoadAll(kv::kRootUid).value();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].isDefault, "true");
    auto mine = store_.LoadAll(kMember).value();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].id, "4");
    EXPECT_EQ(mine[0].isDefault, "true");

    // The limit counts the member's own profiles: a member that has filled its share leaves root room.
    for (std::size_t i = 1; i < profile::kMaxProfiles; ++i)
        ASSERT_EQ(Json::parse(store_.Add(request({{"name", "m" + std::to_string(i)}, {"server", "10.0.0.6"}}), kMember))["status"], 0);
    EXPECT_EQ(store_.Add(request({{"name", "one more"}, {"server", "10.0.0.6"}}), kMember),
              R"({"status":551,"content":{"defaultMessage":"Exceed profile number limit."}})");
    EXPECT_EQ(Json::parse(store_.Add(request({{"name", "root's"}, {"server", "10.0.0.6"}}), kv::kRootUid))["status"], 0);
}

TEST_F(ProfileStore, TheProbeIsToldWhoAsks) {
    std::vector<uid_t> askers;
    store_.SetProbe([&askers](std::string_view, uid_t asker) {
        askers.push_back(asker);
        return std::string(R"({"status":0})");
    });
    (void)store_.Load(request({{"name", "office"}}), kMember);
    (void)store_.Load(request({{"server", "10.0.0.1"}}), kv::kRootUid);
    EXPECT_EQ(askers, (std::vector<uid_t>{kMember, kv::kRootUid}));
}

// A request names the profile its caller listed, by an id that no later Add gives again: a member's
// delete and add between root's list and root's request leave root's request refused and the member's
// new profile as it was; with nothing between, the request acts as before.
TEST_F(ProfileStore, AnIdNamesTheProfileTheCallerListedOrNone) {
    const std::string deleteFailed =
        R"({"status":552,"content":{"defaultMessage":"Failed to delete profile."}})";
    const std::string editFailed = R"({"status":554,"content":{"defaultMessage":"Failed to edit profile."}})";
    const std::string switchFailed =
        R"({"status":544,"content":{"defaultMessage":"Failed to switch the default profile."}})";
    const std::string ok = R"({"status":0,"content":{}})";
    auto idOf = [](const std::string& reply) {
        return Json::parse(reply)["content"]["id"].get<std::string>();
    };
    const struct {
        const char* name;
        bool membersDelete;   // the member deletes its "m1" after root's list
        bool membersAdd;      // and adds "m3"
        bool rootsOwn;        // root's request names root's own "r2" (else the member's "m1")
        const char* request;  // "delete", "edit", "select" (the asker's own only: the member's)
        bool acts;
    } cases[] = {
        {"the usual delete", false, false, false, "delete", true},
        {"root's delete after a member's own delete", true, false, true, "delete", true},
        {"root's stale id after a member's delete and add", true, true, false, "delete", false},
        {"root's own id after a member's delete and add", true, true, true, "delete", true},
        {"the member's stale edit after its delete and add", true, true, false, "edit", false},
        {"the member's stale select after its delete and add", true, true, false, "select", false},
        {"the usual edit", false, false, false, "edit", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setFile(kEmptyStore);
        ASSERT_EQ(Json::parse(add("r1", "10.0.0.1"))["status"], 0);
        const std::string m1 = idOf(store_.Add(request({{"name", "m1"}, {"server", "10.0.0.2"}}), kMember));
        ASSERT_EQ(
            Json::parse(store_.Add(request({{"name", "m2"}, {"server", "10.0.0.2"}}), kMember))["status"], 0);
        const std::string r2 = idOf(add("r2", "10.0.0.1"));
        // Root's list, as kvcli reads it before it sends the request.
        std::map<std::string, std::string> rootsList;
        const Json listed = Json::parse(store_.Load("{}", kv::kRootUid))["content"]["profiles"];
        for (const auto& p : listed)
            rootsList[p["name"].get<std::string>() + (p.contains("owner") ? "@member" : "")] = p["id"];
        ASSERT_EQ(rootsList.at("m1@member"), m1);
        ASSERT_EQ(rootsList.at("r2"), r2);
        if (c.membersDelete) {
            ASSERT_EQ(store_.Delete(request({{"id", m1}}), kMember), ok);
        }
        std::string newer;
        if (c.membersAdd)  // under the same name, as a new profile
            newer = idOf(store_.Add(request({{"name", "m1"}, {"server", "10.0.0.3"}}), kMember));
        const std::string target = c.rootsOwn ? r2 : m1;
        const std::string before = file();
        const std::string kind = c.request;
        std::string reply;
        if (kind == "delete") reply = store_.Delete(request({{"id", target}}), kv::kRootUid);
        if (kind == "edit") reply = store_.Edit(request({{"id", target}, {"username", "edited"}}), kMember);
        if (kind == "select") reply = store_.SwitchDefaultProfile(request({{"id", target}}), kMember);
        if (!c.acts) {
            EXPECT_EQ(reply, kind == "delete" ? deleteFailed : kind == "edit" ? editFailed : switchFailed);
            EXPECT_EQ(file(), before);
            continue;
        }
        EXPECT_EQ(reply, ok);
        std::set<std::string> ids;
        for (const auto& p : stored()) ids.insert(p.id);
        const auto members = store_.LoadAll(kMember).value();
        for (const auto& p : members) {
            ids.insert(p.id);
            if (kind == "edit") {
                EXPECT_EQ(p.username, p.id == target ? "edited" : "");
            }
        }
        if (kind == "delete") {
            EXPECT_FALSE(ids.contains(target));
        }
        if (!newer.empty()) {
            EXPECT_TRUE(ids.contains(newer));  // the member's new profile is left
        }
    }
}

// The shares: members that fill the file (as a file written before shares could hold them) leave root's
// Add and Edit their room, nothing stored is cut or lost, and a member's write beyond its own share is
// refused while one that makes its profiles no larger is not. A caller without a uid adds nothing.
TEST_F(ProfileStore, MembersFillingTheStoreLeaveRootsWritesTheirRoom) {
    const std::string saveFailed =
        R"({"status":551,"content":{"defaultMessage":"Failed to save profiles."}})";
    // Two members' profiles of some 60 KiB each, 8 MiB together: all an older service's file held, which
    // left root no room for a profile of a whole frame.
    Json list = Json::array();
    int id = 1;
    for (uid_t owner : {kMember, kOther})
        for (int i = 0; i < 68; ++i)
            list.push_back({{"id", std::to_string(id++)},
                            {"default", i == 0 ? "true" : "false"},
                            {"name", "big" + std::to_string(i)},
                            {"server", "10.0.0.9"},
                            {"username", std::string(60 << 10, 'u')},
                            {"owner", owner}});
    list.push_back(
        {{"id", std::to_string(id++)}, {"default", "true"}, {"name", "office"}, {"server", "10.0.0.1"}});
    setFile(Json{{"profiles", list}}.dump(1, '	'));
    ASSERT_LE(file().size(), std::size_t{8} << 20);  // within an older service's bound
    ASSERT_GT(file().size() + (60 << 10), std::size_t{8} << 20);
    const std::size_t members = list.size() - 1;

    // Root's Add of a whole frame and its Edits succeed.
    const std::string added = store_.Add(
        request({{"name", "lab"}, {"server", "10.0.0.2"}, {"username", std::string(60 << 10, 'r')}}),
        kv::kRootUid);
    ASSERT_EQ(Json::parse(added)["status"], 0) << added;
    const std::string lab = Json::parse(added)["content"]["id"];
    EXPECT_EQ(store_.Edit(request({{"id", lab},
                                   {"domain", std::string(3000, 'd')},
                                   {"username", std::string(60 << 10, 'e')}}),
                          kv::kRootUid),
              R"({"status":0,"content":{}})");
    auto roots = store_.LoadAll(kv::kRootUid).value();
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[1].username, std::string(60 << 10, 'e'));

    // The members' profiles are all there, whole. A member beyond its share adds nothing; its edit that
    // shrinks a profile and its delete work.
    std::size_t kept = 0;
    for (uid_t owner : {kMember, kOther}) {
        const auto theirs = store_.LoadAll(owner).value();
        for (const auto& p : theirs) kept += p.username.size() == (60u << 10) ? 1 : 0;
    }
    EXPECT_EQ(kept, members);
    const std::string before = file();
    EXPECT_EQ(store_.Add(request({{"name", "more"}, {"server", "10.0.0.9"}}), kMember), saveFailed);
    EXPECT_EQ(file(), before);
    EXPECT_EQ(store_.Edit(request({{"id", "1"}, {"username", "short"}}), kMember),
              R"({"status":0,"content":{}})");
    EXPECT_EQ(store_.Delete(request({{"id", "2"}}), kMember), R"({"status":0,"content":{}})");

    // A new member within its share adds while the members' share has room, and not past its own share.
    setFile(kEmptyStore);
    constexpr uid_t kThird = 1002;
    int adds = 0;
    for (;; ++adds) {
        auto reply = Json::parse(store_.Add(request({{"name", "p" + std::to_string(adds)},
                                                     {"server", "10.0.0.9"},
                                                     {"username", std::string(60 << 10, 'u')}}),
                                            kThird));
        if (reply["status"] != 0) break;
    }
    EXPECT_EQ(static_cast<std::size_t>(adds), profile::kMemberShareBytes / (60 << 10));
    EXPECT_EQ(Json::parse(add("root's", "10.0.0.1"))["status"], 0);

    // No profile of an unknown owner.
    const std::string now = file();
    EXPECT_EQ(store_.Add(request({{"name", "nobody's"}, {"server", "10.0.0.1"}}), kv::kNobodyUid),
              saveFailed);
    EXPECT_EQ(file(), now);
}
