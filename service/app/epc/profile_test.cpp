#include "service/app/epc/profile.h"

#include <set>

#include <gtest/gtest.h>

namespace epc {
namespace {

// Rules pass when their first content field is "ok"; the kind "NOHANDLER" has no check and the kind
// "ERR" fails with an error.
RuleLookup fakeChecks() {
    return [](const Literal& kind) -> RuleCheck {
        if (kind == "NOHANDLER") return {};
        if (kind == "ERR") return [](const EPCRule&) -> kv::Result<bool> { return kv::Fail("broken"); };
        return [](const EPCRule& r) -> kv::Result<bool> { return !r.Content.empty() && r.Content[0] == "ok"; };
    };
}

// Every rule of a list as "PROFILE/KIND/ID/content|content".
std::vector<std::string> flatten(const ProfileList& list) {
    std::vector<std::string> out;
    for (const auto& p : list.Profiles)
        for (const auto& [kind, rules] : p.Rules)
            for (const auto& r : rules) {
                std::string c;
                for (std::size_t i = 0; i < r.Content.size(); ++i) c += (i ? "|" : "") + r.Content[i];
                out.push_back(p.Name + "/" + kind + "/" + r.EpcId + "/" + c);
            }
    return out;
}

TEST(ProfileListGrammar, Table) {
    struct Case {
        std::string text;
        std::vector<std::string> names;
        std::vector<std::string> rules;
    };
    const std::vector<Case> cases = {
        {"{P1:[Literal=PROCESS,101,sshd;Literal=DIRECTORY,102,/opt/agent]|P2:[Literal=OSVERSION,103,>=,5.4]}",
         {"P1", "P2"},
         {"P1/DIRECTORY/102//opt/agent", "P1/PROCESS/101/sshd", "P2/OSVERSION/103/>=|5.4"}},
        {"", {}, {}},
        {"{}", {}, {}},
        {"{", {}, {}},
        // Entities: "&gt;" and "&lt;" only; "&amp;" stays.
        {"{P:[Literal=OSVERSION,1,&gt;=,5&lt;&amp]}", {"P"}, {"P/OSVERSION/1/>=|5<&amp"}},
        // No braces and no brackets are needed.
        {"P:Literal=FILE,2,/a", {"P"}, {"P/FILE/2//a"}},
        // A kind up to a further "=", an id with no content.
        {"{P:[Literal=PROCESS=x,7]}", {"P"}, {"P/PROCESS/7/"}},
        // A profile without ":" is skipped, the others stay; the name ends at the first ":".
        {"{bad|Q:[Literal=FILE,3,C:\\x]|:[]}", {"Q", ""}, {"Q/FILE/3/C:\\x", "///"}},
        // The cases without a kind become rules of no kind.
        {"{E:[]}", {"E"}, {"E///"}},
        {"{E:[Literal,1,x;Literal=FILE]}", {"E"}, {"E///", "E///"}},
        {"{E:[;;]}", {"E"}, {"E///", "E///", "E///"}},
        {"|", {}, {}},  // two texts without ":": both skipped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ProfileList list = parseProfileList(c.text);
        std::vector<std::string> names;
        for (const auto& p : list.Profiles) names.push_back(p.Name);
        EXPECT_EQ(names, c.names);
        auto got = flatten(list);
        auto want = c.rules;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST(ProfileListGrammar, RulesOfAKindKeepTextOrder) {
    auto list = parseProfileList("{P:[Literal=FILE,1,a;Literal=PROCESS,2,b;Literal=FILE,3,c]}");
    ASSERT_EQ(list.Profiles.size(), 1u);
    const auto& files = list.Profiles[0].Rules.at("FILE");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].EpcId, "1");
    EXPECT_EQ(files[1].EpcId, "3");
    EXPECT_EQ(files[1].ProfName, "P");
}

TEST(OperationLists, Table) {
    EXPECT_TRUE(parseOperations("").empty());
    auto t = parseOperations("{A:1|B:0|C:2|bad|D:1:x}");
    EXPECT_EQ(t, (std::map<std::string, int>{{"A", 1}, {"B", 0}, {"C", 0}, {"D", 1}}));
}

TEST(RawProfile, MembersAndErrors) {
    auto p = ParseRawEPCProfile(
        R"({"sslvpnnacAllow":"{A:[Literal=FILE,1,ok]}","sslvpnnacDeny":"","sslvpnnacAllowOperations":"{A:1}"})");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->AllowProfiles.Profiles.size(), 1u);
    EXPECT_TRUE(p->DenyProfiles.Profiles.empty());
    EXPECT_EQ(p->AllowOperations.at("A"), 1);
    for (std::string bad : {"", "[]", "not json", R"({"sslvpnnacAllow":5})"}) {
        auto r = ParseRawEPCProfile(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().message.starts_with("failed to unmarshal epc profile: ")) << r.error().message;
    }
}

TEST(Decision, PassRuleAndResultTexts) {
    struct Case {
        std::string allow, deny;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"", "", R"({"epcStatus":"pass"})"},
        {"{A:[Literal=FILE,1,ok]}", "", R"({"epcStatus":"pass"})"},
        // One failing allow profile: only its failed rules are listed.
        {"{A:[Literal=FILE,1,ok;Literal=FILE,2,no]|B:[Literal=FILE,3,ok]}", "",
         R"({"epcStatus":"failed","epcAllowProfiles":"{A:[Literal=FILE,2,no]}"})"},
        // A deny list blocks only when every profile matches.
        {"", "{D1:[Literal=PROCESS,4,ok]|D2:[Literal=PROCESS,5,no]}", R"({"epcStatus":"pass"})"},
        {"", "{D1:[Literal=PROCESS,4,ok]|D2:[Literal=DIRECTORY,5,ok]}",
         R"({"epcStatus":"failed","epcDenyProfiles":"{D1:[Literal=PROCESS,4,ok]|D2:[Literal=DIRECTORY,5,ok]}"})"},
        // Both texts are built whichever side failed.
        {"{A:[Literal=FILE,1,no]}", "{D:[Literal=FILE,2,ok;Literal=FILE,3,no]}",
         R"({"epcStatus":"failed","epcAllowProfiles":"{A:[Literal=FILE,1,no]}"})"},
        {"{A:[Literal=FILE,1,no]}", "{D:[Literal=FILE,2,ok]}",
         R"({"epcStatus":"failed","epcAllowProfiles":"{A:[Literal=FILE,1,no]}","epcDenyProfiles":"{D:[Literal=FILE,2,ok]}"})"},
        // SDK kinds: any rule of the group; other kinds: all.
        {"{A:[Literal=OPSWATAV,1,no;Literal=OPSWATAV,2,ok]}", "", R"({"epcStatus":"pass"})"},
        // A rule without content is written back with a trailing ",".
        {"{A:[Literal=PROCESS,7]}", "", R"({"epcStatus":"failed","epcAllowProfiles":"{A:[Literal=PROCESS,7,]}"})"},
        // Broken rules, unknown kinds and erring checks never pass.
        {"{A:[]}", "", R"({"epcStatus":"failed","epcAllowProfiles":"{A:[Literal=,,]}"})"},
        {"{A:[Literal=NOHANDLER,1,ok]}", "",
         R"({"epcStatus":"failed","epcAllowProfiles":"{A:[Literal=NOHANDLER,1,ok]}"})"},
        {"{A:[Literal=ERR,1,ok]}", "", R"({"epcStatus":"failed","epcAllowProfiles":"{A:[Literal=ERR,1,ok]}"})"},
        // An entity reaches the rule decoded and is written back decoded.
        {"{A:[Literal=FILE,1,no,&gt;]}", "",
         R"({"epcStatus":"failed","epcAllowProfiles":"{A:[Literal=FILE,1,no,>]}"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allow + " / " + c.deny);
        EPCProfile p;
        p.AllowProfiles = parseProfileList(c.allow);
        p.DenyProfiles = parseProfileList(c.deny);
        EXPECT_EQ(ToJson(Decide(p, fakeChecks())), c.json);
    }
}

TEST(Decision, EveryRuleIsCheckedWithoutEarlyStop) {
    std::set<std::string> seen;
    RuleLookup lookup = [&](const Literal&) -> RuleCheck {
        return [&](const EPCRule& r) -> kv::Result<bool> {
            seen.insert(r.EpcId);
            return false;
        };
    };
    EPCProfile p;
    p.AllowProfiles = parseProfileList("{A:[Literal=FILE,1;Literal=FILE,2;Literal=PROCESS,3]|B:[Literal=FILE,4]}");
    EXPECT_EQ(Decide(p, lookup).epcStatus, "failed");
    EXPECT_EQ(seen, (std::set<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(p.AllowProfiles.FailedProfiles.size(), 2u);
}

TEST(CompareVersions, Table) {
    struct Case {
        const char *local, *op, *ref;
        bool holds;
    };
    const Case cases[] = {
        {"4.3.1", "<", "4.3.10", true},     {"4.3.10", "<", "4.3.1", false},
        {"5.15.0", "=", "5.15", true},      {"1.2a", "=", "1.0.0", true},   
        {"1.2a", "<", "1.2.1", true},       {"1.2", "==", "1.2.0", true},
        {"1.3", "==", "1.2", false},        {"1.3", "!=", "1.2", false},
        {" 6.1.0 ", ">=", "5.4\n", true},   {"6.1.0", ">", "6.1", false},
        {"6.1.0", "<=", "6.1", true},       {"6.0.9", "<=", "6.1", true},
        {"6.2", "<=", "6.1", false},        {"-1", "<", "0", true},
        {"+2", "=", "2", true},             {"", "=", "0", true},
        {"", "<", "4.3.1", true},           {"99999999999999999999", "=", "0", true},
        {"1..2", "=", "1.0.2", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compareVersions(c.local, c.op, c.ref), c.holds) << c.local << " " << c.op << " " << c.ref;
}

}  // namespace
}  // namespace epc
