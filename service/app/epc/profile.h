// Endpoint-control profiles: the appliance's allow and deny lists, parsed from their text form, the
// pass rule over them and the result texts written back in the same form.
//
// The list text is the appliance's: {P1:[Literal=PROCESS,101,sshd;Literal=DIRECTORY,102,/opt]|P2:[...]}.
// Parsing never recurses and never reads past a field; what cannot be read is logged. A rule text that
// names no kind ("" rule part, a first field without "=", fewer than two fields) becomes a rule of no
// kind, which never passes, so a broken list can only refuse the host, never admit it.
//
// Nothing here does I/O: the rule checks are handed in as a function.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/kv/error.h"

namespace epc {

using Literal = std::string;

inline constexpr std::string_view kLiteralCertificate = "CERTIFICATE";
inline constexpr std::string_view kLiteralProcess = "PROCESS";
inline constexpr std::string_view kLiteralDirectory = "DIRECTORY";
inline constexpr std::string_view kLiteralFile = "FILE";
inline constexpr std::string_view kLiteralOsVersion = "OSVERSION";
inline constexpr std::string_view kLiteralOpswatAV = "OPSWATAV";
inline constexpr std::string_view kLiteralOpswatAS = "OPSWATAS";
inline constexpr std::string_view kLiteralOpswatPFW = "OPSWATPFW";

inline constexpr std::string_view kStatusPass = "pass";
inline constexpr std::string_view kStatusFailed = "failed";

struct EPCRule {
    std::string ProfName;
    epc::Literal Literal;  // empty: the rule text named no kind
    std::string EpcId;
    std::vector<std::string> Content;
    bool Passed = false;
};

struct ProfileItem {
    std::string Name;
    std::map<std::string, std::vector<EPCRule>> Rules;  // kind -> rules in text order
    int Mode = 0;
};

struct ProfileList {
    std::vector<ProfileItem> Profiles;
    std::vector<ProfileItem> PassedProfiles;
    std::vector<ProfileItem> FailedProfiles;
    int Mode = 0;
    bool Pass = false;
};

struct EPCProfile {
    ProfileList AllowProfiles;
    ProfileList DenyProfiles;
    std::map<std::string, int> AllowOperations;
    std::map<std::string, int> DenyOperations;
};

// The outcome of an evaluation. "epcStatus" is always written (empty when the evaluation stopped
// before its decision); the two texts only when not empty.
struct EPCResult {
    std::string epcStatus;
    std::string epcAllowProfiles;
    std::string epcDenyProfiles;
};
std::string ToJson(const EPCResult& result);

// A rule check: passed, or the error that kept it from deciding (the rule then does not pass).
// A check may rewrite the rule's content; the result texts show the rule as the check left it.
using RuleCheck = std::function<kv::Result<bool>(EPCRule&)>;
// Finds the check of a kind; an empty function: no handler for it.
using RuleLookup = std::function<RuleCheck(const Literal&)>;

ProfileList parseProfileList(std::string_view text);
std::map<std::string, int> parseOperations(std::string_view text);
// The profile reply of the appliance (members "sslvpnnacAllow", "sslvpnnacDeny",
// "sslvpnnacAllowOperations", "sslvpnnacDenyOperations", all texts).
kv::Result<EPCProfile> ParseRawEPCProfile(std::string_view json);

// The checks: every profile, every rule, no early stop. The SDK kinds pass when any of their
// rules passes, every other kind when all do; a profile passes when all its kinds pass.
bool Check(EPCRule& rule, const RuleLookup& lookup);
bool Check(ProfileItem& item, const RuleLookup& lookup);
bool Check(ProfileList& list, const RuleLookup& lookup);

// "Literal=KIND,ID,FIELD,..." (a rule without content ends in ",").
std::string String(const EPCRule& rule);
// "NAME:[passed rules]" and "NAME:[failed rules]".
std::pair<std::string, std::string> String(const ProfileItem& item);
// "{...|...}" of the failed profiles' failed rules, or of the passed profiles' passed rules; "" for none.
std::string FailedProfStr(const ProfileList& list);
std::string PassedProfStr(const ProfileList& list);

// The decision over checked lists: the allow side passes when empty or every profile passes, the
// deny side when empty or not every profile matches. Runs the checks.
EPCResult Decide(EPCProfile& profile, const RuleLookup& lookup);

// A text form of the parsed lists with their field names, for the debug log.
std::string Describe(const ProfileList& list);

// Versions compared part by part at "."; a missing part or one that is no whole number counts 0.
// "<", ">", "<=", ">=" as written; every other operator holds for equal versions only.
bool compareVersions(std::string_view local, std::string_view op, std::string_view reference);

}  // namespace epc
