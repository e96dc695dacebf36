// The host checks against this host: files and folders in a temporary folder, a process the test
// starts, the running kernel, and certificates in a store over a temporary folder.
#include "service/app/epc/rules.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/kv/base64.h"
#include "common/kv/unique_fd.h"
#include "service/pkg/fsaccess/fsaccess.h"
#include "tests/support/testsupport.h"

namespace epc {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

kv::Result<bool> run(std::string_view kind, std::vector<std::string> content, const RuleHost& host = {}) {
    EPCRule rule;
    rule.Literal = std::string(kind);
    rule.EpcId = "1";
    rule.Content = std::move(content);
    return epcHandlers().at(rule.Literal)(rule, host);
}

std::string passed(const kv::Result<bool>& r) {
    if (!r) return "error: " + r.error().message;
    return *r ? "pass" : "fail";
}

void setMtime(const fs::path& p, std::time_t t) {
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class HostRules : public ::testing::Test {
protected:
    testsupport::TempDir dir{"kv-epc-rules"};
    std::string file = (dir / "agent.conf").string();
    void SetUp() override {
        testsupport::WriteFile(file, "hello\n");  // 6 bytes
        fs::create_directory(dir / "folder");
        fs::create_symlink("agent.conf", dir / "link");
        fs::create_symlink("missing", dir / "dangling");
    }
};

TEST_F(HostRules, DirectoryAndFileExistence) {
    const std::string d = dir.Path();
    EXPECT_EQ(passed(run("DIRECTORY", {d + "/folder"})), "pass");
    EXPECT_EQ(passed(run("DIRECTORY", {file})), "pass");  // any kind of file
    // A link counts by what it names.
    EXPECT_EQ(passed(run("DIRECTORY", {d + "/link"})), "pass");
    EXPECT_EQ(passed(run("DIRECTORY", {d + "/dangling"})), "fail");
    EXPECT_EQ(passed(run("DIRECTORY", {d + "/absent"})), "fail");
    EXPECT_EQ(passed(run("DIRECTORY", {})), "error: invalid input: []");

    const std::vector<std::string> none = {"", "", "", "", "", "", ""};
    auto with = [&](std::string path) {
        auto c = none;
        c[0] = std::move(path);
        return c;
    };
    EXPECT_EQ(passed(run("FILE", with(file))), "pass");
    EXPECT_EQ(passed(run("FILE", with(d + "/link"))), "pass");
    EXPECT_FALSE(run("FILE", with(d + "/dangling")));
    EXPECT_EQ(passed(run("FILE", with(d + "/ag?nt.c*"))), "pass");
    EXPECT_EQ(passed(run("FILE", with(d + "/nothing*"))), "fail");
    auto missing = run("FILE", with(d + "/absent"));
    ASSERT_FALSE(missing);  // an error, so the evaluation logs it
    EXPECT_NE(missing.error().message.find("No such file"), std::string::npos) << missing.error().message;
    EXPECT_EQ(passed(run("FILE", {file, ">", "1"})), "error: invalid input: [" + file + " > 1]");
}

TEST_F(HostRules, FileSizeTimeAndHash) {
    struct Case {
        std::vector<std::string> content;
        std::string want;
    };
    const std::string md5 = "b1946ac92492d2347c6235b4d2611184";      // "hello\n"
    const std::string sha1 = "f572d396fae9206628714fb2ce00f72e94f2258f";
    const std::time_t old = Clock::to_time_t(Clock::now()) - 10 * 86400;
    setMtime(file, old);
    char date[16];
    std::tm tm{};
    ::localtime_r(&old, &tm);
    std::strftime(date, sizeof date, "%m/%d/%Y", &tm);
    const std::string day = date;
    const std::vector<Case> cases = {
        {{file, ">", "5", "", "", "", ""}, "pass"},
        {{file, ">", "6", "", "", "", ""}, "fail"},
        {{file, "=", "6", "", "", "", ""}, "pass"},
        {{file, "<=", "5", "", "", "", ""}, "fail"},
        {{file, "??", "1", "", "", "", ""}, "pass"},   // no size condition
        {{file, ">", "six", "", "", "", ""}, "pass"},  // no number: no size condition
        // By date alone when the clock is empty: the file's day compares equal whatever its clock.
        {{file, "", "", "=", "", day, ""}, "pass"},
        {{file, "", "", ">", "", day, ""}, "fail"},
        {{file, "", "", "<", "0\\:0\\:0", "01/01/2100", ""}, "pass"},
        {{file, "", "", ">", "", "13/45/2024", ""}, "error: invalid time: 13/45/2024"},
        // Ages: the file is older than 7 days, younger than 30.
        {{file, "", "", ">", "0\\:0\\:0", "7d", ""}, "pass"},
        {{file, "", "", "<", "0\\:0\\:0", "30d", ""}, "pass"},
        {{file, "", "", ">", "0\\:0\\:0", "30d", ""}, "fail"},
        {{file, "", "", ">", "1\\:x\\:0", "7d", ""}, "error: invalid minute: x\\"},
        {{file, "", "", ">", "1\\:0", "7d", ""}, "error: invalid time format: 1\\:0"},
        {{file, "", "", ">", "0\\:0\\:0", "xd", ""}, "error: invalid days: x"},
        {{file, "", "", "", "", "", "", md5}, "pass"},
        {{file, "", "", "", "", "", "", sha1}, "pass"},
        {{file, "", "", "", "", "", "", "B1946AC92492D2347C6235B4D2611184"}, "fail"},  // upper case never
        {{file, "", "", "", "", "", "", "00"}, "fail"},
        {{file, "", "", "", "", "", "", ""}, "pass"},        // 8 fields, empty hash: none
        {{file, "", "", "", "", "", "", "00", ""}, "pass"},  // 9 fields: never a hash condition
        // A link is followed to the file it names; only regular files are hashed.
        {{dir.Path() + "/link", "", "", "", "", "", "", md5}, "pass"},
        {{dir.Path() + "/link", "", "", "", "", "", "", "00"}, "fail"},
        {{dir.Path() + "/folder", "", "", "", "", "", "", md5},
         "error: " + dir.Path() + "/folder is no regular file, its hash is not read"},
        {{"/dev/null", "", "", "", "", "", "", md5},
         "error: /dev/null is no regular file, its hash is not read"},
        {{dir.Path() + "/folder", "", "", "", "", "", ""}, "pass"},  // no hash condition: any kind of file
    };
    for (const auto& c : cases) EXPECT_EQ(passed(run("FILE", c.content)), c.want) << ::testing::PrintToString(c.content);
}

// Another user's login: its FILE and DIRECTORY rules read the host on a worker with that user's access
// ("nobody" here). What lies in a root-only folder gives exactly what a missing path gives (the same
// result, the same text but for the path), a root-only file is not read for its hash, the user's own
// file matches; root's login sees them all.
TEST_F(HostRules, AnotherUsersRulesSeeTheHostAsThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const std::string d = dir.Path();
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    fs::create_directory(dir / "closed");
    fs::permissions(dir / "closed", fs::perms::owner_all);
    fs::create_directory(dir / "closed" / "inner");
    testsupport::WriteFile(d + "/closed/key", "hello\n");
    testsupport::WriteFile(d + "/rootfile", "hello\n");
    fs::permissions(dir / "rootfile", fs::perms::owner_read | fs::perms::owner_write);
    testsupport::WriteFile(d + "/users", "hello\n");
    ASSERT_EQ(::chown((d + "/users").c_str(), pw->pw_uid, pw->pw_gid), 0);
    fs::permissions(dir / "users", fs::perms::owner_read | fs::perms::owner_write);
    const std::string md5 = "b1946ac92492d2347c6235b4d2611184";

    auto member = FileAccessOf(pw->pw_uid);
    ASSERT_TRUE(member && *member) << (member ? "" : member.error().message);
    RuleHost asMember;
    asMember.files = member->get();
    auto root = FileAccessOf(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->get(), nullptr);  // root's logins: the service's own access

    struct Case {
        std::string kind;
        std::vector<std::string> content;  // "@" stands for the path
        std::string hidden, missing;       // the path in the root-only folder, its missing twin
    };
    const std::vector<Case> cases = {
        {"DIRECTORY", {"@"}, d + "/closed/inner", d + "/closed/none"},
        {"DIRECTORY", {"@"}, d + "/closed/inner", d + "/none/inner"},
        {"FILE", {"@", "", "", "", "", "", ""}, d + "/closed/key", d + "/closed/none"},
        {"FILE", {"@", "=", "6", "", "", "", ""}, d + "/closed/key", d + "/closed/none"},
        {"FILE", {"@", "", "", "<", "0\\:0\\:0", "1d", ""}, d + "/closed/key", d + "/closed/none"},
        {"FILE", {"@", "", "", "", "", "", "", md5}, d + "/closed/key", d + "/closed/none"},
        {"FILE", {"@", "", "", "", "", "", ""}, d + "/closed/k*", d + "/closed/n*"},
        {"FILE", {"@", "", "", "", "", "", ""}, d + "/clo*/key", d + "/non*/key"},
        {"FILE", {"@", "", "", "", "", "", ""}, "/root/.", "/none/."},
    };
    auto with = [](std::vector<std::string> content, const std::string& path) {
        for (auto& f : content)
            if (f == "@") f = path;
        return content;
    };
    for (const auto& c : cases) {
        const std::string seen = passed(run(c.kind, with(c.content, c.hidden), asMember));
        std::string expected = passed(run(c.kind, with(c.content, c.missing), asMember));
        if (auto at = expected.find(c.missing); at != std::string::npos) {
            expected.replace(at, c.missing.size(), c.hidden);
        }
        EXPECT_EQ(seen, expected) << c.hidden << " " << ::testing::PrintToString(c.content);
        EXPECT_NE(seen, "pass");
        if (c.hidden != "/root/.") {
            EXPECT_EQ(passed(run(c.kind, with(c.content, c.hidden))), "pass") << c.hidden;
        }
    }
    // A root-only file in a folder the user may search: seen, but its content is not read.
    EXPECT_EQ(passed(run("FILE", {d + "/rootfile", "=", "6", "", "", "", ""}, asMember)), "pass");
    EXPECT_NE(passed(run("FILE", {d + "/rootfile", "", "", "", "", "", "", md5}, asMember)), "pass");
    EXPECT_EQ(passed(run("FILE", {d + "/rootfile", "", "", "", "", "", "", md5})), "pass");
    // The user's own file matches by size and hash.
    EXPECT_EQ(passed(run("FILE", {d + "/users", "=", "6", "", "", "", "", md5}, asMember)), "pass");

    EXPECT_FALSE(FileAccessOf(-1));          // the login's user is not known: no access at all
    EXPECT_FALSE(FileAccessOf(3999999999));  // no passwd entry
}

// A FIFO at a hashed path (directly and through a link) fails at once: it is never opened to wait
// for a writer. Should the check block, a writer is opened so that the test ends and fails.
TEST_F(HostRules, AFifoAtAHashedPathFailsAtOnce) {
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("pipe", dir / "pipelink");
    for (const fs::path& at : {fifo, dir / "pipelink"}) {
        std::promise<std::string> done;
        auto outcome = done.get_future();
        std::thread check([&] {
            done.set_value(passed(run("FILE", {at.string(), "", "", "", "", "", "", "00"})));
        });
        if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            kv::UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            check.join();
            FAIL() << at << ": the check waited on the FIFO";
        }
        check.join();
        EXPECT_EQ(outcome.get(), "error: " + at.string() + " is no regular file, its hash is not read");
    }
}

// An empty clock is written back into the rule, so the result text shows "0\:0\:0".
TEST(FileRule, AnEmptyClockIsWrittenBackIntoTheRule) {
    EPCProfile profile;
    profile.AllowProfiles = parseProfileList("{A:[Literal=FILE,5,/nonexistent/kv,,,=, ,12/31/2024,]}");
    const RuleHost host;
    const EPCResult r = Decide(profile, Handlers(host));
    EXPECT_EQ(r.epcStatus, "failed");
    EXPECT_EQ(r.epcAllowProfiles, "{A:[Literal=FILE,5,/nonexistent/kv,,,=,0\\:0\\:0,12/31/2024,]}");
}

TEST(ProcessRule, FindsAProcessTheTestStarted) {
    testsupport::TempDir dir("kv-epc-proc");
    const std::string name = "kvepcprb" + std::to_string(::getpid() % 100000);
    const auto exe = dir / name;
    fs::copy_file("/bin/sleep", exe);
    testsupport::ChildProcess child({exe.string(), "600"});
    ASSERT_TRUE(child.Started());
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(passed(run("PROCESS", {upper})), "pass");  // the field is taken in lower case
    EXPECT_EQ(passed(run("PROCESS", {name.substr(0, 6)})), "pass");
    // The field is an extended regular expression over the process name, as pgrep reads it.
    struct Case {
        std::string pattern;
        bool found;
    };
    const Case cases[] = {
        {"^" + name + "$", true},
        {"^" + name.substr(1) + "$", false},
        {"kvnosuchprocess|" + name, true},
        {"^kvepc(prb|xyz)[0-9]+$", true},
        {"^KVEPCPRB[0-9]{1,5}$", true},  // lower-cased first
        {"/" + name, false},             // the name only, never the path
        {"^kvepc\\w+$", true},           // pgrep's GNU classes
        {"epcprb", true},                // searched for, not matched whole
    };
    for (const auto& c : cases) {
        auto r = run("PROCESS", {c.pattern});
        if (c.found) {
            EXPECT_EQ(passed(r), "pass") << c.pattern;
        } else {
            ASSERT_FALSE(r) << c.pattern;
            EXPECT_TRUE(r.error().message.starts_with("epc check process failed")) << r.error().message;
        }
    }
    // A pattern that does not compile fails the rule with an error, which the evaluation logs.
    auto bad = run("PROCESS", {"kvepc(prb"});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(
        bad.error().message.starts_with("epc check process failed: the pattern kvepc(prb does not compile"))
        << bad.error().message;
    // A short pattern whose counted repetitions would expand to millions of states is refused
    // as a failing rule, without the memory it would take.
    const std::size_t peakBefore = testsupport::PeakRssBytes();
    auto exploding = run("PROCESS", {"((a{255}){255}){255}"});
    ASSERT_FALSE(exploding);
    EXPECT_TRUE(exploding.error().message.starts_with(
        "epc check process failed: the pattern ((a{255}){255}){255} does not compile"))
        << exploding.error().message;
    EXPECT_LT(testsupport::PeakRssBytes(), peakBefore + (std::size_t{64} << 20));
    child.Kill();
    auto gone = run("PROCESS", {name});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().message.starts_with("epc check process failed")) << gone.error().message;
    EXPECT_EQ(passed(run("PROCESS", {})), "error: invalid input: []");
}

TEST(OsVersionRule, EachComparison) {
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    std::string release(u.release);
    release = release.substr(0, release.find('-'));
    const std::string higher = release + ".1";
    for (auto [op, ref, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {">=", release, "pass"}, {"=", release, "pass"}, {"==", release, "pass"}, {"<=", release, "pass"},
             {">", release, "fail"},  {"<", release, "fail"}, {"<", higher, "pass"},   {">", "2.6", "pass"},
             {">=", "5.4", "pass"},   {"=", higher, "fail"}}) {
        EXPECT_EQ(passed(run("OSVERSION", {op, ref})), want) << op << " " << ref;
    }
    EXPECT_EQ(passed(run("OSVERSION", {">="})), "error: invalid input: [>=]");
}

// A self-signed certificate whose issuer is `cn` (with an organisation), as PEM texts.
std::pair<std::string, std::string> makeCert(const std::string& cn, std::string& issuerDerB64) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Koravel Test"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509_NAME(X509_get_issuer_name(x), &der);
    issuerDerB64 = kv::Base64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    auto pem = [](auto write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        std::string s(data, static_cast<std::size_t>(n));
        BIO_free(b);
        return s;
    };
    std::string certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    std::string keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return {certPem, keyPem};
}

TEST(CertificateRule, IssuerOfAStoredCertificate) {
    testsupport::TempDir dir("kv-epc-cert");
    cert::Store store(cert::Options{.folder = dir.Path() + "/", .file = dir.Path() + "/clientCerts", .cards = {}});
    std::string stored, other;
    auto [certPem, keyPem] = makeCert("EPC Stored CA", stored);
    makeCert("EPC Other CA", other);
    ASSERT_TRUE(store.AddClientCert(certPem, keyPem));
    RuleHost host;
    host.certificates = [&store] { return store.LoadX509Certs(); };
    EXPECT_EQ(passed(run("CERTIFICATE", {"", "", stored, ""}, host)), "pass");
    EXPECT_EQ(passed(run("CERTIFICATE", {"", "", other, ""}, host)), "fail");
    EXPECT_EQ(passed(run("CERTIFICATE", {"", "", stored}, host)), "error: invalid input: [  " + stored + "]");
    auto bad = run("CERTIFICATE", {"", "", "!!", ""}, host);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("parse certificate issuer failed: ")) << bad.error().message;
    RuleHost failing;
    failing.certificates = [] { return cert::CertList{{}, kv::Error("no card slots"), {}}; };
    EXPECT_EQ(passed(run("CERTIFICATE", {"", "", stored, ""}, failing)), "error: no card slots");
}

TEST(SdkRules, FieldsAreValidatedBeforeTheSdk) {
    // Without a loaded SDK both kinds fail as not initialized.
    const std::vector<std::string> ten = {"", "Example", "[ANY\\]", ">=", "1", "", "", "", "", "1"};
    EXPECT_EQ(passed(run("OPSWATAV", ten)), "error: opswat manager doesn't initialize");
    EXPECT_EQ(passed(run("OPSWATPFW", ten)), "error: opswat manager doesn't initialize");
}

}  // namespace
}  // namespace epc
