// The request dispatcher: one request frame in, one reply frame out.
//
// It verifies the frame, stamps the request with its message code ("tag"), takes the client's
// correlation member "ctx" out and puts it back into the reply, runs the handler of the message only
// when the current State allows it (otherwise the reply is the state query's), logs request and reply
// masked, and resets the login after a request that left an end state.
//
// Requests that change something run one at a time under the request lock. Its waiters take it in
// the order they came, except that root's requests go ahead of every member's request that waits.
// The request lock guards the login and its tunnel: the login manager's steps and state, the
// application state's changes, the HTTPS client's login state (made anew as a login begins), and the
// store writes and settings updates that a login reads as it begins. Some requests do not queue
// behind a long one:
// - the requests that only read (QueryStateRequest, GetSettingRequest, LoadAboutInfoRequest,
//   LoadCertificatesRequest, and LoadProfileRequest when it lists the profiles rather than probing a
//   server) are answered at once, under their own store's lock, while another request runs (the
//   running request does the end-state reset itself); so are frames that do not verify;
// - a probe (LoadProfileRequest that names a profile or a server) needs none of what the request lock
//   guards: it runs on an HTTPS client of its own and touches no login. What it shares it takes under
//   short locks of their own, never held across the network: the profile store's (the caller's list),
//   the HTTPS client's state lock (copying the caller's trusted thumbprints and proxy answer into its
//   own client, keeping its trust decision for the caller), and the certificate cache's. So it runs
//   beside every other request, and each user's probes one at a time (a turn lock of the user's
//   own), so that no user's probes wait for another's and a user's connections run no more than one;
// - ResetStateRequest and StopTunnelRequest whose frame verifies first cut short the login step that
//   runs, so that it returns and they get the lock soon: the login owner's in a State where they are
//   allowed, root's in every State. Where they are allowed they also interrupt a tunnel start in
//   progress (it makes no further request to the appliance), and they then run even when their client
//   goes away meanwhile, so the start they interrupted is taken down;
// - AddCertificateRequest runs under a lock of its own (imports one at a time), beside the others.
// A request whose client has gone (Caller::gone) is dropped while it waits for its turn. While it
// runs, a login step or a probe is cut short when its client goes: its answer can reach nobody.
// Nothing else is: a tunnel start, a stop or a reset runs to its end for a client that has gone.
//
// A cut is the request's own: a login step or probe runs with a stop token of its own bound to the
// exchanges it makes on its thread (kv::CutScope), and a cut requests that token, so it ends those
// exchanges and no others (never the tunnel's background ones), and it ends with the request.
// Logouts and the tunnel stops a request runs are clean-ups that no cut ends.
//
// The login and its tunnel belong to the uid whose StartConnectionRequest began that login
// (Caller::uid; a reconnect goes on with the same tunnel and owner). So do the lines that the login's
// and the tunnel's threads write: they are charged as that uid's (OwnersLines, logger::SetLoginLines),
// a member's to the members' bytes, root's to nobody. Two rights follow from the owner:
// - ending the login or its tunnel (ResetStateRequest, StopTunnelRequest, and a connect notice's
//   "decline"): the owner's and root's;
// - acting on it (every login step, a StartConnectionRequest in PASSWD_CHANGED, ChangePasswordRequest,
//   QuerySessionStatusRequest, StartTunnelRequest, EditProfileRequest in CONNECT_NOTICE and
//   ClearTempVarsRequest outside IDLE): the owner's only, root's only when root began the login, so
//   that nobody answers another user's step with their own secrets or trust.
// Anyone else's such request is refused as in a State outside its list (the state query's reply),
// and cuts or interrupts nothing. The reads stay open to every client, but what they show of a login
// is for its owner: the state reply to anyone else carries "own": false and the content without the
// login's secrets (ResponseContent::ForOthers), and in CONNECTED no post-connection scripts. Root's
// end of another user's login gets its reply without a content.
//
// The dispatcher reaches its neighbours through the small interfaces below, handed to it by the
// application object; a neighbour left null answers as a handler without a reply ("Not Support").
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/constants/constants.h"
#include "common/kv/error.h"
#include "common/kv/line_budget.h"
#include "common/kv/owner.h"
#include "common/tlv/tlv.h"
#include "service/app/kvapp/kvapp.h"
#include "service/app/setting/config.h"
#include "service/pkg/logger/logger.h"

namespace ipc {

using constants::Message;
using constants::State;

// Who sent a request, as the listener knows it.
struct Caller {
    bool root = false;         // root's requests wait ahead of members' ones
    std::optional<uid_t> uid;  // the owner of the client's connection
    std::stop_token gone;      // requested once the client has closed its connection

    // The uid the stores answer (common/kv/owner.h): nobody's when it is not known.
    uid_t Uid() const { return uid.value_or(root ? kv::kRootUid : kv::kNobodyUid); }
};

// A handler takes the request's JSON text and its caller, and gives the reply's JSON text, or no
// reply at all.
using IpcHandleFunc = std::function<std::optional<std::string>(std::string_view request, const Caller& caller)>;

// The neighbours whose requests take the caller answer from what is the caller's: the stores keep
// each entry's owner (a profile, a certificate), the settings and the log are root's to change.

// The profile store.
class Profiles {
public:
    virtual ~Profiles() = default;
    virtual std::optional<std::string> Load(std::string_view request, const Caller& caller) = 0;
    virtual std::optional<std::string> Add(std::string_view request, const Caller& caller) = 0;
    virtual std::optional<std::string> Delete(std::string_view request, const Caller& caller) = 0;
    virtual std::optional<std::string> Edit(std::string_view request, const Caller& caller) = 0;
    virtual std::optional<std::string> SwitchDefaultProfile(std::string_view request, const Caller& caller) = 0;
    // True when Load would probe a server for this request (a profile with a name or a server)
    // rather than list the stored profiles.
    virtual bool Probes(std::string_view request) = 0;
};

// The login manager.
class Login {
public:
    virtual ~Login() = default;
    // Every login step; it picks its step by "tag".
    virtual std::optional<std::string> Handle(std::string_view request) = 0;
    virtual void Reset() = 0;
    // The login's profile as JSON, password in clear.
    virtual std::string GetProfile() = 0;
    virtual bool IsPasswordChanged() = 0;
    // The uid whose StartConnectionRequest begins the login (told before the login's first step).
    virtual void SetOwner(uid_t) {}
};

// The tunnel controller.
class Tunnel {
public:
    virtual ~Tunnel() = default;
    virtual std::optional<std::string> Start(const std::string& startOptions) = 0;
    // `where`: the caller, for the stop's log.
    virtual std::optional<std::string> Stop(std::source_location where = std::source_location::current()) = 0;
    virtual std::optional<std::string> Cancel(bool flag) = 0;
    // The appliance ended the session: stop a running tunnel.
    virtual void StopForLogout(std::source_location where = std::source_location::current()) = 0;
    // A stop or reset waits for the request that runs: a tunnel start in progress ends before its
    // next step and leaves the rest to that stop. True when a start was running.
    virtual bool InterruptStart() { return false; }
    // Both are read by the state query, also while another request runs.
    virtual nlohmann::ordered_json Statistics() = 0;
    virtual std::optional<nlohmann::ordered_json> PostScriptsOption() = 0;
};

// The settings and the HTTPS client to the appliance.
class Client {
public:
    virtual ~Client() = default;
    virtual std::optional<std::string> GetSetting(std::string_view request, const Caller& caller) = 0;
    virtual std::optional<std::string> SetSetting(std::string_view request, const Caller& caller) = 0;
    virtual std::optional<std::string> ProxyAuth(std::string_view request, const Caller& caller) = 0;
    // Gives the HTTPS client a state of its own for the login of `owner` (a uid, -1 when unknown) that
    // begins, to `server` with the settings `config` as they stand now (see request::Client::Renew).
    virtual void BeginLogin(const std::string& server, const std::optional<setting::Config>& config,
                            std::int64_t owner) = 0;
    // True when the server is reached directly, exempt from the proxy by the bypass rules.
    virtual bool CheckBypassRule(const std::string& server) = 0;
    virtual kv::Result<setting::Config> GetConfig() = 0;
};

// The about information and the log files.
class Info {
public:
    virtual ~Info() = default;
    virtual std::optional<std::string> About() = 0;
    virtual std::optional<std::string> ClearLogs(const Caller& caller) = 0;
};

// The client-certificate store.
class Certificates {
public:
    virtual ~Certificates() = default;
    virtual std::optional<std::string> Load(std::string_view request, const Caller& caller) = 0;
    virtual std::optional<std::string> Add(std::string_view request, const Caller& caller) = 0;
    virtual std::optional<std::string> Delete(std::string_view request, const Caller& caller) = 0;
};

struct Neighbours {
    Profiles* profiles = nullptr;
    Login* login = nullptr;
    Tunnel* tunnel = nullptr;
    Client* client = nullptr;
    Info* info = nullptr;
    Certificates* certificates = nullptr;
};

// A mutual-exclusion lock handed to its waiters first come, first served; waiters that come `ahead`
// are served before all the others, first come, first served among themselves.
class FairLock {
public:
    void lock();
    // As lock(), but gives up, with false, when `stop` is requested before or while it waits.
    bool lock(std::stop_token stop, bool ahead = false);
    bool try_lock();  // only when nobody holds it and nobody waits
    void unlock();
    bool Busy() const;
    std::size_t Waiting() const;
    // The number of the turn that holds the lock now (each grant gets the next); 0 when it is free.
    std::uint64_t Turn() const;

private:
    struct Waiter {
        std::condition_variable_any cv;
        bool granted = false;
    };
    mutable std::mutex mu_;
    bool held_ = false;
    std::uint64_t turn_ = 0;
    std::deque<Waiter*> ahead_;
    std::deque<Waiter*> queue_;
};

struct StateHandler {
    bool everyState = false;  // allowed in all States
    std::vector<State> states;
    IpcHandleFunc handler;

    bool Holds(State s) const;
};
struct MessageHandler {
    std::optional<StateHandler> allow;
    std::optional<StateHandler> deny;
    // Set for a request that only reads: true when this request does (it is answered beside the
    // others, without the request lock).
    std::function<bool(std::string_view request)> readsOnly;
};

class Dispatcher {
public:
    Dispatcher(kvapp::App& app, Neighbours neighbours);

    // Always exactly one frame, except when the caller has gone before its request had its turn:
    // then nothing is done and the result is empty.
    std::string Manage(std::string_view frame, const Caller& caller = {});
    // Requests waiting for their turn: for the request lock, or for their user's earlier probe.
    std::size_t Waiting() const;
    // The lines that `caller` causes outside its requests (those of the login it begins and its
    // tunnel, and of its connection): root's are charged to nobody, a member's to the members' bytes.
    logger::RequestScope::Lines OwnersLines(const Caller& caller);

    // The reply code of an ordinary reply: code + 1 below 254; 254 and 255 unchanged.
    static std::uint8_t responseMessageType(std::uint8_t code);

private:
    // `logged`: whether the request's lines are written (see memberLines_); Manage opens its scope.
    std::string manageLocked(std::string_view frame, tlv::Decoded decoded, bool resetAfter,
                             const Caller& caller, bool logged);
    // Whether the handler of `entry` runs for `caller` in `state` (else the request is refused).
    bool allows(const MessageHandler& entry, std::uint8_t code, State state, std::string_view request,
                const Caller& caller) const;
    // Who may have a request run, given the login or tunnel the service is in.
    enum class Right { Anyone, Ends, Acts };
    static Right rightOf(std::uint8_t code, State state, std::string_view request);
    // Whether `caller` began the login the service is in (and so owns it and its tunnel).
    bool owns(const Caller& caller) const;
    // Whether what `state` shows is `caller`'s: IDLE shows no login, so it is everyone's.
    bool ownsState(const Caller& caller, State state) const;
    // A step of a login under way, the session query and the password change included.
    static bool loginStep(std::uint8_t code);
    // A login's start or step: what a client's leaving, or a stop or reset, may cut short.
    static bool cuttable(std::uint8_t code);
    // Runs a probe (a profile load that probes a server) beside the other requests, with a cut of its
    // own, after the caller's earlier probes (probes_).
    std::string manageProbe(std::string_view frame, tlv::Decoded decoded, const Caller& caller, bool logged);
    // Runs a login step under the request lock with a cut of its own.
    std::string manageCuttable(std::string_view frame, tlv::Decoded decoded, const Caller& caller,
                               bool logged);
    // Cuts the login step that holds the request lock short; nothing when another request
    // holds it. `why` names what cuts, for the log.
    void cutRunning(std::string_view why);
    // The state reply, as `caller` may see it.
    std::optional<std::string> stateQuery(const Caller& caller);
    std::optional<std::string> startConnection(std::string_view request);
    std::optional<std::string> loginHandle(std::string_view request);
    std::optional<std::string> startTunnel();
    std::optional<std::string> resetState(std::string_view request);
    std::optional<std::string> changePassword(std::string_view request);
    std::optional<std::string> querySessionStatus(std::string_view request);
    std::string handle(std::uint8_t code, std::string request, const Caller& caller, bool logged);
    // Whether a member's request may write its lines now (memberLines_); writes the counts of what
    // was left out.
    bool logMemberRequest();
    // The lines of a request's scope: a member's that are written are charged to memberBytes_.
    logger::RequestScope::Lines requestLines(const Caller& caller, bool logged);
    std::string errorFrame(std::uint8_t code, std::string_view key);

    kvapp::App& app_;
    Neighbours n_;
    std::vector<std::optional<MessageHandler>> table_;  // by message code
    // First in the lock order: then the login manager's or the tunnel's lock, then the application
    // state's, last the profile store's or the HTTPS client's. A read answered without it takes only
    // the application state's lock and its store's lock (the state query: the tunnel's statistics).
    FairLock requestLock_;
    // Certificate imports, one at a time, outside the request lock; taken before the store's lock.
    FairLock importLock_;
    // Each user's probes, one at a time, outside the request lock: a turn lock for each user that has
    // a probe running or waiting, first in the lock order of a probe, which then takes only its own
    // stores' and the HTTPS client's short locks (see the top of this file). probesMu_ guards the list
    // alone; nothing is taken under it but a turn lock's own inner mutex (Waiting).
    struct ProbeTurns {
        explicit ProbeTurns(uid_t u) : uid(u) {}
        uid_t uid;
        std::size_t users = 0;  // probes that run or wait
        FairLock lock;
    };
    mutable std::mutex probesMu_;
    std::list<ProbeTurns> probes_;
    // The requests of members whose lines are written, a second, and the bytes those lines may take:
    // any member can send requests by the thousand, each writing its trace with dumps of a few KiB, and
    // the log keeps two files of 5 MiB. Each such request writes at most 64 KiB (a login step or a
    // tunnel start at the debug level); all of them together, with the lines of members' logins,
    // tunnels and connections, 128 KiB at once and 2 KiB a second, so a member's flood of ten minutes
    // adds at most about 1.3 MiB besides the count lines (at most one of each a second). Root's
    // requests and logins always write theirs and are charged to neither.
    static constexpr std::uint64_t kLoggedMemberRequests = 10;
    static constexpr logger::MemberBytes::Limits kMemberBytes{
        .perRequest = 64 * 1024, .perSecond = 2 * 1024, .burst = 128 * 1024};
    kv::LineBudget memberLines_{kLoggedMemberRequests};
    std::shared_ptr<logger::MemberBytes> memberBytes_ = std::make_shared<logger::MemberBytes>(kMemberBytes);
    // The cut of the login step or probe that holds the request lock, by the turn it holds; a cut
    // that came for a turn before its request made its cut is kept in cutTurn_. A leaf lock.
    struct Running {
        std::uint64_t turn = 0;
        std::stop_source cut;
    };
    std::mutex cutMu_;
    std::optional<Running> running_;
    std::uint64_t cutTurn_ = 0;
    // The uid that began the login (its StartConnectionRequest), and so owns it and its tunnel; -1:
    // none known.
    std::atomic<std::int64_t> loginOwner_{-1};
};

// {"status": 1, "content": {"defaultMessage": TEXT}} with the translated text of `key`.
std::string ErrorReply(std::string_view key);

}  // namespace ipc
