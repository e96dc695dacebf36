// The records in which kvcli reads and writes the JSON of the local protocol, the Protocol and
// BrowserType value sets, and the console printers of settings, connection and proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/jsontext/members.h"
#include "common/kv/error.h"

namespace models {

using Json = nlohmann::ordered_json;

// Parses text as JSON without throwing.
kv::Result<Json> ParseJson(std::string_view text);

// The owner of an entry listed without "owner": the caller's own.
inline constexpr std::int64_t kOwnEntry = -1;

struct VPNProfile {
    std::string id;         // optional
    std::string isDefault;  // "default": "true" or "false", optional
    std::string name;
    std::string server;
    std::string host;
    std::string port;              // optional
    std::string username;          // optional
    std::string password;          // optional
    std::string domain;            // optional
    std::string domainType;        // optional
    std::string protocol;          // optional
    std::string clientCert;        // optional
    std::string trustCert;         // optional
    std::string connectNoticeMD5;  // optional
    // "owner": the uid of another user's profile in root's list; kOwnEntry for the caller's own.
    // Read from lists only, never written into a request.
    std::int64_t owner = kOwnEntry;
};

struct Domain {
    std::string domainId, domainName, domainType, portalName;
};

struct ClientCert {
    std::int64_t id = 0;
    std::string subject, issuer, thumbprint;
    std::int64_t expirationTime = 0;
    std::int64_t owner = kOwnEntry;  // as VPNProfile::owner
};

struct ServerCert {
    std::string thumbprint, issueTo, issueBy, validFrom, validTo, certInfo, rawCert;
};

struct Connection {
    std::string server;
    std::string proto;
    std::string ipv4, ipv6;
    std::uint64_t sentBytes = 0, recvBytes = 0;
    std::string nameServers, domainSuffixes;
    std::uint64_t connectedSeconds = 0;
    double throughput = 0;
    std::string routesv4, routesv6;
    bool tunnelAll = false;

    // The connection summary that starts with "Koravel has been connected.".
    std::string Print() const;
    // The record as JSON indented with one tab per level, with a line end.
    std::string PrintJson() const;
};

struct Config {
    std::string useBrowser;
    std::uint64_t mtu = 0;
    bool forceTls12Only = false;
    bool disableZorvik = false;

    std::string Print() const;
    std::string ToJson() const;
};

struct ProxySetting {
    bool enabled = false;
    std::string server, port, username, password, bypass;

    std::string Print() const;
};

struct Info {
    std::string copyright, version, string, buildDate;
};

struct Message {
    std::string messageToken, defaultMessage, messageValues;
};

// A reply as the login dialogue handles it.
struct KvResponse {
    std::uint64_t status = 0;
    std::uint64_t state = 0;
    std::string content;  // raw JSON text of the reply's "content", empty when absent
    // The service's word that the login or tunnel it is in is another user's ("own": false): such a
    // login is never answered or taken up, and what it shows holds none of its secrets.
    bool others = false;
};

// Decoders (jsontext::Members): absent and null members stay empty, members of another type fail,
// unknown members are ignored.
kv::Result<VPNProfile> DecodeProfile(const Json& j);
kv::Result<Domain> DecodeDomain(const Json& j);
kv::Result<ClientCert> DecodeClientCert(const Json& j);
kv::Result<ServerCert> DecodeServerCert(const Json& j);
kv::Result<Connection> DecodeConnection(const Json& j);
kv::Result<Config> DecodeConfig(const Json& j);
kv::Result<ProxySetting> DecodeProxySetting(const Json& j);
kv::Result<Info> DecodeInfo(const Json& j);
kv::Result<Message> DecodeMessage(const Json& j);
kv::Result<Message> DecodeMessage(std::string_view text);

// A JSON list of records; null reads as an empty list.
template <class T>
kv::Result<std::vector<T>> DecodeList(const Json& j, kv::Result<T> (*one)(const Json&)) {
    return jsontext::DecodeList<T>(j, one);
}

// A JSON list of the caller's own records: the service lists root every user's profiles and
// certificates, each of another user with its "owner", and those are left out. Null reads as an
// empty list.
template <class T>
kv::Result<std::vector<T>> DecodeOwnList(const Json& j, kv::Result<T> (*one)(const Json&)) {
    if (!j.is_array()) return DecodeList<T>(j, one);
    Json own = Json::array();
    for (const Json& item : j)
        if (!item.is_object() || !item.contains("owner")) own.push_back(item);
    return DecodeList<T>(own, one);
}

// The caller's own profiles of a LoadProfileRequest reply ("content"."profiles"); a reply without
// that list reads as an empty list.
kv::Result<std::vector<VPNProfile>> DecodeProfileReply(std::string_view reply);

// The profile as JSON: "name", "server", "host" always, the others only when not empty.
Json ToJson(const VPNProfile& p);
// Compact JSON text of the profile; a name that is not valid UTF-8 keeps its bytes as they are.
std::string ToCompact(const VPNProfile& p);

// Protocol value set.
inline constexpr std::string_view kProtoAuto = "auto";
inline constexpr std::string_view kProtoSslvpn = "sslvpn";
inline constexpr std::string_view kProtoDtlsvpn = "dtlsvpn";
inline constexpr std::string_view kProtoWireguard = "wireguard";
extern const std::vector<std::string> AvailableProtocols;
std::string ProtocolString(std::string_view p);
std::string ProtocolLabel(std::string_view p);
std::vector<std::string> ProtocolAlias(std::string_view p);
std::string StringToProtocol(std::string_view text);

// BrowserType value set.
std::string BrowserLabel(std::string_view b);
// True for the five browsers that are started by their own name.
bool IsNamedBrowser(std::string_view b);

std::string formatBytes(std::int64_t n);
std::string formatThroughput(double bytesPerSecond);
std::string formatTimer(std::uint64_t seconds);

}  // namespace models
