// The endpoint-control evaluation: fetch the appliance's allow and deny profiles, keep the endpoint
// SDK up to date from the appliance (root's logins only), check every rule on this host and give the
// result as JSON ({"epcStatus": "pass"|"failed", "epcAllowProfiles", "epcDenyProfiles"}).
//
//     epc::epcOpswatMgr sdk;
//     epc::Evaluator evaluator(epc::Options{}, sdk);  // owned by the application object
//     auto [result, err] = evaluator.Evaluate(client, &certs, logonId);   // the login
//     auto [result, err] = evaluator.Evaluate(client, &certs, std::nullopt); // the tunnel's recurring check
//     auto resp = evaluator.EpcResultSubmit(client, logonId, result);
//
// Whose login it is comes from the client's state (request::Client::Owner): the SDK is code that
// runs inside the service as root, so only a login that root began installs or updates it from its
// appliance. Another user's login, and its tunnel's recurring check, run with the SDK as installed;
// without one installed their evaluation fails, naming the library. The update task works on the
// login's own client state (a Pinned() copy) and ends before its evaluation returns, whatever path
// that takes.
// The rules read the host as the login's owner could: root's logins with the service's own access
// (see rules.h).
//
// Every evaluation ends in bounded time: the decision (load the SDK, check, unload) runs in a task of
// its own under the SDK's decision lock and is given `decisionLimit`; past it the result is "failed".
// A decision that overran keeps its task until it returns; while it does, later decisions are
// "failed" at once (the lock is not free).
//
// The SDK archive is downloaded into "/run/koravel/epc/", a folder of root's own (mode 0700, made when
// missing, refused when anything else holds the name), so that no other user can take the name; it
// is created there with O_CREAT|O_EXCL|O_NOFOLLOW, unpacked beside the SDK's files and removed. The
// unpacked files are renamed over the installed ones under the binding's lock: an installed library
// is never rewritten, so a decision that overran and is still inside it keeps its mapping.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/kv/error.h"
#include "service/app/epc/profile.h"
#include "service/app/request/request.h"

namespace cert {
class Store;
}

namespace epc {

class epcOpswatMgr;

inline constexpr const char* kOpswatDir = "/etc/Veltrane/Koravel/Opswat/";
inline constexpr const char* kOpswatVersionFile = "version";
// The version file comes out of the appliance's archive and holds one version text: a longer file is
// not read and counts as missing.
inline constexpr std::size_t kMaxOpswatVersionBytes = 4096;
inline constexpr const char* kDownloadDir = "/run/koravel/epc/";
// The SDK archive's base name on the appliance and in the download folder.
inline const char* opswatLibName() { return "OPSWAT-Linux64"; }

struct Options {
    std::string sdkDir = kOpswatDir;          // ends with "/"
    std::string downloadDir = kDownloadDir;   // ends with "/"
    std::chrono::milliseconds decisionLimit = std::chrono::seconds(60);
};

class Evaluator {
public:
    explicit Evaluator(Options options, epcOpswatMgr& sdk);
    ~Evaluator();  // waits for its tasks
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;

    // With a logon id: the login's evaluation (SDK version check and, for root's login, update; the
    // logon profile); without: the recurring one (the recurring profile, no SDK update). The text is the
    // result's JSON, the initial {"epcStatus":""} when the evaluation stopped before its decision.
    std::pair<std::string, std::optional<kv::Error>> Evaluate(request::Client& client, cert::Store* certificates,
                                                              const std::optional<std::string>& logonId);
    // POSTs the result's members to "/__api__/v1/epc/<logonId>".
    kv::Result<request::Response> EpcResultSubmit(request::Client& client, const std::string& logonId,
                                                  const std::string& result);

    // The decision over parsed lists, with the SDK loaded around it and the time limit. The FILE and
    // DIRECTORY rules read the host as `owner` (a uid, -1 when unknown) could (rules.h); when that
    // user's access cannot be taken the result is "failed" and no rule runs.
    EPCResult Decide(const EPCProfile& profile, cert::Store* certificates, std::int64_t owner);
    // The update task's work: compares the installed SDK's version with `version` and installs the
    // appliance's archive when it is older or missing.
    kv::Result<void> checkLocalOpswatVersion(request::Client& client, const std::string& version);
    kv::Result<void> downloadAndExtractOpswatLib(request::Client& client, const std::string& archive,
                                                 const std::string& target);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The recurring profile: the JSON API's, or the CGI page's rebuilt as profile JSON.
kv::Result<std::string> fetchRecurringEpc(request::Client& client);
kv::Result<std::string> fetchRecurringEpcCgi(request::Client& client);

}  // namespace epc
