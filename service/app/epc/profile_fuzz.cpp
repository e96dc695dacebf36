// libFuzzer target: the appliance's profile reply and its list texts. Parsing and deciding take any
// text without a crash, every rule is checked, and the decision is always "pass" or "failed".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/app/epc/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    epc::RuleLookup lookup = [](const epc::Literal& kind) -> epc::RuleCheck {
        if (kind == "NONE") return {};
        return [](const epc::EPCRule& r) -> kv::Result<bool> { return r.Content.size() % 2 == 0; };
    };
    epc::EPCProfile p;
    if (auto raw = epc::ParseRawEPCProfile(text)) p = *raw;
    // The same bytes as both lists, directly.
    p.AllowProfiles = epc::parseProfileList(text);
    p.DenyProfiles = epc::parseProfileList(text);
    (void)epc::parseOperations(text);
    const epc::EPCResult r = epc::Decide(p, lookup);
    if (r.epcStatus != epc::kStatusPass && r.epcStatus != epc::kStatusFailed) std::abort();
    // The result texts are in the list syntax and parse again.
    (void)epc::parseProfileList(r.epcAllowProfiles);
    (void)epc::parseProfileList(r.epcDenyProfiles);
    (void)epc::compareVersions(text, ">=", text);
    return 0;
}
