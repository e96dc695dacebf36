// The session's one I/O loop: PPP negotiation on the stream, then IP packets between the TUN device
// and the stream. It polls the TLS socket, the TUN descriptor (once the interface is up) and a wake
// eventfd, so the SSL object is used by this thread alone and a stop never relies on a close waking
// a blocked read.
//
// Data path: packets are read from the TUN device straight behind an 8-byte frame header in one
// preallocated output buffer, and frames that are waiting go out in one TLS write, whose records the
// stream gathers for one send; incoming frames are cut in place by ppp::FrameCutter. Nothing on it
// allocates or formats a log line.
//
// A device with offloads (TunInterface::VnetHdr) hands out TCP super-packets: each read is split
// into the MTU-sized packets it stands for, one frame each, so the stream carries what it carries
// without offloads. The IP packets of one stream read burst are gathered and written to the device
// with consecutive segments of a TCP flow merged into one write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"
#include "service/app/sslvpn/connection.h"
#include "service/app/tunnel/ppp/frame_cutter.h"
#include "service/app/tunnel/ppp/negotiator.h"
#include "service/pkg/netconf/tun.h"
#include "service/pkg/tunoffload/tunoffload.h"

namespace sslvpn {

// Payload bytes (IP packets without the PPP header) once PPP is open; read by the statistics while
// the loop counts, so relaxed atomics.
struct Counters {
    std::atomic<std::uint64_t> recv{0};
    std::atomic<std::uint64_t> sent{0};
    void Reset() {
        recv.store(0, std::memory_order_relaxed);
        sent.store(0, std::memory_order_relaxed);
    }
};

// The TUN reader's buffer: the largest packet taken in one read.
inline constexpr std::size_t kTunReadSize = 10240;
// Frames collected for one TLS write.
inline constexpr std::size_t kOutBufferSize = 256 * 1024;

inline constexpr const char* kErrWriteTunLength = "write tun packet length error";

class Pump {
  public:
    // Runs on the loop thread when the negotiation is done: brings the interface up and gives its
    // device, or null (then packets from the appliance are dropped and nothing is read).
    using UpHook = std::function<std::shared_ptr<netconf::TunInterface>(const ppp::Up& up)>;

    Pump(std::unique_ptr<TlsStream> stream, ppp::Negotiator negotiator, Counters& counters, UpHook up);
    ~Pump();
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    // The loop: returns no error after Stop, else why the stream or the device ended.
    kv::Result<void> Run();
    // From any thread: makes Run return soon.
    void Stop();

    // 1 negotiating, 3 open (the interface is up).
    int PppState() const { return pppState_.load(std::memory_order_relaxed); }
    // Wake-ups of the loop, and reads of the stream's socket, so far (statistics, tests).
    std::uint64_t Turns() const { return turns_.load(std::memory_order_relaxed); }
    std::uint64_t SocketReads() const { return stream_->SocketReads(); }

  private:
    kv::Result<void> readStream(bool& more);
    kv::Result<void> readBurst(bool& more);
    kv::Result<void> onFrame(ppp::ByteView frame);
    // One read of the device into `buf`: the packet's size, 0 when none waits, or the error.
    kv::Result<std::size_t> readDevice(std::uint8_t* buf, std::size_t size);
    kv::Result<void> readTun();
    kv::Result<void> readTunOffload();
    bool takeSegments();
    kv::Result<void> writeGathered();
    kv::Result<void> flush();
    kv::Result<void> sendGathered();
    void queue(ppp::ByteView frame);
    kv::Result<void> handle(ppp::Output out);

    std::unique_ptr<TlsStream> stream_;
    ppp::Negotiator negotiator_;
    Counters& counters_;
    UpHook up_;
    std::shared_ptr<netconf::TunInterface> tun_;
    int tunFd_ = -1;
    kv::UniqueFd wakeFd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> pppState_{0};
    std::atomic<std::uint64_t> turns_{0};

    ppp::FrameCutter cutter_;
    std::unique_ptr<std::uint8_t[]> out_;
    std::size_t outLen_ = 0;
    std::size_t inflight_ = 0;  // length of an SSL_write to retry with the same arguments
    bool writeWantsWrite_ = false;
    bool readWantsWrite_ = false;

    // With offloads (set when the interface comes up with them).
    bool offload_ = false;
    std::unique_ptr<std::uint8_t[]> tunIn_;          // one read: header and (super-)packet
    tunoffload::Segmenter segmenter_;                // over tunIn_; may hold packets for want of room
    std::unique_ptr<tunoffload::Coalescer> gather_;  // packets from the stream for the device
    std::unique_ptr<std::uint8_t[]> tunOut_;         // one write to the device
};

}  // namespace sslvpn
