// An entry into CONNECTED for the session that connected. The post-connection scripts are fetched
// first, without the state lock (a state query or a stop never waits for the appliance's downloads);
// then, under the lock, the profile keeps what the appliance's caching policy allows and becomes the
// default one, and the scripts are made pending for a client.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/app/tunnel/controller.h"
#include "service/app/tunnel/reply.h"
#include "service/app/tunnel/script/script.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace tunnel {

std::vector<std::string> Controller::postConnectionScripts(const std::shared_ptr<Session>& s,
                                                           const std::function<bool()>& live) {
    const Options opts = optionsCopy();
    const auto timeout = opts.requestTimeout;
    // A stop cancels the session's requests, which ends the downloads; nothing else does (they are
    // the tunnel's, not a local client's request's).
    std::weak_ptr<Session> w = s;
    script::RequestMaker maker = [w, timeout, live](std::chrono::milliseconds left) {
        std::optional<request::Request> r;
        auto session = w.lock();
        if (!session || session->StopRequested() || (live && !live())) return r;
        r = session->NewRequest(std::min(timeout, left));
        r->UseIpServer();  // the tunnel is up
        return r;
    };
    auto lines = script::PostConnectionScripts(maker, opts.postScriptDir, opts.postScripts);
    if (logger::DebugMode())
        logger::Debugf("The post connection scripts are: [{}]\n",
                       mask::ForLog(fmt::format("{}", fmt::join(lines, " "))));
    return lines;
}

void Controller::connectedActions(std::vector<std::string> scripts) {
    const std::uint64_t policy = cacheUsernamePassword_.load();
    logger::Debugf("krCacheUsernamePassword is {}\n", policy);
    ConnectedProfile connected;
    connected.startOptions = detail::parseObject(option());
    const auto& o = connected.startOptions;
    switch (policy) {
        case 0:
            break;
        case 1:
            connected.credentials.emplace(detail::text(o, "username"), detail::text(o, "password"));
            break;
        case 2:
            connected.credentials.emplace(detail::text(o, "username"), "");
            break;
        case 3:
            connected.credentials.emplace("", "");
            break;
        default:
            logger::Errorf("Unknown value for krCacheUsernamePassword\n");
            break;
    }
    if (const auto hooks = profileCopy(); hooks.onConnected) hooks.onConnected(connected);

    machine_.SetPendingScriptsLocked(std::move(scripts));
}

}  // namespace tunnel
