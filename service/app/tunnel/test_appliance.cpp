/*
 * Runs one appliance process for the tests and keeps an HTTPS client pointed at it. The
 * constructor starts the process, prepares the client's files in a temporary directory and begins
 * a first login. Load then posts a scenario and remembers how many requests are already on record,
 * and Requests returns just those that came after.
 */
#include "service/app/tunnel/test_appliance.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "common/kv/owner.h"
#include "service/app/request/request.h"
#include "service/app/request/trust.h"
#include "service/locale/locale.h"
#include "service/pkg/info/info.h"

namespace tunnel::testing {

std::string Testdata(const std::string& name) {
    return std::string(KV_TUNNEL_TESTDATA) + "/" + name;
}

// Linux lists one directory per thread under /proc/self/task, so the number of entries is the
// number of threads at that moment.
int ThreadCount() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// The local static is built on the first call; if the constructor throws, the next call tries
// again.
Appliance& Appliance::Get() {
    static Appliance a;
    return a;
}

Appliance::Appliance() {
    locale::InitializeFrom("/nonexistent");
    appliance_ =
        std::make_unique<testsupport::Appliance>(testsupport::ApplianceOptions{.program = KV_APPLIANCE});
    if (!appliance_->Ready()) throw std::runtime_error("cannot start the test appliance");

    testsupport::WriteFile(dir_.Path() + "/setting.json", "{}");
    info::InitDeviceIdFile(dir_.Path() + "/uuid");
    client_ =
        std::make_unique<request::Client>(request::ClientOptions{.settingFile = dir_.Path() + "/setting.json",
                                                                 .certCacheDir = dir_.Path() + "/cache",
                                                                 .rootsFile = {}});
    client_->Init(false, "2.15.300", std::nullopt);
    BeginLogin(kv::kRootUid);
}

// Renew comes first, as the server, its address and the trusted thumbprint are set on the login it
// begins.
void Appliance::BeginLogin(std::int64_t owner, const setting::Config& settings) {
    client_->Renew(settings, owner);
    client_->SetServer(Server());
    client_->SetIPServer("127.0.0.1");
    client_->SetTrustServerCert(Server(), appliance_->Thumbprint());
}

std::string Appliance::Server() const {
    return appliance_->Server();
}

void Appliance::Load(const std::string& nameOrText, bool isText) {
    const std::string text = isText ? nameOrText : testsupport::ReadFile(Testdata(nameOrText));
    // Malformed text throws here, before anything is sent to the appliance.
    auto body = nlohmann::ordered_json::parse(text);
    auto resp = client_->NewRequest().SetBody(body).Post("/__kvtest__/scenario");
    if (!resp || resp->StatusCode() != 200)
        throw std::runtime_error("the appliance refused the scenario " + nameOrText + ": " +
                                 (resp ? resp->Body() : resp.error().message));
    // The record file stays open in the appliance: later lines are the new ones.
    skip_ = 0;
    // Requests itself drops skip_ entries, hence the zero above. With 8 records and an old skip_
    // of 3 it would count 5, and 3 old requests would show up as new.
    skip_ = Requests().size();
}

std::vector<nlohmann::json> Appliance::Requests() const {
    auto all = appliance_->Requests();
    all.erase(all.begin(), all.begin() + static_cast<long>(std::min(skip_, all.size())));
    return all;
}

}  // namespace tunnel::testing
