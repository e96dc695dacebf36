#include "service/app/cert/cert.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/kv/base64.h"
#include "common/kv/files.h"
#include "service/locale/locale.h"
#include "service/pkg/utils/certTool/cert_tool.h"

namespace cert {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The PKCS#12 files, made once for the whole binary by testdata/make_p12.sh.
const fs::path& fixtures() {
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/kvcert-fixtures-XXXXXX";
        fs::path d = ::mkdtemp(tmpl);
        std::string cmd = "bash testdata/make_p12.sh " + d.string();
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "make_p12.sh failed";
        return d;
    }();
    static const struct Remove {
        ~Remove() { fs::remove_all(dir); }
    } remove;
    return dir;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

X509Ptr certOf(const std::string& name) {
    std::string pem = readAll(fixtures() / (name + ".crt"));
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr x(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    return x;
}

std::string thumbprintOf(const std::string& name) { return *certTool::Thumbprint(certOf(name).get()); }

std::string addRequest(const std::string& name, const std::string& password) {
    Json j{{"certFile", kv::Base64Encode(readAll(fixtures() / (name + ".p12")))},
           {"certPass", password},
           {"certSize", 1}};
    return j.dump();
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        locale::InitializeFrom("/nonexistent");  // the built-in English texts
        char tmpl[] = "/tmp/kvcert-store-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        options_.folder = (root_ / "certs/").string();
        options_.file = (root_ / "certs/clientCerts").string();
    }
    void TearDown() override { fs::remove_all(root_); }

    Store make() { return Store(options_); }
    std::string file() const { return readAll(options_.file); }

    fs::path root_;
    Options options_;
};

Json contentOf(const std::string& reply) { return Json::parse(reply); }

TEST_F(StoreTest, ImportTable) {
    struct Row {
        std::string file, password;
        int status;
        std::string text;  // "" for success
    };
    const std::vector<Row> rows = {
        {"rsa-client", "pw", 0, ""},
        {"ec-plain", "pw", 0, ""},  // no extended key usage: accepted
        {"ed-client", "pw", 0, ""},
        {"with-ca", "pw", 1,  // the same leaf as rsa-client, so a duplicate
         "Failed to add certificate, the certificate 'rsa-client' has been installed already."},
        {"rsa-client", "wrong", 1, "Incorrect certificate password."},
        {"rsa-client", "", 1, "Incorrect certificate password."},
        {"no-key", "pw", 1,
         "The certificate file is incomplete. It may be missing a private key or certificate."},
        {"garbage", "pw", 1, "Invalid certificate file format. The file may not be a valid PKCS#12 file."},
        {"server-only", "pw", 1, "Cannot import a server certificate."},
        {"any-purpose", "pw", 1, "Cannot import a server certificate."},
        {"expired", "pw", 1, "Certificate has expired."},
        {"not-yet", "pw", 1, "Certificate is not yet valid."},
        {"dsa-client", "pw", 1, "Failed to add certificate. unsupported key type DSA"},
    };
    Store store = make();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file + " / " + row.password);
        std::string before = file();
        Json reply = contentOf(store.AddCertApi(addRequest(row.file, row.password)));
        EXPECT_EQ(reply["status"], row.status);
        if (row.status == 0) {
            EXPECT_TRUE(reply["content"].is_null());
        } else {
            EXPECT_EQ(reply["content"]["defaultMessage"], row.text);
            EXPECT_TRUE(reply["content"]["certificates"].is_null());
            EXPECT_EQ(file(), before) << "a failed import changed the store";
        }
    }
    // Only the three accepted leaves are stored, CA certificates of with-ca.p12 not at all.
    Json stored = Json::parse(file());
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0]["thumbprint"], thumbprintOf("rsa-client"));
    EXPECT_NE(stored[0]["privateKey"].get<std::string>().find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(stored[1]["privateKey"].get<std::string>().find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(stored[2]["privateKey"].get<std::string>().find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(file().back(), '\n');

    struct stat st {};
    ASSERT_EQ(::stat(options_.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(options_.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Each stored pair is a TLS key pair again.
    for (const char* name : {"rsa-client", "ec-plain", "ed-client"}) {
        auto tls = store.FindTlsCertByThumbprint(thumbprintOf(name));
        ASSERT_TRUE(tls) << name << ": " << tls.error().message;
        EXPECT_EQ(X509_check_private_key(tls->certificate.get(), tls->privateKey.get()), 1);
    }
}

TEST_F(StoreTest, Base64ThatDoesNotDecodeAnswersStatus12) {
    Store store = make();
    Json reply = contentOf(store.AddCertApi(R"({"certFile":"%%%not base64","certPass":"pw"})"));
    EXPECT_EQ(reply["status"], 12);
    EXPECT_EQ(reply["content"]["defaultMessage"], "Failed to add certificate.");
}

TEST_F(StoreTest, EmptyStoreListsNothingAndCreatesTheFile) {
    Store store = make();
    std::string reply = store.LoadCertBaseInfoApi("{}");
    EXPECT_EQ(reply, "{\n\t\"status\": 0,\n\t\"content\": {\n\t\t\"defaultMessage\": \"\",\n\t\t\"certificates\": []\n\t}\n}");
    EXPECT_TRUE(fs::exists(options_.file));
    EXPECT_EQ(file(), "");
}

TEST_F(StoreTest, IdsFollowTheStoreThenTheCards) {
    options_.cards = [] {
        std::vector<X509Ptr> v;
        v.push_back(certOf("second"));
        return kv::Result<std::vector<X509Ptr>>(std::move(v));
    };
    Store store = make();
    ASSERT_EQ(contentOf(store.AddCertApi(addRequest("rsa-client", "pw")))["status"], 0);
    ASSERT_EQ(contentOf(store.AddCertApi(addRequest("ec-plain", "pw")))["status"], 0);

    Json list = contentOf(store.LoadCertBaseInfoApi("{}"))["content"]["certificates"];
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], 1);
    EXPECT_EQ(list[0]["subject"], "rsa-client");
    EXPECT_EQ(list[0]["issuer"], "Test Root CA");
    EXPECT_EQ(list[0]["thumbprint"], thumbprintOf("rsa-client"));
    EXPECT_GT(list[0]["expirationTime"].get<std::int64_t>(), 0);
    EXPECT_EQ(list[2]["id"], 3);
    EXPECT_EQ(list[2]["subject"], "second");

    // A card's certificate is not in the file: deleting it fails and changes nothing; so does an id
    // beyond the list.
    std::string before = file();
    for (const char* id : {R"({"id":3})", R"({"id":4})", R"({"id":0})", "{}"}) {
        Json reply = contentOf(store.DeleteCertApi(id));
        EXPECT_EQ(reply["status"], 1) << id;
        EXPECT_EQ(reply["content"]["defaultMessage"], "Failed to delete certificate.");
    }
    EXPECT_EQ(file(), before);

    // Deleting id 1 moves the next one up.
    EXPECT_EQ(store.DeleteCertApi(R"({"id":1})"), R"({"status":0,"content":null})");
    list = contentOf(store.LoadCertBaseInfoApi("{}"))["content"]["certificates"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], 1);
    EXPECT_EQ(list[0]["subject"], "ec-plain");

    // Look-ups: a card certificate needs the PIN; an unknown one is not found.
    auto onCard = store.FindTlsCertByThumbprint(thumbprintOf("second"));
    ASSERT_FALSE(onCard);
    EXPECT_EQ(onCard.error().message, "CertNeedPin");
    auto unknown = store.FindTlsCertByThumbprint(std::string(64, 'a'));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "load cert key pair failed: failed to load the specified cert/key pair");
}

TEST_F(StoreTest, ABrokenEntryHidesTheListButNotTheOtherKeyPairs) {
    options_.cards = [] {
        std::vector<X509Ptr> v;
        v.push_back(certOf("second"));
        return kv::Result<std::vector<X509Ptr>>(std::move(v));
    };
    Store store = make();
    ASSERT_EQ(contentOf(store.AddCertApi(addRequest("rsa-client", "pw")))["status"], 0);
    Json stored = Json::parse(file());
    stored.push_back({{"thumbprint", "broken"}, {"certificate", "no PEM here"}, {"privateKey", ""}});
    ASSERT_TRUE(kv::WriteFileAtomic(options_.file, stored.dump() + "\n", 0600));
    std::string before = file();

    CertList all = store.LoadX509Certs();
    ASSERT_TRUE(all.error);
    EXPECT_EQ(all.error->message.rfind("certificate file broken: ", 0), 0u) << all.error->message;
    EXPECT_EQ(all.certificates.size(), 1u);  // those parsed before the broken one
    EXPECT_TRUE(contentOf(store.LoadCertBaseInfoApi("{}"))["content"]["certificates"].empty());
    EXPECT_EQ(contentOf(store.DeleteCertApi(R"({"id":1})"))["status"], 1);
    EXPECT_TRUE(store.FindTlsCertByThumbprint(thumbprintOf("rsa-client")));
    EXPECT_EQ(file(), before);

    // A file that is no JSON list: every look-up fails, nothing is changed.
    ASSERT_TRUE(kv::WriteFileAtomic(options_.file, "{\"not\":\"a list\"}", 0600));
    auto pair = store.LoadCertKeyPairByThumbprint(thumbprintOf("rsa-client"));
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message.rfind("load cert/key pair failed: failed to unmarshal certificate file: ", 0), 0u);
}

// A write cut short (here by the file-size limit, as a full disk would) leaves the old store whole.
TEST_F(StoreTest, AnInterruptedWriteKeepsTheOldStore) {
    {
        Store store = make();
        ASSERT_EQ(contentOf(store.AddCertApi(addRequest("rsa-client", "pw")))["status"], 0);
    }
    std::string before = file();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{before.size() + 64, before.size() + 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Store store(options_);
        Json reply = Json::parse(store.AddCertApi(addRequest("ec-plain", "pw")));
        ::_exit(reply["status"] == 1 && reply["content"]["defaultMessage"] == "Failed to add certificate." ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut write was not reported as a failure";
    EXPECT_EQ(file(), before);
    Store store = make();
    Json list = contentOf(store.LoadCertBaseInfoApi("{}"))["content"]["certificates"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["subject"], "rsa-client");
    // No temporary file is left beside the store.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(options_.folder)) ++files;
    EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace cert
