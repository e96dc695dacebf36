// The TUN device's side of a tunnel on a thread of its own, so that the thread that owns the
// encrypted stream does only the stream's work.
//
// The device thread reads the device, splits super-packets of a device with offloads into
// MTU-sized packets (completing their checksums), and writes each packet behind a frame head of the
// caller's into a batch; batches of frames go to the stream thread through a ring. The other way,
// the stream thread pushes the IP packets it received into batches that the device thread writes to
// the device, with a TCP flow's consecutive segments merged on a device with offloads. While the
// device is quiet, the stream thread reads it and writes lone packets to it itself, so a packet that
// comes alone costs no hand-over between the threads.
//
// Both rings are single-producer single-consumer with a fixed number of batches: a full ring stops
// its producer (the device thread stops reading the device; the stream thread stops reading the
// stream), which is the back-pressure of each direction. A device whose queue is full (one that can
// refuse a plain write, such as a socket standing in for it) keeps the rest of its batch waiting
// until it has room, so the ring of packets fills and holds the stream back in turn. The stream
// thread is told through an eventfd of its own when a batch of frames arrives in an empty ring, when
// a batch of packets is handed back to a ring that was full, and when the device thread fails.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"
#include "service/pkg/tunoffload/tunoffload.h"

namespace tunpipe {

using ByteView = std::span<const std::uint8_t>;

inline constexpr const char* kErrWriteTunLength = "write tun packet length error";

// One read of a non-blocking device into `buf`: the size read, 0 when nothing waits, or the error.
kv::Result<std::size_t> ReadPacket(int fd, std::uint8_t* buf, std::size_t size);
// One IP packet written to a non-blocking device as it is (behind a zero header on a device with
// offloads): true when written, false when the device's queue was full and took nothing.
kv::Result<bool> WritePacket(int fd, bool vnetHdr, ByteView packet);
// The device writes of `gather` (at most `buf` bytes each), which is cleared; gives the packets
// written. A device that refuses a merged write gets every packet alone from then on.
kv::Result<std::size_t> WriteGathered(int fd, tunoffload::Coalescer& gather, std::span<std::uint8_t> buf);

// Times the wait of a loop's poll. A readiness that came after the loop slept a while is taken for
// a lone packet (or record) and read once, so that it costs no read that finds nothing after it;
// the next poll tells whether more followed. A loop that finds its descriptors ready without
// sleeping is busy and reads in bursts, where a read that finds nothing is rare.
class PollWait {
  public:
    // poll(2), timed.
    int Poll(pollfd* fds, nfds_t count, int timeout) {
        const auto start = std::chrono::steady_clock::now();
        const int n = ::poll(fds, count, timeout);
        slept_ = std::chrono::steady_clock::now() - start > kQuiet;
        return n;
    }
    bool Slept() const { return slept_; }
    // The reads to try on a readiness.
    int Reads(int burst) const { return slept_ ? 1 : burst; }

  private:
    // A poll that waited longer than this slept.
    static constexpr std::chrono::microseconds kQuiet{50};
    bool slept_ = false;
};

// A single-producer single-consumer ring of `count` batches of `size` bytes each. The producer
// fills the batch at the head and publishes it; the consumer takes the batch at the tail and
// releases it. Publish and Release say when the other side may be waiting for them.
class BatchRing {
  public:
    BatchRing(std::size_t count, std::size_t size);

    std::size_t BatchSize() const { return size_; }

    // Producer: the batch being filled, or null while every batch waits for the consumer.
    std::uint8_t* Head();
    // Producer: hands the head batch, holding `len` bytes, to the consumer. True when the consumer
    // may have found the ring empty.
    bool Publish(std::size_t len);
    // Consumer: the oldest published batch, empty when none waits.
    std::span<std::uint8_t> Tail();
    // Consumer: gives the tail batch back. True when the producer may have found the ring full.
    bool Release();
    // Every published batch released.
    bool Empty() const;

  private:
    std::size_t count_, size_;
    std::unique_ptr<std::uint8_t[]> data_;
    std::unique_ptr<std::size_t[]> lens_;
    // Batches published and released so far; head - tail batches wait. Sequentially consistent:
    // each side stores its own index and then reads the other's, so of two sides that pass each
    // other at least one sees the other's step and wakes it.
    std::atomic<std::uint64_t> head_{0}, tail_{0};
};

struct Options {
    int fd = -1;               // the device, non-blocking; the caller keeps it open until Stop
    bool vnetHdr = false;      // reads and writes carry a virtio_net_hdr (the device has offloads)
    std::size_t headroom = 0;  // bytes of frame head before each packet in a batch of frames
    std::size_t readSize = tunoffload::kMaxPacket;  // the largest packet read from a plain device
    // Writes the frame head into the `headroom` bytes before `packet`; false drops the packet.
    // Runs on the thread that reads the device at the time.
    std::function<bool(std::uint8_t* head, ByteView packet)> frame;
    int notifyFd = -1;  // the stream thread's eventfd
    std::size_t batches = 4;
    std::size_t batchSize = 256 * 1024;
};

class Pipe {
  public:
    explicit Pipe(Options options);
    ~Pipe();  // stops the device thread
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    kv::Result<void> Start();
    // Ends the device thread and waits for it; from the thread that started it. Batches not yet
    // taken are dropped.
    void Stop();

    // Stream thread, frames from the device: the unwritten rest of the oldest batch, empty when
    // none waits; Consumed(n) marks its first n bytes written.
    ByteView Outgoing();
    void Consumed(std::size_t n);

    // Stream thread, packets for the device. Reserve makes room for `bytes` of packets (their frames'
    // size is enough), handing the batch being filled to the device thread when it lacks the room;
    // false while the device thread is behind: wait for the eventfd and ask again. Push copies one
    // packet of at most tunoffload::kMaxPacket bytes, making room as Reserve does; false when it
    // finds none. Publish hands over what was pushed.
    //
    // With `quiet` (the stream thread has nothing else waiting) a few packets are written to the
    // device here instead, once the device thread has written every packet handed to it before: a
    // lone packet then costs no wake-up of the device thread, and no packet overtakes another. What
    // a full device refuses there goes to the device thread, which waits for its room.
    bool Reserve(std::size_t bytes);
    bool Push(ByteView packet);
    kv::Result<void> Publish(bool quiet = false);

    // Reading the device: the device thread reads it while packets keep coming; once a burst of its
    // finds only a few packets, or the device has been quiet for a moment, the stream thread reads
    // it itself (after taking every frame the device thread read), a few reads at a time, until it
    // finds more than those (then it goes back to the device thread). Between the two, one reads at
    // a time and frames leave in the order read.
    //
    // Stream thread: the device to poll for reading while this thread reads it, else -1. On its
    // readiness, ReadHere frames what the device holds into `out` (room for a 64 KiB super-packet's
    // frames keeps it whole) and gives the bytes framed, to be written before the next batch. With
    // `lone` (the stream thread slept before this readiness, see PollWait) it reads once, so a lone
    // packet costs no empty read; the device's next readiness tells whether more followed.
    int ReadFd() const;
    kv::Result<std::size_t> ReadHere(std::span<std::uint8_t> out, bool lone = false);

    // Why the device thread ended, once it failed.
    std::optional<kv::Error> Failure() const;
    // Packets written to the device.
    std::uint64_t PacketsToDevice() const { return toDevice_.load(std::memory_order_relaxed); }

  private:
    void run();
    kv::Result<void> writeBatches();
    kv::Result<bool> writePacket(ByteView packet);
    kv::Result<bool> writeOne(ByteView packet);
    kv::Result<void> writeGathered();
    void publishOut();
    void notify(int fd);
    void giveBack();
    void fail(kv::Error e);

    Options o_;
    BatchRing out_;        // frames, device thread to stream thread
    BatchRing in_;         // packets, stream thread to device thread
    kv::UniqueFd wakeFd_;  // the device thread's
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::atomic<std::uint64_t> toDevice_{0};
    std::atomic<std::uint64_t> handled_{0};  // packets of batches the device thread is done with
    std::atomic<bool> failed_{false};
    mutable std::mutex failMu_;
    std::optional<kv::Error> failure_;

    // Where framed packets go: a batch of frames of the device thread's (handed on when full), or
    // the stream thread's own buffer.
    struct Sink {
        std::uint8_t* base = nullptr;
        std::size_t len = 0, cap = 0;
        bool batches = false;
    };
    enum Reader { kDeviceThread, kStreamThread };
    bool room(Sink& s, std::size_t bytes);
    bool takeSegments(Sink& s);
    kv::Result<bool> readDevice(Sink& s, int reads);
    std::atomic<int> reader_{kDeviceThread};

    // The reader of the device (the segmenter and its read buffer go with the reading).
    Sink batch_{nullptr, 0, 0, true};          // the device thread's batch of frames being filled
    std::unique_ptr<std::uint8_t[]> readBuf_;  // one read of a device with offloads
    tunoffload::Segmenter segmenter_;
    std::uint64_t framed_ = 0;  // packets framed so far
    std::unique_ptr<tunoffload::Coalescer> gather_;
    std::unique_ptr<std::uint8_t[]> writeBuf_;  // one merged write
    std::size_t inPos_ = 0;                     // bytes of the oldest batch of packets written so far
    bool deviceFull_ = false;  // the device refused a packet for want of room: wait for POLLOUT

    // Stream thread.
    ByteView outgoing_;  // the tail batch of frames, as far as written
    std::uint8_t* inHead_ = nullptr;
    std::size_t inLen_ = 0;
    std::size_t inCount_ = 0;      // packets in the batch being filled
    std::uint64_t published_ = 0;  // packets handed to the device thread
};

}  // namespace tunpipe
