// The host texts of the links to the appliance: the server as the user gave it ("host",
// "host:port", "[v6]:port") and the appliance's address.
#pragma once

#include <string>
#include <string_view>

#include "common/kv/error.h"

namespace streamsession {

// "host:port", with square brackets around a host that holds ":".
std::string JoinHostPort(std::string_view host, std::string_view port);
// True for an IPv4 or IPv6 address literal.
bool IsIpLiteral(std::string_view text);
// The host of "host:port" / "[v6]:port"; an error for a text without a port.
kv::Result<std::string> SplitHost(std::string_view hostport);

}  // namespace streamsession
