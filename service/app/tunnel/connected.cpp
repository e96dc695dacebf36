// The actions of an entry into CONNECTED, run under the state lock for the session that connected:
// the profile keeps what the appliance's caching policy allows and becomes the default one, and the
// post-connection scripts are fetched and made pending for a client.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/app/tunnel/controller.h"
#include "service/app/tunnel/reply.h"
#include "service/app/tunnel/script/script.h"
#include "service/pkg/logger/logger.h"

namespace tunnel {

void Controller::connectedActions(const std::shared_ptr<Session>& s) {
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

    const Options opts = optionsCopy();
    const auto timeout = opts.requestTimeout;
    std::weak_ptr<Session> w = s;
    script::RequestMaker maker = [w, timeout, client = opts.client] {
        auto session = w.lock();
        request::Request r =
            session ? session->NewRequest(timeout) : std::move(plainRequest(client).SetTimeout(timeout));
        r.UseIpServer();  // the state is CONNECTED
        return r;
    };
    std::vector<std::string> lines;
    for (const auto& option : script::FetchPostScriptOptions(maker)) {
        if (option.type == script::kTypeRemote) {
            for (auto& p : script::DownloadServerScript(maker, option.scripts, opts.postScriptDir))
                lines.push_back(std::move(p));
        } else if (option.type == script::kTypeLocal) {
            lines.push_back(option.dir.empty()
                                ? fmt::format("{} {}", option.path, option.args)
                                : fmt::format("cd {} && {} {}", option.dir, option.path, option.args));
        }
    }
    if (logger::DebugMode()) logger::Debugf("The post connection scripts are: [{}]\n", fmt::join(lines, " "));
    machine_.SetPendingScriptsLocked(std::move(lines));
}

}  // namespace tunnel
