/*
 * Turns the appliance's address and server text into what a dial starts from. BeginDial leads: it
 * checks the host with IsIpLiteral, joins it to the port for the address, and takes the server
 * name through SplitHost. No socket is opened here and no state is kept between calls.
 */
#include "service/app/streamsession/host.h"

#include <fmt/format.h>

#include "service/app/streamsession/errors.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/netconf/values.h"

namespace streamsession {

std::string JoinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

bool IsIpLiteral(std::string_view text) {
    return netconf::ParseAddress(text).has_value();
}

// "host:port" / "[v6]:port" into its host; the error reads as the standard library of the server's
// other clients words it.
kv::Result<std::string> SplitHost(std::string_view hostport) {
    const std::string addr(hostport);
    auto missing = [&] { return kv::Fail(fmt::format("address {}: missing port in address", addr)); };
    if (hostport.starts_with('[')) {
        auto end = hostport.find(']');
        if (end == std::string_view::npos)
            return kv::Fail(fmt::format("address {}: missing ']' in address", addr));
        // Catches both "[::1]", where nothing follows the bracket, and "[::1]x443". The size test
        // must come first, since it keeps the index inside the text.
        if (end + 1 >= hostport.size() || hostport[end + 1] != ':') return missing();
        return std::string(hostport.substr(1, end - 1));
    }
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return missing();
    // The first and last colon differ, as in "2001:db8::1:443": without brackets, nothing tells
    // where the address ends and the port begins.
    if (hostport.find(':') != colon)
        return kv::Fail(fmt::format("address {}: too many colons in address", addr));
    return std::string(hostport.substr(0, colon));
}

kv::Result<DialTarget> BeginDial(const Appliance& a) {
    logger::Debugf("Trying to start server connection");
    if (!IsIpLiteral(a.host)) {
        logger::Errorf("Failed to parse host address");
        return kv::Fail(kErrParseHost);
    }
    DialTarget t{JoinHostPort(a.host, a.port), {}};
    if (auto h = SplitHost(a.server)) {
        t.serverName = *h;
    } else {
        logger::Warnf("Unable to split host port: {}", h.error());
        t.serverName = a.server;
    }
    return t;
}

}  // namespace streamsession
