// The host texts of the links to the appliance: the server as the user gave it ("host",
// "host:port", "[v6]:port") and the appliance's address.
#pragma once

#include <string>
#include <string_view>

#include "common/kv/error.h"

namespace streamsession {

// Where a link goes.
struct Appliance {
    std::string server;     // the server text as the user gave it ("host", "host:port", "[v6]:port")
    std::string host;       // the appliance's IP literal
    std::string port;       // text
    std::string trustCert;  // 64 lower-case hex digits; anything else never connects
};

// What a dial to the appliance starts from: its "host:port" and the name the handshake asks for.
struct DialTarget {
    std::string address;
    std::string serverName;
};

// "host:port", with square brackets around a host that holds ":".
std::string JoinHostPort(std::string_view host, std::string_view port);
// True for an IPv4 or IPv6 address literal.
bool IsIpLiteral(std::string_view text);
// The host of "host:port" / "[v6]:port"; an error for a text without a port.
kv::Result<std::string> SplitHost(std::string_view hostport);

// The first step of a dial, logged as its start: the appliance's host must be an IP literal (else
// kErrParseHost, logged); the server name is the host of its server text, or the text whole (with
// a warning) when it has no port.
kv::Result<DialTarget> BeginDial(const Appliance& appliance);

}  // namespace streamsession
