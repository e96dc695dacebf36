/*
 * Turns a Profile into a JSON object and back by walking kTextMembers, so writing and reading
 * share one list of names and one order.
 */
#include "service/app/connprofile/connprofile.h"

#include <cstddef>

#include "common/jsontext/members.h"

namespace connprofile {

nlohmann::ordered_json ToJson(const Profile& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < kTextMembers.size(); ++i) {
        const auto& m = kTextMembers[i];
        const std::string& value = p.*m.field;
        if (m.always || !value.empty()) j[m.name] = value;
        // Index 0 is the "id" entry, so "managed" takes the second place in the ordered object.
        // The test stands outside the write above: a managed profile with an empty id still gets
        // the member, then as the first one.
        if (i == 0 && p.managed) j[kManagedMember] = true;
    }
    return j;
}

kv::Result<Profile> ProfileFromJson(const nlohmann::ordered_json& j) {
    return jsontext::DecodeRecord<Profile>(j, "Profile", [](jsontext::Members& m, Profile& p) {
        for (const auto& member : kTextMembers) m.Text(member.name, p.*member.field);
        m.Bool(kManagedMember, p.managed);
    });
}

kv::Result<Profile> LoginProfileFromJson(const nlohmann::ordered_json& j) {
    return jsontext::DecodeRecord<Profile>(j, "Profile", [](jsontext::Members& m, Profile& p) {
        for (const auto& member : kTextMembers) m.Text(member.name, p.*member.field);
    });
}

}  // namespace connprofile
