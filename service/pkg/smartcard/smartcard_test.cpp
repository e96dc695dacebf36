// Against SoftHSM2 tokens made at test time (testdata/make_tokens.sh), in a folder of the test's own.
#include "service/pkg/smartcard/smartcard.h"

#include <dlfcn.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/certtext/certtext.h"

namespace smartcard {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kOpenSc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

// A signature by the pair's key on the card, checked with the certificate's public key.
bool signsOnTheCard(const Pair& pair) {
    const unsigned char message[] = "to be signed";
    EVP_MD_CTX* sign = EVP_MD_CTX_new();
    std::size_t len = 0;
    bool ok = EVP_DigestSignInit(sign, nullptr, EVP_sha256(), nullptr, pair.privateKey.get()) == 1 &&
              EVP_DigestSign(sign, nullptr, &len, message, sizeof message) == 1;
    std::vector<unsigned char> sig(len);
    ok = ok && EVP_DigestSign(sign, sig.data(), &len, message, sizeof message) == 1;
    EVP_MD_CTX_free(sign);
    if (!ok) return false;
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    ok = EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr,
                              X509_get0_pubkey(pair.certificate.get())) == 1 &&
         EVP_DigestVerify(verify, sig.data(), len, message, sizeof message) == 1;
    EVP_MD_CTX_free(verify);
    return ok;
}

class CardsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(kSoftHsm)) GTEST_SKIP() << "softhsm2 is not installed";
        char tmpl[] = "/tmp/kvcards-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::string cmd = "bash testdata/make_tokens.sh " + dir_.string();
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        ::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
        // The module is found at the second candidate; the first never exists.
        fs::create_symlink(kSoftHsm, dir_ / "module.so");
        options_.candidates = {(dir_ / "absent.so").string(), (dir_ / "module.so").string()};
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::string pairThumbprint() {
        FILE* f = std::fopen((dir_ / "pair.crt").c_str(), "r");
        X509Ptr x(PEM_read_X509(f, nullptr, nullptr, nullptr));
        std::fclose(f);
        return *certtext::Thumbprint(x.get());
    }

    fs::path dir_;
    Options options_;
};

TEST_F(CardsTest, ListsTwentyObjectsOfEachCardAndNothingWithoutTheModule) {
    Cards cards(options_);
    EXPECT_EQ(cards.Pkcs11Path(), (dir_ / "module.so").string());
    auto list = cards.LoadClientCertListFromSmartCard();
    ASSERT_TRUE(list) << list.error().message;
    std::set<std::string> subjects;
    for (const auto& x : *list) {
        char cn[64] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
        subjects.insert(cn);
    }
    // 20 of the 25 objects of "many", and the one of "pair".
    EXPECT_EQ(list->size(), 21u);
    EXPECT_EQ(subjects.size(), 21u);
    EXPECT_TRUE(subjects.count("card-user"));

    // No module at any candidate: no certificates and no error for listing, the Part's text for a login;
    // the module appearing later is found by the next call.
    Options none;
    none.candidates = {(dir_ / "later.so").string()};
    Cards missing(none);
    auto empty = missing.LoadClientCertListFromSmartCard();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto signer = missing.GetCardSignerCtx("2222");
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().message, kNoSmartCard);
    fs::create_symlink(kSoftHsm, dir_ / "later.so");
    auto found = missing.LoadClientCertListFromSmartCard();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 21u);
}

TEST_F(CardsTest, SignerOpensTheCardThatTakesThePin) {
    Cards cards(options_);
    auto wrong = cards.GetCardSignerCtx("9999");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, kPinIncorrect);

    // The PIN of the second card: "many" refuses it, "pair" opens.
    auto signer = cards.GetCardSignerCtx("2222");
    ASSERT_TRUE(signer) << signer.error().message;
    const auto& pairs = (*signer)->Pairs();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(*certtext::Thumbprint(pairs[0].certificate.get()), pairThumbprint());

    // The key signs on the card; the certificate's public key verifies it.
    const unsigned char message[] = "to be signed";
    EVP_MD_CTX* sign = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(sign, nullptr, EVP_sha256(), nullptr, pairs[0].privateKey.get()), 1);
    std::size_t len = 0;
    ASSERT_EQ(EVP_DigestSign(sign, nullptr, &len, message, sizeof message), 1);
    std::vector<unsigned char> sig(len);
    ASSERT_EQ(EVP_DigestSign(sign, sig.data(), &len, message, sizeof message), 1);
    EVP_MD_CTX_free(sign);
    EVP_PKEY* pub = X509_get0_pubkey(pairs[0].certificate.get());
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, pub), 1);
    EXPECT_EQ(EVP_DigestVerify(verify, sig.data(), len, message, sizeof message), 1);
    EVP_MD_CTX_free(verify);
}

// The module is one for the process: two clients listing at once, or a listing beside a card login,
// never finalise it under each other. Each listing gets every certificate, each login its pair.
TEST_F(CardsTest, ListingsAndLoginsSideBySideShareTheOneModule) {
    struct Case {
        std::string name;
        Options options;
        bool login;
    };
    std::vector<Case> cases = {{"two listings on softhsm", options_, false},
                               {"a listing beside a card login on softhsm", options_, true}};
    if (fs::exists(kOpenSc))
        cases.push_back({"two listings on opensc", Options{.candidates = {kOpenSc}}, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cards cards(c.options);
        auto alone = cards.LoadClientCertListFromSmartCard();
        ASSERT_TRUE(alone) << alone.error().message;
        const std::size_t expected = alone->size();
        std::atomic<int> listed{0}, signedOnCard{0};
        auto lister = [&] {
            for (int i = 0; i < 20; ++i) {
                auto list = cards.LoadClientCertListFromSmartCard();
                if (list && list->size() == expected) ++listed;
            }
        };
        auto loginLoop = [&] {
            for (int i = 0; i < 5; ++i) {
                auto signer = cards.GetCardSignerCtx("2222");
                if (signer && (*signer)->Pairs().size() == 1 && signsOnTheCard((*signer)->Pairs()[0]))
                    ++signedOnCard;
            }
        };
        {
            std::jthread first(lister);
            std::jthread second(c.login ? std::function<void()>(loginLoop) : std::function<void()>(lister));
        }
        EXPECT_EQ(listed.load(), c.login ? 20 : 40);
        EXPECT_EQ(signedOnCard.load(), c.login ? 5 : 0);
    }
}

// A module that cannot lock for itself (it refuses CKF_OS_LOCKING_OK) is called by one thread at a
// time, also by two listings at once, and each listing still reads both of its slots.
TEST(LocklessModule, TwoListingsAtOnceCallItOneAtATime) {
    // Held here too, so that its counters outlive the listings' last use of it.
    void* module = ::dlopen(KV_LOCKLESS_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto overlaps = reinterpret_cast<int (*)()>(::dlsym(module, "kvFakeOverlaps"));
    auto searches = reinterpret_cast<int (*)()>(::dlsym(module, "kvFakeSearches"));
    ASSERT_TRUE(overlaps && searches);
    Cards cards(Options{.candidates = {KV_LOCKLESS_MODULE}});
    std::atomic<int> listed{0};
    {
        std::vector<std::jthread> clients;
        for (int c = 0; c < 2; ++c)
            clients.emplace_back([&] {
                for (int i = 0; i < 20; ++i)
                    if (cards.LoadClientCertListFromSmartCard()) ++listed;
            });
    }
    EXPECT_EQ(listed.load(), 40);
    EXPECT_EQ(searches(), 2 * 40);
    EXPECT_EQ(overlaps(), 0);
    ::dlclose(module);
}

}  // namespace
}  // namespace smartcard
