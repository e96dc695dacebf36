// The session's stream loop: PPP negotiation on the stream, then IP packets between the TUN device
// and the stream. It polls the TLS socket and the wake eventfd (streamsession::Pump), so the SSL
// object is used by this thread alone.
//
// Once the interface is up, the device's side runs on a thread of its own (streamsession::Pump's
// device thread): it reads the device, splits super-packets of a device with offloads into MTU-sized
// packets, and hands batches of ready frames to this loop, which sends them in TLS writes whose
// records the stream gathers for one send; incoming frames are cut in place by ppp::FrameCutter and
// their packets handed to the device thread in batches, which merges a TCP flow's consecutive
// segments into one write on a device with offloads. Each direction waits when the other side's
// batches are all taken. While the device is quiet this loop reads it and writes lone packets to it
// itself. Nothing on the data path allocates or formats a log line.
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
#include "service/app/sslvpn/connection.h"
#include "service/app/streamsession/pump.h"
#include "service/app/streamsession/session_state.h"
#include "service/app/tunnel/ppp/frame_cutter.h"
#include "service/app/tunnel/ppp/negotiator.h"
#include "service/pkg/logger/repeats.h"
#include "service/pkg/netconf/tun.h"
#include "service/pkg/tunpipe/tunpipe.h"

namespace sslvpn {

// Control frames, and the frames of the loop's own device reads, waiting for a TLS write.
inline constexpr std::size_t kOutBufferSize = 160 * 1024;

class Pump final : public streamsession::Pump {
  public:
    // Runs on the loop thread when the negotiation is done: brings the interface up and gives its
    // device, or null (then packets from the appliance are dropped and nothing is read). The device
    // thread uses the device until Run returns.
    using UpHook = std::function<std::shared_ptr<netconf::TunInterface>(const ppp::Up& up)>;

    // `counters`: payload bytes (IP packets without the PPP header) once PPP is open.
    Pump(std::unique_ptr<TlsStream> stream, ppp::Negotiator negotiator, streamsession::Counters& counters,
         UpHook up);
    ~Pump() override;

    // 1 negotiating, 3 open (the interface is up).
    int PppState() const { return pppState_.load(std::memory_order_relaxed); }
    // Wake-ups of the loop, and reads of the stream's socket, so far (statistics, tests).
    std::uint64_t Turns() const { return turns_.load(std::memory_order_relaxed); }
    std::uint64_t SocketReads() const { return stream_->SocketReads(); }
    // The device is quiet and this loop reads it itself (tests).
    bool ReadsDevice() const { return readsDevice_.load(std::memory_order_relaxed); }

  private:
    // The loop: returns no error after Stop, else why the stream or the device ended.
    kv::Result<void> Loop() override;
    kv::Result<void> loop();
    kv::Result<void> readStream(bool& more);
    kv::Result<void> readBurst(bool& more);
    kv::Result<void> onFrame(ppp::ByteView frame);
    kv::Result<void> flush();
    kv::Result<void> sendGathered();
    void queue(ppp::ByteView frame);
    kv::Result<void> handle(ppp::Output out);

    std::unique_ptr<TlsStream> stream_;
    ppp::Negotiator negotiator_;
    streamsession::Counters& counters_;
    UpHook up_;
    std::shared_ptr<netconf::TunInterface> tun_;
    std::atomic<int> pppState_{0};
    std::atomic<std::uint64_t> turns_{0};
    std::atomic<bool> readsDevice_{false};

    ppp::FrameCutter cutter_;
    std::unique_ptr<std::uint8_t[]> out_;  // control frames and frames read here
    std::size_t outLen_ = 0;
    streamsession::RecordWrite write_;  // the SSL_write under way, if any
    bool writeWantsWrite_ = false;
    bool readWantsWrite_ = false;
    bool readBlocked_ = false;  // the device thread has no room for another read's packets
    // The lines that the appliance's frames cause once the link is open (a flood of frames of one
    // kind writes its line once); the counts follow when the loop ends.
    logger::Repeats lines_;
};

}  // namespace sslvpn
