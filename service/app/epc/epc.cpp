#include "service/app/epc/epc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/jsontext/members.h"
#include "common/kv/cut.h"
#include "common/kv/files.h"
#include "common/kv/owner.h"
#include "common/kv/unique_fd.h"
#include "service/app/cert/cert.h"
#include "service/app/epc/opswat.h"
#include "service/app/epc/rules.h"
#include "service/app/request/paths.h"
#include "service/pkg/fsaccess/fsaccess.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"
#include "service/pkg/tarball/tarball.h"

namespace epc {

namespace {

using Json = nlohmann::ordered_json;

// The largest endpoint-SDK archive taken from the appliance, and the most entries it may hold.
constexpr std::size_t kMaxSdkArchiveBytes = std::size_t{64} << 20;
constexpr std::uint64_t kMaxSdkArchiveEntries = 10000;

std::string apiPath(std::string_view logonId, std::string_view suffix) {
    return fmt::format("{}/{}{}{}", request::kApiBase, request::kEpcPrefix, logonId, suffix);
}

std::string_view trimSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// A queue with room for one value: the writer never waits, the reader waits for the value.
template <class T>
class OneValueQueue {
public:
    void Put(T value) {
        {
            std::lock_guard lock(mu_);
            if (value_) return;
            value_ = std::move(value);
        }
        cv_.notify_all();
    }
    T Take() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return value_.has_value(); });
        return *value_;
    }

private:
    std::mutex mu_;  // leaf
    std::condition_variable cv_;
    std::optional<T> value_;
};

// The download folder, a folder of root's own that no one else can write (made when missing, refused
// when anything else holds the name); its descriptor.
kv::Result<kv::UniqueFd> openDownloadDir(const std::string& dir) {
    const std::string path = dir.ends_with('/') ? dir.substr(0, dir.size() - 1) : dir;
    if (auto own = kv::MakeOwnFolder(path, 0700); !own) return std::unexpected(own.error());
    kv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return kv::FailErrno("open the download folder " + path, errno);
    return fd;
}

}  // namespace

struct Evaluator::Impl {
    Options options;
    epcOpswatMgr& sdk;

    // A decision's outcome, shared by the waiting evaluation and the decision's task.
    struct Outcome {
        std::mutex mu;  // leaf
        std::condition_variable cv;
        bool done = false;
        EPCResult result;
    };
    std::mutex tasksMu;  // leaf: the task list below
    std::vector<std::pair<std::jthread, std::shared_ptr<Outcome>>> decisions;

    Impl(Options o, epcOpswatMgr& s) : options(std::move(o)), sdk(s) {}

    // Joins the decisions that finished.
    void reap() {
        std::vector<std::jthread> finished;
        {
            std::lock_guard lock(tasksMu);
            for (auto it = decisions.begin(); it != decisions.end();) {
                bool done;
                {
                    std::lock_guard l(it->second->mu);
                    done = it->second->done;
                }
                if (done) {
                    finished.push_back(std::move(it->first));
                    it = decisions.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
};

Evaluator::Evaluator(Options options, epcOpswatMgr& sdk) : impl_(std::make_unique<Impl>(std::move(options), sdk)) {}

Evaluator::~Evaluator() {
    std::vector<std::jthread> all;
    {
        std::lock_guard lock(impl_->tasksMu);
        for (auto& d : impl_->decisions) all.push_back(std::move(d.first));
        impl_->decisions.clear();
    }
}

EPCResult Evaluator::Decide(const EPCProfile& profile, cert::Store* certificates, std::int64_t owner) {
    impl_->reap();
    auto outcome = std::make_shared<Impl::Outcome>();
    epcOpswatMgr& sdk = impl_->sdk;
    const auto limit = impl_->options.decisionLimit;
    // A copy of the caller's view of the store (a login's is made for its request): a decision that
    // outlives its wait must not reach a view that has gone.
    auto store = certificates ? std::make_shared<cert::Store>(*certificates) : nullptr;
    // Its lines are the request's that waits for it (logger::RequestScope).
    std::jthread task([outcome, profile = EPCProfile(profile), store, &sdk, limit, owner,
                       lines = logger::RequestScope::Current()]() mutable {
        logger::RequestScope scope(lines);
        EPCResult r;
        r.epcStatus = std::string(kStatusFailed);
        // A decision that throws is "failed"; the SDK is unloaded however it ends.
        logger::Guarded(
            "an endpoint-check decision",
            [&] {
                std::unique_lock decision(sdk.DecisionLock(), std::defer_lock);
                // The owner's access to the host for the file rules; none to be had: no rule runs.
                auto files = FileAccessOf(owner);
                if (!files) {
                    logger::Errorf(
                        "The endpoint check fails: the host cannot be read as the login's user "
                        "(uid {}) can: {}\n",
                        owner, files.error());
                } else if (!decision.try_lock_for(limit)) {
                    logger::Errorf("Another endpoint-check decision still holds the SDK\n");
                } else if (!sdk.opswatMgrInit()) {
                    // No rule runs without the SDK.
                } else {
                    struct Unload {
                        epcOpswatMgr& sdk;
                        ~Unload() { sdk.opswatMgrDestroy(); }
                    } unload{sdk};
                    RuleHost host;
                    if (store) host.certificates = [store] { return store->LoadX509Certs(); };
                    host.sdk = &sdk;
                    host.files = files->get();
                    r = epc::Decide(profile, Handlers(host));
                }
            },
            [&] {
                r = EPCResult{};
                r.epcStatus = std::string(kStatusFailed);
            });
        {
            std::lock_guard l(outcome->mu);
            outcome->result = std::move(r);
            outcome->done = true;
        }
        outcome->cv.notify_all();
    });
    bool inTime;
    EPCResult result;
    {
        std::unique_lock l(outcome->mu);
        inTime = outcome->cv.wait_for(l, limit, [&] { return outcome->done; });
        if (inTime) result = outcome->result;
    }
    if (inTime) return result;  // `task` is joined as it goes
    logger::Errorf("The endpoint-check decision did not end within {} ms: the result is failed\n", limit.count());
    {
        std::lock_guard lock(impl_->tasksMu);
        impl_->decisions.emplace_back(std::move(task), outcome);
    }
    result = EPCResult{};
    result.epcStatus = std::string(kStatusFailed);
    return result;
}

kv::Result<void> Evaluator::downloadAndExtractOpswatLib(request::Client& client, const std::string& archive,
                                                        const std::string& target) {
    const std::string dir = kv::DirName(archive);
    const std::string name = std::string(kv::BaseName(archive));
    auto dirFd = openDownloadDir(dir);
    if (!dirFd) return std::unexpected(kv::Wrap("download opswat lib failed", dirFd.error()));
    // A leftover of an earlier run is ours (the folder is), and is replaced by a file made now.
    if (::unlinkat(dirFd->Get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return kv::FailErrno("download opswat lib failed: remove " + archive, errno);
    {
        kv::UniqueFd out(::openat(dirFd->Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  0600));
        if (!out) return kv::FailErrno("download opswat lib failed: create " + archive, errno);
        // The archive goes straight to the file, and the exchange ends past its bound.
        auto resp = client.NewRequest()
                        .SetOutputFd(out.Get())
                        .SetMaxBodySize(kMaxSdkArchiveBytes)
                        .Get(fmt::format("/{}.tgz", opswatLibName()));
        if (!resp) {
            (void)::unlinkat(dirFd->Get(), name.c_str(), 0);
            return std::unexpected(kv::Wrap("download opswat lib failed", resp.error()));
        }
    }
    // Unpacked beside the installed files, then renamed over them under the binding's lock: a
    // decision that overran its limit may still be running inside the old library, whose pages must
    // stay as they are. The folder then holds the new archive's names alone, so that no version adds
    // to what the earlier ones left. The version file is put in place last: an update that fails on
    // the way leaves the old version, so the next login updates again.
    auto unpacked = tarball::Unpack(archive, target,
                                    {.entryBytes = kMaxSdkArchiveBytes,
                                     .totalBytes = kMaxSdkArchiveBytes,
                                     .entries = kMaxSdkArchiveEntries});
    if (::unlinkat(dirFd->Get(), name.c_str(), 0) != 0)
        logger::Debugf("remove the opswat tgz file failed: {}\n", kv::ErrnoText(errno));
    if (!unpacked) {
        logger::Errorf("The endpoint SDK archive from the appliance is refused: {}\n", unpacked.error());
        return std::unexpected(kv::Wrap("extract opswat lib failed", unpacked.error()));
    }
    auto swapped = impl_->sdk.ReplaceLibrary(impl_->options.decisionLimit,
                                             [&] { return unpacked->Replace(kOpswatVersionFile); });
    if (!swapped) return std::unexpected(kv::Wrap("extract opswat lib failed", swapped.error()));
    return {};
}

kv::Result<void> Evaluator::checkLocalOpswatVersion(request::Client& client, const std::string& version) {
    const std::string& sdkDir = impl_->options.sdkDir;
    const std::string archive = fmt::format("{}{}.tgz", impl_->options.downloadDir, opswatLibName());
    const std::string versionFile = fmt::format("{}{}", sdkDir, kOpswatVersionFile);
    struct Done {
        ~Done() { logger::Debugf("check local opswat version completed\n"); }
    } done;
    bool installed = false;
    for (;;) {
        auto local = kv::ReadRegularFile(versionFile, kMaxOpswatVersionBytes);
        if (local) {
            if (compareVersions(trimSpace(*local), "<", trimSpace(version))) {
                logger::Debugf("Your opswat version need to update.\n");
                logger::Debugf("** Start download the newest OPSWAT lib...\n");
                if (auto r = downloadAndExtractOpswatLib(client, archive, sdkDir); !r) {
                    logger::Debugf("@@ download or extract opswat library failed: {}\n", r.error());
                    return r;
                }
                logger::Debugf("** Download and extract OPSWAT lib success\n");
            }
            return {};
        }
        if (installed) {
            // The appliance's archive holds no version file: the SDK is there, use it.
            logger::Errorf("The OPSWAT version file is still missing after the installation\n");
            return {};
        }
        logger::Debugf("The OPSWAT version file is not installed...\n");
        logger::Debugf("** Start download the newest OPSWAT lib...\n");
        if (auto r = kv::MakeDirs(sdkDir, 0755); !r) {
            logger::Debugf("@@ create opswat directory failed: {}\n", r.error());
            return r;
        }
        if (auto r = downloadAndExtractOpswatLib(client, archive, sdkDir); !r) {
            logger::Debugf("@@ download or extract opswat library failed: {}\n", r.error());
            return r;
        }
        logger::Debugf("** Download and extract OPSWAT lib success\n");
        installed = true;
    }
}

std::pair<std::string, std::optional<kv::Error>> Evaluator::Evaluate(request::Client& client,
                                                                     cert::Store* certificates,
                                                                     const std::optional<std::string>& logonId) {
    const std::string initial = ToJson(EPCResult{});
    logger::Debugf("Start evaluating epc items\n");
    auto logLists = [](const EPCProfile& p) {
        logger::Debugf("EPC allow list is {}\n", mask::ForLog(Describe(p.AllowProfiles)));
        logger::Debugf("EPC deny list is {}\n", mask::ForLog(Describe(p.DenyProfiles)));
    };
    // The login's own client state: its requests and its update task keep to it, and its owner says
    // whether the SDK may come from this appliance. The SDK is code that runs inside the service, as
    // root: only a login that root began installs or updates it; any other login's check runs with the
    // SDK as root installed it (loading that one runs nothing the login's appliance chose).
    const std::shared_ptr<request::Client> login = client.Pinned();
    const std::int64_t owner = login->Owner();
    const bool rootsLogin = owner == static_cast<std::int64_t>(kv::kRootUid);
    auto installedOnly = [&]() -> std::optional<kv::Error> {
        struct stat st {};
        const std::string& lib = impl_->sdk.LibFile();
        if (::lstat(lib.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::nullopt;
        logger::Errorf(
            "The endpoint check fails: the endpoint SDK {} is not installed, and a login that is "
            "not root's (uid {}) installs nothing\n",
            lib, owner);
        return kv::Error(fmt::format("EPC check failed: the endpoint SDK {} is not installed", lib));
    };
    if (!logonId) {
        if (!rootsLogin) {
            if (auto missing = installedOnly()) return {initial, *missing};
        }
        auto raw = fetchRecurringEpc(*login);
        auto profile = raw ? ParseRawEPCProfile(*raw) : kv::Result<EPCProfile>(std::unexpected(raw.error()));
        if (!profile) {
            logger::Errorf("get epc profile failed: {}\n", profile.error());
            return {initial, profile.error()};
        }
        logLists(*profile);
        return {ToJson(Decide(*profile, certificates, owner)), std::nullopt};
    }

    auto versionResp = login->NewRequest().Get(apiPath(*logonId, "/version"));
    if (!versionResp) {
        kv::Error e = kv::Wrap("fetch opswat version failed", versionResp.error());
        logger::Debugf("fetch epc version fail: {}\n", e);
        return {initial, e};
    }
    logger::Debugf("fetch the server opswat version result is: {}\n", mask::ForLog(versionResp->Body()));
    std::string version;
    {
        const Json j = jsontext::Parse(versionResp->Body()).value_or(Json());
        if (j.is_object() && j.contains("opswatVersion") && j["opswatVersion"].is_string())
            version = j["opswatVersion"].get<std::string>();
    }

    // The update task (root's logins only): its outcome goes to a queue of one, so it never waits for
    // a reader. It works for this evaluation and ends with it: a cut of the request that evaluates
    // ends its downloads, and so does the evaluation's return on any path (its stop, then its join).
    auto queue = std::make_shared<OneValueQueue<bool>>();
    std::stop_source stopUpdate;
    std::stop_callback followCut(kv::CutScope::Current(), [&stopUpdate] { stopUpdate.request_stop(); });
    std::jthread update;
    struct EndUpdate {
        std::stop_source& stop;
        ~EndUpdate() { stop.request_stop(); }  // before `update` joins
    } endUpdate{stopUpdate};
    if (rootsLogin) {
        update = std::jthread([this, login, version, queue, cut = stopUpdate.get_token(),
                               lines = logger::RequestScope::Current()] {
            kv::CutScope scope(cut);
            logger::RequestScope linesScope(lines);
            logger::Guarded(
                "the endpoint SDK update",
                [&] { queue->Put(checkLocalOpswatVersion(*login, version).has_value()); },
                [&] { queue->Put(false); });
        });
    } else {
        const std::string versionFile = fmt::format("{}{}", impl_->options.sdkDir, kOpswatVersionFile);
        const auto local = kv::ReadRegularFile(versionFile, kMaxOpswatVersionBytes);
        logger::Infof(
            "The endpoint SDK is not installed or updated from the appliance (which offers {}, "
            "installed: {}): the login is not root's (uid {}), its check runs with the SDK as "
            "installed\n",
            mask::ForLog(trimSpace(version)), local ? mask::ForLog(trimSpace(*local)) : "none", owner);
        if (auto missing = installedOnly()) return {initial, *missing};
    }

    auto profileResp = login->NewRequest().Get(apiPath(*logonId, "/profile"));
    kv::Result<EPCProfile> profile = profileResp
                                         ? ParseRawEPCProfile(profileResp->Body())
                                         : kv::Result<EPCProfile>(std::unexpected(
                                               kv::Wrap("fetch epc profile failed", profileResp.error())));
    if (!profile) {
        logger::Errorf("get epc profile from server failed: {}\n", profile.error());
        return {initial, profile.error()};
    }
    logLists(*profile);
    if (update.joinable() && !queue->Take()) return {initial, kv::Error("EPC check failed")};
    EPCResult result = Decide(*profile, certificates, owner);
    const std::string text = ToJson(result);
    logger::Debugf("EPC evaluate result is {}\n", mask::ForLog(text));
    return {text, std::nullopt};
}

kv::Result<request::Response> Evaluator::EpcResultSubmit(request::Client& client, const std::string& logonId,
                                                         const std::string& result) {
    const auto parsed = jsontext::Parse<nlohmann::json>(result);  // members in name order
    if (!parsed || !parsed->is_object())
        return kv::Fail("parse epc result failed: the result is no JSON object");
    auto resp = client.NewRequest().SetBody(nlohmann::ordered_json(*parsed)).Post(apiPath(logonId, ""));
    if (!resp) return std::unexpected(kv::Wrap("epc check failed", resp.error()));
    return resp;
}

kv::Result<std::string> fetchRecurringEpcCgi(request::Client& client) {
    auto resp = client.NewRequest().SetQueryParam("getepcprofiles", "true").Get(request::kCgiSslvpnClient);
    if (!resp) return std::unexpected(kv::Wrap("fetch recurring epc profile failed", resp.error()));
    if (resp->StatusCode() != 200)
        return kv::Fail(fmt::format("fetch recurring epc profile failed, the result is {}", resp->Body()));
    std::string allow, deny;
    std::string_view body = resp->Body();
    while (!body.empty()) {
        const auto nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string value(trimSpace(line.substr(colon + 1)));
        if (name == "X-KR-sslvpnnac-allow") allow = value;
        if (name == "X-KR-sslvpnnac-deny") deny = value;
    }
    Json j;
    j["sslvpnnacAllow"] = allow;
    j["sslvpnnacDeny"] = deny;
    return j.dump(1, '\t', false, Json::error_handler_t::replace) + "\n";
}

kv::Result<std::string> fetchRecurringEpc(request::Client& client) {
    auto resp = client.NewRequest().UseIpServer().Get(fmt::format("{}/client/recurringepcprofile", request::kApiBase));
    if (!resp) return std::unexpected(kv::Wrap("fetch recurring epc profile failed", resp.error()));
    if (resp->StatusCode() == 200) return resp->Body();
    logger::Debugf("recurring epc api not implemented, try to fetch recurring epc cgi\n");
    return fetchRecurringEpcCgi(client);
}

}  // namespace epc
