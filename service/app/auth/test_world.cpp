/*
 * Starts a test appliance, then a client that trusts it by thumbprint and keeps its setting file
 * in a temporary folder. Tests load a scenario, send requests through the client and read back
 * what was recorded. Load and Taken share one mark in the appliance's record, so Taken returns
 * only what came after it.
 */
#include "service/app/auth/test_world.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "common/kv/files.h"
#include "service/app/request/trust.h"
#include "service/locale/locale.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/logger.h"

namespace auth {

// dir_ reads options_ and not the parameter, which is moved from by then; this needs options_
// declared before dir_.
ApplianceWorld::ApplianceWorld(ApplianceWorldOptions options)
    : options_(std::move(options)), dir_(options_.folderPrefix) {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    locale::InitializeFrom("/nonexistent");
    logger::InitLogger(LogPath(), true);
    logger::SetDebugMode(true);
    info::InitDeviceIdFile((dir_ / "device/uuid").string());

    appliance_ = std::make_unique<testsupport::Appliance>(
        testsupport::ApplianceOptions{.program = options_.appliance, .args = {"--cert-mode", "self"}});
    thumbprint_ = appliance_->Thumbprint();
    kv::WriteFileAtomic(SettingFile(), "{}", 0600);
    client_ = std::make_unique<request::Client>(request::ClientOptions{
        .settingFile = SettingFile(), .certCacheDir = (dir_ / "certs").string(), .rootsFile = ""});
    client_->Init(true, "1.0.0", std::nullopt);
    client_->SetTrustServerCert(Server(), thumbprint_);
    client_->SetServer(Server());
}

ApplianceWorld::~ApplianceWorld() = default;

bool ApplianceWorld::Ready() const {
    return appliance_->Ready() && !thumbprint_.empty();
}
int ApplianceWorld::Port() const {
    return appliance_->Port();
}
std::string ApplianceWorld::Server(const std::string& host) const {
    return appliance_->Server(host);
}
std::string ApplianceWorld::SettingFile() const {
    return (dir_ / "setting.json").string();
}
std::string ApplianceWorld::LogPath() const {
    return (dir_ / options_.logName).string();
}
std::string ApplianceWorld::Log() const {
    return kv::ReadFile(LogPath()).value_or("");
}

// False for an unreadable file or a reply other than 200; a file that is not JSON throws from
// parse.
bool ApplianceWorld::Load(const std::string& name) {
    auto text = kv::ReadFile(options_.testdata + "/" + name);
    if (!text) return false;
    client_->SetServer(Server());
    client_->SetTrustServerCert(Server(), thumbprint_);
    auto resp =
        client_->NewRequest().SetBody(nlohmann::ordered_json::parse(*text)).Post("/__kvtest__/scenario");
    // Set after the post, so requests recorded up to then stay out of the next Taken.
    seen_ = appliance_->Records<nlohmann::ordered_json>().size();
    return resp && resp->StatusCode() == 200;
}

std::vector<nlohmann::ordered_json> ApplianceWorld::Taken() {
    auto all = appliance_->Records<nlohmann::ordered_json>();
    // With a mark of 5 and 8 records the last 3 are returned; a record shorter than the mark gives
    // an empty range, as min keeps the start within it.
    std::vector<nlohmann::ordered_json> out(all.begin() + static_cast<long>(std::min(seen_, all.size())),
                                            all.end());
    seen_ = all.size();
    return out;
}

}  // namespace auth
