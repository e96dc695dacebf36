// libFuzzer target: the two readers of the appliance's login domains (the API's JSON list and the
// login page's select) take any body; a list the API reader accepts is written back and read again
// unchanged, and every domain of a page is text of that page.
// Input: the first byte picks the reader, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/app/probe/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        auto list = profile::ParseDomainList(body);
        if (!list) return 0;
        auto again = profile::ParseDomainList(profile::ToJson(*list).dump());
        if (!again || *again != *list) std::abort();
    } else {
        for (const auto& d : probe::ParseLoginPage(body)) {
            if (d.domainType != probe::kLocalDomainType || !d.domainId.empty() || !d.portalName.empty())
                std::abort();
            if (body.find(d.domainName) == std::string_view::npos) std::abort();
        }
    }
    return 0;
}
