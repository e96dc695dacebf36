#include "service/app/cert/cert.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/certtext/certtext.h"
#include "common/kv/base64.h"
#include "common/kv/files.h"
#include "service/locale/locale.h"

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

std::string thumbprintOf(const std::string& name) {
    return *certtext::Thumbprint(certOf(name).get());
}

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
    EXPECT_EQ(all.error->message, "certificate file broken: entry 2: failed to decode PEM block");
    EXPECT_EQ(all.certificates.size(), 1u);  // those parsed before the broken one
    EXPECT_TRUE(contentOf(store.LoadCertBaseInfoApi("{}"))["content"]["certificates"].empty());
    EXPECT_EQ(contentOf(store.DeleteCertApi(R"({"id":1})"))["status"], 1);
    EXPECT_TRUE(store.FindTlsCertByThumbprint(thumbprintOf("rsa-client")));
    EXPECT_EQ(file(), before);

    // A store cut short inside a private key: the failure gives the byte position, no part of the key.
    std::string whole = file();
    std::size_t cut = whole.find("PRIVATE KEY-----") + 60;
    ASSERT_TRUE(kv::WriteFileAtomic(options_.file, whole.substr(0, cut), 0600));
    all = store.LoadX509Certs();
    ASSERT_TRUE(all.error);
    EXPECT_EQ(all.error->message,
              fmt::format("load certificates failed: failed to unmarshal certificate file: "
                          "invalid JSON at byte {}",
                          cut + 1));

    // A file that is no JSON list: every look-up fails, nothing is changed.
    ASSERT_TRUE(kv::WriteFileAtomic(options_.file, "{\"not\":\"a list\"}", 0600));
    auto pair = store.LoadCertKeyPairByThumbprint(thumbprintOf("rsa-client"));
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message.rfind("load cert/key pair failed: failed to unmarshal certificate file: ", 0), 0u);
}

// Only a regular file within the store's bound is read. A FIFO at the path (whose open would wait for a
// writer) is a store that cannot be read, at once, and is left as it is.
TEST_F(StoreTest, TheFileIsReadOnlyWhenRegularAndWithinTheBound) {
    fs::create_directories(options_.folder);
    ASSERT_EQ(::mkfifo(options_.file.c_str(), 0600), 0);
    {
        Store store = make();
        EXPECT_TRUE(contentOf(store.LoadCertBaseInfoApi("{}"))["content"]["certificates"].empty());
        auto pair = store.LoadCertKeyPairByThumbprint(thumbprintOf("rsa-client"));
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error().message, "load cert/key pair failed: failed to open certificate file: open " +
                                            options_.file + ": not a regular file");
        EXPECT_EQ(contentOf(store.AddCertApi(addRequest("rsa-client", "pw")))["status"], 1);
        EXPECT_EQ(fs::status(options_.file).type(), fs::file_type::fifo);
    }
    fs::remove(options_.file);

    ASSERT_EQ(contentOf(make().AddCertApi(addRequest("rsa-client", "pw")))["status"], 0);
    const std::string one = file();
    // A store of exactly the bound is read; an import that would take it past the bound is refused.
    options_.maxFileBytes = one.size();
    {
        Store store = make();
        EXPECT_EQ(contentOf(store.LoadCertBaseInfoApi("{}"))["content"]["certificates"].size(), 1u);
        Json reply = contentOf(store.AddCertApi(addRequest("ec-plain", "pw")));
        EXPECT_EQ(reply["status"], 1);
        EXPECT_EQ(reply["content"]["defaultMessage"], "Failed to add certificate.");
        EXPECT_EQ(file(), one);
    }
    // One byte more than the bound: the store is broken.
    options_.maxFileBytes = one.size() - 1;
    CertList all = make().LoadX509Certs();
    ASSERT_TRUE(all.error);
    EXPECT_EQ(all.error->message,
              fmt::format("load certificates failed: failed to read certificate file: read {}: larger than {} bytes",
                          options_.file, one.size() - 1));
}

// Files whose MAC or key derivation asks for a huge iteration count, built from a good file: the
// count is written into the structure without deriving anything with it.
enum class HugeCount { Mac, SafePbes2, SafePbe, PlainKeyBag, KeyBagInEncryptedSafe };

std::string withIterations(HugeCount where, int iterations) {
    const char* pass = "pw";
    std::string good = readAll(fixtures() / "rsa-client.p12");
    const auto* in = reinterpret_cast<const unsigned char*>(good.data());
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> source(
        d2i_PKCS12(nullptr, &in, static_cast<long>(good.size())), PKCS12_free);
    EVP_PKEY* key = nullptr;
    X509* x = nullptr;
    if (!source || PKCS12_parse(source.get(), pass, &key, &x, nullptr) != 1) {
        ADD_FAILURE() << "the fixture does not parse";
        return {};
    }
    PkeyPtr keyHeld(key);
    X509Ptr certHeld(x);
    const int low = 2048;
    auto hugeAlgorithm = [&](bool pbes2) {
        unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        return pbes2 ? PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), iterations, salt, sizeof salt, nullptr,
                                         NID_hmacWithSHA256)
                     : PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, iterations, salt, sizeof salt);
    };
    PKCS12* p12 = nullptr;
    if (where == HugeCount::KeyBagInEncryptedSafe) {
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        // A count small enough to use is used; a huge one is written over the bag's parameters.
        const bool patch = iterations > 100'000;
        PKCS12_SAFEBAG* keyBag = PKCS12_add_key(&bags, key, 0, patch ? low : iterations,
                                                NID_pbe_WithSHA1And3_Key_TripleDES_CBC, pass);
        PKCS12_add_cert(&bags, x);
        if (patch) {
            X509_ALGOR* alg = nullptr;
            X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(keyBag)), &alg, nullptr);
            X509_ALGOR* huge = hugeAlgorithm(true);
            X509_ALGOR_copy(alg, huge);
            X509_ALGOR_free(huge);
        }
        STACK_OF(PKCS7)* safes = nullptr;
        PKCS12_add_safe(&safes, bags, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, low, pass);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        p12 = PKCS12_add_safes(safes, 0);
        sk_PKCS7_pop_free(safes, PKCS7_free);
        PKCS12_set_mac(p12, pass, -1, nullptr, 0, low, nullptr);
    } else {
        p12 = PKCS12_create(pass, "c", key, x, nullptr, 0, 0, low, low, 0);
        if (where == HugeCount::Mac) {
            const ASN1_INTEGER* iter = nullptr;
            PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
            ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(iter), iterations);
        } else {
            STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
            for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
                PKCS7* p7 = sk_PKCS7_value(safes, i);
                if (where != HugeCount::PlainKeyBag && PKCS7_type_is_encrypted(p7)) {
                    X509_ALGOR* huge = hugeAlgorithm(where == HugeCount::SafePbes2);
                    X509_ALGOR_copy(p7->d.encrypted->enc_data->algorithm, huge);
                    X509_ALGOR_free(huge);
                } else if (where == HugeCount::PlainKeyBag && PKCS7_type_is_data(p7)) {
                    STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(p7);
                    for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags); ++b) {
                        PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, b);
                        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
                        X509_ALGOR* alg = nullptr;
                        X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &alg, nullptr);
                        X509_ALGOR* huge = hugeAlgorithm(true);
                        X509_ALGOR_copy(alg, huge);
                        X509_ALGOR_free(huge);
                    }
                    PKCS7* repacked = PKCS12_pack_p7data(bags);
                    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
                    PKCS7_free(p7);
                    sk_PKCS7_set(safes, i, repacked);
                }
            }
            PKCS12_pack_authsafes(p12, safes);
            sk_PKCS7_pop_free(safes, PKCS7_free);
        }
    }
    unsigned char* der = nullptr;
    int n = p12 ? i2d_PKCS12(p12, &der) : -1;
    PKCS12_free(p12);
    if (n <= 0) {
        ADD_FAILURE() << "the crafted file does not encode";
        return {};
    }
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

// 2^31-1 iterations would keep the import deriving keys for minutes: refused before any derivation.
TEST_F(StoreTest, HugeIterationCountsAreRefusedAsInvalidFormatAtOnce) {
    const std::pair<HugeCount, const char*> cases[] = {
        {HugeCount::Mac, "MAC"},
        {HugeCount::SafePbes2, "encrypted safe, PBES2"},
        {HugeCount::SafePbe, "encrypted safe, PKCS#12 PBE"},
        {HugeCount::PlainKeyBag, "key bag of a plain safe"},
        {HugeCount::KeyBagInEncryptedSafe, "key bag inside an encrypted safe"},
    };
    Store store = make();
    for (auto [where, what] : cases) {
        SCOPED_TRACE(what);
        std::string der = withIterations(where, 0x7fffffff);
        ASSERT_FALSE(der.empty());
        Json request{{"certFile", kv::Base64Encode(der)}, {"certPass", "pw"}};
        auto started = std::chrono::steady_clock::now();
        Json reply = contentOf(store.AddCertApi(request.dump()));
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(reply["status"], 1);
        EXPECT_EQ(reply["content"]["defaultMessage"],
                  "Invalid certificate file format. The file may not be a valid PKCS#12 file.");
        EXPECT_LT(took, std::chrono::seconds(10)) << "the count was used";
    }
    EXPECT_EQ(file(), "");
    // The same hand-made structure with an ordinary count imports.
    Json request{{"certFile", kv::Base64Encode(withIterations(HugeCount::KeyBagInEncryptedSafe, 4096))},
                 {"certPass", "pw"}};
    EXPECT_EQ(store.AddCertApi(request.dump()), R"({"status":0,"content":null})");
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

// Each stored certificate is its importer's; the smart card's is the machine's.
TEST_F(StoreTest, EachUserListsDeletesAndLogsInWithItsOwnCertificates) {
    constexpr uid_t kMember = 1000;
    constexpr uid_t kOther = 1001;
    options_.cards = [] {
        std::vector<X509Ptr> v;
        v.push_back(certOf("ed-client"));
        return kv::Result<std::vector<X509Ptr>>(std::move(v));
    };
    Store store = make();
    const std::string rsa = thumbprintOf("rsa-client"), ec = thumbprintOf("ec-plain"), card = thumbprintOf("ed-client");
    ASSERT_EQ(store.ForRequests(kv::kRootUid).AddCertApi(addRequest("rsa-client", "pw")), R"({"status":0,"content":null})");
    ASSERT_EQ(store.ForRequests(kMember).AddCertApi(addRequest("ec-plain", "pw")), R"({"status":0,"content":null})");
    // The same certificate as root's is the member's own entry, beside root's.
    ASSERT_EQ(store.ForRequests(kMember).AddCertApi(addRequest("rsa-client", "pw")), R"({"status":0,"content":null})");
    Json stored = Json::parse(file());
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_FALSE(stored[0].contains("owner"));  // root's, as a file written before owners
    EXPECT_EQ(stored[1]["owner"], 1000);
    EXPECT_EQ(stored[2]["owner"], 1000);

    auto listed = [](Store view) {
        std::vector<std::string> t;
        for (const CertInfo& c : view.LoadClientCertBaseInfoList()) t.push_back(c.thumbprint);
        return t;
    };
    const struct {
        uid_t uid;
        std::vector<std::string> requests;  // what its requests list
        std::vector<std::string> login;     // what its login offers at the certificate question
    } cases[] = {
        {kv::kRootUid, {rsa, ec, rsa, card}, {rsa, card}},
        {kMember, {ec, rsa, card}, {ec, rsa, card}},
        {kOther, {card}, {card}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(listed(store.ForRequests(c.uid)), c.requests);
        EXPECT_EQ(listed(store.Of(c.uid)), c.login);
        EXPECT_EQ(store.Of(c.uid).FindTlsCertByThumbprint(ec).has_value(), c.uid == kMember);
        EXPECT_EQ(store.Of(c.uid).FindTlsCertByThumbprint(card).error().message, kCertNeedPin);
    }
    EXPECT_FALSE(store.Of(kOther).FindTlsCertByThumbprint(rsa).has_value());
    // Root's list names the owner of each certificate that is not root's.
    Json rootsList = contentOf(store.ForRequests(kv::kRootUid).LoadCertBaseInfoApi("{}"))["content"]["certificates"];
    ASSERT_EQ(rootsList.size(), 4u);
    EXPECT_FALSE(rootsList[0].contains("owner"));
    EXPECT_EQ(rootsList[1]["owner"], 1000);
    EXPECT_EQ(rootsList[2]["owner"], 1000);
    EXPECT_FALSE(rootsList[3].contains("owner"));
    EXPECT_FALSE(contentOf(store.ForRequests(kMember).LoadCertBaseInfoApi("{}")).dump().contains("owner"));

    // A member's delete reaches only its own list: its id 3 is the card's, there is no root's entry.
    const std::string before = file();
    const std::string deleteFailed = R"({"status":1,"content":{"defaultMessage":"Failed to delete certificate.","certificates":null}})";
    EXPECT_EQ(store.ForRequests(kOther).DeleteCertApi(R"({"id":1})"), deleteFailed);
    EXPECT_EQ(store.ForRequests(kMember).DeleteCertApi(R"({"id":3})"), deleteFailed);
    EXPECT_EQ(file(), before);
    // Root deletes the member's copy of root's certificate by its place in root's list; root's stays.
    ASSERT_EQ(store.ForRequests(kv::kRootUid).DeleteCertApi(R"({"id":3})"), R"({"status":0,"content":null})");
    EXPECT_TRUE(store.Of(kv::kRootUid).FindTlsCertByThumbprint(rsa).has_value());
    EXPECT_FALSE(store.Of(kMember).FindTlsCertByThumbprint(rsa).has_value());
    EXPECT_EQ(listed(store.ForRequests(kMember)), (std::vector<std::string>{ec, card}));
}

}  // namespace
}  // namespace cert

namespace cert {
namespace {

constexpr uid_t kMember = 1000;

// Root's rsa-client, the member's ec-plain and its own copy of rsa-client, root's ed-client: root lists
// them as ids 1 to 4, the member its two as 1 and 2.
Store fourEntries(const Options& options) {
    Store store(options);
    EXPECT_EQ(store.ForRequests(kv::kRootUid).AddCertApi(addRequest("rsa-client", "pw")),
              R"({"status":0,"content":null})");
    EXPECT_EQ(store.ForRequests(kMember).AddCertApi(addRequest("ec-plain", "pw")),
              R"({"status":0,"content":null})");
    EXPECT_EQ(store.ForRequests(kMember).AddCertApi(addRequest("rsa-client", "pw")),
              R"({"status":0,"content":null})");
    EXPECT_EQ(store.ForRequests(kv::kRootUid).AddCertApi(addRequest("ed-client", "pw")),
              R"({"status":0,"content":null})");
    return store;
}

// Root's delete names what root listed (thumbprint and owner, as kvcli sends them with the id): a
// member's own delete between root's list and root's delete moves the ids, and root's delete still
// removes the entry it listed, or nothing when that one is gone.
TEST_F(StoreTest, ADeleteRemovesTheEntryItsCallerListedOrNothing) {
    const std::string rsa = thumbprintOf("rsa-client"), ec = thumbprintOf("ec-plain"),
                      ed = thumbprintOf("ed-client");
    const std::string ok = R"({"status":0,"content":null})";
    const std::string failed =
        R"({"status":1,"content":{"defaultMessage":"Failed to delete certificate.","certificates":null}})";
    auto named = [](std::int64_t id, const std::string& thumbprint, std::optional<uid_t> owner) {
        Json j{{"id", id}, {"thumbprint", thumbprint}};
        if (owner) j["owner"] = *owner;
        return j.dump();
    };
    const struct {
        const char* name;
        std::optional<std::int64_t> membersDelete;  // the id the member deletes in its own list first
        std::string rootsRequest;
        std::string reply;
        std::vector<std::pair<std::string, std::optional<uid_t>>> left;  // root's list after it
    } cases[] = {
        {"the usual delete, named",
         std::nullopt,
         named(4, ed, std::nullopt),
         ok,
         {{rsa, std::nullopt}, {ec, kMember}, {rsa, kMember}}},
        {"the usual delete, an id alone",
         std::nullopt,
         R"({"id":4})",
         ok,
         {{rsa, std::nullopt}, {ec, kMember}, {rsa, kMember}}},
        {"another user's entry, named",
         std::nullopt,
         named(3, rsa, kMember),
         ok,
         {{rsa, std::nullopt}, {ec, kMember}, {ed, std::nullopt}}},
        {"root's delete after the member's own delete",
         1,
         named(3, rsa, kMember),
         ok,
         {{rsa, std::nullopt}, {ed, std::nullopt}}},
        {"root's own after the member's own delete",
         1,
         named(1, rsa, std::nullopt),
         ok,
         {{rsa, kMember}, {ed, std::nullopt}}},
        {"an entry the member deleted",
         2,
         named(3, rsa, kMember),
         failed,
         {{rsa, std::nullopt}, {ec, kMember}, {ed, std::nullopt}}},
        {"an owner that is no uid",
         std::nullopt,
         Json{{"id", 3}, {"thumbprint", rsa}, {"owner", "x"}}.dump(),
         failed,
         {{rsa, std::nullopt}, {ec, kMember}, {rsa, kMember}, {ed, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(options_.file);
        Store store = fourEntries(options_);
        if (c.membersDelete) {
            ASSERT_EQ(store.ForRequests(kMember).DeleteCertApi(Json{{"id", *c.membersDelete}}.dump()), ok);
        }
        const std::string before = file();
        EXPECT_EQ(store.ForRequests(kv::kRootUid).DeleteCertApi(c.rootsRequest), c.reply);
        if (c.reply == failed) {
            EXPECT_EQ(file(), before);
        }
        std::vector<std::pair<std::string, std::optional<uid_t>>> left;
        for (const CertInfo& info : store.ForRequests(kv::kRootUid).LoadClientCertBaseInfoList())
            left.emplace_back(info.thumbprint, info.owner);
        EXPECT_EQ(left, c.left);
    }
}

// The shares: members that fill the file as far as a file written before shares could hold leave root's
// import its room; a member's import beyond its own share or the members' is refused, nothing stored
// is cut or lost; a view without a uid imports nothing.
TEST_F(StoreTest, MembersFillingTheStoreLeaveRootsImportsTheirRoom) {
    Store store = make();
    ASSERT_EQ(store.ForRequests(kMember).AddCertApi(addRequest("ec-plain", "pw")),
              R"({"status":0,"content":null})");
    Json one = Json::parse(file())[0];
    // Nearly 8 MiB of members' entries, each member within its share.
    Json filled = Json::array();
    std::size_t bytes = 2;
    for (uid_t owner = 2000; bytes + one.dump().size() + 16 < (std::size_t{8} << 20); ++owner) {
        one["owner"] = owner;
        bytes += one.dump().size() + 1;
        filled.push_back(one);
    }
    ASSERT_TRUE(kv::WriteFileAtomic(options_.file, filled.dump() + "\n", 0600));
    const std::size_t members = filled.size();

    EXPECT_EQ(store.ForRequests(kv::kRootUid).AddCertApi(addRequest("rsa-client", "pw")),
              R"({"status":0,"content":null})");
    EXPECT_EQ(store.ForRequests(kv::kRootUid).AddCertApi(addRequest("ed-client", "pw")),
              R"({"status":0,"content":null})");
    const std::string addFailed =
        R"({"status":1,"content":{"defaultMessage":"Failed to add certificate.","certificates":null}})";
    const std::string before = file();
    EXPECT_EQ(store.ForRequests(kMember).AddCertApi(addRequest("rsa-client", "pw")),
              addFailed);  // the members' share
    EXPECT_EQ(file(), before);
    EXPECT_EQ(Json::parse(file()).size(), members + 2);

    // A member's own share.
    fs::remove(options_.file);
    options_.memberShareBytes = 2 * (one.dump().size() + 1) + 64;
    store = make();
    ASSERT_EQ(store.ForRequests(kMember).AddCertApi(addRequest("ec-plain", "pw")),
              R"({"status":0,"content":null})");
    ASSERT_EQ(store.ForRequests(kMember).AddCertApi(addRequest("ed-client", "pw")),
              R"({"status":0,"content":null})");
    EXPECT_EQ(store.ForRequests(kMember).AddCertApi(addRequest("rsa-client", "pw")), addFailed);
    EXPECT_EQ(store.ForRequests(kMember + 1).AddCertApi(addRequest("ed-client", "pw")),
              R"({"status":0,"content":null})");
    EXPECT_EQ(store.ForRequests(kv::kNobodyUid).AddCertApi(addRequest("rsa-client", "pw")), addFailed);
    EXPECT_EQ(Json::parse(file()).size(), 3u);
}

}  // namespace
}  // namespace cert
