// Scenario rows leave trailing members out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The whole client process on a pseudo-terminal against a scripted service: each case is the
// service's replies, the keys typed at the prompts and what the screen must show.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "cli/cmd/commands.h"
#include "cli/internal/client/client.h"
#include "cli/internal/kvstate/dispatcher.h"
#include "cli/testing/fake_service.h"

namespace {

using clitest::Exchange;
using clitest::Reply;

namespace fs = std::filesystem;

// States and request codes used by the scripts.
enum : std::uint64_t {
    // States that the scripted replies put the service in. A row whose state has no name here
    // writes the number itself, as the end-of-input rows do with 259 and 279.
    IDLE = 0,
    CONNECT_NOTICE = 255,
    LOGGING = 256,
    NEED_CHANGE_PASS = 257,
    NEED_CERT = 258,
    NEED_NEW_PIN = 260,
    NEED_OTP = 264,
    NEED_TOTP_BIND = 266,
    NEED_PDA = 270,
    NEED_PDA_REG = 271,
    NEED_SAML = 272,
    PASSWD_CHANGED = 276,
    DUO = 277,
    LOGON_SUCCESS = 511,
    CONNECTING = 1280,
    CONNECTING_FAILED = 1281,
    CONNECTED = 1282,
    DISCONNECTING = 1284,
    DISCONNECTED = 1285,
};
enum : int {
    // Request codes, the first half of an Exchange: they say which request the script expects
    // next. The scripts use LoadProfile for the profile list, for the probe of a server and for
    // its domain list alike, so there it is the place in the script, not the code, that tells
    // which of them a reply belongs to.
    LoadProfile = 0,
    AddProfile = 2,
    EditProfile = 6,
    StartConnection = 8,
    DoAuth = 10,
    ConnectNotice = 12,
    CertificateAuth = 14,
    Reset = 16,
    LoadCertificates = 18,
    AddCertificate = 20,
    TotpBind = 24,
    QueryOtpMethods = 28,
    OtpAuth = 30,
    QueryLoginState = 32,
    PdaRegister = 36,
    PdaCheck = 38,
    ChangePassword = 42,
    StartTunnel = 44,
    QueryState = 46,
    StopTunnel = 48,
    About = 50,
    Tfa = 56,
    GetSetting = 60,
    SetSetting = 62,
    ProxyAuth = 66,
    ClearTempVars = 68,
};

// The profile has a user name and a domain but no password, so a plain `connect` with it comes to
// the prompt "Input password of alice@corp: ", which many rows wait for.
const std::string kProfile =
    R"({"id":"1","default":"true","name":"office","server":"vpn.example:443","host":"vpn.example","port":"443","username":"alice","domain":"corp","protocol":"auto"})";
// The one domain has the name that the profile carries, so the login asks no domain question, and
// its type is what the requests must repeat as "domainType":"local".
const std::string kDomains = R"([{"domainId":"1","domainType":"local","domainName":"corp","portalName":""}])";
// The status rows check how these numbers are shown: 2048 bytes as 2.00 KB, 1048576 as 1.00 MB, a
// throughput of 1536 as 1.50 KB/Sec, and 3661 seconds (3600 + 60 + 1) as "1 hour, 1 minute, 1
// second". Changing a value here means changing those rows too.
const std::string kConnection =
    R"({"server":"vpn.example","proto":"sslvpn","ipv4":"203.0.113.5","ipv6":"","sentBytes":2048,"recvBytes":1048576,"nameServers":"203.0.113.53","domainSuffixes":"corp.example","connectedSeconds":3661,"throughput":1536,"routesv4":"203.0.113.0/24","routesv6":"","tunnelAll":false})";

// The state reply to anyone but the owner of the login or tunnel the service is in.
std::string others(std::uint64_t state, const std::string& content = "") {
    // The field is inserted before the last character, taken to be the reply's closing brace:
    // {"a":1} would become {"a":1,"own":false}. The result is valid JSON only while Reply ends in
    // that brace with nothing after it.
    std::string r = Reply(state, content);
    return r.insert(r.size() - 1, R"(,"own":false)");
}

// Without an argument the list holds the one profile "office"; "[]" gives a service without
// profiles. The argument is pasted in as it stands, so it must be a JSON array.
std::string profilesReply(const std::string& list = "[" + kProfile + "]") {
    return R"({"status":0,"content":{"profiles":)" + list + "}}";
}
// The reply that brings the login to its credentials. What the profile lacks decides which prompts
// follow: without a password the password is asked, and without a domain it is typed or chosen,
// depending on the domain list.
std::string logging(const std::string& profile = kProfile, const std::string& domains = kDomains) {
    return Reply(LOGGING, R"({"profile":)" + profile + R"(,"domains":)" + domains + "}");
}
// The text is pasted between the quotes without escaping, so a quote or a backslash in it would
// break the reply. Rows that need escapes write their JSON out in full.
std::string message(const std::string& text) {
    return R"({"defaultMessage":")" + text + R"("})";
}
// Answers the GetSetting request that comes in the scripts between a reply with a location and the
// opening of the browser.
const std::string kUseDefaultBrowser = R"({"status":0,"content":{"config":{"useBrowser":"default"}}})";

// Puts the parts one after the other into a single script. Their order is the order in which the
// client must send the requests, so a part in the wrong place shows up as a mismatch.
std::vector<Exchange> join(std::initializer_list<std::vector<Exchange>> parts) {
    std::vector<Exchange> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// `connect` up to the reply of StartConnectionRequest.
std::vector<Exchange> startConnect(const std::string& firstReply) {
    // Four exchanges: the state, the profile list, the state once more, then the login request
    // itself, to which the argument is the reply. A change in the number of state queries before a
    // login has to be made here, and then reaches the rows built on this helper.
    return {{QueryState, Reply(IDLE)},
            {LoadProfile, profilesReply()},
            {QueryState, Reply(IDLE)},
            {StartConnection, firstReply}};
}
// From a successful login to the connected tunnel.
std::vector<Exchange> tunnelUp(const std::string& connectedContent = R"({"connection":)" + kConnection +
                                                                     "}") {
    // The first poll still finds CONNECTING and the second CONNECTED, so the client has to keep
    // polling to get through. The content goes with the last reply, which is where the
    // connection's details and the post-connection scripts arrive.
    return {{StartTunnel, Reply(CONNECTING)},
            {QueryState, Reply(CONNECTING)},
            {QueryState, Reply(CONNECTED, connectedContent)}};
}

// A quick connect whose login ended in IDLE looks for its temporary profile to delete it: here the
// service has deleted it already.
const std::vector<Exchange> kTempProfileGone = {{QueryState, Reply(IDLE)}, {LoadProfile, profilesReply()}};

// Makes a new key and certificate on each call, so two calls give different PEM texts and
// different digests. A test that compares a digest must therefore take both from one call, as
// certIssueAndThumbprint does.
std::string selfSignedPem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
    // The version field counts from zero: 2 stands for an X.509 version 3 certificate.
    X509_set_version(x.get(), 2);
    // 4660 is 0x1234; TrustAfterViewing looks for both forms in "Serial Number: 4660 (0x1234)".
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4660);
    // The offsets are seconds from now: valid from this moment until 86400 seconds, one day,
    // later. These times are not the "validFrom" and "validTo" texts of certIssue, which are
    // fixed.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_NAME* n = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vpn.example"),
                               -1, -1, 0);
    // Issuer and subject are the same name and the certificate is signed below with its own key,
    // which makes it self-signed, as the trust question must say. X509_set_issuer_name copies the
    // name, so `n` stays part of the certificate's subject.
    X509_set_issuer_name(x.get(), n);
    X509_set_pubkey(x.get(), key.get());
    // The signature covers the fields set above, so this has to be the last change to the
    // certificate. A P-256 key with SHA-256 gives the "ECDSA-SHA256" that TrustAfterViewing
    // expects on the screen.
    X509_sign(x.get(), key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), x.get());
    char* data = nullptr;
    // BIO_get_mem_data only lends a pointer into the BIO's buffer. The text is copied into the
    // string before the BIO is freed at the end of the function.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// A probe reply about an untrusted certificate, with `status` (786 unless another certificate status).
std::string certIssue(std::int64_t status = 786, const std::string& issueTo = "vpn.example") {
    // The "thumbprint" is a fixed 00ff and not the digest of "rawCert". That difference lets a row
    // tell which of the two the client trusted: `connection edit --always-trust` must send 00ff,
    // `connection add --always-trust` the computed digest.
    models::Json c = {{"thumbprint", "00ff"},      {"issueTo", issueTo},      {"issueBy", "vpn.example"},
                      {"validFrom", "01/02/2026"}, {"validTo", "01/03/2026"}, {"certInfo", ""},
                      {"rawCert", selfSignedPem()}};
    // The state stays IDLE while the status reports the certificate: the two are separate fields
    // of a reply. It is why the end of input at the trust question finds no login to cancel.
    return Reply(IDLE, c.dump(), status);
}

// A certificate issue and the thumbprint kvcli computes itself: SHA-256 of the DER, lower-case hex.
std::pair<std::string, std::string> certIssueAndThumbprint() {
    // The certificate is read back out of the finished reply, not made a second time, since a
    // second one would have another key and another digest.
    std::string reply = certIssue();
    auto raw = models::ParseJson(reply).value()["content"]["rawCert"].get<std::string>();
    // The BIO reads straight from `raw` without copying it, so `raw` must outlive it; both live
    // until the function returns.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(raw.data(), static_cast<int>(raw.size())),
                                                  &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                  &X509_free);
    // A SHA-256 digest has 32 bytes; X509_digest writes them over the certificate's DER form and
    // stores the length in `n`.
    unsigned char md[32];
    unsigned int n = 0;
    X509_digest(x.get(), EVP_sha256(), md, &n);
    std::string hex;
    // Two digits for each byte, with a leading zero: the byte 10 gives "0a", not "a". The 32 bytes
    // make 64 characters.
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
    return {reply, hex};
}

// One step at the keyboard: wait for a text, then type. With an empty `send` the step just waits,
// which rows use to see a message such as "Wrong code" before they go on. The typed text carries
// its own line end, so a control character such as \x03 can be sent without one.
struct Key {
    std::string expect;   // wait for this text on the screen
    std::string send;     // then type this
    bool noEcho = false;  // the terminal must not echo while this is typed
};

// One run of the client. The members are filled by position in the rows, so a new one belongs at
// the end; inserting one in the middle would shift the values after it. Members left out stay
// empty, and the exit status then expected is 0.
struct Scenario {
    std::string name;
    std::vector<std::string> args;
    // The exchanges in the order in which they must happen. An empty script means that the command
    // has to finish without sending a request, as a help page or a refused argument does.
    std::vector<Exchange> script;
    std::vector<Key> keys;
    std::vector<std::string> screen;  // in this order, after the keys
    // Texts that must appear nowhere on the screen, in no order. Listing a typed password here
    // checks that it was not echoed.
    std::vector<std::string> absent;
    std::vector<std::pair<int, std::string>> sent;  // a request of that code whose body holds the text
    int exitCode = 0;
};

// GoogleTest finds this overload through the argument's namespace and prints the name for a failed
// case; without it the parameter would be printed as raw bytes. It has to stay in the namespace of
// Scenario.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

class TempDir {
  public:
    TempDir() {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the six X in
        // place by the unique part of the name.
        char tmpl[] = "/tmp/kvcli_test_XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A file that cannot be opened gives an empty string, so a test that compares the content fails on
// the comparison and needs no check of its own that the file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the client with its command line as `main` would and gives its exit status. The service's
// address, the poll interval and the search path are set before cmd::Main starts. `binDir` stands
// first in PATH, so an xdg-open in it is found before the system's; the tests that need none pass
// "/nonexistent".
int runClient(std::uint16_t port, const std::vector<std::string>& args, const std::string& binDir) {
    client::Port = fmt::format("127.0.0.1:{}", port);
    // A poll each 20 milliseconds keeps the rows that wait for a state change short.
    kvstate::GetTimings().poll = std::chrono::milliseconds(20);
    ::setenv("PATH", (binDir + ":/usr/bin:/bin").c_str(), 1);
    std::vector<std::string> all = {"kvcli"};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the buffers of the strings in `all`, so they are taken only after
    // `all` is complete: a later insertion could move the strings. The vector stays alive until
    // cmd::Main has returned.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    // argv ends with a null pointer by convention, while the count passed on leaves it out: for
    // {"status"} argc is 2 and argv has three elements.
    argv.push_back(nullptr);
    return cmd::Main(static_cast<int>(all.size()), argv.data());
}

// A terminal puts a carriage return before each line feed it shows. Taking them out lets the
// expected texts use a plain "\n". An escaped "\\r" in a message is a backslash and a letter, and
// stays.
std::string stripCR(std::string s) {
    std::erase(s, '\r');
    return s;
}

void RunScenario(const Scenario& s, const std::string& binDir) {
    // Plays one scenario in three steps: launch the client against the script, type the keys as
    // their prompts appear, then compare screen, exit status and requests once the client has
    // ended. The port is known as soon as the object exists, so the client can be launched before
    // the service is started.
    clitest::FakeService svc(s.script);
    clitest::Terminal term([&] { return runClient(svc.Port(), s.args, binDir); });
    svc.Start();
    for (const auto& k : s.keys) {
        // ASSERT_TRUE returns from the function at the first prompt that does not come, since
        // typing on would answer the wrong question. The macro needs a function that returns void.
        // The message shows the screen so far, which tells where the dialogue stopped.
        ASSERT_TRUE(term.Expect(k.expect)) << "waiting for: " << k.expect << "\nscreen:\n"
                                           << stripCR(term.Screen());
        // Echo is off by the time a secret's prompt shows: keys typed at once are not echoed.
        if (k.noEcho) {
            // EXPECT and not ASSERT: a terminal that still echoes is recorded, and the dialogue
            // goes on, so the row's `absent` texts can show whether the secret reached the screen.
            EXPECT_FALSE(term.EchoOn()) << "echo on at: " << k.expect;
        }
        if (!k.send.empty()) term.Send(k.send);
    }
    // The client is waited for before the service stops; the other way round, its last requests
    // could fail and change the exit status.
    int rc = term.Wait();
    svc.Stop();
    const std::string screen = stripCR(term.Screen());
    EXPECT_EQ(rc, s.exitCode) << screen;
    // `pos` is the end of the last text found, and the next search starts there. So the texts must
    // appear in the listed order without overlapping, and a text listed twice, as TotpBinding
    // lists its heading for the refreshed code, must be on the screen twice.
    std::size_t pos = 0;
    for (const auto& line : s.screen) {
        auto at = screen.find(line, pos);
        EXPECT_NE(at, std::string::npos) << "missing (in order): " << line << "\nscreen:\n" << screen;
        // After a text that was not found `pos` stays where it was, so the later ones are still
        // looked for and a single missing line does not report the rest as missing too.
        if (at != std::string::npos) pos = at + line.size();
    }
    for (const auto& a : s.absent)
        EXPECT_EQ(screen.find(a), std::string::npos) << "unexpected: " << a << "\n" << screen;
    // The two checks complement each other: a request that is not the one the script has next is a
    // mismatch, while a client that stops early makes none and is caught by Done.
    EXPECT_EQ(svc.Mismatch(), "") << screen;
    EXPECT_TRUE(svc.Done()) << "the script was not played to its end\n" << screen;
    auto requests = svc.Requests();
    // An entry is met when some request with its code holds the text, at whatever place in the
    // run. The order of requests is the script's concern; this looks at the bodies, so several
    // entries with the same code may be met by different requests or by one.
    for (const auto& [code, text] : s.sent) {
        bool found = false;
        for (const auto& r : requests)
            found = found || (r.code == code && r.json.find(text) != std::string::npos);
        EXPECT_TRUE(found) << "no request " << code << " holding " << text;
    }
}

// Runs a Scenario with a temporary directory of its own. SetUp writes the browser script there
// before the client starts, and the directory is given to the client as the front of its search
// path. The fixture serves two lists of rows, the general ones and those for the end of input.
class Dialogue : public ::testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override {
        // A stand-in browser on the search path that records the address it is given and the
        // signals it got blocked or ignored, and leaves a background job holding its output.
        std::ofstream(dir_.path() + "/xdg-open")
            << "#!/bin/sh\necho \"$@\" >> " << dir_.path() << "/opened\n"
            << "set -- $(awk '/^Sig(Blk|Ign)/ {print $2}' /proc/$$/status)\n"
            << "echo \"blocked $((0x$1)) ignored $((0x$2 & ~0x180000000))\" > " << dir_.path()
            << "/opener-signals\n"
            << "(sleep 20; echo late > " << dir_.path() << "/opener-late) &\n";
        ::chmod((dir_.path() + "/xdg-open").c_str(), 0755);
    }
    // GoogleTest makes a new fixture object for each test, so "opened" and "ran" start out missing
    // and what they hold comes from this run.
    TempDir dir_;
};

TEST_P(Dialogue, Runs) {
    // A copy, because the parameter is constant and the replies below are changed.
    Scenario s = GetParam();
    // Texts that name the temporary folder are filled in here.
    for (auto& e : s.script) {
        // The name of the directory is known only when the test runs, while the rows are built
        // earlier; so they write the marker "@DIR@", as in "echo run >> @DIR@/ran". The loop
        // repeats until no marker is left, and 5 is the marker's length.
        auto at = e.reply.find("@DIR@");
        while (at != std::string::npos) {
            e.reply.replace(at, 5, dir_.path());
            at = e.reply.find("@DIR@");
        }
    }
    RunScenario(s, dir_.path());
    if (s.name == "Duo" || s.name == "Saml") {
        // The browser script appends a line for each start, so the comparison with a single line
        // also proves that the browser was opened once. The two rows give their "location" in
        // different forms, and the browser must receive a plain address in both.
        std::string opened = readFile(dir_.path() + "/opened");
        EXPECT_EQ(opened, s.name == "Duo" ? "https://duo.example/frame\n" : "https://idp.example/saml\n");
        // The opener was waited for, not the job it left behind.
        EXPECT_FALSE(fs::exists(dir_.path() + "/opener-late"));
        // A child process inherits blocked and ignored signals from its parent. Zero in both
        // places means that the client gave the browser none of its own signal settings, so a user
        // can still interrupt it.
        EXPECT_EQ(readFile(dir_.path() + "/opener-signals"), "blocked 0 ignored 0\n");
    }
    if (s.name == "PostScripts") {
        // The first script of the row appends this line and the second one fails: one line shows
        // that the first ran exactly once, and the row's screen texts show that the failure did
        // not stop the connection.
        EXPECT_EQ(readFile(dir_.path() + "/ran"), "run\n");
    }
}

// The label has an issuer and an account separated by a colon; the screen must show the part
// before it, "Issuer     : Veltrane". The other fields are shown on lines of their own.
const std::string kTotpBind =
    R"({"status":0,"bindinfo":{"label":"Veltrane:alice","key":"JBSWY3DPEHPK3PXP","digitsLength":6,"algorithm":"SHA1","period":30}})";

// The rows for complete dialogues. A row gives its name, arguments, script, keys, screen texts,
// absent texts, sent bodies and exit status, in the order of Scenario's members. To add one, write
// down the requests the client makes from its first state query to its end: a missing or
// additional exchange fails the row even when the screen is right.
std::vector<Scenario> Scenarios() {
    // Reply and digest belong to the same certificate.
    // ConnectionAddAlwaysTrustComputesTheThumbprint feeds the reply to the probe and expects the
    // digest as "trustCert" in the next LoadProfile request, so the client must have computed it
    // and not copied the reply's 00ff.
    const auto untrusted = certIssueAndThumbprint();
    // Many login rows let the last answer lead back to IDLE, which ends the run right after the
    // step under test without scripting a tunnel. Such a login has not succeeded, hence their exit
    // status 1. In QuickConnect, for example, StartConnection is answered with IDLE, the client
    // looks for its temporary profile, finds "office" alone in the list, deletes nothing and ends
    // with 1.
    return {
        {"NoArgumentsShowBannerAndHelp",
         {},
         {},
         {},
         {"| |/ /", "Veltrane Koravel for Linux - Version 1.2.3(45)", "Copyright 2026 Veltrane Inc.",
          "kvcli [server[:port]] [flags]", "connect", "Connect to VPN server", "status", "--always-trust"},
         {"©"},
         {},
         0},
        {"TwoArgumentsRefused",
         {"a", "b"},
         {},
         {},
         {"Error: accepts at most 1 arg(s), received 2", "Usage:"},
         {},
         {},
         1},
        {"AboutRefusesArgument", {"about", "x"}, {}, {}, {"Error: accepts 0 arg(s), received 1"}, {}, {}, 1},
        {"About",
         {"about"},
         {},
         {},
         {"| |/ /", "Veltrane Koravel linux CLI Tool Arch: amd64\n\n",
          "Veltrane Koravel linux CLI Tool Version: 1.2.3(45)\n\n",
          "Veltrane Koravel linux CLI Tool Mode: release\n\n",
          "Veltrane Koravel linux CLI Tool Build Date: 2026-01-02\n\n"}},
        {"ConnectionAddAlwaysTrustComputesTheThumbprint",
         {"connection", "add", "w", "-s", "vpn.example", "-d", "corp", "-u", "a", "-v", "dtls",
          "--always-trust"},
         {{QueryState, Reply(IDLE)},
          {LoadProfile, profilesReply("[]")},
          {LoadProfile, untrusted.first},
          {LoadProfile, Reply(IDLE, R"({"domains":)" + kDomains + "}")},
          {AddProfile, R"({"status":0,"content":{"id":"2"}})"}},
         {},
         {"Connection w is added."},
         {"Do you want to proceed?"},
         {{LoadProfile, R"("trustCert":")" + untrusted.second + "\""},
          {AddProfile, R"("domain":"corp","domainType":"local","protocol":"dtlsvpn")"}}},
        // `add` counts only 786 as an untrusted certificate: another certificate status is a failure.
        {"ConnectionAddAsksOnlyAbout786",
         {"connection", "add", "w", "-s", "vpn.example", "-d", "corp", "-u", "a"},
         {{QueryState, Reply(IDLE)}, {LoadProfile, profilesReply("[]")}, {LoadProfile, certIssue(770)}},
         {},
         {},
         {"Do you want to proceed?", "Connection w is added."},
         {},
         1},
        // `edit` counts every certificate status, and with --always-trust takes the reply's thumbprint.
        {"ConnectionEditAlwaysTrustTakesTheReplysThumbprint",
         {"connection", "edit", "office", "--always-trust"},
         {{QueryState, Reply(IDLE)},
          {LoadProfile, profilesReply()},
          {LoadProfile, certIssue(770)},
          {LoadProfile, Reply(IDLE, R"({"domains":)" + kDomains + "}")},
          {LoadProfile, profilesReply()},
          {EditProfile, R"({"status":0})"}},
         {{"[Q]Quit and Save: ", "q\n"}, {"Is that OK? [y]es [n]o [e]xit: ", "y\n"}},
         {"Update a connection that id = 1"},
         {"Do you want to proceed?"},
         {{LoadProfile, R"("trustCert":"00ff")"}, {EditProfile, R"("trustCert":"00ff")"}}},
        {"ConnectionAddHelp",
         {"connection", "add", "--help"},
         {},
         {},
         {"Create a new connection with 'connection add' command.\n\nUsage:\n  kvcli connection add "
          "<connection-name> [flags]\n\nAliases:\n  add, create\n\nExamples:\nkvcli connection add test -s ",
          "-v, --protocol string", "'Auto', 'WireGuard', 'TLS' or 'DTLS'", "--force", "-h, --help"}},
        {"CertAddHelp",
         {"cert", "add", "--help"},
         {},
         {},
         {"Append a client certificate with 'cert add' command.\n\nUsage:\n  kvcli cert add "
          "<certificate-file> "
          "[flags]\n\nAliases:\n  add, append, install\n\nExamples:\nkvcli cert add ./clientCert.p12 -p "
          "740385\n",
          "-p, --password string"}},
        {"CertDelHelp",
         {"cert", "del", "--help"},
         {},
         {},
         {"Aliases:\n  del, remove, delete\n\nExamples:\nkvcli cert del 0\n"}},
        {"ConnectionAddWithoutServerRefused",
         {"connection", "add", "x"},
         {},
         {},
         {"Error: required flag(s) \"server\" not set", "Usage:"},
         {},
         {},
         1},
        {"RootListsTheGroupsInOrder",
         {"--help"},
         {},
         {},
         {"  connection ", "  connect ", "  disconnect ", "  log ", "  proxy ", "  settings ", "  about ",
          "  status "},
         {"completion"}},
        {"StatusIdle", {"status"}, {{QueryState, Reply(IDLE)}}, {}, {"Koravel is disconnected."}},
        {"StatusConnecting", {"status"}, {{QueryState, Reply(CONNECTING)}}, {}, {"StateConnecting"}},
        {"StatusConnected",
         {"status"},
         {{QueryState, Reply(CONNECTED, R"({"connection":)" + kConnection + "}")}},
         {},
         {"Koravel has been connected.", "Protocol        : TLS (TCP)", "Sent            : 2.00 KB",
          "Recv            : 1.00 MB", "Throughput      : 1.50 KB/Sec",
          "Connected       : 1 hour, 1 minute, 1 second"}},
        {"StatusConnectedJson",
         {"status", "-f"},
         {{QueryState, Reply(CONNECTED, R"({"connection":)" + kConnection + "}")}},
         {},
         {"{\n\t\"server\": \"vpn.example\",\n\t\"proto\": \"sslvpn\""}},
        {"ProxyCredentialsAskedAndRequestRepeated",
         {},
         {{About, Reply(IDLE, "", 562)}, {ProxyAuth, R"({"status":0})"}},
         {{"Input username: ", "bob\n"}, {"Input password: ", "pw\n", true}},
         {"Please enter your proxy username/password.", "Veltrane Koravel for Linux - Version 1.2.3(45)"},
         {"pw"},
         {{ProxyAuth, R"("tempProxyUsername":"bob","tempProxyPassword":"pw")"}}},
        {"QuickConnect",
         {"vpn.example:8443", "-u", "alice", "-p", "secret", "-d", "corp"},
         join({{{AddProfile, R"({"status":0,"content":{"id":"1"}})"}},
               startConnect(Reply(IDLE)),
               kTempProfileGone}),
         {},
         {"Authenticating..."},
         {},
         {{AddProfile, R"("host":"vpn.example","port":"8443")"},
          {AddProfile, R"("name":"VeltraneTemp_)"},
          {StartConnection, R"("password":"secret")"}},
         1},
        {"QuickConnectAsksForTheMissingPassword",
         {"vpn.example", "-u", "alice", "-d", "corp"},
         join({{{AddProfile, R"({"status":0,"content":{"id":"1"}})"}},
               startConnect(Reply(IDLE)),
               kTempProfileGone}),
         {{"Input password of alice@corp: ", "typed-secret\n", true}},
         {"Authenticating..."},
         {"typed-secret", "Usage:"},
         {{AddProfile, R"("password":"typed-secret")"}, {StartConnection, R"("password":"typed-secret")"}},
         1},
        {"QuickConnectRefusedShowsTheServicesText",
         {"vpn.example", "-u", "a", "-p", "b", "-d", "c"},
         {{AddProfile, R"({"status":548,"content":{"defaultMessage":"Invalid server address."}})"}},
         {},
         {"Error: Invalid server address.\n"},
         {"Authenticating", "ApiProfileServFormatInvalid"},
         {},
         1},
        {"QuickConnectEmptyPasswordIsAnError",
         {"vpn.example", "-u", "alice", "-d", "corp"},
         {},
         {{"Input password of alice@corp: ", "\n", true}},
         {"Error: the password is empty\n"},
         {"Usage:", "| |/ /"},
         {},
         1},
        {"PasswordOnly",
         {"connect", "-p", "secret"},
         join(
             {startConnect(logging(
                  R"({"id":"1","name":"office","server":"vpn.example","host":"vpn.example","username":"alice","password":"secret","domain":"corp"})")),
              {{DoAuth, Reply(LOGON_SUCCESS)}},
              tunnelUp()}),
         {},
         {"Authenticating...", "Authentication succeeded!", "Connecting...", "Koravel has been connected.",
          "Connected!!!"},
         {"Input password"},
         {{DoAuth, R"("password":"secret","domain":"corp","domainType":"local")"}}},
        {"PasswordAsked",
         {"connect"},
         join({startConnect(logging()), {{DoAuth, Reply(LOGON_SUCCESS)}}, tunnelUp()}),
         {{"Input password of alice@corp: ", "hunter22\n", true}},
         {"Connected!!!"},
         {"hunter22"},
         {{DoAuth, R"("password":"hunter22")"}}},
        {"DomainChosenFromTable",
         {"connect"},
         join(
             {startConnect(logging(
                  R"({"id":"1","name":"office","server":"vpn.example","host":"vpn.example","username":"alice","password":"pw"})",
                  R"([{"domainName":"corp","domainType":"local"},{"domainName":"ext","domainType":"radius"}])")),
              {{DoAuth, Reply(IDLE)}}}),
         {{"Please select a domain(id) to login: ", "x\n"},
          {"Please select a domain(id) to login: ", "3\n"},
          {"Please select a domain(id) to login: ", "2\n"}},
         {"| INDEX | NAME | TYPE   |", "| 2     | ext  | radius |",
          "Invalid input: x, the domain id must be a number."},
         {},
         {{DoAuth, R"("domain":"ext","domainType":"radius")"}},
         1},
        {"OtpWithRetry",
         {"connect", "-p", "pw"},
         join(
             {startConnect(logging(
                  R"({"name":"o","server":"s","host":"s","username":"alice","password":"pw","domain":"corp"})")),
              {{DoAuth, Reply(NEED_OTP, message("Code sent to a***@example"))},
               {QueryOtpMethods, R"({"status":0,"methods":{"app":0,"backupcode":0,"email":1,"sms":0}})"},
               {OtpAuth, Reply(NEED_OTP, message("Wrong code"), 576)},
               {QueryOtpMethods, R"({"status":0,"methods":{"app":0,"backupcode":0,"email":1,"sms":0}})"},
               {OtpAuth, Reply(IDLE)}}}),
         {{"Do you want to proceed? (I:Input Passcode, Q:Quit)", "c\n"},
          {"Do you want to proceed? (I:Input Passcode, Q:Quit)", "i\n"},
          {"Input the passcode: ", "111111\n"},
          {"Wrong code", ""},
          {"Do you want to proceed? (I:Input Passcode, Q:Quit)", "I\n"},
          {"Input the passcode: ", "222222\n"}},
         {"Code sent to a***@example"},
         {},
         {{OtpAuth, R"({"password":"222222"})"}},
         1},
        {"TotpBinding",
         {"connect", "-p", "pw"},
         join(
             {startConnect(logging(
                  R"({"name":"o","server":"s","host":"s","username":"alice","password":"pw","domain":"corp"})")),
              {{DoAuth, Reply(NEED_TOTP_BIND)},
               {QueryOtpMethods, R"({"status":0,"methods":{"app":1,"backupcode":0,"email":0,"sms":0}})"},
               {TotpBind, kTotpBind},
               {TotpBind, kTotpBind},
               {OtpAuth, Reply(LOGON_SUCCESS,
                               R"({"totpBinded":true,"defaultMessage":"Keep backup code 8765-4321"})")}},
              tunnelUp()}),
         {{"(I:Input Passcode, R:Refresh QR code, Q:Quit)", "r\n"},
          {"(I:Input Passcode, R:Refresh QR code, Q:Quit)", "i\n"},
          {"Input the passcode: ", "123456\n"}},
         {"------ App Bind Information -----", "\u2588", "Algorithm  : SHA1", "Period     : 30",
          "Key        : JBSWY3DPEHPK3PXP", "Issuer     : Veltrane", "---------------------------------",
          "------ App Bind Information -----", "Authentication succeeded!", "Keep backup code 8765-4321",
          "Connecting...", "Connected!!!"}},
        {"RsaNewPin",
         {"connect", "-p", "pw"},
         join(
             {startConnect(logging(
                  R"({"name":"o","server":"s","host":"s","username":"alice","password":"pw","domain":"corp"})")),
              {{DoAuth, Reply(NEED_NEW_PIN, message("Choose a new PIN"))}, {Tfa, Reply(IDLE)}}}),
         {{"New PIN: ", "1234\n", true},
          {"Confirm New PIN: ", "9999\n", true},
          {"New PIN is different", ""},
          {"New PIN: ", "4321\n", true},
          {"Confirm New PIN: ", "4321\n", true}},
         {"Choose a new PIN"},
         {"1234", "9999"},
         {{Tfa, "{\n\t\"password\": \"4321\"\n}"}},
         1},
        {"Duo",
         {"connect", "-p", "pw"},
         join({startConnect(Reply(DUO, R"({"location":"https://duo.example/frame"})")),
               {{GetSetting, kUseDefaultBrowser},
                {QueryLoginState, Reply(DUO)},
                {QueryLoginState, Reply(LOGON_SUCCESS)}},
               tunnelUp()}),
         {},
         {"Authentication succeeded!", "Connected!!!"}},
        {"Saml",
         {"connect"},
         join({startConnect(Reply(NEED_SAML, R"({"location":"aHR0cHM6Ly9pZHAuZXhhbXBsZS9zYW1s"})")),
               {{GetSetting, kUseDefaultBrowser},
                {QueryLoginState, Reply(NEED_SAML)},
                {QueryLoginState, Reply(LOGON_SUCCESS)}},
               tunnelUp()}),
         {},
         {"Connected!!!"}},
        {"BrowserRefusesOtherSchemes",
         {"connect"},
         join({startConnect(Reply(DUO, R"({"location":"file:///etc/passwd"})")),
               {{GetSetting, kUseDefaultBrowser}, {Reset, Reply(IDLE)}}}),
         {},
         {"Error: unable to open default system browser", "Logon canceled"},
         {},
         {},
         1},
        {"DeviceRegistration",
         {"connect"},
         join({startConnect(Reply(NEED_PDA_REG, "{}")),
               {{PdaRegister, Reply(NEED_PDA)}, {PdaCheck, Reply(IDLE)}}}),
         {{"Do you want to proceed?  (A:Accept, D:Decline)", "x\n"},
          {"Do you want to proceed?  (A:Accept, D:Decline)", "a\n"}},
         {"Your device will require a unique identifier in order to access the VPN network.",
          "This information is not shared with entities outside the corporation unless legally required."},
         {"Invalid input"},
         {{PdaRegister, "{\n\t\t\t\t\"action\": \"accept\"\n\t\t\t}"}},
         1},
        {"ConnectNotice",
         {"connect"},
         join(
             {startConnect(Reply(
                  CONNECT_NOTICE,
                  R"({"connectNotice":"Title: House rules\nContent: Be nice\nThanks","noticePolicy":"alwaysShow","connectNoticeMD5":"0123456789abcdef0123456789abcdef"})")),
              {{EditProfile, R"({"status":0})"}, {ConnectNotice, Reply(IDLE)}}}),
         {{"(A:Accept, D:Decline)", "x\n"}, {"Invalid input: 'x'", "A\n"}},
         {"House rules\nBe nice\nThanks\n"},
         {"Connect Notice: "},
         {{EditProfile, R"("connectNoticeMD5":"0123456789abcdef0123456789abcdef")"},
          {ConnectNotice, "{\n\t\t\t\t\"action\": \"accept\"\n\t\t\t}"}},
         1},
        // Taken up from the service's state, the dialogue has no profile to keep the notice's digest
        // in: the answer goes to the service all the same, without a profile update. A login that
        // then ends in IDLE (another client reset it) says so.
        {"ConnectNoticeTakenUpWithoutProfile",
         {"connect"},
         {{QueryState, Reply(CONNECT_NOTICE, R"({"connectNotice":"Hi","connectNoticeMD5":"aa"})")},
          {QueryState, Reply(CONNECT_NOTICE)},
          {ConnectNotice, Reply(IDLE)}},
         {{"(A:Accept, D:Decline)", "a\n"}},
         {"Connect Notice: \nHi", "Logon canceled\n"},
         {"Error: "},
         {{ConnectNotice, "{\n\t\t\t\t\"action\": \"accept\"\n\t\t\t}"}},
         1},
        {"PasswordChange",
         {"connect", "-p", "old"},
         join({startConnect(Reply(NEED_CHANGE_PASS, message("Password expired"))),
               {{ChangePassword, Reply(PASSWD_CHANGED)},
                {LoadProfile, profilesReply()},
                {StartConnection, Reply(IDLE)}}}),
         {{"Change now? (Y:Yes, N: No)", "y\n"},
          {"Old Password: ", "old\n", true},
          {"New Password: ", "new1\n", true},
          {"Confirm New Password: ", "new2\n", true},
          {"New password is different with confirm password.", ""},
          {"Change now? (Y:Yes, N: No)", "y\n"},
          {"Old Password: ", "old\n", true},
          {"New Password: ", "new1\n", true},
          {"Confirm New Password: ", "new1\n", true}},
         {"Password expired"},
         {"new1"},
         {{ChangePassword, R"({"confirmation":"new1","newPassword":"new1","oldPassword":"old"})"},
          {StartConnection, R"("id":"1")"}},
         1},
        {"TrustAfterViewing",
         {"connect"},
         join(
             {startConnect(certIssue()), {{EditProfile, R"({"status":0})"}, {StartConnection, Reply(IDLE)}}}),
         {{"(T:Trust, V:View Certificate, Q:Quit)", "v\n"},
          {"SHA1:   ", ""},
          {"(T:Trust, V:View Certificate, Q:Quit)", "t\n"}},
         {"Server certificate issue: the certificate is self signed", "Certificate Issue To: vpn.example",
          "Certificate valid from 01/02/2026 to 01/03/2026", "Certificate:", "Serial Number: 4660 (0x1234)",
          "Signature Algorithm: ECDSA-SHA256", "Subject: CN=vpn.example"},
         {},
         {{EditProfile, R"("trustCert":"00ff")"}, {StartConnection, R"("trustCert":"00ff")"}},
         1},
        {"TrustQuit",
         {"connect"},
         join({startConnect(certIssue()), {{Reset, Reply(IDLE)}}}),
         {{"(T:Trust, V:View Certificate, Q:Quit)", "q\n"}},
         {"Logon canceled"},
         {},
         {},
         1},
        {"CertificateChosenFromTable",
         {"connect"},
         join(
             {startConnect(Reply(
                  NEED_CERT,
                  R"({"certificates":[{"subject":"CN=a","issuer":"CN=ca","thumbprint":"aa"},{"subject":"CN=b","issuer":"CN=ca","thumbprint":"bb"}]})")),
              {{CertificateAuth, Reply(IDLE)}}}),
         {{"Please select a client cert id (-1 to quit): ", "x\n"},
          {"Please select a client cert id (-1 to quit): ", "3\n"},
          {"Please select a client cert id (-1 to quit): ", "02\n"}},
         {"| ID | SUBJECT | ISSUER |", "| 2  | CN=b    | CN=ca  |", "Total 2 certificates",
          "Invalid input: x"},
         {},
         {{CertificateAuth, R"("clientCert":"bb")"}},
         1},
        {"EmptyCertificateListCancels",
         {"connect"},
         join({startConnect(Reply(NEED_CERT, R"({"certificates":[]})")), {{Reset, Reply(IDLE)}}}),
         {},
         {"No available client certificate.", "Logon canceled"},
         {},
         {},
         1},
        {"AlwaysTrustStopsOnRepeatedRefusal",
         {"connect", "--always-trust"},
         join(
             {startConnect(certIssue()), {{EditProfile, R"({"status":0})"}, {StartConnection, certIssue()}}}),
         {},
         {"Error: the server certificate is still not trusted"},
         {"Do you want to proceed?"},
         {},
         1},
        {"ApplianceRefusal",
         {"connect", "-p", "pw"},
         join(
             {startConnect(logging(
                  R"({"name":"o","server":"s","host":"s","username":"alice","password":"pw","domain":"corp"})")),
              {{DoAuth,
                Reply(
                    CONNECTING_FAILED,
                    R"({"messageToken":"RVG_AUTH_FAILED","defaultMessage":"Login of {0} failed: {1}","messageValues":"alice,bad password"})")},
               {QueryState, Reply(IDLE)}}}),
         {},
         {"Error: Login of alice failed: bad password", "Logon canceled"},
         {},
         {},
         1},
        // Names and messages of the appliance reach the terminal escaped: they cannot erase what
        // was printed, print a line of their own or set the terminal's title.
        {"TrustQuestionShowsTheNamesEscaped",
         {"connect"},
         join(
             {startConnect(certIssue(786, "evil.example.com\x1b[2K\r198.51.100.2")), {{Reset, Reply(IDLE)}}}),
         {{"(T:Trust, V:View Certificate, Q:Quit)", "q\n"}},
         {"Certificate Issue To: evil.example.com\\x1b[2K\\r198.51.100.2\n", "Logon canceled"},
         {"\x1b"},
         {},
         1},
        {"RefusalShowsTheMessageEscaped",
         {"connect", "-p", "pw"},
         join(
             {startConnect(logging(
                  R"({"name":"o","server":"s","host":"s","username":"alice","password":"pw","domain":"corp"})")),
              {{DoAuth,
                Reply(
                    CONNECTING_FAILED,
                    R"({"messageToken":"RVG_AUTH_FAILED","defaultMessage":"Denied\u001b[2A\u001b[2KConnected!!!\u001b]0;pwned\u0007\r\n{0}","messageValues":"\u009b2J"})")},
               {QueryState, Reply(IDLE)}}}),
         {},
         {"Error: Denied\\x1b[2A\\x1b[2KConnected!!!\\x1b]0;pwned\\x07\\r\\n\\xc2\\x9b2J\n",
          "Logon canceled"},
         {"\x1b", "\xc2\x9b"},
         {},
         1},
        // The probe's refusal is the service's message as a line of its own.
        {"ConnectionAddProbeRefusalIsTheServicesLine",
         {"connection", "add", "w", "-s", "vpn.example"},
         {{QueryState, Reply(IDLE)},
          {LoadProfile, profilesReply("[]")},
          {LoadProfile,
           R"({"status":544,"content":{"defaultMessage":"Cannot reach {0}.","messageValues":"vpn.example"}})"}},
         {},
         {"Cannot reach vpn.example.\n"},
         {"Error", "is added"},
         {},
         1},
        // An empty name is refused by the service, in its language, before any probe.
        {"ConnectionAddEmptyNameRefusedByTheService",
         {"connection", "add", "", "-s", "vpn.example"},
         {{QueryState, Reply(IDLE)},
          {LoadProfile, profilesReply("[]")},
          {AddProfile,
           "{\"status\":1,\"content\":{\"defaultMessage\":"
           "\"\u63a5\u7d9a\u540d\u304c\u7a7a\u3067\u3059\u3002\"}}"}},
         {},
         {"Error: \u63a5\u7d9a\u540d\u304c\u7a7a\u3067\u3059\u3002\n"},
         {"The connection name is empty", "Do you want to proceed?", "is added"},
         {{AddProfile, R"("name":"")"}},
         1},
        {"PostScripts",
         {"connect", "-p", "pw"},
         join(
             {startConnect(logging(
                  R"({"name":"o","server":"s","host":"s","username":"alice","password":"pw","domain":"corp"})")),
              {{DoAuth, Reply(LOGON_SUCCESS)}},
              tunnelUp(
                  R"({"postScriptOption":{"shouldRunPostScripts":true,"scripts":["echo run >> @DIR@/ran","echo oops >&2; exit 1"]},"connection":)" +
                  kConnection + "}")}),
         {},
         {"Executing post-connection scripts...",
          "[Error] Failed to execute script [echo oops >&2; exit 1]: oops",
          "Execution of post-connection scripts is done.", "Connected!!!"}},
        // A failing script's line and error output come from outside: they reach the terminal
        // escaped, the output's line breaks kept, so they cannot clear the screen, set the title or
        // move back over what was printed.
        {"PostScriptErrorOutputIsEscaped",
         {"connect", "-p", "pw"},
         join(
             {startConnect(logging(
                  R"({"name":"o","server":"s","host":"s","username":"alice","password":"pw","domain":"corp"})")),
              {{DoAuth, Reply(LOGON_SUCCESS)}},
              tunnelUp(
                  R"({"postScriptOption":{"shouldRunPostScripts":true,"scripts":[")"
                  R"(printf '\\033[2J\\033]0;pwned\\007Connected!!!\\n\\033[1Anext\\rline\\n' >&2; exit 1 # \u001b]0;t\u0007)"
                  R"("]},"connection":)" +
                  kConnection + "}")}),
         {},
         {"Executing post-connection scripts...",
          R"([Error] Failed to execute script [printf '\033[2J\033]0;pwned\007Connected!!!\n\033[1Anext\rline\n' >&2; exit 1 # \x1b]0;t\x07]: )"
          "\\x1b[2J\\x1b]0;pwned\\x07Connected!!!\n\\x1b[1Anext\\rline\n"
          "Execution of post-connection scripts is done.\n",
          "Connected!!!"},
         {"\x1b", "\x07"}},
        // A password typed in another encoding than UTF-8 reaches the service with the replacement
        // character instead of ending the client.
        {"CertAddPasswordThatIsNotUtf8",
         {"cert", "add", "/etc/os-release", "-p", "pw\xe9"},
         {{AddCertificate, R"({"status":0})"}},
         {},
         {"Append a new certificate"},
         {},
         {{AddCertificate, "\"certPass\":\"pw\xef\xbf\xbd\""}}},
        {"Disconnect",
         {"disconnect"},
         {{QueryState, Reply(CONNECTED)},
          {QueryState, Reply(CONNECTED)},
          {StopTunnel, Reply(DISCONNECTING)},
          {QueryState, Reply(DISCONNECTED, "{}")},
          {QueryState, Reply(IDLE)}},
         {},
         {"Disconnecting...", "Disconnected"}},
        {"DisconnectWhenIdle",
         {"disconnect"},
         {{QueryState, Reply(IDLE)}},
         {},
         {"No active connection exists."}},
        // A finished login that waits for its tunnel is ended by a reset; no tunnel is started.
        {"DisconnectEndsAFinishedLogin",
         {"disconnect"},
         {{QueryState, Reply(LOGON_SUCCESS)}, {QueryState, Reply(LOGON_SUCCESS)}, {Reset, Reply(IDLE)}},
         {},
         {"Disconnecting...", "The login was ended; no tunnel had been started."},
         {"Connecting...", "Logon canceled"}},
        // Another user's login or tunnel, as the service says ("own": false): kvcli answers none of
        // its steps, starts no tunnel, runs no script, says that only that user or root ends it,
        // and fails; a reset or stop the service refuses says the same.
        {"DisconnectOfAnotherUsersFinishedLogin",
         {"disconnect"},
         {{QueryState, others(LOGON_SUCCESS)},
          {QueryState, others(LOGON_SUCCESS)},
          {Reset, others(LOGON_SUCCESS)}},
         {},
         {"Disconnecting...",
          "Another user's connection is in progress: only that user, or root with "
          "'kvcli disconnect', can end it."},
         {"Connecting...", "The login was ended"},
         {},
         1},
        {"DisconnectOfAnotherUsersTunnel",
         {"disconnect"},
         {{QueryState, others(CONNECTED)},
          {QueryState, others(CONNECTED)},
          {StopTunnel, others(CONNECTED, R"({"connection":)" + kConnection + "}")}},
         {},
         {"Disconnecting...", "Another user's connection is in progress"},
         {"Connected!!!", "Disconnected"},
         {},
         1},
        {"DisconnectOfAnotherUsersLoginStep",
         {"disconnect"},
         {{QueryState, others(NEED_OTP)}, {QueryState, others(NEED_OTP)}, {Reset, others(NEED_OTP)}},
         {},
         {"Disconnecting...", "Another user's connection is in progress"},
         {"Logon canceled", "code"},
         {},
         1},
        // Root's disconnect ends it: a login step with a reset, a tunnel start with a stop.
        {"RootsDisconnectEndsAnotherUsersLoginStep",
         {"disconnect"},
         {{QueryState, others(NEED_OTP)}, {QueryState, others(NEED_OTP)}, {Reset, Reply(IDLE)}},
         {},
         {"Disconnecting...", "Logon canceled"},
         {"Another user's", "code"}},
        {"RootsDisconnectDeclinesAnotherUsersConnectNotice",
         {"disconnect"},
         {{QueryState, others(CONNECT_NOTICE)},
          {QueryState, others(CONNECT_NOTICE)},
          {ConnectNotice, Reply(IDLE)}},
         {},
         {"Disconnecting...", "Logon canceled"},
         {"Another user's", "Accept"},
         {{ConnectNotice, R"("action":"decline")"}}},
        // A login the service is still in after the end (an older service whose appliance went on
        // after the decline) is no end: said as a failure.
        {"RootsDisconnectWhoseDeclineLeavesTheLoginGoingOnFails",
         {"disconnect"},
         {{QueryState, others(CONNECT_NOTICE)},
          {QueryState, others(CONNECT_NOTICE)},
          {ConnectNotice, Reply(LOGON_SUCCESS)}},
         {},
         {"Disconnecting...", "Failed to end the login: the service is still in it (StateLogonSuccess)."},
         {"Logon canceled"},
         {},
         1},
        {"RootsDisconnectEndsAnotherUsersTunnelStart",
         {"disconnect"},
         {{QueryState, others(CONNECTING)},
          {QueryState, others(CONNECTING)},
          {StopTunnel, Reply(DISCONNECTED)},
          {QueryState, Reply(IDLE)}},
         {},
         {"Disconnecting...", "Disconnected"},
         {"Another user's", "Connected!!!"}},
        {"ConnectLeavesAnotherUsersFinishedLogin",
         {"connect"},
         {{QueryState, others(LOGON_SUCCESS)}},
         {},
         {"Another user's connection is in progress"},
         {"Connecting...", "Connected!!!"},
         {},
         1},
        {"ConnectLeavesAnotherUsersLoginAtItsPrompt",
         {"connect"},
         {{QueryState, others(LOGGING, R"({"profile":)" + kProfile + R"(,"domains":)" + kDomains + "}")}},
         {},
         {"Another user's connection is in progress"},
         {"Input password", "Authenticating..."},
         {},
         1},
        {"ConnectLeavesAnotherUsersTunnelAndItsScripts",
         {"connect"},
         {{QueryState,
           others(CONNECTED,
                  R"({"connection":)" + kConnection +
                      R"(,"postScriptOption":{"shouldRunPostScripts":true,"scripts":["echo ran"]}})")}},
         {},
         {"Another user's connection is in progress"},
         {"Executing post-connection scripts", "Connected!!!"},
         {},
         1},
        {"ConnectionListLeavesAnotherUsersLogin",
         {"connection", "list"},
         {{QueryState, others(NEED_OTP)}},
         {},
         {"Another user's connection is in progress"},
         {"code"},
         {},
         1},
        // kvcli's own login that another user's took the place of meanwhile: the end of input
        // leaves that login alone.
        {"EndOfInputLeavesAnotherUsersLogin",
         {"connect"},
         {{QueryState, Reply(LOGGING, R"({"profile":)" + kProfile + R"(,"domains":)" + kDomains + "}")},
          {QueryState, Reply(LOGGING)},
          {QueryState, others(LOGGING)}},
         {{"Input password of alice@corp: ", "\x04", true}},
         {},
         {"Logon canceled", "Another user's"},
         {},
         1},
        // The other commands show a finished login without starting its tunnel.
        {"ConnectionListLeavesAFinishedLoginsTunnel",
         {"connection", "list"},
         {{QueryState, Reply(LOGON_SUCCESS)}, {QueryState, Reply(LOGON_SUCCESS)}},
         {},
         {"A login has succeeded and its tunnel has not been started.",
          "Error: this command runs only while no VPN connection is up or being made"},
         {"Connecting..."},
         {},
         1},
        {"ConnectWhileConnectedReportsTheConnection",
         {"connect"},
         {{QueryState, Reply(CONNECTED, R"({"connection":)" + kConnection + "}")},
          {QueryState, Reply(CONNECTED)}},
         {},
         {"Koravel has been connected.", "Connected!!!"}},
        {"ConnectWithoutProfiles",
         {"connect"},
         {{QueryState, Reply(IDLE)}, {LoadProfile, profilesReply("[]")}},
         {},
         {"Please create a connection first!"},
         {},
         {},
         1},
        {"ConnectUnknownName",
         {"connect", "Office"},
         {{QueryState, Reply(IDLE)}, {LoadProfile, profilesReply()}},
         {},
         {"Cannot find the connection (Office)"},
         {},
         {},
         1},
        {"CtrlCDuringPasswordPrompt",
         {"connect"},
         join({startConnect(logging()),
               {{QueryState, Reply(LOGGING)}, {Reset, Reply(IDLE)}, {ClearTempVars, R"({"status":0})"}}}),
         {{"Input password of alice@corp: ", "\x03", true}},
         {"\nGot kill signal.\n", "Logon canceled"},
         {},
         {{ClearTempVars, R"("tempVars": ["proxyAuthFailedCount"])"}},
         130},
        // The service does not reset a login that waits for the notice's answer: the interrupt
        // declines the notice, and resets a login that the appliance goes on with all the same.
        {"CtrlCAtTheConnectNoticeDeclinesIt",
         {"connect"},
         join({startConnect(Reply(CONNECT_NOTICE, R"({"connectNotice":"Hi","connectNoticeMD5":"aa"})")),
               {{QueryState, Reply(CONNECT_NOTICE, R"({"connectNotice":"Hi","connectNoticeMD5":"aa"})")},
                {ConnectNotice, Reply(CONNECTING_FAILED, message("declined"))},
                {ClearTempVars, R"({"status":0})"}}}),
         {{"(A:Accept, D:Decline)", "\x03"}},
         {"Connect Notice: \nHi\n", "\nGot kill signal.\n", "Logon canceled\n"},
         {"Invalid input", "declined"},
         {{ConnectNotice, "{\n\t\t\t\t\"action\": \"decline\"\n\t\t\t}"},
          {ClearTempVars, R"("tempVars": ["proxyAuthFailedCount"])"}},
         130},
        {"CtrlCAtTheConnectNoticeResetsALoginThatGoesOn",
         {"connect"},
         join({startConnect(Reply(CONNECT_NOTICE, R"({"connectNotice":"Hi","connectNoticeMD5":"aa"})")),
               {{QueryState, Reply(CONNECT_NOTICE, R"({"connectNotice":"Hi","connectNoticeMD5":"aa"})")},
                {ConnectNotice, logging()},
                {Reset, Reply(IDLE)},
                {ClearTempVars, R"({"status":0})"}}}),
         {{"(A:Accept, D:Decline)", "\x03"}},
         {"\nGot kill signal.\n", "Logon canceled\n"},
         {"Input password", "Logon canceled\nLogon canceled"},
         {{ConnectNotice, "\"decline\""}, {Reset, "{}"}},
         130},
    };
}

// The row's name becomes the last part of the test's name, as in Scripts/Dialogue.Runs/About.
// GoogleTest accepts letters, digits and underscores there and wants no name twice within one
// instantiation.
INSTANTIATE_TEST_SUITE_P(Scripts, Dialogue, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return info.param.name; });

// The end of input at any prompt of the login dialogue: no input, no login. "Error: EOF", the
// login cancelled as the interrupt cancels it (reset, or a notice declined), status 1, and no
// answer sent in place of the one that was not given.
std::vector<Scenario> EndOfInputScenarios() {
    // One method with a count above zero is enough for the client to go on to the question about
    // the passcode.
    const std::string otpMethods = R"({"status":0,"methods":{"app":0,"backupcode":0,"email":1,"sms":0}})";
    // The choice is made by number from a table, so the row that ends its input there needs a list
    // that is not empty: an empty one cancels the login without a prompt.
    const std::string twoCerts =
        R"({"certificates":[{"subject":"CN=a","issuer":"CN=ca","thumbprint":"aa"},{"subject":"CN=b","issuer":"CN=ca","thumbprint":"bb"}]})";
    // What differs between the prompts. The arguments, the cancelling requests, the expected texts
    // and the exit status are the same for these rows and are added by the loop below.
    struct Row {
        std::string name;
        std::string firstReply;        // the reply to StartConnectionRequest
        std::uint64_t state;           // the State the cancel finds
        std::vector<Exchange> before;  // the handler's own requests before its prompt
        std::vector<Key> keys;         // the last one ends the input
    };
    // A row has to lead the client to its prompt: earlier prompts get a normal answer, and the
    // last key is \x04, the terminal's end of input, on an empty line. NewPassword, for example,
    // answers the question with y and types the old password, then ends the input at the new one.
    // The OTP rows also script the query for the methods, which comes before their question.
    const Row rows[] = {
        {"Password", logging(), LOGGING, {}, {{"Input password of alice@corp: ", "\x04", true}}},
        {"Username",
         logging(R"({"name":"o","server":"s","host":"s","domain":"corp"})"),
         LOGGING,
         {},
         {{"Input Username: ", "\x04"}}},
        {"DomainTyped",
         logging(R"({"name":"o","server":"s","host":"s"})", "[]"),
         LOGGING,
         {},
         {{"Input Domain: ", "\x04"}}},
        {"DomainChosen",
         logging(
             R"({"name":"o","server":"s","host":"s"})",
             R"([{"domainName":"corp","domainType":"local"},{"domainName":"ext","domainType":"radius"}])"),
         LOGGING,
         {},
         {{"Please select a domain(id) to login: ", "\x04"}}},
        {"ChallengePin",
         Reply(259, message("Answer the challenge")),
         259,
         {},
         {{"Please input PIN: ", "\x04", true}}},
        {"NewPinConfirmation",
         Reply(NEED_NEW_PIN),
         NEED_NEW_PIN,
         {},
         {{"New PIN: ", "1234\n", true}, {"Confirm New PIN: ", "\x04", true}}},
        {"OtpQuestion",
         Reply(NEED_OTP),
         NEED_OTP,
         {{QueryOtpMethods, otpMethods}},
         {{"(I:Input Passcode, Q:Quit)", "\x04"}}},
        {"Passcode",
         Reply(NEED_OTP),
         NEED_OTP,
         {{QueryOtpMethods, otpMethods}},
         {{"(I:Input Passcode, Q:Quit)", "i\n"}, {"Input the passcode: ", "\x04"}}},
        {"SmartCardPin", Reply(279), 279, {}, {{"Your smart card PIN: ", "\x04", true}}},
        {"PasswordChangeQuestion",
         Reply(NEED_CHANGE_PASS, message("Password expired")),
         NEED_CHANGE_PASS,
         {},
         {{"Change now? (Y:Yes, N: No)", "\x04"}}},
        {"NewPassword",
         Reply(NEED_CHANGE_PASS),
         NEED_CHANGE_PASS,
         {},
         {{"Change now? (Y:Yes, N: No)", "y\n"},
          {"Old Password: ", "old\n", true},
          {"New Password: ", "\x04", true}}},
        {"CertificateChoice",
         Reply(NEED_CERT, twoCerts),
         NEED_CERT,
         {},
         {{"Please select a client cert id (-1 to quit): ", "\x04"}}},
        {"DeviceRegistration", Reply(NEED_PDA_REG), NEED_PDA_REG, {}, {{"(A:Accept, D:Decline)", "\x04"}}},
    };
    std::vector<Scenario> out;
    for (const auto& r : rows) {
        Scenario s;
        s.name = r.name;
        s.args = {"connect"};
        // After the end of input the client asks for the state and then resets the login. The
        // handler's own answer, such as DoAuth or OtpAuth, is not in the script, so sending one
        // for the missing input would be a mismatch.
        s.script = join(
            {startConnect(r.firstReply), r.before, {{QueryState, Reply(r.state)}, {Reset, Reply(IDLE)}}});
        s.keys = r.keys;
        // The order matters: the error is printed first, and the line about the login follows once
        // the reset has been answered.
        s.screen = {"Error: EOF\n", "Logon canceled\n"};
        s.sent = {{Reset, "{}"}};
        s.exitCode = 1;
        out.push_back(std::move(s));
    }
    // The service does not reset a login that waits for the notice's answer: it is declined.
    const std::string notice = R"({"connectNotice":"Hi","connectNoticeMD5":"aa"})";
    // This row stands apart from the loop because its cancelling request is ConnectNotice and not
    // Reset. The service answers the decline with a failure of its own; "declined" among the
    // absent texts checks that this message is not printed, since the user has already been told
    // why the login ended.
    out.push_back({"ConnectNotice",
                   {"connect"},
                   join({startConnect(Reply(CONNECT_NOTICE, notice)),
                         {{QueryState, Reply(CONNECT_NOTICE, notice)},
                          {ConnectNotice, Reply(CONNECTING_FAILED, message("declined"))}}}),
                   {{"(A:Accept, D:Decline)", "\x04"}},
                   {"Error: EOF\n", "Logon canceled\n"},
                   {"Invalid input", "declined"},
                   {{ConnectNotice, "\"decline\""}},
                   1});
    // At the trust question the service is IDLE already: there is no login to cancel.
    out.push_back({"TrustQuestion",
                   {"connect"},
                   join({startConnect(certIssue()), {{QueryState, Reply(IDLE)}}}),
                   {{"(T:Trust, V:View Certificate, Q:Quit)", "\x04"}},
                   {"Error: EOF\n"},
                   {"Logon canceled"},
                   {},
                   1});
    return out;
}

// A second instantiation of the same fixture, with its own prefix. That keeps names used in both
// lists, such as ConnectNotice and DeviceRegistration, apart.
INSTANTIATE_TEST_SUITE_P(EndOfInput, Dialogue, ::testing::ValuesIn(EndOfInputScenarios()),
                         [](const auto& info) { return info.param.name; });

TEST(Client, NoServiceEndsWithStatusOne) {
    // A port that nothing listens on: bind one, learn its number, close it.
    std::uint16_t port;
    {
        // The inner block destroys the service and with it the socket, so the port number outlives
        // the listener and a connection to it is refused.
        clitest::FakeService closed({});
        port = closed.Port();
    }
    // Even --help needs the service: the client connects before it looks at its arguments. The
    // help rows above therefore run against a service too, although their scripts are empty.
    clitest::Terminal term([&] { return runClient(port, {"--help"}, "/nonexistent"); });
    EXPECT_EQ(term.Wait(), 1);
    // The comparison covers the whole screen, so neither the help text nor a second error may
    // follow the line.
    EXPECT_EQ(stripCR(term.Screen()), "Error: connect to kv service failed: Connection refused\n");
}

TEST(Client, CtrlCRestoresEcho) {
    // The script goes up to the password prompt and then holds what the interrupt sends: the state
    // query, the reset and the clearing of temporary variables.
    clitest::FakeService svc(
        join({startConnect(logging()),
              {{QueryState, Reply(LOGGING)}, {Reset, Reply(IDLE)}, {ClearTempVars, R"({"status":0})"}}}));
    clitest::Terminal term([&] { return runClient(svc.Port(), {"connect"}, "/nonexistent"); });
    svc.Start();
    ASSERT_TRUE(term.Expect("Input password of alice@corp: "));
    // The check before the interrupt gives the last one its meaning: had echo not been off at the
    // prompt, finding it on at the end would prove nothing. The terminal keeps its settings after
    // the client has ended, so a client that did not restore them would leave the user's shell
    // without echo.
    ASSERT_FALSE(term.EchoOn());
    term.Send("\x03");
    EXPECT_EQ(term.Wait(), 130);
    EXPECT_TRUE(term.EchoOn());
}

// A service that has stopped answering (stopped with SIGSTOP, say) holds the one connection's
// exchange; an interrupt ends the client all the same, with the status of an interrupt.
TEST(Client, InterruptEndsWhileTheServiceDoesNotAnswer) {
    // SIGINT arrives as the typed Ctrl-C and SIGTERM as a signal to the process. Both must end
    // with 130, the usual 128 plus the number 2 of SIGINT, and not with a status of their own for
    // SIGTERM.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // kNoReply leaves the request unanswered, so the client is waiting inside its exchange
        // when the signal comes.
        clitest::FakeService svc({{QueryState, clitest::kNoReply}});
        clitest::Terminal term([&] { return runClient(svc.Port(), {"status"}, "/nonexistent"); });
        svc.Start();
        auto asked = [&] {
            for (const auto& r : svc.Requests())
                if (r.code == QueryState) return true;
            return false;
        };
        // Waits until the service has seen the request, in steps of 10 milliseconds and for about
        // 5 seconds at most. A signal sent earlier could reach the client before it waits for a
        // reply and would test something else.
        for (int i = 0; i < 500 && !asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(asked());
        if (sig == SIGINT)
            term.Send("\x03");
        else
            ::kill(term.Pid(), SIGTERM);
        // The time limit is part of the test: a client that waited for the reply before it ended
        // would not return at all, since no reply comes.
        EXPECT_EQ(term.Wait(std::chrono::seconds(5)), 130) << stripCR(term.Screen());
        EXPECT_NE(stripCR(term.Screen()).find("\nGot kill signal.\n"), std::string::npos);
        svc.Stop();
    }
}

// Ctrl-C while the command waits for the reply of its login request: the interrupt's requests go
// over a second connection, and the login ends in whatever State it has reached meanwhile, a login
// that has succeeded included (its reset logs it out).
TEST(Client, InterruptDuringALoginRequestEndsTheLoginOnASecondConnection) {
    // The name is used for SCOPED_TRACE and not as a test's name, so it may hold spaces and an
    // apostrophe. The default screen text is for the cases in which the interrupt does end the
    // login.
    struct Case {
        const char* name;
        std::vector<Exchange> interrupt;  // what the interrupt exchanges on its own connection
        const char* screen = "\nGot kill signal.\nLogon canceled\n";
    };
    // Ends the list of requests in each case, including the one in which the service is in another
    // user's login and no reset is sent: clearing the temporary variables does not depend on the
    // outcome for the login.
    const Exchange cleared = {ClearTempVars, R"({"status":0})"};
    const Case cases[] = {
        // The login's first appliance exchange is under way: the service is still IDLE.
        {"starting", {{QueryState, Reply(IDLE)}, {Reset, Reply(IDLE)}, cleared}},
        {"succeeded", {{QueryState, Reply(LOGON_SUCCESS)}, {Reset, Reply(IDLE)}, cleared}},
        // A reset the service refused: another user began a login meanwhile, and it is not reset
        // again.
        {"another user's login meanwhile",
         {{QueryState, Reply(IDLE)}, {Reset, others(LOGON_SUCCESS)}, cleared},
         "\nGot kill signal.\nAnother user's connection is in progress"},
        {"another user's login step meanwhile",
         {{QueryState, Reply(IDLE)}, {Reset, others(NEED_OTP)}, cleared},
         "\nGot kill signal.\nAnother user's connection is in progress"},
        // Another user's login that the service is already in: nothing to end.
        {"another user's login found", {{QueryState, others(NEED_OTP)}, cleared}, "\nGot kill signal.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The login request stays unanswered, so the first connection is still occupied by it. The
        // exchanges added after it can only be played over another connection.
        std::vector<Exchange> script = startConnect(clitest::kNoReply);
        script.insert(script.end(), c.interrupt.begin(), c.interrupt.end());
        clitest::FakeService svc(script);
        clitest::Terminal term([&] {
            return runClient(svc.Port(), {"connect", "-p", "pw"}, "/nonexistent");
        });
        svc.Start();
        // Looks for the login request itself and not for the earlier queries: the interrupt must
        // come while that request is pending.
        auto waiting = [&] {
            for (const auto& r : svc.Requests())
                if (r.code == StartConnection) return true;
            return false;
        };
        for (int i = 0; i < 500 && !waiting(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(waiting());
        term.Send("\x03");
        EXPECT_EQ(term.Wait(std::chrono::seconds(5)), 130) << stripCR(term.Screen());
        const std::string screen = stripCR(term.Screen());
        // The text is one piece with its line breaks, so the line about the outcome has to follow
        // the line about the signal directly.
        EXPECT_NE(screen.find(c.screen), std::string::npos) << screen;
        // The interrupted command and the interrupt's own requests both learn of the login's end,
        // yet it must be announced once.
        EXPECT_EQ(screen.find("Logon canceled\nLogon canceled"), std::string::npos) << screen;
        // All exchanges must have been played, which proves that the requests of the interrupt
        // were sent although the first connection never got its reply.
        EXPECT_TRUE(svc.Done()) << svc.Mismatch() << screen;
        EXPECT_EQ(svc.Mismatch(), "");
        svc.Stop();
    }
}

TEST(Client, ServiceClosingGivesPrintedError) {
    // The service answers the about request and then goes away.
    clitest::FakeService svc(
        {{About, R"({"status":0,"content":{"info":{"version":"1"}}})"}, {QueryState, ""}});
    clitest::Terminal term([&] { return runClient(svc.Port(), {"status"}, "/nonexistent"); });
    svc.Start();
    EXPECT_EQ(term.Wait(), 1);
    // The test asks for a printed error and status 1 and leaves the wording after "Error: " open.
    EXPECT_NE(stripCR(term.Screen()).find("Error: "), std::string::npos) << term.Screen();
}

// Exit statuses a script can trust, with standard input a terminal and a pipe: 0 for success, 1
// after a printed failure, 130 after an interrupt.
struct StatusCase {
    // Part of the name of the test, which gets "Terminal" or "Pipe" added; letters and digits
    // only.
    std::string name;
    std::vector<std::string> args;
    std::vector<Exchange> script;
    // The rows use two values: empty, when the command asks nothing, and \x04 for the end of
    // input. The test body turns the second into a typed key or into the closing of the pipe.
    std::string input;  // typed on the terminal, or written into the pipe
    std::string screen;
    int exitCode;
};

std::vector<StatusCase> StatusCases() {
    // Both proxy rows start from this setting. In ProxyBadPort the port 0 lies below the range of
    // 1 to 65535, and the script has no SetSetting after the query: the client must refuse the
    // port before it sends a change.
    const std::string proxy =
        R"({"status":0,"content":{"config":{"proxy":{"enabled":false,"server":"px","port":"3128","username":"","password":"","bypass":""}}}})";
    // Each row is run twice, on a terminal and with a pipe as standard input, so it may not depend
    // on a prompt that only a terminal can answer. Rows with an empty script are refused by the
    // client itself, such as the level 'yes' of `log debug`; the level ON, by contrast, is
    // accepted in capitals and reaches the service, whose refusal is then printed.
    std::vector<StatusCase> cases = {
        {"StatusIdle", {"status"}, {{QueryState, Reply(IDLE)}}, "", "Koravel is disconnected.", 0},
        {"StatusRefused", {"status"}, {{QueryState, Reply(IDLE, "", 1)}}, "", "Error: ", 1},
        {"ConnectRefusedLogin",
         {"connect", "-p", "pw"},
         join(
             {startConnect(logging(
                  R"({"name":"o","server":"s","host":"s","username":"alice","password":"pw","domain":"corp"})")),
              {{DoAuth, Reply(CONNECTING_FAILED, message("bad password"))}, {QueryState, Reply(IDLE)}}}),
         "",
         "Logon canceled",
         1},
        {"ConnectUp",
         {"connect", "-p", "pw"},
         join(
             {startConnect(logging(
                  R"({"name":"o","server":"s","host":"s","username":"alice","password":"pw","domain":"corp"})")),
              {{DoAuth, Reply(LOGON_SUCCESS)}},
              tunnelUp()}),
         "",
         "Connected!!!",
         0},
        {"DisconnectIdle",
         {"disconnect"},
         {{QueryState, Reply(IDLE)}},
         "",
         "No active connection exists.",
         0},
        {"ConnectionListRefused",
         {"connection", "list"},
         {{QueryState, Reply(IDLE)}, {LoadProfile, Reply(IDLE, "", 544)}},
         "",
         "Error: ",
         1},
        {"ProxyList", {"proxy", "list"}, {{GetSetting, proxy}}, "", "The proxy setting is: ", 0},
        {"ProxyBadPort",
         {"proxy", "enable", "-s", "px:0"},
         {{GetSetting, proxy}},
         "",
         "Error: The port must be between 1 and 65535.",
         1},
        {"LogDebugBadLevel", {"log", "debug", "yes"}, {}, "", "Invalid level 'yes', accepts 'on', 'off'", 1},
        {"LogDebugRefused", {"log", "debug", "ON"}, {{SetSetting, R"({"status":1})"}}, "", "Failed: ", 1},
        {"SettingsEditEndOfInput",
         {"settings", "edit"},
         {{QueryState, Reply(IDLE)},
          {GetSetting, R"({"status":0,"content":{"config":{"useBrowser":"default","mtu":1400}}})"}},
         "\x04",
         "Error: EOF",
         1},
        {"UnknownFlag", {"status", "--nope"}, {}, "", "unknown flag: --nope", 1},
        // Every certificate failure is a printed failure.
        {"CertAddMissingFile",
         {"cert", "add", "/nonexistent/c.p12"},
         {},
         "",
         "Cert file '/nonexistent/c.p12' not exists",
         1},
        {"CertAddWrongPassword",
         {"cert", "add", "/etc/passwd", "-p", "pw"},
         {{AddCertificate, R"({"status":1,"content":{"defaultMessage":"Incorrect certificate password."}})"}},
         "",
         "Error: Incorrect certificate password.",
         1},
        {"CertDelNotANumber", {"cert", "del", "x"}, {}, "", "Certificate id must be a number!!!", 1},
        {"CertDelUnknownId",
         {"cert", "del", "7"},
         {{LoadCertificates, R"({"status":0,"content":{"certificates":[]}})"}},
         "",
         "The specified certificate that id = 7 is not found",
         1},
        {"CertListRefused",
         {"cert", "list"},
         {{LoadCertificates, R"({"status":1})"}},
         "",
         "Load certificates failed",
         1},
        {"CertAloneShowsItsHelp", {"cert"}, {}, "", "Available Commands:", 0},
        // A mistyped word under a group is refused as under every group.
        {"MistypedConnectionWord",
         {"connection", "lst"},
         {},
         "",
         R"(unknown command "lst" for "kvcli connection")",
         1},
        {"MistypedCertWord", {"cert", "lst"}, {}, "", R"(unknown command "lst" for "kvcli cert")", 1},
        {"MistypedProxyWord", {"proxy", "lst"}, {}, "", R"(unknown command "lst" for "kvcli proxy")", 1},
        // So is a mistyped command, help on a command that does not exist, and a quick connect short
        // of its flags; a bare kvcli and help on a real command are help asked for.
        {"MistypedCommand", {"conect"}, {}, "", "Available Commands:", 1},
        {"QuickConnectWithoutCredentials", {"vpn.example", "-d", "corp"}, {}, "", "Available Commands:", 1},
        {"BareKvcliShowsHelp", {}, {}, "", "Available Commands:", 0},
        {"HelpOnNoCommand", {"help", "nosuch"}, {}, "", R"(Error: unknown command "nosuch" for "kvcli")", 1},
        {"HelpOnNoSubcommand",
         {"help", "connection", "lst"},
         {},
         "",
         R"(Error: unknown command "lst" for "kvcli connection")",
         1},
        {"HelpOnACommand", {"help", "connection", "list"}, {}, "", "kvcli connection list", 0},
        // The name refusals are the service's: an empty name asked to be saved before the probe,
        // one the probe refuses (a line of its own, as every refusal of the probe).
        {"ConnectionAddEmptyName",
         {"connection", "add", "", "-s", "vpn.example"},
         {{QueryState, Reply(IDLE)},
          {LoadProfile, profilesReply("[]")},
          {AddProfile, R"({"status":546,"content":{"defaultMessage":"The connection name is empty."}})"}},
         "",
         "Error: The connection name is empty.\n",
         1},
        {"ConnectionAddNameRefusedByTheProbe",
         {"connection", "add", "caf\xe9", "-s", "vpn.example"},
         {{QueryState, Reply(IDLE)},
          {LoadProfile, profilesReply("[]")},
          {LoadProfile, R"({"status":544,"content":{)"
                        R"("defaultMessage":"The connection name is not valid UTF-8."}})"}},
         "",
         "The connection name is not valid UTF-8.\n",
         1},
    };
    // While connected, the commands that need the tunnel down print the connection, say so and fail.
    const std::pair<std::string, std::vector<std::string>> needIdle[] = {
        {"ConnectionList", {"connection", "list"}},
        {"ConnectionAdd", {"connection", "add", "n", "-s", "vpn.example"}},
        {"ConnectionDel", {"connection", "del", "office"}},
        {"SettingsEdit", {"settings", "edit"}},
    };
    // These rows differ in the command alone. The first state query brings the connection that is
    // printed, the second is the dialogue's look at the tunnel, and then the command refuses: its
    // own requests, such as LoadProfile, must not follow. "ConnectionList" thus becomes
    // "ConnectionListWhileConnected".
    for (const auto& [what, args] : needIdle) {
        const std::string name = what + "WhileConnected";
        // The text begins with the end of the connection's report, so finding it shows that the
        // refusal comes directly after "Connected!!!".
        cases.push_back({name,
                         args,
                         {{QueryState, Reply(CONNECTED, R"({"connection":)" + kConnection + "}")},
                          {QueryState, Reply(CONNECTED)}},
                         "",
                         "Connected!!!\nError: this command runs only while no VPN connection is up or being "
                         "made; disconnect first.\n",
                         1});
    }
    return cases;
}

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

// The flag is true for a terminal as standard input and false for a pipe. Output goes to the
// terminal in both cases, which is how the screen can be read.
class ExitStatus : public ::testing::TestWithParam<std::tuple<StatusCase, bool>> {};

TEST_P(ExitStatus, Trustworthy) {
    const auto& [c, onTerminal] = GetParam();
    clitest::FakeService svc(c.script);
    // The pipe is made for both variants, before the client is launched, because a process can
    // inherit only what exists when it starts.
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(fds), 0);
    clitest::Terminal term([&, onTerminal = onTerminal] {
        // After the pipe has become standard input, the client's side closes both original ends. A
        // write end left open there would keep the client's own read from ever seeing the end of
        // input.
        if (!onTerminal) ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        return runClient(svc.Port(), c.args, "/nonexistent");
    });
    ::close(fds[0]);
    svc.Start();
    // A terminal gets the keys typed (Ctrl-D is its end of input); a pipe its bytes and then its end.
    if (onTerminal) {
        // The input is typed only once a prompt ending in "):" is on the screen, when the client
        // is ready to read it. A row without input waits for nothing.
        if (!c.input.empty()) {
            ASSERT_TRUE(term.Expect("):")) << stripCR(term.Screen());
            term.Send(c.input);
        }
    } else if (c.input != "\x04") {
        // A pipe does not turn the byte \x04 into an end of input, it would pass it on as data;
        // for that row nothing is written, and closing the write end below does the job. For the
        // rows with empty input this writes zero bytes, and the count of 0 is the success
        // expected.
        ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    }
    ::close(fds[1]);
    // The last write end is closed before this wait. In the other order a client reading from the
    // pipe would wait for more input while the test waited for the client.
    int rc = term.Wait();
    svc.Stop();
    const std::string screen = stripCR(term.Screen());
    EXPECT_EQ(rc, c.exitCode) << screen;
    EXPECT_NE(screen.find(c.screen), std::string::npos) << screen;
    // A pipe has no terminal mode to switch. A command that tried it all the same would print this
    // message, which must not appear on a real terminal either.
    EXPECT_EQ(screen.find("Failed to set terminal to raw mode"), std::string::npos) << screen;
    EXPECT_EQ(svc.Mismatch(), "") << screen;
}

// Combine pairs each row with both values of the flag, so a new row brings two tests.
INSTANTIATE_TEST_SUITE_P(Commands, ExitStatus,
                         ::testing::Combine(::testing::ValuesIn(StatusCases()), ::testing::Bool()),
                         [](const auto& info) {
                             // StatusIdle, for example, gives the tests StatusIdleTerminal and
                             // StatusIdlePipe.
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "Terminal" : "Pipe");
                         });

// `disconnect` while a login waits at one of its steps (a prompt of its own kvcli): the caller's own
// login and another user's alike are ended at once, with a reset (a connect notice with a decline),
// nothing is asked, and the outcome is the same on a terminal and without one. The status is 1 only
// when the login did not end.
struct DisconnectCase {
    // Put together from the owner and the step, as in OwnPassword or OthersByMemberConnectNotice.
    std::string name;
    std::uint64_t state;
    // Own and OthersByRoot are logins that the service does end. With OwnNotEnded it answers the
    // request but stays in its state, and with OthersByMember it refuses, since the caller is
    // neither the login's owner nor root. The test body derives the replies, the message and the
    // exit status from this value.
    enum class Whose { Own, OwnNotEnded, OthersByRoot, OthersByMember } whose;
};

std::vector<DisconnectCase> DisconnectCases() {
    using enum DisconnectCase::Whose;
    // The twelve states in which a login stands at a step. A new step needs just a line here and
    // then gets its cases for the caller's own login and for root ending another user's.
    const std::pair<const char*, std::uint64_t> steps[] = {
        {"Password", LOGGING},
        {"ConnectNotice", CONNECT_NOTICE},
        {"ChangePassword", NEED_CHANGE_PASS},
        {"Certificate", NEED_CERT},
        {"NewPin", NEED_NEW_PIN},
        {"Otp", NEED_OTP},
        {"TotpBind", NEED_TOTP_BIND},
        {"PdaRegister", NEED_PDA_REG},
        {"Pda", NEED_PDA},
        {"Saml", NEED_SAML},
        {"Duo", DUO},
        {"PasswordChanged", PASSWD_CHANGED},
    };
    const std::pair<const char*, DisconnectCase::Whose> whose[] = {{"Own", Own},
                                                                   {"OwnNotEnded", OwnNotEnded},
                                                                   {"OthersByRoot", OthersByRoot},
                                                                   {"OthersByMember", OthersByMember}};
    // The twelve steps give two cases each, and LOGGING and CONNECT_NOTICE two more, so 24 + 4 =
    // 28 cases, and 56 tests with and without a terminal. Those two are picked because they cover
    // both ways of ending a login, the reset and the decline.
    std::vector<DisconnectCase> cases;
    // A login that stays, and a member's refused end, are the same for every step: two steps show them.
    for (const auto& [step, state] : steps)
        for (const auto& [who, w] : whose)
            if (w == Own || w == OthersByRoot || state == LOGGING || state == CONNECT_NOTICE)
                cases.push_back({std::string(who) + step, state, w});
    return cases;
}

void PrintTo(const DisconnectCase& c, std::ostream* os) {
    *os << c.name;
}

// The tuple is used as in ExitStatus: the case, and whether standard input is a terminal.
class DisconnectAtAStep : public ::testing::TestWithParam<std::tuple<DisconnectCase, bool>> {};

TEST_P(DisconnectAtAStep, EndsTheLoginWithoutAsking) {
    using enum DisconnectCase::Whose;
    const auto& [c, onTerminal] = GetParam();
    const bool own = c.whose == Own || c.whose == OwnNotEnded;
    // The service's first word about the login. Replies without the "own" field count as the
    // caller's own; others() marks the login as another user's for root and member alike, so at
    // this point the client cannot know yet whether it will be allowed to end it.
    const std::string found = own ? Reply(c.state) : others(c.state);
    // The one step that is not ended by a reset: a waiting connect notice is answered with a
    // decline.
    const int end = c.state == CONNECT_NOTICE ? ConnectNotice : Reset;
    // The reply to the ending request decides the outcome. The old state without "own":false means
    // that the login is still there, with it that the service refused, and IDLE that the login has
    // ended.
    const std::string after = c.whose == OwnNotEnded      ? Reply(c.state)
                              : c.whose == OthersByMember ? others(c.state)
                                                          : Reply(IDLE);
    // The whole conversation is three exchanges: two state queries with the same answer and the
    // ending request. A client that handled the login's step, for example by asking for the OTP
    // methods, would send a request that is not in the script.
    clitest::FakeService svc({{QueryState, found}, {QueryState, found}, {end, after}});
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(fds), 0);
    // With both ends of the pipe closed on either side, a read from standard input finds its end
    // at once. A prompt would thus show as an end-of-input error in this variant, and on the
    // terminal as a wait that runs into the time limit below.
    clitest::Terminal term([&, onTerminal = onTerminal] {
        if (!onTerminal) ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        return runClient(svc.Port(), {"disconnect"}, "/nonexistent");
    });
    ::close(fds[0]);
    ::close(fds[1]);
    svc.Start();
    // Nobody types here, so a client that asked a question on the terminal would not end by
    // itself; the limit of 5 seconds turns that into a failure.
    const int rc = term.Wait(std::chrono::seconds(5));
    svc.Stop();
    const std::string screen = stripCR(term.Screen());
    // The state's name in the first text comes from formatting the same State value that the reply
    // carries, so the expected text follows the case without a table of names.
    const std::string said =
        c.whose == OwnNotEnded ? fmt::format("Failed to end the login: the service is still in it ({}).\n",
                                             static_cast<constants::State>(c.state))
        : c.whose == OthersByMember ? "Another user's connection is in progress: only that user, or root "
                                      "with 'kvcli disconnect', can end "
                                      "it.\n"
                                    : "Logon canceled\n";
    // The complete screen is compared, not a part of it: a question, a second message or an empty
    // line more would fail the test.
    EXPECT_EQ(screen, "Disconnecting...\n" + said);
    // Another user's login that root has ended counts as success just as the caller's own does.
    // The two cases in which the login goes on give 1.
    EXPECT_EQ(rc, c.whose == Own || c.whose == OthersByRoot ? 0 : 1) << screen;
    EXPECT_TRUE(svc.Done()) << screen;
    EXPECT_EQ(svc.Mismatch(), "") << screen;
    const auto requests = svc.Requests();
    // The request code alone does not tell a decline from an acceptance, so the body is looked at.
    // The ending request is the last of the script; the check for an empty list comes first
    // because back() on an empty vector is undefined, and a client that sent nothing has already
    // failed above.
    if (c.state == CONNECT_NOTICE && !requests.empty()) {
        EXPECT_NE(requests.back().json.find(R"("action":"decline")"), std::string::npos)
            << requests.back().json;
    }
}

// The prefix States and the names built below give, for example, OwnOtpTerminal and OwnOtpPipe.
INSTANTIATE_TEST_SUITE_P(States, DisconnectAtAStep,
                         ::testing::Combine(::testing::ValuesIn(DisconnectCases()), ::testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "Terminal" : "Pipe");
                         });

}  // namespace
