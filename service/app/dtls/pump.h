// The DTLS session's loop, in the length-value mode of the tunnel's frames: a frame is a 4-byte
// big-endian length and a body, the body a bare IP packet or the keep-alive's "ping" (to the
// appliance) / "pong" (from it). It polls the UDP socket and the wake eventfd, and runs the
// keep-alive as a timer of the same loop, so the SSL object has this thread as its only user and a
// ping never interleaves with a data record.
//
// The device's side is the session's device thread (streamsession::Pump): it reads the device,
// splits super-packets of a device with offloads into MTU-sized packets and writes each behind its
// 4-byte length into batches of frames, which this loop sends one record each; the records of a turn
// leave together in one sendmmsg. The appliance's records, read in batches too, are a byte sequence
// like the SSL-VPN stream: they go through the stream's frame cutter, so one record may hold several
// frames and one frame may span several records, and their packets go to the device thread in
// batches (merged into one write per TCP flow on a device with offloads). A length beyond the
// cutter's bound drops every byte held (logged at debug, counted) and cutting starts again with the
// next record. While the device is quiet this loop reads it and writes lone packets to it itself.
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

    // Times the bytes held from the appliance were dropped for a frame length out of range.
    std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    // The loop: returns no error after Stop, else why the link or the device ended.
    kv::Result<void> Loop() override;
    kv::Result<void> loop();
    kv::Result<void> cutFrames();
    kv::Result<void> onFrame(ppp::ByteView frame);
    kv::Result<void> readLink();
    kv::Result<void> flush();
    kv::Result<void> flushLink();
    kv::Result<void> keepAlive();

    std::unique_ptr<Conn> conn_;
    std::string first_;
    streamsession::Counters& counters_;
    KeepAlive keepAlive_;
    UpHook up_;
    std::shared_ptr<netconf::TunInterface> tun_;
    std::atomic<std::uint64_t> dropped_{0};

    ppp::FrameCutter cutter_;              // the appliance's bytes, cut into frames
    std::unique_ptr<std::uint8_t[]> out_;  // frames of this loop's own device reads, and pings
    std::size_t outLen_ = 0;
    std::size_t outSent_ = 0;           // of out_, sent so far
    streamsession::RecordWrite write_;  // the SSL_write under way, if any
    bool writeWantsWrite_ = false;
    bool readWantsWrite_ = false;
    bool flushBlocked_ = false;  // gathered records wait for the socket
    bool readBlocked_ = false;   // the device thread has no room for another record's packets
};

}  // namespace dtls
