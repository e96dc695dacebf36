#include "service/app/dtls/pump.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>

#include "service/app/streamsession/link.h"
#include "service/pkg/logger/logger.h"

namespace dtls {

namespace {

using Clock = std::chrono::steady_clock;

// Records read per wake-up before the other direction gets its turn.
constexpr int kBurst = 64;
constexpr std::size_t kLength = 4;
// The most one record gives: the packets of one read fit in this much of the device thread's room.
constexpr std::size_t kMaxRecord = 16 * 1024;
// This loop's own frames: one device read's, and a ping.
constexpr std::size_t kOutSize = streamsession::DeviceReadRoom(kLength) + sizeof kPing;

// Without a queued error the socket's errno tells why (none: the peer's end).
std::string sslError(const char* what) {
    return fmt::format("{}: {}", what,
                       streamsession::TakeSslError(errno ? kv::ErrnoText(errno) : std::string("EOF")));
}

void putLength(std::uint8_t* p, std::size_t n) {
    p[0] = static_cast<std::uint8_t>(n >> 24);
    p[1] = static_cast<std::uint8_t>(n >> 16);
    p[2] = static_cast<std::uint8_t>(n >> 8);
    p[3] = static_cast<std::uint8_t>(n);
}

// The length of the first frame of `frames` (made by this loop or its device thread), length
// field included.
std::size_t frameSize(ppp::ByteView frames) {
    const std::uint8_t* p = frames.data();
    return kLength +
           ((std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3]);
}

}  // namespace

KeepAlive::KeepAlive(KeepAliveTimings timings, Clock::time_point now)
    : t_(timings), deadline_(now + t_.period) {}

KeepAlive::Action KeepAlive::OnTimer(Clock::time_point now, std::uint64_t received) {
    if (now < deadline_) return Action::kNone;
    if (sent_ == 0) {
        baseline_ = received;
    } else if (received != baseline_) {
        sent_ = 0;
        deadline_ = now + t_.period;
        return Action::kNone;
    } else if (sent_ >= t_.pings) {
        return Action::kDead;
    }
    ++sent_;
    deadline_ = now + t_.answerWait;
    return Action::kPing;
}

Pump::Pump(std::unique_ptr<Conn> conn, std::string first, streamsession::Counters& counters,
           KeepAliveTimings keepAlive, UpHook up)
    : conn_(std::move(conn)),
      first_(std::move(first)),
      counters_(counters),
      keepAlive_(keepAlive, Clock::now()),
      up_(std::move(up)),
      out_(std::make_unique_for_overwrite<std::uint8_t[]>(kOutSize)) {}

Pump::~Pump() = default;

kv::Result<void> Pump::cutFrames() {
    for (;;) {
        auto f = cutter_.Next();
        if (!f) {
            // Over datagrams a length out of range means lost or foreign bytes, not a broken link:
            // what is held is dropped, and the next record starts a frame again.
            dropped_.fetch_add(1, std::memory_order_relaxed);
            logger::Debugf("DTLS - Dropped {} bytes received from the server: {}", cutter_.Pending(),
                           f.error());
            cutter_.Reset();
            return {};
        }
        if (!*f) return {};
        if (auto r = onFrame(**f); !r) return r;
    }
}

kv::Result<void> Pump::onFrame(ppp::ByteView frame) {
    const ppp::ByteView body = frame.subspan(kLength);
    counters_.recv.fetch_add(body.size(), std::memory_order_relaxed);
    if (body.size() == 4 && std::memcmp(body.data(), "pong", 4) == 0) {
        logger::Debugf("DTLS - Received pong packet: {}", fmt::join(frame, " "));
        return {};
    }
    // Only IP packets reach the device; anything else would make its write fail.
    if (!ppp::IPProtocolOf(body)) {
        logger::Debugf("DTLS - Dropped a frame of {} bytes from the server: not an IP packet", body.size());
        return {};
    }
    // A read reserves room for the packets of its record; a packet that finds none (one that came
    // with the request's answer, while the device thread is behind) is lost like a packet on a link.
    if (auto* device = Device()) (void)device->Push(body);
    return {};
}

kv::Result<void> Pump::readLink() {
    SSL* ssl = conn_->Ssl();
    auto* device = Device();
    readWantsWrite_ = false;
    kv::Result<void> result;
    const int reads = Reads(kBurst);
    for (int i = 0; i < kBurst && result; ++i) {
        // Past its reads the burst ends unless the library still holds records of the last datagram,
        // or datagrams already taken from the socket wait for it.
        if (i >= reads && !SSL_has_pending(ssl) && !conn_->ReadsPending()) break;
        // The packets of one record fit in what the device thread has free, or the link waits.
        if (device && !device->Reserve(cutter_.Pending() + kMaxRecord)) {
            readBlocked_ = true;
            break;
        }
        ERR_clear_error();
        errno = 0;
        // The cutter always has room for a whole record (16 KiB at most) behind the bytes it holds.
        auto space = cutter_.WritableSpace();
        int n = SSL_read(ssl, space.data(), static_cast<int>(std::min(space.size(), kMaxRecord)));
        if (n <= 0) {
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_READ) break;
            if (e == SSL_ERROR_WANT_WRITE) {
                readWantsWrite_ = true;
                break;
            }
            logger::Errorf("Failed to read data from server connection, the err is {}",
                           e == SSL_ERROR_ZERO_RETURN ? std::string("EOF") : sslError("read"));
            result = e == SSL_ERROR_ZERO_RETURN ? kv::Fail("EOF") : kv::Fail(sslError("read"));
            break;
        }
        cutter_.Commit(static_cast<std::size_t>(n));
        result = cutFrames();
    }
    if (device) {
        // With nothing else to do, a lone packet goes to the device from here.
        const bool quiet = !readBlocked_ && !SSL_has_pending(ssl) && !conn_->ReadsPending() &&
                           outSent_ == outLen_ && device->Outgoing().empty();
        if (auto w = device->Publish(quiet); result && !w) return w;
    }
    return result;
}

// This loop's own frames first, then the device thread's batches, one record a frame; the records
// are kept and leave together at the end.
kv::Result<void> Pump::flush() {
    SSL* ssl = conn_->Ssl();
    auto* device = Device();
    writeWantsWrite_ = false;
    for (;;) {
        // A write that wanted the socket is retried with the same arguments before anything else.
        const ppp::ByteView data =
            write_.Next(ppp::ByteView(out_.get() + outSent_, outLen_ - outSent_), device);
        if (data.empty()) break;
        const std::size_t len = write_.InFlight() ? write_.InFlight() : frameSize(data);
        errno = 0;
        const auto w = write_.Write(ssl, data, len);
        if (w.Waits()) {
            writeWantsWrite_ = w.error == SSL_ERROR_WANT_WRITE;
            break;
        }
        if (!w.written) return WriteFailed(sslError("write"));
        if (write_.FromPipe()) {
            device->Consumed(len);
        } else if ((outSent_ += len) == outLen_) {
            outSent_ = outLen_ = 0;
        }
    }
    return flushLink();
}

kv::Result<void> Pump::flushLink() {
    auto sent = Flushed(conn_->FlushWrites());
    if (!sent) return std::unexpected(sent.error());
    flushBlocked_ = !*sent;
    return {};
}

kv::Result<void> Pump::keepAlive() {
    const auto now = Clock::now();
    if (now < keepAlive_.Deadline()) return {};
    const std::uint64_t received = counters_.recv.load(std::memory_order_relaxed);
    switch (keepAlive_.OnTimer(now, received)) {
        case KeepAlive::Action::kNone:
            logger::Debugf("DTLS - connection is alive");
            return {};
        case KeepAlive::Action::kDead:
            logger::Errorf(
                "DTLS - Not received pong message, dtls connection is broken, trying to reconnect...");
            return kv::Fail(kErrLinkDead);
        case KeepAlive::Action::kPing:
            break;
    }
    logger::Debugf("DTLS - Keep Alive task is running, trying to check if DTLS connection is alive...");
    logger::Debugf("DTLS - The last recorded recvBytes is {}", received);
    if (kOutSize - outLen_ < sizeof kPing) {
        // The link holds back this loop's frames: the ping is lost like one the link dropped.
        logger::Errorf("DTLS - Failed to send ping package to server: {}", "write would block");
        return {};
    }
    // Sent with the turn's other records.
    std::memcpy(out_.get() + outLen_, kPing, sizeof kPing);
    outLen_ += sizeof kPing;
    counters_.sent.fetch_add(4, std::memory_order_relaxed);
    return {};
}

kv::Result<void> Pump::Loop() {
    auto r = loop();
    logger::Debugf("The main loop for read/write tun is done");
    return r;
}

kv::Result<void> Pump::loop() {
    if (auto ready = WakeReady(); !ready) return ready;
    tun_ = up_ ? up_() : nullptr;
    if (!tun_) return {};
    auto started = StartDevice(tun_, kLength, [this](std::uint8_t* head, ppp::ByteView packet) {
        if (!ppp::IPProtocolOf(packet)) return false;  // neither IPv4 nor IPv6: dropped
        putLength(head, packet.size());
        counters_.sent.fetch_add(packet.size(), std::memory_order_relaxed);
        return true;
    });
    if (!started) return started;
    if (!first_.empty()) {
        (void)cutter_.Feed(
            ppp::ByteView(reinterpret_cast<const std::uint8_t*>(first_.data()), first_.size()));
        auto r = cutFrames();
        first_.clear();
        if (!r) return r;
        if (auto* device = Device()) (void)device->Publish();
    }
    // The records of a turn go out together at its end; the datagrams waiting are read together.
    conn_->BatchDatagrams();
    while (!Stopped()) {
        if (auto healthy = DeviceHealthy(); !healthy) return healthy;
        // The device thread gave back a batch: the link is read again, the datagrams taken first.
        if (readBlocked_ && Device()->Reserve(cutter_.Pending() + kMaxRecord)) readBlocked_ = false;
        if (auto r = keepAlive(); !r) return r;
        if (auto r = flush(); !r) return r;
        pollfd fds[3];
        fds[0] = {WakeFd(), POLLIN, 0};
        short linkEv = readBlocked_ ? 0 : POLLIN;
        if (writeWantsWrite_ || readWantsWrite_ || flushBlocked_) linkEv |= POLLOUT;
        fds[1] = {conn_->Fd(), linkEv, 0};
        // While the device is quiet this loop reads it itself, with room for a super-packet's frames.
        nfds_t count = 2;
        if (const int deviceFd = DeviceReadFd(kOutSize - outLen_); deviceFd >= 0)
            fds[count++] = {deviceFd, POLLIN, 0};
        // Datagrams read from the socket but left by the last burst are taken without waiting.
        const bool unread = !readBlocked_ && conn_->ReadsPending();
        int timeout = 0;
        if (!unread) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(keepAlive_.Deadline() - Clock::now())
                    .count();
            timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
        }
        int n = Poll(fds, count, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kv::FailErrno("poll", errno);
        }
        if (fds[0].revents) {
            // A stop, or the device thread's news: taken at the top of the next turn.
            TakeWake();
            if (Stopped()) break;
        }
        if (fds[1].revents & POLLOUT) {
            if (auto r = flushLink(); !r) return r;
        }
        if (!readBlocked_ && ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) || unread)) {
            if (auto r = readLink(); !r) return r;
        }
        if (count == 3) {
            auto framed = ReadDeviceHere(fds[2].revents,
                                         std::span<std::uint8_t>(out_.get() + outLen_, kOutSize - outLen_));
            if (!framed) return std::unexpected(framed.error());
            outLen_ += *framed;
        }
    }
    return {};
}

}  // namespace dtls
