// libFuzzer target: the profiles file and the profile of a request take any text; every profile they
// accept has no password or trusted thumbprint left in it from the file, and writes back and reads
// again unchanged.
// The store reads a file of a temporary folder made at start; the log goes there too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "service/app/profile/profile.h"
#include "service/pkg/logger/logger.h"

namespace {

std::string g_path;
profile::ProfileStore* g_store = nullptr;

void roundTrip(const profile::Profile& p) {
    auto back = profile::ProfileFromJson(profile::ToJson(p));
    if (!back || !(*back == p)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/kv-profile-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    g_path = std::string(dir) + "/profile.json";
    (void)logger::InitLogger(std::string(dir) + "/krservice.log", true);
    g_store = new profile::ProfileStore();  // kept for every input of the run
    if (!g_store->Init(g_path)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    std::FILE* f = std::fopen(g_path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    if (auto list = g_store->LoadAll(kv::kRootUid)) {
        for (const auto& p : *list) {
            if (!p.password.empty() || !p.trustCert.empty()) std::abort();
            roundTrip(p);
        }
    }

    if (auto p = profile::DecodeRequest(text)) roundTrip(*p);
    return 0;
}
