#include "service/app/dtls/pump.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>

#include "service/pkg/logger/logger.h"
#include "service/pkg/tunpipe/tunpipe.h"

namespace dtls {

namespace {

using Clock = std::chrono::steady_clock;

// Records (and TUN reads) taken per wake-up before the other direction gets its turn.
constexpr int kBurst = 64;
constexpr std::size_t kLength = 4;
using streamsession::kTunReadSize;
// The largest packet a device read gives: a plain read, or one segment of a super-packet.
constexpr std::size_t kMaxOut = kLength + std::max(kTunReadSize, tunoffload::kMaxPacket);

std::string sslError(const char* what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return fmt::format("{}: {}", what, errno ? kv::ErrnoText(errno) : std::string("EOF"));
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

void putLength(std::uint8_t* p, std::size_t n) {
    p[0] = static_cast<std::uint8_t>(n >> 24);
    p[1] = static_cast<std::uint8_t>(n >> 16);
    p[2] = static_cast<std::uint8_t>(n >> 8);
    p[3] = static_cast<std::uint8_t>(n);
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
      out_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxOut)) {}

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
    if (tunFd_ < 0) return {};
    if (offload_) {
        if (gather_->Add(body)) return {};
        if (auto r = writeGathered(); !r) return r;
        (void)gather_->Add(body);
        return {};
    }
    auto written = tunpipe::WritePacket(tunFd_, false, body);
    if (!written) return std::unexpected(written.error());
    return {};
}

kv::Result<void> Pump::writeGathered() {
    auto written = tunpipe::WriteGathered(
        tunFd_, *gather_,
        std::span<std::uint8_t>(tunOut_.get(), tunoffload::kVnetHdrSize + tunoffload::kMaxPacket));
    if (!written) return std::unexpected(written.error());
    return {};
}

kv::Result<void> Pump::readLink() {
    SSL* ssl = conn_->Ssl();
    wantsWrite_ = false;
    kv::Result<void> result;
    const int reads = pollWait_.Reads(kBurst);
    for (int i = 0; i < kBurst && result; ++i) {
        // Past its reads the burst ends unless the library still holds records of the last datagram,
        // or datagrams already taken from the socket wait for it.
        if (i >= reads && !SSL_has_pending(ssl) && !conn_->ReadsPending()) break;
        ERR_clear_error();
        errno = 0;
        // The cutter always has room for a whole record (16 KiB at most) behind the bytes it holds.
        auto space = cutter_.WritableSpace();
        int n = SSL_read(ssl, space.data(), static_cast<int>(space.size()));
        if (n <= 0) {
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_READ) break;
            if (e == SSL_ERROR_WANT_WRITE) {
                wantsWrite_ = true;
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
    if (offload_ && !gather_->Empty()) {
        auto w = writeGathered();
        if (result && !w) return w;
    }
    return result;
}

kv::Result<void> Pump::sendPacket(std::size_t size) {
    putLength(out_.get(), size);
    counters_.sent.fetch_add(size, std::memory_order_relaxed);
    pending_ = kLength + size;
    return retryWrite();
}

kv::Result<void> Pump::retryWrite() {
    if (pending_ == 0) return {};
    SSL* ssl = conn_->Ssl();
    wantsWrite_ = false;
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl, out_.get(), static_cast<int>(pending_));
    if (n > 0) {
        pending_ = 0;
        return {};
    }
    int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        wantsWrite_ = e == SSL_ERROR_WANT_WRITE;
        return {};
    }
    auto err = sslError("write");
    logger::Errorf("Failed to send PPP packet, the err is {}", err);
    return kv::Fail(err);
}

kv::Result<void> Pump::flushLink() {
    auto sent = conn_->FlushWrites();
    if (!sent) {
        logger::Errorf("Failed to send PPP packet, the err is {}", sent.error());
        return std::unexpected(sent.error());
    }
    flushBlocked_ = !*sent;
    return {};
}

kv::Result<void> Pump::readTun() {
    int reads = pollWait_.Reads(kBurst);
    for (int i = 0; i < kBurst && pending_ == 0; ++i) {
        if (offload_) {
            if (!segmenter_.Pending()) {
                if (reads-- == 0) return {};
                auto n = tunpipe::ReadPacket(tunFd_, tunIn_.get(), tunoffload::kReadSize);
                if (!n) return std::unexpected(n.error());
                if (*n == 0) return {};
                // A read it cannot split is dropped, like a corrupt packet.
                if (!segmenter_.Start(ppp::ByteView(tunIn_.get(), *n))) continue;
                if (!segmenter_.Pending()) continue;
            }
            const std::size_t size = segmenter_.NextSize();
            if (kLength + size > kMaxOut) return kv::Fail("read tun: packet too large");
            segmenter_.Next(std::span<std::uint8_t>(out_.get() + kLength, size));
            if (!ppp::IPProtocolOf(ppp::ByteView(out_.get() + kLength, size))) continue;
            if (auto r = sendPacket(size); !r) return r;
            continue;
        }
        if (reads-- == 0) return {};
        auto n = tunpipe::ReadPacket(tunFd_, out_.get() + kLength, kTunReadSize);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        if (!ppp::IPProtocolOf(ppp::ByteView(out_.get() + kLength, *n))) continue;
        if (auto r = sendPacket(*n); !r) return r;
    }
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
    if (pending_ != 0) {
        // A data record waits for the socket: the ping is lost like one the link dropped.
        logger::Errorf("DTLS - Failed to send ping package to server: {}", "write would block");
        return {};
    }
    ERR_clear_error();
    int n = SSL_write(conn_->Ssl(), kPing, sizeof kPing);
    if (n <= 0) {
        int e = SSL_get_error(conn_->Ssl(), n);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) {
            logger::Errorf("DTLS - Failed to send ping package to server: {}", sslError("write"));
        } else {
            // The library keeps a record it could not send; retried with the same arguments.
            std::memcpy(out_.get(), kPing, sizeof kPing);
            pending_ = sizeof kPing;
            wantsWrite_ = e == SSL_ERROR_WANT_WRITE;
            counters_.sent.fetch_add(4, std::memory_order_relaxed);
        }
        return {};
    }
    counters_.sent.fetch_add(4, std::memory_order_relaxed);
    return {};
}

kv::Result<void> Pump::Run() {
    auto r = loop();
    logger::Debugf("The main loop for read/write tun is done");
    return r;
}

kv::Result<void> Pump::loop() {
    if (auto ready = WakeReady(); !ready) return ready;
    tun_ = up_ ? up_() : nullptr;
    if (!tun_) return {};
    tunFd_ = streamsession::NonBlockingDevice(tun_);
    offload_ = tunFd_ >= 0 && tun_->VnetHdr();
    if (offload_) {
        tunIn_ = std::make_unique_for_overwrite<std::uint8_t[]>(tunoffload::kReadSize);
        tunOut_ =
            std::make_unique_for_overwrite<std::uint8_t[]>(tunoffload::kVnetHdrSize + tunoffload::kMaxPacket);
        gather_ = std::make_unique<tunoffload::Coalescer>();
    }
    if (!first_.empty()) {
        (void)cutter_.Feed(
            ppp::ByteView(reinterpret_cast<const std::uint8_t*>(first_.data()), first_.size()));
        auto r = cutFrames();
        if (r && offload_ && !gather_->Empty()) r = writeGathered();
        first_.clear();
        if (!r) return r;
    }
    // The records of a turn (its device reads' packets, a ping) go out together at its end; the
    // datagrams waiting are read together.
    conn_->BatchDatagrams();
    while (!Stopped()) {
        if (auto r = keepAlive(); !r) return r;
        if (auto r = flushLink(); !r) return r;
        pollfd fds[3];
        fds[0] = {WakeFd(), POLLIN, 0};
        fds[1] = {conn_->Fd(), static_cast<short>(POLLIN | (wantsWrite_ || flushBlocked_ ? POLLOUT : 0)), 0};
        nfds_t count = 2;
        const bool tunRoom = pending_ == 0;
        if (tunFd_ >= 0 && tunRoom) fds[count++] = {tunFd_, POLLIN, 0};
        // A super-packet's segments left for want of room go out before the device is read again,
        // and datagrams read from the socket but left by the last burst are taken without waiting.
        const bool unread = conn_->ReadsPending();
        int timeout = (offload_ && segmenter_.Pending() && tunRoom) || unread ? 0 : -1;
        if (timeout != 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(keepAlive_.Deadline() - Clock::now())
                    .count();
            timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
        }
        int n = pollWait_.Poll(fds, count, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kv::FailErrno("poll", errno);
        }
        if (fds[0].revents) {
            TakeWake();
            continue;  // the loop condition sees the stop
        }
        if (fds[1].revents & POLLOUT) {
            if (auto r = flushLink(); !r) return r;
            if (auto r = retryWrite(); !r) return r;
        }
        if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) || unread) {
            if (auto r = readLink(); !r) return r;
        }
        if (pending_ == 0 && ((count == 3 && fds[2].revents) || (offload_ && segmenter_.Pending()))) {
            if (count == 3 && (fds[2].revents & (POLLERR | POLLNVAL)))
                return kv::Fail("read tun: device failed");
            if (auto r = readTun(); !r) return r;
        }
    }
    return {};
}

}  // namespace dtls
