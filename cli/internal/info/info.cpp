/*
 * Fetches the service's about information at the first AppInfo call and keeps the decoded record
 * for the life of the process.
 */
#include "cli/internal/info/info.h"

#include <mutex>

#include <fmt/format.h>

#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"

namespace cliinfo {
namespace {

models::Info appInfo;
std::once_flag once;

void fetchAboutInfo() {
    auto reply = client::Request(constants::Message::LoadAboutInfoRequest, "{}");
    if (!reply) {
        client::PrintFailure(fmt::format("Error: {}\n", reply.error().message));
        return;
    }
    auto j = models::ParseJson(*reply);
    if (!j) {
        client::PrintFailure(fmt::format("Error: {}\n", j.error().message));
        return;
    }
    models::Json info;
    // Each level is checked before it is indexed; a reply without content.info passes a null value
    // to DecodeInfo.
    if (j->is_object() && j->contains("content") && (*j)["content"].is_object() &&
        (*j)["content"].contains("info"))
        info = (*j)["content"]["info"];
    auto decoded = models::DecodeInfo(info);
    if (!decoded) {
        client::PrintFailure(fmt::format("Error: {}\n", decoded.error().message));
        return;
    }
    appInfo = *decoded;
}

}  // namespace

const models::Info& AppInfo() {
    // A failed fetch returns normally, so it counts as done and is not tried again.
    std::call_once(once, fetchAboutInfo);
    return appInfo;
}

}  // namespace cliinfo
