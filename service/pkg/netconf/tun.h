// The layer-3 TUN device of the tunnel: no packet-information header (one read = one IP packet),
// not persistent (closing it removes the interface with its addresses and routes), non-blocking.
// Opened with offloads, every read and write starts with a struct virtio_net_hdr instead, and one
// of them may carry a TCP super-packet of up to 64 KiB (see service/pkg/tunoffload).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"

namespace netconf {

inline constexpr const char* kTunName = "vltr_ssltunnel";
inline constexpr const char* kTunDevicePath = "/dev/net/tun";

class TunInterface {
  public:
    // Opens the TUN driver (O_CLOEXEC|O_NONBLOCK) and creates the interface (IFF_TUN|IFF_NO_PI).
    // With `offload`, also IFF_VNET_HDR and TUNSETOFFLOAD (TUN_F_CSUM|TUN_F_TSO4|TUN_F_TSO6); a
    // kernel that refuses either gets the plain device (VnetHdr() tells which).
    static kv::Result<std::shared_ptr<TunInterface>> Open(std::string_view name = kTunName,
                                                          const std::string& devicePath = kTunDevicePath,
                                                          bool offload = false);
    // Wraps an already open descriptor (tests hand in one end of a socketpair); takes ownership.
    // `vnetHdr`: its reads and writes carry the virtio_net_hdr.
    static kv::Result<std::shared_ptr<TunInterface>> Adopt(int fd, std::string name, bool vnetHdr = false);
    ~TunInterface();
    TunInterface(const TunInterface&) = delete;
    TunInterface& operator=(const TunInterface&) = delete;

    // The name the kernel gave the interface (IFACE of every command).
    const std::string& Name() const { return name_; }
    // Every read and write starts with a struct virtio_net_hdr (the device has offloads).
    bool VnetHdr() const { return vnetHdr_; }
    // The descriptor for callers that poll it themselves; -1 once closed. Do not close it.
    int Fd() const;

    // Waits for one packet and reads it whole into `buf` (with the header when VnetHdr()); fails with "tun
    // interface is closed" once Close has been called (Close wakes a waiting Read).
    kv::Result<std::size_t> Read(std::span<std::uint8_t> buf);
    // Writes one packet in one write; returns the byte count the kernel took.
    kv::Result<std::size_t> Write(std::span<const std::uint8_t> packet);

    // Wakes every waiting Read/Write, waits until they have left, then closes the descriptor.
    // Only the first call closes; later calls return without touching any descriptor.
    kv::Result<void> Close();
    bool Closed() const;

  private:
    TunInterface(kv::UniqueFd fd, kv::UniqueFd wakeFd, std::string name, bool vnetHdr);
    bool enter();
    void leave();

    mutable std::mutex mu_;
    std::condition_variable idle_;
    kv::UniqueFd fd_;
    kv::UniqueFd wakeFd_;  // eventfd that wakes poll() at Close
    int active_ = 0;
    bool closing_ = false;
    std::string name_;
    bool vnetHdr_;
};

}  // namespace netconf
