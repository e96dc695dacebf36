// A PKCS#11 module for the tests that cannot lock for itself: C_Initialize refuses CKF_OS_LOCKING_OK
// with CKR_CANT_LOCK and takes only an application that promises one call at a time (no arguments).
// Two tokens without objects; every call stays inside a while and counts the calls that met another
// one inside (kvFakeOverlaps) and the object searches (kvFakeSearches).
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

std::atomic<int> inside{0};
std::atomic<int> overlaps{0};
std::atomic<int> searches{0};
bool initialized = false;

// One call into the module.
struct Call {
    Call() {
        if (inside.fetch_add(1) > 0) ++overlaps;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ~Call() { --inside; }
};

CK_RV initialize(void* args) {
    Call c;
    if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (args != nullptr && (static_cast<CK_C_INITIALIZE_ARGS*>(args)->flags & CKF_OS_LOCKING_OK) != 0)
        return CKR_CANT_LOCK;
    initialized = true;
    return CKR_OK;
}

CK_RV finalize(void*) {
    Call c;
    if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    initialized = false;
    return CKR_OK;
}

CK_RV getSlotList(unsigned char, CK_SLOT_ID* slots, CK_ULONG* count) {
    Call c;
    if (slots != nullptr) {
        if (*count < 2) return CKR_BUFFER_TOO_SMALL;
        slots[0] = 1;
        slots[1] = 2;
    }
    *count = 2;
    return CKR_OK;
}

CK_RV getTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO* info) {
    Call c;
    std::memset(info, ' ', sizeof *info);
    info->flags = CKF_TOKEN_INITIALIZED;
    return CKR_OK;
}

CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    Call c;
    *session = slot;
    return CKR_OK;
}

CK_RV closeSession(CK_SESSION_HANDLE) {
    Call c;
    return CKR_OK;
}

CK_RV findObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG) {
    Call c;
    return CKR_OK;
}

CK_RV findObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG* count) {
    Call c;
    ++searches;
    *count = 0;
    return CKR_OK;
}

CK_RV findObjectsFinal(CK_SESSION_HANDLE) {
    Call c;
    return CKR_OK;
}

CK_FUNCTION_LIST functions = [] {
    CK_FUNCTION_LIST f{};
    f.version = {2, 20};
    f.C_Initialize = initialize;
    f.C_Finalize = finalize;
    f.C_GetSlotList = getSlotList;
    f.C_GetTokenInfo = getTokenInfo;
    f.C_OpenSession = openSession;
    f.C_CloseSession = closeSession;
    f.C_FindObjectsInit = findObjectsInit;
    f.C_FindObjects = findObjects;
    f.C_FindObjectsFinal = findObjectsFinal;
    return f;
}();

}  // namespace

extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    *list = &functions;
    return CKR_OK;
}

__attribute__((visibility("default"))) int kvFakeOverlaps() {
    return overlaps.load();
}
__attribute__((visibility("default"))) int kvFakeSearches() {
    return searches.load();
}

}  // extern "C"
