// The binding to the endpoint SDK, the closed library "libwaapi.so" that the appliance hands out and
// the evaluation installs in the SDK folder. It is mapped only while one decision runs: load and set
// up, the rules' questions (JSON requests exchanged as zero-terminated 32-bit wide-character text),
// tear down and unload.
//
// Entry points, C calling convention, every text one 32-bit unit per code point with a 0 unit last:
//     int32_t wa_api_setup(const wchar_t* config, wchar_t** out);
//     int32_t wa_api_invoke(const wchar_t* request, wchar_t** out);
//     int32_t wa_api_free(wchar_t* out);      // releases an output of setup or invoke
//     int32_t wa_api_teardown(void);
// A status of 0 or more is success; a failed call's output holds "error" (setup) or
// "error.description" (invoke).
//
// Lock: DecisionLock() is held by the evaluation around a whole decision (load, rule checks, unload),
// so that a login's decision and a recurring one never unload the library under each other. The
// manager's own lock (a leaf) guards the handle and the entry points, and an update's swap of the
// library's files (ReplaceLibrary), which does not wait for the decision lock.
//
// The binding writes its own log ("opswat.log"), made at the first load with the service log's level
// of that moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/kv/error.h"
#include "service/pkg/logger/logger.h"

namespace epc {

inline constexpr const char* kOpswatLibFile = "/etc/Veltrane/Koravel/Opswat/libwaapi.so";

struct OpswatOptions {
    std::string libFile = kOpswatLibFile;
    std::string logFile = logger::kOpswatLogFile;
};

// Text to zero-terminated code points, and an SDK output back to UTF-8 (a unit that is no code
// point becomes U+FFFD).
std::vector<char32_t> stringToWchar(std::string_view text);
std::string wcharToString(const wchar_t* text);

// Invoke methods and categories of the SDK.
inline constexpr int kMethodDetectProducts = 0;
inline constexpr int kMethodVersion = 100;
inline constexpr int kMethodRunning = 101;
inline constexpr int kMethodRtpEnabled = 1000;
inline constexpr int kMethodUpdateFileTime = 1003;
inline constexpr int kMethodLastScanTime = 1004;
inline constexpr int kMethodFirewallEnabled = 1007;
inline constexpr int kCategoryAntiMalware = 5;
inline constexpr int kCategoryFirewall = 7;

class epcOpswatMgr {
public:
    explicit epcOpswatMgr(OpswatOptions options = {});
    ~epcOpswatMgr();
    epcOpswatMgr(const epcOpswatMgr&) = delete;
    epcOpswatMgr& operator=(const epcOpswatMgr&) = delete;

    // Loads the library and sets it up; false (logged) when the file, an entry point or the setup fails.
    bool opswatMgrInit();
    // Tears down and unloads; nothing when not loaded.
    void opswatMgrDestroy();
    bool Initialized() const;
    // The library's file, as the options name it.
    const std::string& LibFile() const;

    // Held by a whole decision (see above).
    std::timed_mutex& DecisionLock() { return decision_; }

    // Runs `swap`, which puts new files of the SDK in place, under the manager's lock, so that no load
    // reads the folder half replaced; it waits at most `wait` for a load or unload in progress. The
    // files must be replaced by rename, never rewritten: a decision that overran its limit and is still
    // inside the library keeps the old mapping until it returns and unloads.
    kv::Result<void> ReplaceLibrary(std::chrono::milliseconds wait,
                                    const std::function<kv::Result<void>()>& swap);

    // The anti-malware rule: a product of the vendor words (and name, empty: any) that runs, meets the
    // version condition (empty version: none) and, when asked, has real-time protection on.
    bool EvaluateOpswatAM4(const std::string& vendor, const std::string& product, const std::string& op,
                           const std::string& version, bool queryUpdateTime, bool queryScanTime, bool needRtp);
    // The firewall rule: a firewall product of the vendor words (and name) meeting the version
    // condition; with `needEnabled` its firewall must also be on.
    bool EvaluateOpswatPfw4(const std::string& vendor, const std::string& product, const std::string& op,
                            const std::string& version, bool needEnabled);

    struct Output {
        std::string text;
        std::int32_t status = 0;
        std::optional<kv::Error> error;
    };
    // One invoke call: {"input":{"method":..,"signature":..,"category":..,"categories":..,"scan_type":..}}.
    Output Invoke(int method, std::int64_t signature, int category = 0, const std::vector<int>& categories = {},
                  const std::string& scanType = {});
    // The signature of the last detected product that matches, -1 for none.
    std::int64_t getProductSignature(int category, const std::string& product, const std::string& vendor,
                                     std::optional<kv::Error>& error);

    logger::FileLog& Log();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::timed_mutex decision_;
};

}  // namespace epc
