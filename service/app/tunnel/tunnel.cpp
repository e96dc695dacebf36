/*
 * Turns statistics, post scripts and endpoint-check failures into JSON, and works out the tunnel's
 * throughput from byte counts. The JSON type keeps insertion order, so the order of the
 * assignments is the order of the keys in the output.
 */
#include "service/app/tunnel/tunnel.h"

#include "service/app/tunnel/controller.h"

namespace tunnel {

nlohmann::ordered_json ToJson(const TunStatistics& s) {
    nlohmann::ordered_json j;
    j["server"] = s.server;
    j["proto"] = s.proto;
    j["connectedSeconds"] = s.connectedSeconds;
    j["recvBytes"] = s.recvBytes;
    j["sentBytes"] = s.sentBytes;
    j["throughput"] = s.throughput;
    j["ipv4"] = s.ipv4;
    j["ipv6"] = s.ipv6;
    j["routesv4"] = s.routesv4;
    j["routesv6"] = s.routesv6;
    j["nameServers"] = s.nameServers;
    j["domainSuffixes"] = s.domainSuffixes;
    j["tunnelAll"] = s.tunnelAll;
    return j;
}

nlohmann::ordered_json ToJson(const PostScriptOption& o) {
    nlohmann::ordered_json j;
    j["shouldRunPostScripts"] = o.shouldRunPostScripts;
    j["scripts"] = o.scripts;
    return j;
}

// Empty texts and null or empty messageValues leave their keys out; showCustomMessage and
// epcCustomMessageLocation are written even when false or empty.
nlohmann::ordered_json EPCFailureContent::ToJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!messageToken.empty()) j["messageToken"] = messageToken;
    if (!defaultMessage.empty()) j["defaultMessage"] = defaultMessage;
    if (!messageValues.is_null() && !messageValues.empty()) j["messageValues"] = messageValues;
    if (!message.empty()) j["message"] = message;
    if (!failDetailMessage.empty()) j["failDetailMessage"] = failDetailMessage;
    j["showCustomMessage"] = showCustomMessage;
    j["epcCustomMessageLocation"] = epcCustomMessageLocation;
    if (!samlLogoutURL.empty()) j["samlLogoutURL"] = samlLogoutURL;
    return j;
}

// Clears the URL on a copy, so the owner's content keeps it, and ToJson then leaves the key out.
std::optional<nlohmann::ordered_json> EPCFailureContent::ForOthers() const {
    EPCFailureContent shown = *this;
    shown.samlLogoutURL.clear();  // the logout request of the owner's session
    return shown.ToJson();
}

// Gives bytes per second, both directions added. From 1000 bytes at 0 s to 5000 at 2 s the result
// is 4000 / 2 = 2000.
void ThroughputMeter::Measure(std::uint64_t sent, std::uint64_t received, Clock::time_point now) {
    if (lastTime_) {
        const double elapsed = std::chrono::duration<double>(now - *lastTime_).count();
        // A sample that comes too soon leaves the base untouched, so frequent calls still add up
        // to a full interval.
        if (elapsed < 1.0) return;
        const std::uint64_t total = sent + received;
        // A total below the last one, as after a counter restart, would wrap around in unsigned
        // arithmetic. The old rate stays and the base moves to the new total.
        if (total >= lastBytes_) current_ = static_cast<double>(total - lastBytes_) / elapsed;
        lastTime_ = now;
        lastBytes_ = total;
        return;
    }
    // The first sample: no earlier time to measure against.
    lastTime_ = now;
    lastBytes_ = sent + received;
    current_ = 0;
}

}  // namespace tunnel
