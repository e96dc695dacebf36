// What the test appliance answers: routes read from a scenario file, each with a sequence of
// replies for repeated calls, and the reply picker that walks those sequences.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/kv/error.h"

namespace appliance {

enum class Fault {
    kNone,
    kClose,  // close the connection without a reply
    kStall,  // keep the connection open and never answer
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in file order; a name may repeat
    std::string body;
    Fault fault = Fault::kNone;
    int delayMs = 0;
    // A body made while it is sent, never held whole: this many bytes of "A"; -1 sends without end
    // (chunked) until the client goes away or the appliance stops.
    std::optional<long long> fillBytes;
    // The body goes out gzip-compressed with "Content-Encoding: gzip" (a filled one chunked, compressed
    // as it is made).
    bool gzip = false;
    int chunkDelayMs = 0;  // pause after each 16 KiB piece of a filled body
};

enum class AfterLast {
    kRepeatLast,  // keep answering the last reply
    kCycle,       // start the sequence again
    kDefault,     // fall through to the scenario's default reply
};

struct Route {
    std::string method;                // "" or "*" matches any method
    std::string path;                  // exact match on the path without query
    std::optional<std::string> query;  // exact match on the raw query text when given
    // When given: the body, read as an "application/x-www-form-urlencoded" form, holds each of these
    // fields with exactly this value (other fields may be there too).
    std::optional<std::vector<std::pair<std::string, std::string>>> form;
    std::vector<Reply> replies;
    AfterLast afterLast = AfterLast::kRepeatLast;
    bool requireClientCert = false;
};

enum class TunnelFault {
    kNone,
    kSilent,                  // accept the tunnel request, then send nothing
    kForbidden,               // answer the tunnel request with an HTTP 403 reply
    kCloseDuringNegotiation,  // cut the stream once the client's first LCP packet came
};

// How the appliance treats tunnel requests.
struct TunnelSettings {
    TunnelFault fault = TunnelFault::kNone;
    int dropAfterMs = 0;  // > 0: cut the stream this long after accepting the request
    int times = -1;       // the fault and the drop apply to the first `times` requests; -1: to all
    std::optional<std::string> session;     // the decoded session id the request must carry
    int lcpRejects = 0;                     // reject this many of the client's LCP requests first
    bool sendCcp = false;                   // offer CCP once LCP is open
    std::optional<std::string> clientIpv4;  // the address of the IPCP Nak, in place of --tunnel-ipv4
};

struct Scenario {
    std::vector<Route> routes;
    Reply defaultReply;
    bool requireClientCert = false;
    // Routes of the plain HTTP issuer listener; when none matches, it serves the intermediate.
    std::vector<Route> issuerRoutes;
    TunnelSettings tunnel;
};

// The fields of an "application/x-www-form-urlencoded" body, decoded ("+" is a space, "%XX" a byte),
// in order; a field without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view body);

// Reads scenario JSON text. Unknown members are refused so that a typo in a test shows at once.
kv::Result<Scenario> ParseScenario(std::string_view json);
// Reads the "tunnel" object alone (the body of the tunnel control request).
kv::Result<TunnelSettings> ParseTunnelSettings(std::string_view json);

// The reply chosen for one request, with what the connection must do before answering.
struct Pick {
    Reply reply;
    bool requireClientCert = false;
    bool matched = false;  // false: no route matched (the default reply, or nothing for the issuer)
};

// A scenario with its per-route call counters; safe to use from many connections at once.
class ScenarioState {
  public:
    explicit ScenarioState(Scenario scenario) : scenario_(std::move(scenario)) { ResetCounters(); }

    // Replaces the scenario and starts every sequence again.
    void Replace(Scenario scenario);
    Pick Choose(std::string_view method, std::string_view path, std::string_view query,
                std::string_view body = {});
    Pick ChooseIssuer(std::string_view method, std::string_view path, std::string_view query);
    bool RequireClientCertGlobally() const;
    // Settings for the next tunnel request, with the fault and the drop taken away once
    // `times` requests have had them.
    TunnelSettings ChooseTunnel();
    // Replaces the tunnel settings alone and starts their count again.
    void ReplaceTunnel(TunnelSettings tunnel);

  private:
    void ResetCounters();
    Pick chooseFrom(const std::vector<Route>& routes, std::vector<size_t>& counters, std::string_view method,
                    std::string_view path, std::string_view query, std::string_view body);

    mutable std::mutex mu_;
    Scenario scenario_;
    std::vector<size_t> counters_;
    std::vector<size_t> issuerCounters_;
    int tunnelCount_ = 0;
};

}  // namespace appliance
