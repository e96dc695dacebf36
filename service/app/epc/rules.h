// The checks behind each rule kind on this host: files, folders, running processes (read from
// /proc), the kernel release, client certificates, and the anti-malware and firewall products asked
// through the endpoint SDK. A file or folder check never follows a symbolic link: a link is checked
// as itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/kv/error.h"
#include "service/app/cert/cert.h"
#include "service/app/epc/profile.h"

namespace epc {

class epcOpswatMgr;

// What the checks reach on the host besides the file system and /proc.
struct RuleHost {
    std::function<cert::CertList()> certificates;  // the store's then the smart cards'; empty: none
    epcOpswatMgr* sdk = nullptr;                   // null: the SDK kinds fail as not initialized
};

using epcHandler = kv::Result<bool> (*)(const EPCRule& rule, const RuleHost& host);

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
kv::Result<fileCriteria> parseFileCriteria(const std::vector<std::string>& content,
                                           std::chrono::system_clock::time_point now);

}  // namespace epc
