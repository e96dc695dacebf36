#include "service/pkg/smartcard/smartcard.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <libp11.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <semaphore>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"

namespace smartcard {
namespace {

// The failure code of a module that dlopen refuses.
constexpr int kNotLoaded = 1;

constexpr std::string_view kNoModuleWarning =
    "The opensc-pkcs11.so library is not installed. To use the certificate with a smart card, please "
    "install this library first.";

// The PKCS#11 modules of this process. A module is process-wide state: C_Initialize and C_Finalize
// act for every user in the process, and a C_Finalize while another thread is inside the module ends
// in a crash. So each module is loaded and initialised once, when its first user (a listing, a
// signer) comes, and finalised and unloaded when its last user goes, counted under the table's lock.
// That lock is held across C_Initialize and C_Finalize, so neither ever meets another call.
//
// A module that cannot lock for itself (C_Initialize refuses CKF_OS_LOCKING_OK with CKR_CANT_LOCK,
// and a module some other code of the process initialised, whose terms are unknown) gets one call at
// a time: a listing's slots are read one after another and an open signer holds the module.
//
// Lock order: a serialised module's turn (`Library::turn`), then its sessions (`Library::sessions`:
// shared by a listing's slot task, exclusive while a signer closes), then its libp11 lock
// (`Library::p11Mu`), and last the table's lock.
struct Library {
    void* handle = nullptr;  // one reference of dlopen, held by the table
    CK_FUNCTION_LIST* f = nullptr;
    bool ownsInit = true;  // finalised by us when the last user goes
    bool serialised = false;
    std::binary_semaphore turn{1};  // serialised modules: one user inside at a time
    // Shared while a listing has a session open; exclusive while a signer's slots are released, which
    // closes every session of its slots (C_CloseAllSessions), a listing's too.
    std::shared_mutex sessions;
    std::mutex p11Mu;           // making `p11` and opening a signer on it
    PKCS11_CTX* p11 = nullptr;  // libp11 over the same module, made for the first signer; guarded by p11Mu
    std::size_t users = 0;      // guarded by the table's lock
};

class Table {
  public:
    // Holds the module at `path` until the lease goes. Fails when it cannot be loaded or initialised.
    kv::Result<Library*> Acquire(const std::string& path) {
        // Loaded and unloaded under the lock too: a module's own set-up and clean-up (its constructors
        // and destructors) then never meet either.
        std::lock_guard lock(mu_);
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return kv::Fail(fmt::format("load {}: {}", path, ::dlerror()), kNotLoaded);
        // Two paths (links) to one library give the same handle: one module, one record.
        for (auto& lib : loaded_) {
            if (lib->handle != handle) continue;
            ::dlclose(handle);  // the table's reference is enough
            ++lib->users;
            return lib.get();
        }
        auto lib = std::make_unique<Library>();
        lib->handle = handle;
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
        if (!getList || getList(&lib->f) != CKR_OK || !lib->f) {
            ::dlclose(handle);
            return kv::Fail("no PKCS#11 function list");
        }
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        CK_RV rv = lib->f->C_Initialize(&args);
        if (rv == CKR_CANT_LOCK) {
            // The module works only for an application that calls it from one thread at a time.
            lib->serialised = true;
            rv = lib->f->C_Initialize(nullptr);
        }
        if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            lib->ownsInit = false;
            lib->serialised = true;
        } else if (rv != CKR_OK) {
            ::dlclose(handle);
            return kv::Fail(fmt::format("C_Initialize: 0x{:x}", rv));
        }
        lib->users = 1;
        loaded_.push_back(std::move(lib));
        return loaded_.back().get();
    }

    void Release(Library* lib) {
        std::lock_guard lock(mu_);
        if (--lib->users > 0) return;
        if (lib->p11 && lib->ownsInit) {
            // libp11 finalises the module as it unloads it.
            PKCS11_CTX_unload(lib->p11);
            PKCS11_CTX_free(lib->p11);
        } else if (lib->p11) {
            // Not ours to finalise: libp11's reference to the module stays.
            PKCS11_CTX_free(lib->p11);
        } else if (lib->ownsInit) {
            lib->f->C_Finalize(nullptr);
        }
        ::dlclose(lib->handle);
        std::erase_if(loaded_, [lib](const auto& l) { return l.get() == lib; });
    }

  private:
    std::mutex mu_;
    std::vector<std::unique_ptr<Library>> loaded_;  // guarded by mu_
};

Table& modules() {
    static auto* table = new Table;  // lives for the process: no destructor runs under a listing
    return *table;
}

// A user of a module: the module stays initialised while the lease lives.
class Lease {
  public:
    static kv::Result<Lease> Open(const std::string& path) {
        if (path.empty()) return kv::Fail("no module path");
        auto lib = modules().Acquire(path);
        if (!lib) return std::unexpected(lib.error());
        return Lease(*lib);
    }
    Lease(Lease&& other) noexcept : lib_(std::exchange(other.lib_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        if (lib_) modules().Release(lib_);
    }

    Library& lib() const { return *lib_; }
    CK_FUNCTION_LIST* f() const { return lib_->f; }

    kv::Result<std::vector<CK_SLOT_ID>> Slots() const {
        CK_FUNCTION_LIST* f = lib_->f;
        CK_ULONG n = 0;
        if (CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &n); rv != CKR_OK)
            return kv::Fail(fmt::format("C_GetSlotList: 0x{:x}", rv));
        std::vector<CK_SLOT_ID> slots(n);
        if (n > 0) {
            if (CK_RV rv = f->C_GetSlotList(CK_TRUE, slots.data(), &n); rv != CKR_OK)
                return kv::Fail(fmt::format("C_GetSlotList: 0x{:x}", rv));
            slots.resize(n);
        }
        return slots;
    }

  private:
    explicit Lease(Library* lib) : lib_(lib) {}
    Library* lib_;
};

// The module's turn for a serialised module (nothing for one that locks for itself); released by
// whichever thread ends the holder.
class Turn {
  public:
    Turn() = default;
    explicit Turn(Library& lib) : lib_(lib.serialised ? &lib : nullptr) {
        if (lib_) lib_->turn.acquire();
    }
    Turn(Turn&& other) noexcept : lib_(std::exchange(other.lib_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
        if (lib_) lib_->turn.release();
    }

  private:
    Library* lib_ = nullptr;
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
                CK_ATTRIBUTE attrs[] = {
                    {CKA_LABEL, nullptr, 0}, {CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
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
            case CKR_PIN_INCORRECT:
                return fmt::format("{}: CKR_PIN_INCORRECT", what);
            case CKR_PIN_LEN_RANGE:
                return fmt::format("{}: CKR_PIN_LEN_RANGE", what);
            case CKR_PIN_LOCKED:
                return fmt::format("{}: CKR_PIN_LOCKED", what);
            case CKR_PIN_EXPIRED:
                return fmt::format("{}: CKR_PIN_EXPIRED", what);
            case CKR_USER_PIN_NOT_INITIALIZED:
                return fmt::format("{}: CKR_USER_PIN_NOT_INITIALIZED", what);
            default:
                return fmt::format("{}: CKR 0x{:x}", what, rv);
        }
    }
    return text.empty() ? std::string(what) : fmt::format("{}: {}", what, text);
}

// A libp11 login to the token with a given serial number, over the module's one libp11 context: libp11
// finalises the module when a context is unloaded, so the context lives as long as the module.
class P11Signer final : public Signer {
  public:
    static kv::Result<std::unique_ptr<P11Signer>> Open(Lease lease, Turn turn, const std::string& path,
                                                       const std::string& serial, const std::string& pin) {
        auto s = std::unique_ptr<P11Signer>(new P11Signer(std::move(lease), std::move(turn)));
        Library& lib = s->lease_.lib();
        std::lock_guard lock(lib.p11Mu);
        ERR_clear_error();
        if (!lib.p11) {
            PKCS11_CTX* ctx = PKCS11_CTX_new();
            if (!ctx) return kv::Fail("no PKCS#11 context");
            // The module is initialised already (the lease): libp11 takes it as it is.
            if (PKCS11_CTX_load(ctx, path.c_str()) != 0) {
                PKCS11_CTX_free(ctx);
                return kv::Fail(lastP11Failure("load module"));
            }
            lib.p11 = ctx;
        }
        s->ctx_ = lib.p11;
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
        if (slots_) {
            // Releasing the slots closes all their sessions: no listing may have one open meanwhile.
            std::unique_lock sessions(lease_.lib().sessions);
            std::lock_guard lock(lease_.lib().p11Mu);
            PKCS11_release_all_slots(ctx_, slots_, nslots_);
        }
    }  // then the turn, then the lease: the last user's lease finalises the module
    const std::vector<Pair>& Pairs() const override { return pairs_; }

  private:
    P11Signer(Lease lease, Turn turn) : lease_(std::move(lease)), turn_(std::move(turn)) {}
    Lease lease_;
    Turn turn_;
    PKCS11_CTX* ctx_ = nullptr;  // the module's, not ours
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
    auto module = Lease::Open(Pkcs11Path());
    if (!module) {
        logger::Debugf("System not support smart card");
        return std::vector<X509Ptr>{};
    }
    Library& lib = module->lib();
    Turn turn(lib);
    auto slots = module->Slots();
    if (!slots) return std::unexpected(kv::Wrap("get slot list failed", slots.error()));
    // Each slot's task fills its own entry, so the list keeps the slots' order whichever task ends
    // first: the ids that kvcli shows stay the same from one list to the next.
    std::vector<std::vector<X509Ptr>> perSlot(slots->size());
    // The tasks' lines are the request's that lists the certificates (logger::RequestScope).
    auto read = [&lib, lines = logger::RequestScope::Current()](CK_SLOT_ID slot, std::vector<X509Ptr>& mine) {
        logger::RequestScope scope(lines);
        logger::Guarded("a card slot's certificates", [&] {
            std::shared_lock sessions(lib.sessions);
            mine = readSlotCertificates(lib.f, slot);
        });
    };
    if (lib.serialised) {
        // One call at a time: the slots one after another, under this listing's turn.
        for (std::size_t i = 0; i < slots->size(); ++i) read((*slots)[i], perSlot[i]);
    } else {
        std::vector<std::jthread> tasks;
        for (std::size_t i = 0; i < slots->size(); ++i)
            tasks.emplace_back([&read, slot = (*slots)[i], &mine = perSlot[i]] { read(slot, mine); });
    }  // every task has finished here
    std::vector<X509Ptr> all;
    for (auto& mine : perSlot)
        for (auto& x : mine) all.push_back(std::move(x));
    return all;
}

kv::Result<std::unique_ptr<Signer>> Cards::GetCardSignerCtx(const std::string& pin) {
    std::string path = Pkcs11Path();
    if (path.empty()) return kv::Fail(std::string(kNoSmartCard));
    std::vector<std::string> serials;
    {
        auto module = Lease::Open(path);
        if (!module) {
            // A module that does not load is no smart card; one that does not initialise is a failure.
            if (module.error().code == kNotLoaded) return kv::Fail(std::string(kNoSmartCard));
            return std::unexpected(module.error());
        }
        Turn turn(module->lib());
        auto slots = module->Slots();
        if (!slots) return std::unexpected(kv::Wrap("get slot list failed", slots.error()));
        if (slots->empty()) return kv::Fail("no slot found");
        for (CK_SLOT_ID slot : *slots) {
            CK_TOKEN_INFO info{};
            if (module->f()->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
            if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;  // a blank token holds no pair
            serials.push_back(trimmed(info.serialNumber, sizeof info.serialNumber));
        }
    }
    std::string last = "no token";
    for (const std::string& serial : serials) {
        auto module = Lease::Open(path);
        if (!module) return std::unexpected(module.error());
        Turn turn(module->lib());
        auto signer = P11Signer::Open(std::move(*module), std::move(turn), path, serial, pin);
        if (signer) return std::unique_ptr<Signer>(std::move(*signer));
        logger::Debugf("Open the signer of token {} failed: {}", serial, signer.error());
        last = signer.error().message;
    }
    if (last.find("CKR_PIN_INCORRECT") != std::string::npos ||
        last.find("CKR_PIN_LEN_RANGE") != std::string::npos)
        return kv::Fail(std::string(kPinIncorrect));
    return kv::Fail(fmt::format("find paired certificates failed: {}", last));
}

Cards& Machine() {
    static Cards cards;  // made once, lives for the process
    return cards;
}
std::string Pkcs11Path() {
    return Machine().Pkcs11Path();
}
kv::Result<std::vector<X509Ptr>> LoadClientCertListFromSmartCard() {
    return Machine().LoadClientCertListFromSmartCard();
}
kv::Result<std::unique_ptr<Signer>> GetCardSignerCtx(const std::string& pin) {
    return Machine().GetCardSignerCtx(pin);
}

}  // namespace smartcard
