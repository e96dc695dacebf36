#include "service/pkg/smartcard/smartcard.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <libp11.h>
#include <p11-kit/pkcs11.h>

#include <thread>

#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"

namespace smartcard {
namespace {

constexpr std::string_view kNoModuleWarning =
    "The opensc-pkcs11.so library is not installed. To use the certificate with a smart card, please "
    "install this library first.";

// The module loaded and initialised for one listing; finalised and released on the way out. A module
// that another user in this process (an open signer) has initialised already is used as it is and
// left initialised.
class Module {
public:
    static kv::Result<std::unique_ptr<Module>> Open(const std::string& path) {
        if (path.empty()) return kv::Fail("no module path");
        auto m = std::unique_ptr<Module>(new Module);
        m->handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m->handle_) return kv::Fail(fmt::format("load {}: {}", path, ::dlerror()));
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(m->handle_, "C_GetFunctionList"));
        if (!getList || getList(&m->f_) != CKR_OK || !m->f_) return kv::Fail("no PKCS#11 function list");
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        CK_RV rv = m->f_->C_Initialize(&args);
        if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            m->ownsInit_ = false;
        } else if (rv != CKR_OK) {
            m->f_ = nullptr;
            return kv::Fail(fmt::format("C_Initialize: 0x{:x}", rv));
        }
        return m;
    }
    ~Module() {
        if (f_ && ownsInit_) f_->C_Finalize(nullptr);
        if (handle_) ::dlclose(handle_);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    CK_FUNCTION_LIST* f() const { return f_; }

    kv::Result<std::vector<CK_SLOT_ID>> Slots() const {
        CK_ULONG n = 0;
        if (CK_RV rv = f_->C_GetSlotList(CK_TRUE, nullptr, &n); rv != CKR_OK)
            return kv::Fail(fmt::format("C_GetSlotList: 0x{:x}", rv));
        std::vector<CK_SLOT_ID> slots(n);
        if (n > 0) {
            if (CK_RV rv = f_->C_GetSlotList(CK_TRUE, slots.data(), &n); rv != CKR_OK)
                return kv::Fail(fmt::format("C_GetSlotList: 0x{:x}", rv));
            slots.resize(n);
        }
        return slots;
    }

private:
    Module() = default;
    void* handle_ = nullptr;
    CK_FUNCTION_LIST* f_ = nullptr;
    bool ownsInit_ = true;
};

// The certificates of one slot, in the token's object order.
std::vector<X509Ptr> readSlotCertificates(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
    std::vector<X509Ptr> found;
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        logger::Debugf("Slot {}: no read-write session", slot);
        return found;
    }
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &cls, sizeof cls}};
    if (f->C_FindObjectsInit(session, query, 1) == CKR_OK) {
        CK_OBJECT_HANDLE objects[kMaxObjectsPerCard];
        CK_ULONG count = 0;
        if (f->C_FindObjects(session, objects, kMaxObjectsPerCard, &count) == CKR_OK) {
            for (CK_ULONG i = 0; i < count && i < kMaxObjectsPerCard; ++i) {
                CK_ATTRIBUTE attrs[] = {{CKA_LABEL, nullptr, 0}, {CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
                if (f->C_GetAttributeValue(session, objects[i], attrs, 3) != CKR_OK) continue;
                std::vector<std::vector<unsigned char>> buffers;
                bool sized = true;
                for (auto& a : attrs) {
                    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                        sized = false;
                        break;
                    }
                    buffers.emplace_back(a.ulValueLen);
                    a.pValue = buffers.back().empty() ? nullptr : buffers.back().data();
                }
                if (!sized || f->C_GetAttributeValue(session, objects[i], attrs, 3) != CKR_OK) continue;
                const unsigned char* der = buffers[1].data();
                X509Ptr x(d2i_X509(nullptr, &der, static_cast<long>(buffers[1].size())));
                if (!x) {
                    ERR_clear_error();
                    continue;
                }
                found.push_back(std::move(x));
            }
        }
        f->C_FindObjectsFinal(session);
    }
    f->C_CloseSession(session);
    return found;
}

// The CKR name of the last libp11 failure in OpenSSL's error queue, or its text; clears the queue.
std::string lastP11Failure(std::string_view what) {
    std::string text;
    unsigned long rv = 0;
    bool haveRv = false;
    while (unsigned long e = ERR_get_error()) {
        if (ERR_GET_LIB(e) == ERR_get_CKR_code()) {
            rv = ERR_GET_REASON(e);
            haveRv = true;
        }
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text = buf;
    }
    if (haveRv) {
        switch (rv) {
            case CKR_PIN_INCORRECT: return fmt::format("{}: CKR_PIN_INCORRECT", what);
            case CKR_PIN_LEN_RANGE: return fmt::format("{}: CKR_PIN_LEN_RANGE", what);
            case CKR_PIN_LOCKED: return fmt::format("{}: CKR_PIN_LOCKED", what);
            case CKR_PIN_EXPIRED: return fmt::format("{}: CKR_PIN_EXPIRED", what);
            case CKR_USER_PIN_NOT_INITIALIZED: return fmt::format("{}: CKR_USER_PIN_NOT_INITIALIZED", what);
            default: return fmt::format("{}: CKR 0x{:x}", what, rv);
        }
    }
    return text.empty() ? std::string(what) : fmt::format("{}: {}", what, text);
}

// A libp11 login to the token with a given serial number.
class P11Signer final : public Signer {
public:
    static kv::Result<std::unique_ptr<P11Signer>> Open(const std::string& path, const std::string& serial,
                                                        const std::string& pin) {
        auto s = std::unique_ptr<P11Signer>(new P11Signer);
        ERR_clear_error();
        s->ctx_ = PKCS11_CTX_new();
        if (!s->ctx_) return kv::Fail("no PKCS#11 context");
        if (PKCS11_CTX_load(s->ctx_, path.c_str()) != 0) return kv::Fail(lastP11Failure("load module"));
        s->loaded_ = true;
        if (PKCS11_enumerate_slots(s->ctx_, &s->slots_, &s->nslots_) != 0)
            return kv::Fail(lastP11Failure("enumerate slots"));
        PKCS11_SLOT* slot = nullptr;
        for (unsigned i = 0; i < s->nslots_; ++i) {
            PKCS11_TOKEN* t = s->slots_[i].token;
            if (t && t->serialnr && serial == t->serialnr) {
                slot = &s->slots_[i];
                break;
            }
        }
        if (!slot) return kv::Fail("token not found");
        if (PKCS11_login(slot, 0, pin.c_str()) != 0) return kv::Fail(lastP11Failure("login"));
        PKCS11_CERT* certs = nullptr;
        unsigned int ncerts = 0;
        if (PKCS11_enumerate_certs(slot->token, &certs, &ncerts) != 0)
            return kv::Fail(lastP11Failure("enumerate certificates"));
        for (unsigned i = 0; i < ncerts; ++i) {
            PKCS11_KEY* key = PKCS11_find_key(&certs[i]);
            if (!key || !certs[i].x509) continue;
            PkeyPtr pkey(PKCS11_get_private_key(key));
            if (!pkey) continue;
            X509_up_ref(certs[i].x509);
            s->pairs_.push_back(Pair{X509Ptr(certs[i].x509), std::move(pkey)});
        }
        ERR_clear_error();
        if (s->pairs_.empty()) return kv::Fail("no pair of certificate and private key on the token");
        return s;
    }
    ~P11Signer() override {
        pairs_.clear();
        if (slots_) PKCS11_release_all_slots(ctx_, slots_, nslots_);
        if (loaded_) PKCS11_CTX_unload(ctx_);
        if (ctx_) PKCS11_CTX_free(ctx_);
    }
    const std::vector<Pair>& Pairs() const override { return pairs_; }

private:
    P11Signer() = default;
    PKCS11_CTX* ctx_ = nullptr;
    bool loaded_ = false;
    PKCS11_SLOT* slots_ = nullptr;
    unsigned int nslots_ = 0;
    std::vector<Pair> pairs_;
};

std::string trimmed(const unsigned char* p, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace

Cards::Cards(Options options) : options_(std::move(options)) {}

std::string Cards::Pkcs11Path() {
    std::lock_guard lock(pathMu_);
    if (!path_.empty()) return path_;
    for (const std::string& candidate : options_.candidates) {
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) == 0) {
            path_ = candidate;
            return path_;
        }
    }
    logger::Warnf("{}", kNoModuleWarning);
    return {};
}

kv::Result<std::vector<X509Ptr>> Cards::LoadClientCertListFromSmartCard() {
    auto module = Module::Open(Pkcs11Path());
    if (!module) {
        logger::Debugf("System not support smart card");
        return std::vector<X509Ptr>{};
    }
    auto slots = (*module)->Slots();
    if (!slots) return std::unexpected(kv::Wrap("get slot list failed", slots.error()));
    // Each slot's task fills its own entry, so the list keeps the slots' order whichever task ends
    // first: the ids that kvcli shows stay the same from one list to the next.
    std::vector<std::vector<X509Ptr>> perSlot(slots->size());
    {
        std::vector<std::jthread> tasks;
        CK_FUNCTION_LIST* f = (*module)->f();
        for (std::size_t i = 0; i < slots->size(); ++i) {
            tasks.emplace_back([f, slot = (*slots)[i], &mine = perSlot[i]] {
                logger::Guarded("a card slot's certificates", [&] { mine = readSlotCertificates(f, slot); });
            });
        }
    }  // every task has finished here
    std::vector<X509Ptr> all;
    for (auto& mine : perSlot)
        for (auto& x : mine) all.push_back(std::move(x));
    return all;
}

kv::Result<std::unique_ptr<Signer>> Cards::GetCardSignerCtx(const std::string& pin) {
    std::string path = Pkcs11Path();
    std::vector<std::string> serials;
    {
        if (path.empty()) return kv::Fail(std::string(kNoSmartCard));
        void* probe = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!probe) return kv::Fail(std::string(kNoSmartCard));
        ::dlclose(probe);
        auto module = Module::Open(path);
        if (!module) return std::unexpected(module.error());
        auto slots = (*module)->Slots();
        if (!slots) return std::unexpected(kv::Wrap("get slot list failed", slots.error()));
        if (slots->empty()) return kv::Fail("no slot found");
        for (CK_SLOT_ID slot : *slots) {
            CK_TOKEN_INFO info{};
            if ((*module)->f()->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
            if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;  // a blank token holds no pair
            serials.push_back(trimmed(info.serialNumber, sizeof info.serialNumber));
        }
    }  // the module is finalised before libp11 loads it
    std::string last = "no token";
    for (const std::string& serial : serials) {
        auto signer = P11Signer::Open(path, serial, pin);
        if (signer) return std::unique_ptr<Signer>(std::move(*signer));
        logger::Debugf("Open the signer of token {} failed: {}", serial, signer.error());
        last = signer.error().message;
    }
    if (last.find("CKR_PIN_INCORRECT") != std::string::npos || last.find("CKR_PIN_LEN_RANGE") != std::string::npos)
        return kv::Fail(std::string(kPinIncorrect));
    return kv::Fail(fmt::format("find paired certificates failed: {}", last));
}

Cards& Machine() {
    static Cards cards;  // made once, lives for the process
    return cards;
}
std::string Pkcs11Path() { return Machine().Pkcs11Path(); }
kv::Result<std::vector<X509Ptr>> LoadClientCertListFromSmartCard() { return Machine().LoadClientCertListFromSmartCard(); }
kv::Result<std::unique_ptr<Signer>> GetCardSignerCtx(const std::string& pin) { return Machine().GetCardSignerCtx(pin); }

}  // namespace smartcard
