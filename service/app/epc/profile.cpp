/*
 * Turns the appliance's list texts into allow and deny profiles, runs a supplied check on their
 * rules and reduces the answers to one status with the texts that explain it. ParseRawEPCProfile
 * reads the JSON reply and hands its texts to parseProfileList and parseOperations; Decide then
 * calls the Check overloads, list over profile over rule. The outcome travels in the data: a rule
 * keeps its Passed mark, and the list gets copies of its checked profiles. The result texts are
 * built from those copies, so they have content only after Check has run on the list.
 */
#include "service/app/epc/profile.h"

#include <cctype>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/jsontext/members.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace epc {

namespace {

using Json = nlohmann::ordered_json;

// The pieces are views into text, which must outlive them. Empty pieces are kept and an empty text
// gives one, so parseRule can read fields[0] without a test.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string_view trimEnclosing(std::string_view text, char open, char close) {
    if (text.starts_with(open)) text.remove_prefix(1);
    if (text.ends_with(close)) text.remove_suffix(1);
    return text;
}

// Decodes the two entities of the list texts, "&gt;" first and then "&lt;", as two passes do.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(from, start);
        out.append(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        out.append(to);
        // The search resumes behind the match, so inserted text is not scanned again. An empty
        // from would leave start in place and the loop without an end.
        start = at + from.size();
    }
}

std::string_view trimSpace(std::string_view s) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool isSdkKind(std::string_view kind) {
    return kind == kLiteralOpswatPFW || kind == kLiteralOpswatAS || kind == kLiteralOpswatAV;
}

// One rule text. The kind is the piece after the first "=" of the first field, up to a further "=".
EPCRule parseRule(std::string_view profile, std::string_view text) {
    EPCRule rule;
    rule.ProfName = std::string(profile);
    const auto fields = split(text, ',');
    const auto eq = fields[0].find('=');
    // The unreadable rule is returned, not dropped: it lands in the profile under the empty kind.
    // Dropping it would loosen the profile to the rules that could be read.
    if (fields.size() < 2 || eq == std::string_view::npos) {
        logger::Errorf("Invalid EPC rule: {}\n", mask::ForLog(text));
        return rule;  // no kind: it never passes
    }
    std::string_view kind = fields[0].substr(eq + 1);
    kind = kind.substr(0, kind.find('='));
    rule.Literal = std::string(kind);
    rule.EpcId = std::string(fields[1]);
    for (std::size_t i = 2; i < fields.size(); ++i) rule.Content.emplace_back(fields[i]);
    return rule;
}

std::string joinRules(const std::vector<const EPCRule*>& rules) {
    std::string out;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (i) out += ';';
        out += String(*rules[i]);
    }
    return out;
}

std::string profStr(const std::vector<ProfileItem>& profiles, bool passed) {
    if (profiles.empty()) return {};
    std::string out = "{";
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        if (i) out += '|';
        auto texts = String(profiles[i]);
        out += passed ? texts.first : texts.second;
    }
    out += '}';
    return out;
}

// A decimal whole number with an optional sign, or 0.
std::int64_t versionPart(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return 0;
    std::int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return 0;
        // Tested before the step, so v * 10 + 9 cannot overflow, nor can the negation below. The
        // bound is 922337203685477579, which refuses the few highest values too:
        // 9223372036854775800 gives 0.
        if (v > (INT64_MAX - 9) / 10) return 0;  // out of range: no whole number either
        v = v * 10 + (s[i] - '0');
    }
    return negative ? -v : v;
}

}  // namespace

std::string ToJson(const EPCResult& result) {
    Json j;
    j["epcStatus"] = result.epcStatus;
    if (!result.epcAllowProfiles.empty()) j["epcAllowProfiles"] = result.epcAllowProfiles;
    if (!result.epcDenyProfiles.empty()) j["epcDenyProfiles"] = result.epcDenyProfiles;
    // Rule texts can carry bytes that are no valid UTF-8. The default handler would make dump
    // throw on them; replace writes U+FFFD instead.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

ProfileList parseProfileList(std::string_view text) {
    ProfileList list;
    // Entities are decoded before any split because they contain the rule separator: undecoded,
    // "Literal=OSVERSION,1,&gt;=,5" would break at its ";" into two rule texts. The views taken
    // below point into decoded, so it must live until the loop ends.
    const std::string decoded = replaceAll(replaceAll(trimEnclosing(text, '{', '}'), "&gt;", ">"), "&lt;", "<");
    const auto profiles = split(decoded, '|');
    // An empty text splits into one empty piece. Caught here, "" and "{}" mean no profiles rather
    // than an invalid one that is logged.
    if (profiles.size() == 1 && profiles[0].empty()) return list;
    for (std::string_view p : profiles) {
        const auto colon = p.find(':');
        if (colon == std::string_view::npos) {
            logger::Errorf("Invalid EPC profile: {}\n", mask::ForLog(p));
            continue;
        }
        ProfileItem item;
        item.Name = std::string(p.substr(0, colon));
        const std::string_view rules = trimEnclosing(p.substr(colon + 1), '[', ']');
        // Empty brackets still yield one empty rule text, so a parsed profile has at least one
        // rule and "E:[]" cannot pass.
        for (std::string_view r : split(rules, ';')) {
            EPCRule rule = parseRule(item.Name, r);
            item.Rules[rule.Literal].push_back(std::move(rule));
        }
        list.Profiles.push_back(std::move(item));
    }
    return list;
}

std::map<std::string, int> parseOperations(std::string_view text) {
    std::map<std::string, int> table;
    if (text.empty()) return table;
    for (std::string_view entry : split(trimEnclosing(text, '{', '}'), '|')) {
        const auto pieces = split(entry, ':');
        if (pieces.size() < 2) {
            logger::Errorf("Invalid sslvpnnacOperation: {}\n", mask::ForLog(entry));
            continue;
        }
        // 0 is the fallback: "C:2" is logged but still stored as 0, whereas an entry without ":"
        // is left out. If a name occurs twice, the later value replaces the earlier.
        int value = 0;
        if (pieces[1] == "1") {
            value = 1;
        } else if (pieces[1] != "0") {
            logger::Errorf("unknown sslvpnnacOperation: {}\n", mask::ForLog(entry));
        }
        table[std::string(pieces[0])] = value;
    }
    return table;
}

kv::Result<EPCProfile> ParseRawEPCProfile(std::string_view json) {
    auto fail = [](std::string_view why) {
        return kv::Fail(fmt::format("failed to unmarshal epc profile: {}", why));
    };
    auto parsed = jsontext::Parse(json);
    if (!parsed) return fail("the reply is no JSON");
    const Json& j = *parsed;
    if (!j.is_object()) return fail("the reply is no JSON object");
    std::map<std::string_view, std::string> texts;
    for (std::string_view name :
         {"sslvpnnacAllow", "sslvpnnacDeny", "sslvpnnacAllowOperations", "sslvpnnacDenyOperations"}) {
        auto it = j.find(name);
        // An absent or null member gets no entry in texts. The subscripts below then create an
        // empty text for it, which parses to an empty list or table.
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return fail(fmt::format("the member \"{}\" is no text", name));
        texts[name] = it->get<std::string>();
    }
    EPCProfile p;
    p.AllowProfiles = parseProfileList(texts["sslvpnnacAllow"]);
    p.DenyProfiles = parseProfileList(texts["sslvpnnacDeny"]);
    p.AllowOperations = parseOperations(texts["sslvpnnacAllowOperations"]);
    p.DenyOperations = parseOperations(texts["sslvpnnacDenyOperations"]);
    return p;
}

bool Check(EPCRule& rule, const RuleLookup& lookup) {
    RuleCheck check = rule.Literal.empty() ? RuleCheck() : lookup(rule.Literal);
    if (!check) {
        logger::Errorf("Unknown EPC Literal: {}\n", mask::ForLog(rule.Literal));
        rule.Passed = false;
        return false;
    }
    bool passed = false;
    auto r = check(rule);
    if (!r) {
        logger::Errorf("Failed to check EPC rule[{}]: {}\n",
                       mask::ForLog(rule.Literal, mask::kMaxLogTextOfTwo),
                       mask::ForLog(r.error().message, mask::kMaxLogTextOfTwo));
    } else {
        passed = *r;
    }
    logger::Debugf("The result of EPC check [{}] is {}\n", mask::ForLog(rule.Literal), passed);
    rule.Passed = passed;
    return passed;
}

bool Check(ProfileItem& item, const RuleLookup& lookup) {
    bool all = true;
    for (auto& [kind, rules] : item.Rules) {
        // Both answers are gathered and the kind picks one afterwards. Two OPSWATAV rules giving
        // false and true pass as a group; two FILE rules with the same answers fail.
        bool any = false, every = true;
        for (auto& rule : rules) {
            // Called before the combining, not inside it: "any || Check(...)" would skip the rules
            // after the first pass and leave their Passed marks unset.
            const bool ok = Check(rule, lookup);
            any = any || ok;
            every = every && ok;
        }
        const bool group = isSdkKind(kind) ? any : every;
        all = all && group;
    }
    return all;
}

bool Check(ProfileList& list, const RuleLookup& lookup) {
    bool all = true;
    list.PassedProfiles.clear();
    list.FailedProfiles.clear();
    for (auto& item : list.Profiles) {
        // Has to run before the copy into PassedProfiles or FailedProfiles: the result texts are
        // made from the copies, which need the Passed marks and any content a check rewrote.
        const bool ok = Check(item, lookup);
        logger::Debugf("Profile [{}] is passed: {}\n", mask::ForLog(item.Name), ok);
        (ok ? list.PassedProfiles : list.FailedProfiles).push_back(item);
        all = all && ok;
    }
    return all;
}

std::string String(const EPCRule& rule) {
    std::string content;
    for (std::size_t i = 0; i < rule.Content.size(); ++i) {
        if (i) content += ',';
        content += rule.Content[i];
    }
    return fmt::format("Literal={},{},{}", rule.Literal, rule.EpcId, content);
}

// Rules come out in map order, sorted by kind, so the text can differ from the one parsed: a
// PROCESS rule written before a DIRECTORY rule comes back after it.
std::pair<std::string, std::string> String(const ProfileItem& item) {
    std::vector<const EPCRule*> passed, failed;
    for (const auto& [kind, rules] : item.Rules)
        for (const auto& rule : rules) (rule.Passed ? passed : failed).push_back(&rule);
    return {fmt::format("{}:[{}]", item.Name, joinRules(passed)),
            fmt::format("{}:[{}]", item.Name, joinRules(failed))};
}

std::string FailedProfStr(const ProfileList& list) { return profStr(list.FailedProfiles, false); }
std::string PassedProfStr(const ProfileList& list) { return profStr(list.PassedProfiles, true); }

EPCResult Decide(EPCProfile& profile, const RuleLookup& lookup) {
    const bool allowOk = profile.AllowProfiles.Profiles.empty() || Check(profile.AllowProfiles, lookup);
    // The test for an empty list is needed: Check gives true for a list without profiles, and
    // negated that would refuse a host for which nothing is denied.
    const bool denyOk = profile.DenyProfiles.Profiles.empty() || !Check(profile.DenyProfiles, lookup);
    EPCResult r;
    if (allowOk && denyOk) {
        r.epcStatus = std::string(kStatusPass);
        return r;
    }
    r.epcStatus = std::string(kStatusFailed);
    r.epcAllowProfiles = FailedProfStr(profile.AllowProfiles);
    // Names matching deny profiles even if the deny side did not block: with D1 matching, D2 not,
    // and the allow side failed, the text lists D1.
    r.epcDenyProfiles = PassedProfStr(profile.DenyProfiles);
    return r;
}

std::string Describe(const ProfileList& list) {
    std::string out = "{Profiles:[";
    for (std::size_t i = 0; i < list.Profiles.size(); ++i) {
        const auto& item = list.Profiles[i];
        if (i) out += ' ';
        out += fmt::format("{{Name:{} Rules:map[", item.Name);
        bool firstKind = true;
        for (const auto& [kind, rules] : item.Rules) {
            if (!firstKind) out += ' ';
            firstKind = false;
            out += kind + ":[";
            for (std::size_t k = 0; k < rules.size(); ++k) {
                const auto& r = rules[k];
                if (k) out += ' ';
                out += fmt::format("{{ProfName:{} Literal:{} EpcId:{} Content:[{}] Passed:{}}}", r.ProfName,
                                   r.Literal, r.EpcId, fmt::join(r.Content, " "), r.Passed);
            }
            out += ']';
        }
        out += fmt::format("] Mode:{}}}", item.Mode);
    }
    out += fmt::format("] Mode:{} Pass:{}}}", list.Mode, list.Pass);
    return out;
}

bool compareVersions(std::string_view local, std::string_view op, std::string_view reference) {
    const auto a = split(trimSpace(local), '.');
    const auto b = split(trimSpace(reference), '.');
    int cmp = 0;
    // Stops at the first part that differs, since later parts cannot outweigh it. Parts compare as
    // numbers, so "4.3.1" is below "4.3.10", and "5.15" equals "5.15.0".
    for (std::size_t i = 0; i < std::max(a.size(), b.size()) && cmp == 0; ++i) {
        const std::int64_t x = i < a.size() ? versionPart(a[i]) : 0;
        const std::int64_t y = i < b.size() ? versionPart(b[i]) : 0;
        if (x < y) cmp = -1;
        if (x > y) cmp = 1;
    }
    if (op == "<") return cmp < 0;
    if (op == ">") return cmp > 0;
    if (op == "<=") return cmp <= 0;
    if (op == ">=") return cmp >= 0;
    return cmp == 0;
}

}  // namespace epc
