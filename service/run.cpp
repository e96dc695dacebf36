#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/app/info/about.h"
#include "service/app/ipc/listener.h"
#include "service/app/probe/probe.h"
#include "service/app/profile/profile.h"
#include "service/app/request/proxy.h"
#include "service/app/request/request.h"
#include "service/app/setting/setting.h"
#include "common/tlv/tlv.h"
#include "service/locale/locale.h"
#include "service/pkg/info/info.h"
#include "service/pkg/logger/logger.h"
#include "service/run.h"
#include "service/wiring.h"

namespace {

const std::string kHyphens(53, '-');

std::optional<setting::Config> startUp(setting::Store& settings, request::Client& client,
                                       profile::ProfileStore& profiles) {
    // 1. The log: file only in a release build.
    if (auto r = logger::InitLogger(logger::kServiceLogFile, appinfo::kMode == std::string_view("release")); !r)
        logger::Errorf("Init logger failed: {}\n", r.error());

    // 2.-3. Settings; the log level follows debugOn.
    if (auto r = settings.Init(); !r) logger::Errorf("Init config failed: {}\n", r.error());
    std::optional<setting::Config> config;
    if (auto c = settings.GetConfig(); !c) {
        logger::Errorf("Get config failed: {}\n", c.error());
    } else {
        config = std::move(*c);
        bool debug = config->debugOn.value_or(false);
        logger::Debugf("Setting logger debug {}\n", debug);
        logger::SetDebugMode(debug);
    }

    // 4. The banner.
    logger::Infoln(kHyphens);
    logger::Infof("App           : {}\n", appinfo::kName);
    logger::Infof("OS            : {}\n", "linux");
    logger::Infof("ARCH          : {}\n", "amd64");
    logger::Infof("Build version : {}\n", appinfo::kVersion);
    logger::Infof("Build number  : {}\n", appinfo::kNumber);
    logger::Infof("Build date    : {}\n", appinfo::kDate);
    logger::Infof("Build mode    : {}\n", appinfo::kMode);

    // 5.-8. The device lines close the banner.
    std::string name, version, id;
    if (auto r = info::GetDeviceName(); r) name = *r;
    else logger::Errorf("Failed to get device name, the err is {}\n", r.error());
    if (auto r = info::GetDeviceVersion(); r) version = *r;
    else logger::Errorf("Failed to get device version, the err is {}\n", r.error());
    info::InitDeviceIdFile(info::kDeviceIdFile);
    if (auto r = info::GetDeviceId(); r) id = *r;
    else logger::Errorf("Failed to get device id, the err is {}\n", r.error());
    logger::Infof("Device name   : {}\n", name);
    logger::Infof("Device id     : {}\n", id);
    logger::Infof("Device version: {}\n", version);
    logger::Infoln(kHyphens);

    // 9. The profiles file.
    profiles.Init(profile::kProfileFile);

    // 10. The HTTPS client to the appliance.
    // A change of the settings reaches the next login (its client is renewed when it begins), never
    // the one that runs.
    client.Init(appinfo::kMode == std::string_view("debug"), std::string(appinfo::kVersion), config);

    // The profile probe reaches the appliance on a client of its own, made for each probe.
    probe::InstallProbe(profiles, client);

    // 11. Translations.
    locale::Initialize({});

    // The frame key, read before the listener opens: a key file that cannot be used (not a regular
    // file, too large, malformed) is logged, and the built-in key serves.
    if (const auto& fault = tlv::FrameKeyFault())
        logger::Errorf("Failed to read the frame key file {}, the built-in key is used: {}\n", tlv::kFrameKeyFile,
                       *fault);
    return config;
}

}  // namespace

int service::Run(const std::function<void(tunnel::Controller&)>& beforeStartUp) {
    // The main thread's lines (start-up, the listener, the end) are the service's own, not a login's.
    logger::RequestScope own(logger::RequestScope::Own());
    // Before any thread starts: the stop signals wait for the listener, and SIGPIPE never kills us.
    ipc::BlockStopSignals();
    // A tunnel session's buffers are large and live as long as the session: with a fixed mmap
    // threshold (glibc raises it after the first such free) they go back to the system when the
    // session ends, and two arenas keep what the short-lived request threads free from spreading.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_ARENA_MAX, 2);

    // The one application object; made once, lives for the process.
    static auto* app = new service::Application();
    // Before any request: who calls whom.
    app->JoinComponents();
    if (beforeStartUp) beforeStartUp(app->Tunnel());

    startUp(app->Settings(), app->HttpClient(), app->Profiles());
    service::RemoveHostLeftovers();
    ipc::Service listener(app->Dispatcher());
    ipc::ManageResult result = listener.Manage();
    if (result.error) {
        logger::Errorf("{}\nError: {}", result.text, *result.error);
        // Also on standard error, so that a service manager's journal shows why the service ended.
        std::fprintf(stderr, "%s\nError: %s\n", result.text.c_str(), result.error->message.c_str());
        logger::Close();
        std::fflush(nullptr);
        std::_Exit(1);
    }
    service::StopTunnelForShutdown(app->Tunnel());
    std::printf("%s\n", result.text.c_str());
    logger::Close();
    std::fflush(nullptr);
    // Connection tasks may still run: end without running static destructors under them.
    std::_Exit(0);
}
