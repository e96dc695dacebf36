/*
 * Drives a settings store through its JSON requests, its typed setters and the reader that takes a
 * path, and checks replies, the text on disk, listener calls and log output. The fixture gives
 * each test a new temporary folder with a freshly created settings file, and a store whose
 * listener records into a vector shared by the process. Tests then rewrite or remove the file
 * behind the store's back to set up odd states. The listener record and the logger's debug mode
 * outlive a test, so SetUp resets both. Many replies are compared as whole strings, which makes
 * member order and message wording part of what is checked.
 */
#include "service/app/setting/setting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/kv/files.h"
#include "service/locale/locale.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/crypto/secrets.h"
#include "service/pkg/logger/logger.h"
#include "tests/support/testsupport.h"

namespace setting {
namespace {

using Json = nlohmann::ordered_json;

// The file InitConfig writes: tab indent, ": " after names, record order, no final line feed.
constexpr const char* kDefaultFile =
    "{\n"
    "\t\"debugOn\": false,\n"
    "\t\"mtu\": 1420,\n"
    "\t\"proxy\": {\n"
    "\t\t\"enabled\": false,\n"
    "\t\t\"server\": \"\",\n"
    "\t\t\"port\": \"\",\n"
    "\t\t\"username\": \"\",\n"
    "\t\t\"password\": \"\",\n"
    "\t\t\"bypass\": \"\"\n"
    "\t},\n"
    "\t\"forceTls12Only\": false,\n"
    "\t\"disableZorvik\": false,\n"
    "\t\"useBrowser\": \"default\"\n"
    "}";

// The same defaults as kDefaultFile, in compact form inside the reply envelope. Replies are
// compared as text, so a new member or a changed default has to be entered in both constants.
constexpr const char* kDefaultsReply =
    R"({"status":0,"content":{"config":{"debugOn":false,"mtu":1420,"proxy":{"enabled":false,"server":"",)"
    R"("port":"","username":"","password":"","bypass":""},"forceTls12Only":false,"disableZorvik":false,)"
    R"("useBrowser":"default"}}})";

// Status 0 is success, 1 is failure with its text in defaultMessage. The separate failure texts
// let a test tell a request refused for its form, which changes nothing, from one that failed
// while setting, which may have stored some of its members.
constexpr const char* kOk = R"({"status":0,"content":{}})";
constexpr const char* kInvalidJson = R"({"status":1,"content":{"defaultMessage":"Invalid json data."}})";
constexpr const char* kGetFailed =
    R"({"status":1,"content":{"defaultMessage":"Failed to get configuration."}})";
constexpr const char* kSetFailed =
    R"({"status":1,"content":{"defaultMessage":"Failed to set configuration."}})";

// What the listener of each test's store was called with.
std::vector<Config>& listenerCalls() {
    // Lives until the process ends, so calls made in one test would still be there in the next;
    // SetUp clears it. There is no lock around it.
    static std::vector<Config> calls;
    return calls;
}

// A file that cannot be opened gives an empty string and no error, so a missing file shows only
// where the result is compared with the expected text.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The folder, the path and the store belong to one test; the log folder belongs to the suite.
class Settings : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("LANG", "C", 1);
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kv-setting-log-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        logDir() = tmpl;
        // A folder without message files: the built-in English texts.
        locale::InitializeFrom(logDir());
    }
    // The log outlives single tests: it is the process logger's file from then on.
    static void TearDownTestSuite() { std::filesystem::remove_all(logDir()); }
    // Held in a function so that the static suite hooks can assign it through the reference and
    // the tests read the same value.
    static std::string& logDir() {
        static std::string dir;
        return dir;
    }

    void SetUp() override {
        char tmpl[] = "/tmp/kv-setting-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The Config folder does not exist yet at this point; InitConfig has to create it together
        // with the file.
        path_ = dir_ + "/Config/setting.json";
        ASSERT_TRUE(InitConfig(path_).has_value());
        // An earlier test may have left calls in the vector and debug mode on; without this reset,
        // checks for an empty record or for debug mode being off would depend on the order of the
        // tests.
        listenerCalls().clear();
        logger::SetDebugMode(false);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A store of `path` with the recording listener, made ready.
    kv::Result<void> InitConfig(const std::string& path) {
        // Replaces the fixture's store, so later Get and Update calls go to `path`, while file(),
        // fileJson() and inode() stay with path_.
        store_ = std::make_unique<Store>(path);
        store_->OnSettingUpdated([](const Config& c) { listenerCalls().push_back(c); });
        return store_->Init();
    }
    // Root's requests, unless `asker` says whose.
    std::string Get(std::string_view request, uid_t asker = kv::kRootUid) { return store_->Get(request, asker); }
    std::string Update(std::string_view request, uid_t asker = kv::kRootUid) {
        return store_->Update(request, asker);
    }
    // For calls that go past the JSON requests, such as the typed setters, which take no asker.
    Store& store() { return *store_; }

    // Writes in place, without the store. The temporary stream is closed at the end of the
    // statement, so the text is in the file before the next call reads it.
    void writeFile(const std::string& text) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    }
    std::string file() const { return readAll(path_); }
    // Throws on a file that is not valid JSON, which ends the test as failed; tests with a broken
    // file compare file() instead.
    Json fileJson() const { return Json::parse(file()); }
    // Shows whether the file was replaced by a new one, even one with the same text. If stat
    // fails, the zeroed struct makes the result 0.
    ino_t inode() const {
        struct stat st {};
        ::stat(path_.c_str(), &st);
        return st.st_ino;
    }

    std::string dir_;
    std::string path_;
    std::unique_ptr<Store> store_;
};

// The first creation writes no final line feed but an update does, so expectations built from
// kDefaultFile need it added.
std::string withLineFeed(std::string text) {
    return text + "\n";
}

TEST_F(Settings, CreatedWithDefaultsRegardlessOfUmask) {
    const std::string path = dir_ + "/a/b/setting.json";
    // This umask takes away the owner's write bit and all bits of group and others: 0600 would
    // come out as 0400, and 0755 as 0500. The modes checked below therefore hold only if they are
    // set regardless of the umask.
    mode_t old = ::umask(0277);
    // The result is kept and asserted only after the old umask is back, because a failing ASSERT
    // returns at once and would leave the umask to the tests that follow.
    auto r = InitConfig(path);
    ::umask(old);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(readAll(path), kDefaultFile);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits in the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // An empty selection and a missing one both mean the whole record.
    EXPECT_EQ(Get(R"({"setting":""})"), kDefaultsReply);
    EXPECT_EQ(Get("{}"), kDefaultsReply);

    // An existing file is left as it is.
    std::ofstream(path, std::ios::trunc) << R"({"mtu":9})";
    ASSERT_TRUE(InitConfig(path).has_value());
    EXPECT_EQ(readAll(path), R"({"mtu":9})");
}

TEST_F(Settings, SetterRewritesTheWholeRecordWithALineFeed) {
    EXPECT_EQ(Update(R"({"mtu":1400})"), kOk);
    std::string expected = kDefaultFile;
    expected.replace(expected.find("1420"), 4, "1400");
    EXPECT_EQ(file(), withLineFeed(expected));

    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Members absent from the file stay absent; the set one is added in its place in the order.
    writeFile(R"({"useBrowser":"firefox","mtu":1})");
    ASSERT_TRUE(store().setDisableZorvik(true).has_value());
    // The file had useBrowser before mtu; the rewritten one follows the record's order, not the
    // order it was read in.
    EXPECT_EQ(file(), "{\n\t\"mtu\": 1,\n\t\"disableZorvik\": true,\n\t\"useBrowser\": \"firefox\"\n}\n");
}

TEST_F(Settings, EverySetterChangesOnlyItsMember) {
    // An mtu of 0 and free text for useBrowser go through: for these two the type is checked, not
    // the value.
    const std::string request =
        R"({"debugOn":true,"mtu":0,"forceTls12Only":true,"disableZorvik":true,"useBrowser":"any text"})";
    EXPECT_EQ(Update(request), kOk);
    Json expected = Json::parse(kDefaultFile);
    Json changes = Json::parse(request);
    // Assigning to an existing name keeps its position, and proxy, which the request does not
    // name, stays at its default.
    for (auto& [name, value] : changes.items()) expected[name] = value;
    // ordered_json compares objects member by member in sequence, so this checks the order in the
    // file as well as the values.
    EXPECT_EQ(fileJson(), expected);
    // SetUp turned debug mode off, so it can only be on through the debugOn of this update.
    EXPECT_TRUE(logger::DebugMode());
}

TEST_F(Settings, GetSelectsNamedMembersInRecordOrder) {
    // A value other than the default, so that a reply made from the defaults instead of the file
    // would not match.
    ASSERT_TRUE(store().setUseBrowser("chrome").has_value());
    struct Case {
        const char* request;
        const char* config;
    };
    // Names are separated by commas alone and compared exactly: "mtu, useBrowser" asks for "mtu"
    // and " useBrowser", and the second matches nothing. Unknown names are passed over without an
    // error. A selection in which no name matches, "," included, gives an empty object, unlike the
    // empty selection, which gives the whole record.
    const Case cases[] = {
        {R"({"setting":"mtu,useBrowser"})", R"({"mtu":1420,"useBrowser":"chrome"})"},
        {R"({"setting":"useBrowser,mtu"})", R"({"mtu":1420,"useBrowser":"chrome"})"},
        {R"({"setting":"mtu, useBrowser"})", R"({"mtu":1420})"},  // blanks count
        {R"({"setting":"MTU"})", "{}"},                           // so does case
        {R"({"setting":"nothing"})", "{}"},
        {R"({"setting":","})", "{}"},
        {R"({"setting":"disableZorvik,debugOn,forceTls12Only","tag":60})",
         R"({"debugOn":false,"forceTls12Only":false,"disableZorvik":false})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Get(c.request), std::string(R"({"status":0,"content":{"config":)") + c.config + "}}")
            << c.request;
    }

    // Members the file lacks are not made up.
    writeFile(R"({"mtu":7})");
    EXPECT_EQ(Get(R"({"setting":"proxy,mtu,debugOn"})"), R"({"status":0,"content":{"config":{"mtu":7}}})");
}

TEST_F(Settings, GetFailures) {
    EXPECT_EQ(Get("{"), kInvalidJson);
    EXPECT_EQ(Get(R"({"setting":5})"), kInvalidJson);
    // Valid JSON, but not an object, so it is refused just like a syntax error.
    EXPECT_EQ(Get("[]"), kInvalidJson);

    // With the file gone a read fails; it does not fall back to the defaults.
    std::filesystem::remove(path_);
    EXPECT_EQ(Get("{}"), kGetFailed);
}

TEST_F(Settings, BrokenFileIsKeptAndReported) {
    writeFile("{broken");
    // Init reports success on a file that cannot be parsed. The failure shows at the reads and
    // updates that follow, and none of them puts defaults over the broken text.
    ASSERT_TRUE(InitConfig(path_).has_value());
    EXPECT_EQ(file(), "{broken");
    EXPECT_FALSE(GetConfig(path_).has_value());
    EXPECT_EQ(Get("{}"), kGetFailed);
    EXPECT_EQ(Update(R"({"mtu":1400})"), kSetFailed);
    EXPECT_EQ(file(), "{broken");
}

// Only a regular file of at most kMaxSmallStoreBytes is read. A FIFO at the path (whose read would
// wait for ever) or a file one byte beyond the bound is a broken file: reported at once, and kept.
TEST_F(Settings, WhatIsNotARegularFileWithinTheBoundIsBrokenAndKept) {
    std::filesystem::remove(path_);
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    ASSERT_TRUE(InitConfig(path_).has_value());
    auto config = GetConfig(path_);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, "open " + path_ + ": not a regular file");
    EXPECT_EQ(Get("{}"), kGetFailed);
    EXPECT_EQ(Update(R"({"mtu":1400})"), kSetFailed);
    // The refused update must not have put a regular file in place of the FIFO.
    EXPECT_EQ(std::filesystem::status(path_).type(), std::filesystem::file_type::fifo);
    std::filesystem::remove(path_);

    const std::string record = R"({"mtu":7})";
    // Blanks after the object are valid JSON, so both padded files hold the same record and differ
    // only in size: exactly the bound is read, one byte more is refused.
    writeFile(record + std::string(kv::kMaxSmallStoreBytes - record.size(), ' '));
    EXPECT_EQ(GetConfig(path_).value().mtu, 7u);
    writeFile(record + std::string(kv::kMaxSmallStoreBytes + 1 - record.size(), ' '));
    config = GetConfig(path_);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message,
              fmt::format("read {}: larger than {} bytes", path_, kv::kMaxSmallStoreBytes));
    EXPECT_EQ(Get("{}"), kGetFailed);
}

TEST_F(Settings, FolderAtTheSettingsPath) {
    const std::string folder = dir_ + "/folder";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    auto r = InitConfig(folder);
    ASSERT_FALSE(r.has_value());
    // Unlike the FIFO and the unparsable file, which pass Init and fail when read, a folder is
    // refused by Init itself.
    EXPECT_EQ(r.error().message, "wrong config path");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(Settings, WrongTypesApplyNothing) {
    // Where a valid mtu stands beside a wrong member, applying members one by one while checking
    // them could store 1400 before the request is refused. 1400.0 and 1e3 are whole numbers in
    // value, but the parser takes them as floating point, so they do not count as integers.
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds.
    const char* requests[] = {
        "not json",
        "[1400]",
        R"({"mtu":-1})",
        R"({"mtu":1.5})",
        R"({"mtu":1400.0})",
        R"({"mtu":1e3})",
        R"({"mtu":"1400"})",
        R"({"mtu":18446744073709551616})",  // beyond 64 bits
        R"({"mtu":1400,"debugOn":"true"})",
        R"({"mtu":1400,"debugOn":1})",
        R"({"mtu":1400,"forceTls12Only":"false"})",
        R"({"mtu":1400,"disableZorvik":0})",
        R"({"mtu":1400,"useBrowser":false})",
        R"({"mtu":1400,"proxy":"host:3128"})",
        R"({"mtu":1400,"proxy":{"enabled":"yes"}})",
        R"({"mtu":1400,"proxy":{"port":3128}})",
    };
    const std::string before = file();
    const ino_t node = inode();
    for (const char* request : requests) {
        EXPECT_EQ(Update(request), kInvalidJson) << request;
        EXPECT_EQ(file(), before) << request;
        EXPECT_EQ(inode(), node) << request;
    }
    // A refused request has no side effects either: no listener call and no change of the logger's
    // mode.
    EXPECT_TRUE(listenerCalls().empty());
    EXPECT_FALSE(logger::DebugMode());
}

TEST_F(Settings, LargestMtuIsStored) {
    EXPECT_EQ(Update(R"({"mtu":18446744073709551615})"), kOk);
    // Read back as unsigned 64 bits, since 2^64 - 1 fits no signed 64-bit integer and a double
    // cannot hold it exactly.
    EXPECT_EQ(fileJson()["mtu"].get<std::uint64_t>(), 18446744073709551615ull);
}

TEST_F(Settings, ValidateProxyServer) {
    struct Case {
        const char* server;
        bool accepted;
        const char* trimmed;
    };
    // A name may carry a port, but an IPv6 address is accepted only in brackets and with nothing
    // after them. An empty server, or one of blanks only, is valid.
    const Case cases[] = {
        {"", true, ""},
        {"   ", true, ""},
        {"proxy.example", true, "proxy.example"},
        {"192.0.2.1", true, "192.0.2.1"},
        {"proxy.example:3128", true, "proxy.example:3128"},
        {" \t[2001:db8::1]\n ", true, "[2001:db8::1]"},
        {"2001:db8::1", false, "2001:db8::1"},
        {"[2001:db8::1", false, "[2001:db8::1"},
        {"[2001:db8::1]:3128", false, "[2001:db8::1]:3128"},
    };
    for (const auto& c : cases) {
        Proxy p;
        p.server = c.server;
        EXPECT_EQ(validateProxy(p), c.accepted) << '"' << c.server << '"';
        // validateProxy trims the server in the object it is given, so a caller that goes on to
        // store the object stores the trimmed text.
        EXPECT_EQ(p.server, c.trimmed);
    }
}

TEST_F(Settings, PartlyFailingUpdateKeepsWhatSucceeded) {
    // The server has the right type, so the request is not refused as a whole; it fails later,
    // when the proxy is validated. By then the other members are handled on their own: mtu and
    // useBrowser are stored, proxy keeps its default. One failing member is enough for a failure
    // reply and for no listener call.
    EXPECT_EQ(Update(R"({"mtu":1400,"proxy":{"enabled":true,"server":"2001:db8::1"},"useBrowser":"x"})"),
              kSetFailed);
    Json json = fileJson();
    EXPECT_EQ(json["mtu"], 1400);
    EXPECT_EQ(json["useBrowser"], "x");
    EXPECT_EQ(json["proxy"], Json::parse(kDefaultFile)["proxy"]);
    EXPECT_TRUE(listenerCalls().empty());
}

TEST_F(Settings, BracketedProxyIsStoredTrimmedAndListenersGetTheRequest) {
    const std::string request =
        R"({"proxy":{"enabled":true,"server":"  [2001:db8::1]  ","port":"3128","username":"u"},"tag":62})";
    EXPECT_EQ(Update(request), kOk);
    EXPECT_EQ(fileJson()["proxy"],
              Json::parse(R"({"enabled":true,"server":"[2001:db8::1]","port":"3128","username":"u",)"
                          R"("password":"","bypass":""})"));

    ASSERT_EQ(listenerCalls().size(), 1u);
    // The listener sees the server with its blanks, not the stored form. Within proxy, the members
    // missing from the request arrive as empty strings; outside it, members not named are left
    // out, and so is the unknown tag.
    EXPECT_EQ(ToJson(listenerCalls()[0]).dump(),
              R"({"proxy":{"enabled":true,"server":"  [2001:db8::1]  ","port":"3128","username":"u",)"
              R"("password":"","bypass":""}})");
}

TEST_F(Settings, ProxyPasswordIsEncryptedInTheFile) {
    const std::string request =
        R"({"proxy":{"enabled":true,"server":"p","port":"1","password":"s3cret pw"}})";
    EXPECT_EQ(Update(request), kOk);
    const std::string first = fileJson()["proxy"]["password"];
    EXPECT_EQ(file().find("s3cret"), std::string::npos);
    // The 9 is the length of the password. 37 bytes need 13 groups of three, the last one padded,
    // and 13 * 4 gives 52 characters.
    EXPECT_EQ(first.size(), 52u);  // 12 + 9 + 16 bytes in Base64
    EXPECT_EQ(crypto::Decrypt(first, crypto::ServiceSecrets().proxyPassphrase).value(), "s3cret pw");

    // Clear only when "proxy" is named; the whole record shows the stored text.
    Json named = Json::parse(Get(R"({"setting":"proxy"})"));
    EXPECT_EQ(named["content"]["config"]["proxy"]["password"], "s3cret pw");
    Json whole = Json::parse(Get(R"({"setting":""})"));
    EXPECT_EQ(whole["content"]["config"]["proxy"]["password"], first);

    // The listener gets the password in clear; a second update encrypts anew.
    ASSERT_EQ(listenerCalls().size(), 1u);
    EXPECT_EQ(listenerCalls()[0].proxy->password, "s3cret pw");
    EXPECT_EQ(Update(request), kOk);
    // Equal passwords give different stored texts, so comparing stored texts cannot tell whether a
    // password was changed.
    EXPECT_NE(fileJson()["proxy"]["password"], first);
}

// The settings are root's: another user reads them without the proxy password and changes none.
TEST_F(Settings, AnotherUserReadsNoSecretAndChangesNothing) {
    const std::string request =
        R"({"proxy":{"enabled":true,"server":"p","port":"1","username":"u","password":"s3cret pw"},"mtu":1400})";
    ASSERT_EQ(Update(request), kOk);
    const std::string before = file();
    const std::string stored = fileJson()["proxy"]["password"];
    const std::string rootOnly =
        R"({"status":1,"content":{"defaultMessage":"Only root may change the settings."}})";
    for (uid_t member : {uid_t{1000}, kv::kNobodyUid}) {
        SCOPED_TRACE(member);
        // Root would get the clear password where proxy is named and the encrypted text for the
        // whole record. Another user may get neither, so the raw reply is searched for both, and
        // the member must still be present, but empty.
        for (const char* names : {R"({"setting":""})", R"({"setting":"proxy"})", R"({"setting":"proxy,mtu"})"}) {
            const std::string reply = Get(names, member);
            EXPECT_EQ(reply.find("s3cret"), std::string::npos) << reply;
            EXPECT_EQ(reply.find(stored), std::string::npos) << reply;
            Json config = Json::parse(reply)["content"]["config"];
            EXPECT_EQ(config["proxy"]["password"], "") << reply;
            EXPECT_EQ(config["proxy"]["server"], "p") << reply;
        }
        // Even "{}", which sets nothing, is refused, so the answer depends on who asks and not on
        // what the request would change.
        for (const char* update : {R"({"mtu":1})", R"({"debugOn":true})", R"({"proxy":{"enabled":false}})",
                                   R"({"forceTls12Only":true})", R"({"useBrowser":"x"})", "{}"})
            EXPECT_EQ(Update(update, member), rootOnly) << update;
    }
    EXPECT_EQ(file(), before);
    EXPECT_FALSE(logger::DebugMode());
    // The one call comes from root's update at the start of the test.
    EXPECT_EQ(listenerCalls().size(), 1u);
    // Root's own reads are as before.
    EXPECT_EQ(Json::parse(Get(R"({"setting":"proxy"})"))["content"]["config"]["proxy"]["password"], "s3cret pw");
}

TEST_F(Settings, UndecryptableProxyPasswordIsReportedEmpty) {
    Json json = Json::parse(kDefaultFile);
    json["proxy"]["server"] = "p";
    // Well-formed encrypted text under a passphrase that is not the service's, so decrypting it
    // fails at the read.
    json["proxy"]["password"] = crypto::Encrypt("pw", "another passphrase").value();
    writeFile(json.dump());
    // The read still succeeds: a password that cannot be decrypted must not hide the other proxy
    // members, nor may the stored text be handed out in its place.
    EXPECT_EQ(Get(R"({"setting":"proxy"})"),
              R"({"status":0,"content":{"config":{"proxy":{"enabled":false,"server":"p","port":"",)"
              R"("username":"","password":"","bypass":""}}}})");
}

TEST_F(Settings, UpdateWithoutKnownMembers) {
    const std::string before = file();
    const ino_t node = inode();
    EXPECT_EQ(Update(R"({"tag":62,"other":true})"), kOk);
    EXPECT_EQ(file(), before);
    EXPECT_EQ(inode(), node);
    // Nothing was set and the file was not touched, yet the update counts as a success, and the
    // listener is called with an empty record.
    ASSERT_EQ(listenerCalls().size(), 1u);
    EXPECT_EQ(ToJson(listenerCalls()[0]).dump(), "{}");
}

TEST_F(Settings, DebugModeFollowsTheRequestEvenWhenTheWriteFails) {
    writeFile("{broken");
    EXPECT_EQ(Update(R"({"debugOn":true})"), kSetFailed);
    // A failure reply therefore does not mean that nothing happened: the logger's mode has changed
    // although debugOn was not stored.
    EXPECT_TRUE(logger::DebugMode());
    EXPECT_TRUE(listenerCalls().empty());
}

TEST_F(Settings, LogShowsNoProxyPassword) {
    const std::string log = logDir() + "/service.log";
    ASSERT_TRUE(logger::InitLogger(log, true).has_value());
    logger::SetDebugMode(true);
    EXPECT_EQ(Update(R"({"proxy":{"enabled":true,"server":"p","port":"1","password":"s3cret pw"}})"), kOk);
    logger::Close();
    const std::string text = readAll(log);
    const std::string stored = fileJson()["proxy"]["password"];
    EXPECT_NE(text.find("Receive update, the config is "), std::string::npos) << text;
    // The indented dump is one record: its line breaks are written escaped.
    EXPECT_NE(text.find("Set proxy to {\\n"), std::string::npos) << text;
    // The mask is eight asterisks for a password of nine characters, so it does not give away the
    // length.
    EXPECT_NE(text.find("\"password\": \"********\""), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find(stored), std::string::npos) << text;
}

// Two clients updating several members at once beside readers: every read, through the requests and
// through the path, shows the record of one update whole, never members of two.
TEST_F(Settings, UpdatesAndReadsSideBySideNeverMixTwoRecords) {
    // The records differ in each of their three members, so a mixture of the two equals neither.
    constexpr const char* kA = R"({"mtu":1400,"forceTls12Only":true,"useBrowser":"a"})";
    constexpr const char* kB = R"({"mtu":1500,"forceTls12Only":false,"useBrowser":"b"})";
    Store shared(path_);  // no listener: the recording one is not for threads
    // Puts one of the two records in the file before a reader starts; the defaults from SetUp
    // would be counted as mixed.
    ASSERT_EQ(shared.Update(kA, kv::kRootUid), kOk);
    // The threads only count; the expectations are checked after all of them have been joined.
    std::atomic<int> mixed{0}, failed{0};
    // Counts a record that matches neither kA nor kB in all three members. value() supplies a
    // fallback for a missing member, so an incomplete record does not throw inside a thread.
    auto check = [&](const Json& c) {
        const Json a = Json::parse(kA), b = Json::parse(kB);
        for (const Json& r : {a, b}) {
            if (c.value("mtu", 0) == r["mtu"] && c.value("forceTls12Only", false) == r["forceTls12Only"] &&
                c.value("useBrowser", "") == r["useBrowser"])
                return;
        }
        ++mixed;
    };
    std::atomic<bool> done{false};
    {
        std::vector<std::jthread> readers;
        readers.emplace_back([&] {
            while (!done) {
                Json reply = Json::parse(shared.Get(R"({"setting":""})", kv::kRootUid));
                if (reply["status"] != 0)
                    ++failed;
                else
                    check(reply["content"]["config"]);
            }
        });
        readers.emplace_back([&] {
            while (!done) {
                auto c = GetConfig(path_);
                if (!c)
                    ++failed;
                else
                    check(ToJson(*c));
            }
        });
        {
            std::vector<std::jthread> writers;
            // `record` is captured by value because the loop variable changes while the first
            // thread is already running.
            for (const char* record : {kA, kB})
                writers.emplace_back([&, record] {
                    for (int i = 0; i < 150; ++i)
                        if (shared.Update(record, kv::kRootUid) != kOk) ++failed;
                });
        }
        // The inner scope has joined the writers by now. The readers end only through this flag,
        // so it must be set before the outer scope joins them, or that join would never return.
        done = true;
    }
    check(fileJson());
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

// A read-only settings folder: every read answers, only writes fail (with their message), and the file
// stays as it was.
TEST_F(Settings, ReadOnlyFolderAnswersReadsAndRefusesOnlyWrites) {
    ASSERT_EQ(Update(R"({"mtu":1300})"), kOk);
    const std::string before = file();
    std::string why;
    const bool ran = testsupport::RunWithReadOnlyFolder(
        dir_ + "/Config",
        [&] {
            EXPECT_EQ(Get(R"({"setting":"mtu"})"), R"({"status":0,"content":{"config":{"mtu":1300}}})");
            // Read through the store and by path; neither way may depend on creating something in
            // the settings folder.
            for (const auto& read : {store().GetConfig(), GetConfig(path_)}) {
                ASSERT_TRUE(read) << read.error().message;
                EXPECT_EQ(read->mtu, 1300u);
            }
            // The file exists, so Init has nothing to create and succeeds here too.
            EXPECT_TRUE(store().Init().has_value());
            EXPECT_EQ(Update(R"({"mtu":1200,"useBrowser":"x"})"), kSetFailed);
            EXPECT_FALSE(store().setMTU(1200).has_value());
        },
        why);
    // If the body was not run, the test is reported as skipped with the reason, rather than
    // passing with nothing checked.
    if (!ran) GTEST_SKIP() << why;
    EXPECT_EQ(file(), before);
    EXPECT_EQ(fileJson()["mtu"], 1300);
}

// Whatever its members hold, one update writes a few KiB to the log: every text it shows is cut, with
// its length, and the file keeps the whole values.
TEST_F(Settings, ALargeUpdateWritesAFewKiBToTheLog) {
    const std::string log = logDir() + "/large.log";
    ASSERT_TRUE(logger::InitLogger(log, true).has_value());
    logger::SetDebugMode(true);
    // The text goes into useBrowser, server and bypass. A single copy logged in full would already
    // be beyond the 12288 bytes allowed below.
    const std::string big(15000, 'b');
    // nlohmann turns a list of pairs that each begin with a string into an object, at both levels
    // here.
    const Json request = {{"debugOn", true},
                          {"useBrowser", big},
                          {"proxy", {{"enabled", true}, {"server", big}, {"port", "1"}, {"bypass", big}}}};
    EXPECT_EQ(Update(request.dump()), kOk);
    logger::Close();
    const std::string text = readAll(log);
    EXPECT_LT(text.size(), 12u * 1024) << text.substr(0, 4096);
    EXPECT_NE(text.find("Set Browser to bbb"), std::string::npos) << text;
    EXPECT_NE(text.find(" bytes in all] successfully"), std::string::npos) << text;
    EXPECT_EQ(fileJson()["useBrowser"], big);
}

// The settings' budget is the members': after a member's burst, root's update writes its line, and
// counts in no budget; a member's update whose request has no log lines writes none and takes no
// place in the budget, so the count line goes with the member's next update that is written.
TEST_F(Settings, RootsUpdateIsLoggedAfterAMembersBurst) {
    const std::string log = logDir() + "/burst.log";
    ASSERT_TRUE(logger::InitLogger(log, true).has_value());
    // The scope marks each request as a member's and as logged, while Update still passes root's
    // uid so that the write is allowed. The log budget goes by the scope, not by that uid.
    for (int i = 0; i < 20; ++i) {
        logger::RequestScope member(false, true);
        // Doubled braces stand for single ones in the format string, so i = 0 sends {"mtu":1000}.
        EXPECT_EQ(Update(fmt::format(R"({{"mtu":{}}})", 1000 + i)), kOk);
    }
    {
        logger::RequestScope root(true, true);
        EXPECT_EQ(Update(R"({"mtu":1300})"), kOk);
    }
    {
        logger::RequestScope unlogged(false, false);
        EXPECT_EQ(Update(R"({"mtu":1301})"), kOk);
    }
    // The update without log lines did take effect, so its missing line below concerns the logging
    // alone.
    EXPECT_EQ(fileJson()["mtu"], 1301);
    const std::string before = readAll(log);
    EXPECT_NE(before.find("Set MTU to 1300 successfully"), std::string::npos) << before;
    EXPECT_EQ(before.find("Set MTU to 1301"), std::string::npos) << before;
    // Gives the member's budget time to open again; otherwise the next update could be held back
    // as well, and the count line with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    {
        logger::RequestScope member(false, true);
        EXPECT_EQ(Update(R"({"mtu":1302})"), kOk);
    }
    logger::Close();
    const std::string after = readAll(log);
    EXPECT_NE(after.find(" more settings updates were not logged"), std::string::npos) << after;
    EXPECT_NE(after.find("Set MTU to 1302 successfully"), std::string::npos) << after;
}

}  // namespace
}  // namespace setting
