// The checks behind each rule kind on this host: files, folders, running processes (read from
// /proc), the kernel release, client certificates, and the anti-malware and firewall products asked
// through the endpoint SDK. File and folder checks follow symbolic links (a rule names the program a
// link stands for); only a regular file is ever read for its hash, so a FIFO or a device at a hashed
// path fails the rule at once instead of blocking the evaluation.
//
// FILE and DIRECTORY rules read the host as the login's owner could: root's logins with the service's
// own access, anyone else's on a worker thread with that user's groups, fs uid and fs gid and no
// capability (fsaccess.h), where a path the user cannot reach is exactly a missing one (the same
// result, the same log line). A process rule's field is a POSIX
// extended regular expression matched against each process name (/proc/PID/comm), as pgrep does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/kv/error.h"
#include "service/app/cert/cert.h"
#include "service/app/epc/profile.h"

namespace fsaccess {
class Worker;
}

namespace epc {

class epcOpswatMgr;

// What the checks reach on the host.
struct RuleHost {
    std::function<cert::CertList()> certificates;  // the store's then the smart cards'; empty: none
    epcOpswatMgr* sdk = nullptr;                   // null: the SDK kinds fail as not initialized
    // Where the FILE and DIRECTORY rules look: on this worker, with its user's access; null: with the
    // service's own (root's logins).
    fsaccess::Worker* files = nullptr;
};

// The worker for the FILE and DIRECTORY rules of a login of `owner` (a uid, -1 when unknown): null for
// root's, one with that user's access for anyone else's; an error when that access cannot be taken
// (no passwd entry, a credential call refused), and then no rule may read the host for that login.
kv::Result<std::unique_ptr<fsaccess::Worker>> FileAccessOf(std::int64_t owner);

// A handler may rewrite the rule's content (a FILE rule's empty clock is stored as "0\:0\:0").
using epcHandler = kv::Result<bool> (*)(EPCRule& rule, const RuleHost& host);

// The kinds and their checks; made once, only read afterwards.
const std::map<std::string, epcHandler, std::less<>>& epcHandlers();
// The lookup the decision uses, over epcHandlers() and `host` (which must outlive it).
RuleLookup Handlers(const RuleHost& host);

// A FILE rule's conditions.
struct fileCriteria {
    std::string Filename;
    std::string SizeOp;
    std::int64_t Size = 0;
    std::string TimeOp;
    std::chrono::system_clock::time_point Time;
    std::string HashVal;
    bool NeedValidSize = false;
    bool NeedValidTime = false;
    bool NeedValidHash = false;
    bool RelativeTime = false;
};
// An empty or blank clock (field 4) is taken as "0\:0\:0" and stored back into `content`.
kv::Result<fileCriteria> parseFileCriteria(std::vector<std::string>& content,
                                           std::chrono::system_clock::time_point now);

}  // namespace epc
