// What every session loop of a stream transport shares: the wake eventfd that a stop (or another
// thread's news) writes to, so the loop polls it beside its link and never relies on a close waking a
// blocked read, and the device side of the data path. A transport's pump derives from Pump and brings
// its own link, framing and record I/O.
//
// The device side: once the interface is up, StartDevice runs the device thread (tunpipe::Pipe) on
// it. That thread reads the device and hands the loop batches of ready frames (the transport's frame
// head, written by its FrameHead, before each packet), and writes to the device the packets the loop
// pushes into it; each direction waits when the other side's batches are all taken. While the device
// is quiet the loop reads it itself (DeviceReadFd, ReadDeviceHere) and writes lone packets to it
// itself (Publish with quiet), so a packet that comes alone costs no hand-over between the threads.
// The device thread has ended when Run returns, before the caller takes the device down.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <openssl/ssl.h>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"
#include "service/pkg/netconf/tun.h"
#include "service/pkg/tunoffload/tunoffload.h"
#include "service/pkg/tunpipe/tunpipe.h"

namespace streamsession {

// The largest packet read from a device without offloads.
inline constexpr std::size_t kTunReadSize = 10240;

// Free room a loop's buffer needs for one ReadDeviceHere with `headroom` bytes of frame head: the
// frames of a super-packet.
constexpr std::size_t DeviceReadRoom(std::size_t headroom) {
    return tunoffload::kReadSize + 64 * headroom;
}

// The record write a loop has under way. OpenSSL wants a write that gave WANT_WRITE or WANT_READ
// made again with the same arguments, so its length and its source (the loop's own frames or the
// device thread's batches) are kept until it has gone through, and the loop's next write is that one.
class RecordWrite {
  public:
    // What one write gave: the bytes written, or SSL_get_error's code.
    struct Outcome {
        std::size_t written = 0;
        int error = SSL_ERROR_NONE;
        // The write wants the socket and stays under way.
        bool Waits() const { return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ; }
    };

    // The bytes the next write starts at: the source of the write under way, else the loop's own
    // frames (`own`) while there are any, else the device thread's batches (none without a device).
    tunpipe::ByteView Next(tunpipe::ByteView own, tunpipe::Pipe* device);
    // The source Next chose is the device thread's batches.
    bool FromPipe() const { return fromPipe_; }
    // The length of the write under way; 0 when none is.
    std::size_t InFlight() const { return inflight_; }
    // One SSL_write of the first `len` bytes of `data`, which Next gave.
    Outcome Write(SSL* ssl, tunpipe::ByteView data, std::size_t len);

  private:
    std::size_t inflight_ = 0;
    bool fromPipe_ = false;
};

class Pump {
  public:
    virtual ~Pump();
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    // The loop: returns no error after Stop, else why the link or the device ended. However it
    // ends, the device thread has ended first.
    kv::Result<void> Run();
    // From any thread: makes Run return soon.
    void Stop();

  protected:
    Pump();

    // The transport's loop, run by Run.
    virtual kv::Result<void> Loop() = 0;

    bool Stopped() const { return stop_.load(); }
    // Polled by the loop beside its link; readable after a Stop or another thread's news (the
    // device thread's included).
    int WakeFd() const { return wakeFd_.Get(); }
    // The eventfd's error when it could not be made (the loop cannot run without it).
    kv::Result<void> WakeReady() const;
    // Takes what woke the loop.
    void TakeWake();
    // What the link's flush of its gathered records gave (true: all sent; false: the socket is full,
    // the rest waits for POLLOUT), its failure logged as a failed send.
    static kv::Result<bool> Flushed(kv::Result<bool> sent);
    // A record write that failed with `error`, logged as a failed send.
    static kv::Result<void> WriteFailed(const std::string& error);

    // Writes the frame head into the `headroom` bytes before `packet`; false drops the packet. Runs
    // on the thread that reads the device at the time.
    using FrameHead = std::function<bool(std::uint8_t* head, tunpipe::ByteView packet)>;
    // Starts the device thread on `tun`. Without a device (or one without a descriptor) nothing is
    // read and Device() stays null, so packets for it are dropped.
    kv::Result<void> StartDevice(const std::shared_ptr<netconf::TunInterface>& tun, std::size_t headroom,
                                 FrameHead frame);
    tunpipe::Pipe* Device() const { return pipe_.get(); }
    // Why the device thread ended, once it failed.
    kv::Result<void> DeviceHealthy() const;

    // poll(2), timed: a readiness after a sleep is a lone packet (or record), read once.
    int Poll(pollfd* fds, nfds_t count, int timeout) { return pollWait_.Poll(fds, count, timeout); }
    // The reads a loop tries on a readiness: 1 after a sleep, else `burst`.
    int Reads(int burst) const { return pollWait_.Reads(burst); }
    // The device to poll for reading while this loop reads it and `room` bytes of its buffer are free
    // for frames, else -1.
    int DeviceReadFd(std::size_t room) const;
    // On the device's readiness (`revents` of its poll entry): frames what it holds into `out`, and
    // gives the bytes framed, to be sent before the device thread's next batch.
    kv::Result<std::size_t> ReadDeviceHere(short revents, std::span<std::uint8_t> out);

  private:
    kv::UniqueFd wakeFd_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<tunpipe::Pipe> pipe_;  // once the interface is up
    std::size_t headroom_ = 0;
    tunpipe::PollWait pollWait_;
};

}  // namespace streamsession
