// The JSON forms of the profile requests: the profile a request carries, the appliance's login
// domains and the reply written back to the client.
#include "service/app/profile/codec.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "common/jsontext/members.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"

namespace profile {
namespace {

constexpr const char* kProfileMember = "profile";

}  // namespace

std::string DumpCompact(const Json& j) {
    // The default error handler would throw on invalid UTF-8, and one bad stored byte would then
    // cost the whole reply.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json ListedJson(const Profile& p, uid_t shownTo) {
    Json j = ToJson(p);
    // listedSize in profile.cpp measures this same form, so a member added here also counts
    // towards the frame limit.
    if (p.owner != shownTo) j[kOwnerMember] = p.owner;
    return j;
}

Json ListJson(const std::vector<Profile>& list, uid_t shownTo) {
    Json arr = Json::array();
    for (const auto& p : list) arr.push_back(ListedJson(p, shownTo));
    return arr;
}

kv::Result<Profile> StoredFromJson(const Json& j) {
    auto p = ProfileFromJson(j);
    if (!p) return p;
    if (auto it = j.find(kOwnerMember); it != j.end() && !it->is_null()) {
        // The range is checked on 64 bits before the value is narrowed: with a 32-bit uid_t,
        // 4294967296 would otherwise become 0, root's uid. Negative numbers, fractions and strings
        // fail the first test, and kNobodyUid itself is refused too.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() >= kv::kNobodyUid)
            return kv::Fail("json: the profile's owner is not a uid");
        p->owner = it->get<uid_t>();
    }
    return p;
}

kv::Result<Profile> DecodeRequest(std::string_view request) {
    auto doc = jsontext::Parse(request);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return kv::Fail("the request is not a JSON object");
    auto it = doc->find(kProfileMember);
    // A missing member is no error; the calling operation decides what a profile with nothing
    // filled in means.
    if (it == doc->end()) return Profile{};
    return ProfileFromJson(*it);
}

Json ToJson(const Domain& d) {
    Json j = Json::object();
    if (!d.domainId.empty()) j["domainId"] = d.domainId;
    j["domainType"] = d.domainType;
    j["domainName"] = d.domainName;
    if (!d.portalName.empty()) j["portalName"] = d.portalName;
    return j;
}

Json ToJson(const std::vector<Domain>& domains) {
    Json list = Json::array();
    for (const auto& d : domains) list.push_back(ToJson(d));
    return list;
}

kv::Result<Domain> DomainFromJson(const nlohmann::ordered_json& j) {
    return jsontext::DecodeRecord<Domain>(j, "Domain", [](jsontext::Members& m, Domain& d) {
        m.Text("domainId", d.domainId)
            .Text("domainType", d.domainType)
            .Text("domainName", d.domainName)
            .Text("portalName", d.portalName);
    });
}

kv::Result<std::vector<Domain>> ParseDomainList(std::string_view body) {
    auto doc = jsontext::Parse(body);
    // Text that does not parse and a list that does not decode both end up in `list`, so one
    // prefix below serves both failures.
    kv::Result<std::vector<Domain>> list =
        doc ? jsontext::DecodeList<Domain>(*doc, DomainFromJson) : std::unexpected(doc.error());
    if (!list) return kv::Fail(fmt::format("unmarshal domain list failed: {}", list.error().message));
    return list;
}

std::string EncodeReply(constants::Status status, const Content& c) {
    try {
        Json content = Json::object();
        // An empty list is still written as [], so a client can tell "no profiles" from a reply
        // without a list. Domains are left out when empty.
        if (c.profiles) content[kProfilesMember] = ListJson(*c.profiles, c.listedFor);
        if (c.profile) content[kProfileMember] = ToJson(*c.profile);
        if (!c.domains.empty()) content["domains"] = ToJson(c.domains);
        // Points at the strings of `c` instead of copying them. The JSON type keeps insertion
        // order, so this table also sets the order of members in the reply.
        const std::pair<const char*, const std::string*> texts[] = {
            {"id", &c.id},
            {"thumbprint", &c.thumbprint},
            {"issueTo", &c.issueTo},
            {"issueBy", &c.issueBy},
            {"validFrom", &c.validFrom},
            {"validTo", &c.validTo},
            {"certInfo", &c.certInfo},
            {"rawCert", &c.rawCert},
            {"defaultMessage", &c.defaultMessage},
        };
        for (const auto& [name, value] : texts) {
            if (!value->empty()) content[name] = *value;
        }
        Json reply = Json::object();
        reply["status"] = static_cast<std::uint64_t>(status);
        reply["content"] = std::move(content);
        return DumpCompact(reply);
    } catch (const std::exception& e) {
        logger::Errorf("Failed to marshal response, the err is {}", e.what());
        // The caller still gets a valid JSON object, but one without status or content.
        return "{}";
    }
}

std::string FailReply(constants::Status status, std::string_view messageId) {
    Content c;
    // Only the translated text travels to the client, not the message id.
    c.defaultMessage = locale::Translate(messageId);
    return EncodeReply(status, c);
}

}  // namespace profile
