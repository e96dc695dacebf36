// The WireGuard control client: reads a WireGuard device (its peers, their byte counters and last
// handshakes) through one interface with two back ends:
//   - the user-space API socket "/var/run/wireguard/<name>.sock" of a user-space implementation
//     (wireguard-go), asked with "get=1";
//   - generic netlink (family "wireguard", WG_CMD_GET_DEVICE) for a kernel device.
// Client::Open picks per device: the socket when one exists for the name, else netlink. Both back ends
// parse into the same Device record. Private and preshared keys are never kept.
//
// A device that does not exist fails with code ENODEV, so callers can tell "gone" from "unreadable".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/kv/error.h"

namespace wgctrl {

inline constexpr const char* kSocketDir = "/var/run/wireguard";

struct Peer {
    std::string publicKey;  // Base64
    std::string endpoint;   // "address:port" ("[v6]:port"), empty when none
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    std::int64_t lastHandshakeSec = 0;  // Unix time; 0: never
    std::int64_t lastHandshakeNsec = 0;
    int persistentKeepalive = 0;          // seconds
    std::vector<std::string> allowedIPs;  // "address/prefix"
};

struct Device {
    std::string name;
    std::string publicKey;  // Base64, empty when the device has no key
    int listenPort = 0;
    std::vector<Peer> peers;
};

// Parses the reply of "get=1" on the user-space API socket (up to and including "errno=N"). A non-zero
// errno fails with that code.
kv::Result<Device> ParseUapi(std::string_view reply, std::string name);

// Parses the messages of a WG_CMD_GET_DEVICE dump (one or more NLM_F_MULTI messages up to NLMSG_DONE,
// or an NLMSG_ERROR) for the family id `family`; peers split over several messages are joined.
kv::Result<Device> ParseNetlink(std::span<const std::uint8_t> messages, std::uint16_t family);

class Client {
  public:
    struct Options {
        std::string socketDir = kSocketDir;
    };
    // Opens the client (its generic netlink socket). Fails when that socket cannot be made.
    static kv::Result<Client> Open(Options options);
    static kv::Result<Client> Open() { return Open(Options{}); }

    // The device of that name from whichever back end serves it.
    kv::Result<Device> GetDevice(const std::string& name);

  private:
    struct Netlink;
    explicit Client(Options options, std::shared_ptr<Netlink> nl)
        : options_(std::move(options)), nl_(std::move(nl)) {}
    kv::Result<Device> viaSocket(const std::string& path, const std::string& name);
    kv::Result<Device> viaNetlink(const std::string& name);

    Options options_;
    std::shared_ptr<Netlink> nl_;
};

}  // namespace wgctrl
