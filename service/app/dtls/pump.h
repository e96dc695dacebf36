// The DTLS session's one I/O loop, in the length-value mode of the tunnel's frames: a frame is a
// 4-byte big-endian length and a body, the body a bare IP packet or the keep-alive's "ping" (to the
// appliance) / "pong" (from it). It polls the UDP socket, the TUN descriptor and the wake eventfd, and
// runs the keep-alive as a timer of the same loop, so the SSL object has this thread as its only
// user and a ping never interleaves with a data record.
//
// Data path: a packet is read from the TUN device straight behind the 4-byte length in one buffer
// and leaves as one record. The appliance's records are a byte sequence like the SSL-VPN stream:
// they go through the stream's frame cutter, so one record may hold several frames and one frame may
// span several records. A length beyond the cutter's bound drops every byte held (logged at debug,
// counted) and cutting starts again with the next record. With TUN offloads a super-packet read from
// the device is cut into its MTU-sized packets, one record each, and the packets of one read burst
// from the appliance are written to the device with consecutive TCP segments merged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/kv/error.h"
#include "service/app/dtls/conn.h"
#include "service/app/streamsession/pump.h"
#include "service/app/streamsession/session_state.h"
#include "service/app/tunnel/ppp/frame_cutter.h"
#include "service/pkg/netconf/tun.h"
#include "service/pkg/tunoffload/tunoffload.h"
#include "service/pkg/tunpipe/tunpipe.h"

namespace dtls {

inline constexpr const char* kErrLinkDead = "dtls connection is broken";

// The keep-alive: after `period` without a check, up to `pings` pings `answerWait` apart until the
// received-bytes counter moves; any received body (a "pong" or a packet) is an answer.
struct KeepAliveTimings {
    std::chrono::milliseconds period{30'000};
    int pings = 5;
    std::chrono::milliseconds answerWait{1'000};
};

// The keep-alive's timer, without I/O: the loop calls OnTimer once Deadline() has passed.
class KeepAlive {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Action { kNone, kPing, kDead };

    KeepAlive(KeepAliveTimings timings, Clock::time_point now);
    Clock::time_point Deadline() const { return deadline_; }
    // `received`: the received-bytes counter now.
    Action OnTimer(Clock::time_point now, std::uint64_t received);

  private:
    KeepAliveTimings t_;
    Clock::time_point deadline_;
    int sent_ = 0;  // pings of the current check; 0 between checks
    std::uint64_t baseline_ = 0;
};

// The ping record.
inline constexpr std::uint8_t kPing[8] = {0, 0, 0, 4, 'p', 'i', 'n', 'g'};

class Pump final : public streamsession::Pump {
  public:
    // Runs first on the loop thread: brings the interface up and gives its device, or null to end
    // the loop at once (the set-up failed and has asked for the session's stop).
    using UpHook = std::function<std::shared_ptr<netconf::TunInterface>()>;

    // `first`: bytes that arrived with the tunnel-mode request's answer (may be empty).
    Pump(std::unique_ptr<Conn> conn, std::string first, streamsession::Counters& counters,
         KeepAliveTimings keepAlive, UpHook up);
    ~Pump() override;

    // The loop: returns no error after Stop, else why the link or the device ended.
    kv::Result<void> Run() override;

    // Times the bytes held from the appliance were dropped for a frame length out of range.
    std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    kv::Result<void> loop();
    kv::Result<void> cutFrames();
    kv::Result<void> onFrame(ppp::ByteView frame);
    kv::Result<void> readLink();
    kv::Result<void> readTun();
    kv::Result<void> sendPacket(std::size_t size);
    kv::Result<void> retryWrite();
    kv::Result<void> flushLink();
    kv::Result<void> writeGathered();
    kv::Result<void> keepAlive();

    std::unique_ptr<Conn> conn_;
    std::string first_;
    streamsession::Counters& counters_;
    KeepAlive keepAlive_;
    UpHook up_;
    std::shared_ptr<netconf::TunInterface> tun_;
    int tunFd_ = -1;
    std::atomic<std::uint64_t> dropped_{0};

    ppp::FrameCutter cutter_;              // the appliance's bytes, cut into frames
    std::unique_ptr<std::uint8_t[]> out_;  // the length field and one packet for the appliance
    std::size_t pending_ = 0;              // a record whose write waits for the socket
    bool wantsWrite_ = false;
    bool flushBlocked_ = false;  // gathered records wait for the socket

    // A lone packet, or datagram, that woke the loop is read alone: no empty read after it.
    tunpipe::PollWait pollWait_;

    bool offload_ = false;
    std::unique_ptr<std::uint8_t[]> tunIn_;  // one device read: header and (super-)packet
    tunoffload::Segmenter segmenter_;
    std::unique_ptr<tunoffload::Coalescer> gather_;
    std::unique_ptr<std::uint8_t[]> tunOut_;
};

}  // namespace dtls
