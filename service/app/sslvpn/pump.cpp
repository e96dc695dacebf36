#include "service/app/sslvpn/pump.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>

#include "service/app/streamsession/link.h"
#include "service/pkg/logger/logger.h"

namespace sslvpn {

namespace {

using Clock = std::chrono::steady_clock;

// Stream reads per wake-up before the frames waiting to be sent get their turn.
constexpr int kBurst = 64;
// The most one stream read takes.
constexpr std::size_t kStreamRead = 64 * 1024;

std::string sslError(const char* what) {
    return fmt::format("{}: {}", what, streamsession::TakeSslError(kErrEof));
}

}  // namespace

Pump::Pump(std::unique_ptr<TlsStream> stream, ppp::Negotiator negotiator, streamsession::Counters& counters,
           UpHook up)
    : stream_(std::move(stream)),
      negotiator_(std::move(negotiator)),
      counters_(counters),
      up_(std::move(up)),
      out_(std::make_unique_for_overwrite<std::uint8_t[]>(kOutBufferSize)) {
    // What the peek of the tunnel-mode request read is the start of the first frame.
    auto& early = stream_->Buffered();
    cutter_.Feed(ppp::ByteView(reinterpret_cast<const std::uint8_t*>(early.data()), early.size()));
    early.clear();
    // From here on this loop alone reads the stream: OpenSSL may read ahead of the record it
    // decrypts, which saves a socket read for every record header. What it holds is taken before
    // the loop waits: a read burst runs until OpenSSL wants the socket, or else the loop reads
    // again without waiting.
    SSL_set_read_ahead(stream_->Ssl(), 1);
    stream_->GatherWrites();
}

Pump::~Pump() = default;

void Pump::queue(ppp::ByteView frame) {
    // Control frames are small; the buffer only lacks room when the stream stalls, and a control
    // frame is then dropped like a lost packet.
    if (kOutBufferSize - outLen_ < frame.size()) return;
    std::memcpy(out_.get() + outLen_, frame.data(), frame.size());
    outLen_ += frame.size();
}

kv::Result<void> Pump::handle(ppp::Output out) {
    for (const auto& s : out.send) queue(s.frame);
    if (out.failed) return std::unexpected(*out.failed);
    if (out.up) {
        tun_ = up_ ? up_(*out.up) : nullptr;
        auto started =
            StartDevice(tun_, ppp::kIPFrameHeadroom, [this](std::uint8_t* head, ppp::ByteView packet) {
                auto proto = ppp::IPProtocolOf(packet);
                if (!proto) return false;  // neither IPv4 nor IPv6: dropped
                ppp::PutIPFrameHeader(
                    std::span<std::uint8_t, ppp::kIPFrameHeadroom>(head, ppp::kIPFrameHeadroom), *proto,
                    packet.size());
                counters_.sent.fetch_add(packet.size(), std::memory_order_relaxed);
                return true;
            });
        if (!started) return started;
        pppState_.store(3, std::memory_order_relaxed);
    }
    return {};
}

kv::Result<void> Pump::onFrame(ppp::ByteView frame) {
    if (pppState_.load(std::memory_order_relaxed) != 3) return handle(negotiator_.OnFrame(frame));
    auto in = ppp::ReadInbound(frame);
    if (!in) return std::unexpected(in.error());
    if (!in->packet) {
        if (in->protocol != ppp::kProtoLCP) lines_.Debugf("pppProtocol = {}", in->protocol);
        return {};
    }
    const auto& pkt = *in->packet;
    counters_.recv.fetch_add(pkt.size(), std::memory_order_relaxed);
    // A read burst reserves room for the frames of its reads; a packet from before the first burst
    // finds none only while the device thread is behind, and is lost like a packet on a link.
    if (auto* device = Device()) (void)device->Push(pkt);
    return {};
}

kv::Result<void> Pump::readStream(bool& more) {
    auto r = readBurst(more);
    if (auto* device = Device()) {
        // With nothing else to do, a lone packet goes to the device from here.
        const bool quiet = !more && outLen_ == 0 && device->Outgoing().empty();
        if (auto w = device->Publish(quiet); r && !w) return w;
    }
    return r;
}

kv::Result<void> Pump::readBurst(bool& more) {
    SSL* ssl = stream_->Ssl();
    auto* device = Device();
    more = false;
    readWantsWrite_ = false;
    for (int i = 0; i < kBurst; ++i) {
        // The packets of one read fit in what the device thread has free, or the stream waits.
        if (device && !device->Reserve(cutter_.Pending() + kStreamRead)) {
            readBlocked_ = true;
            return {};
        }
        auto space = cutter_.WritableSpace();
        ERR_clear_error();
        int n = SSL_read(ssl, space.data(), static_cast<int>(std::min(space.size(), kStreamRead)));
        if (n <= 0) {
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_READ) return {};
            if (e == SSL_ERROR_WANT_WRITE) {
                readWantsWrite_ = true;
                return {};
            }
            if (e == SSL_ERROR_ZERO_RETURN) return kv::Fail(kErrEof);
            return kv::Fail(sslError("read"));
        }
        cutter_.Commit(static_cast<std::size_t>(n));
        for (;;) {
            auto f = cutter_.Next();
            if (!f) return std::unexpected(f.error());
            if (!*f) break;
            if (auto r = onFrame(**f); !r) return r;
        }
        // The socket gave less than asked and OpenSSL holds nothing: a further read would only
        // find it empty, so the loop waits for it instead.
        if (stream_->ReadDrained() && !SSL_has_pending(ssl)) return {};
    }
    // OpenSSL may still hold decrypted bytes that poll cannot see.
    more = true;
    return {};
}

// Control frames first, then the device thread's batches of frames, each in SSL_writes whose
// records the stream gathers and hands to the socket in one send.
kv::Result<void> Pump::flush() {
    SSL* ssl = stream_->Ssl();
    auto* device = Device();
    writeWantsWrite_ = false;
    // Records of an earlier flush (or of a read) that the socket had no room for go first.
    if (auto r = sendGathered(); !r || writeWantsWrite_) return r;
    for (;;) {
        // A write that wanted the socket is retried with the same arguments before anything else.
        const ppp::ByteView data = write_.Next(ppp::ByteView(out_.get(), outLen_), device);
        if (data.empty()) break;
        const auto w = write_.Write(
            ssl, data, write_.InFlight() ? write_.InFlight() : std::min<std::size_t>(data.size(), 1 << 30));
        // Wanting to write: the gathered records fill the buffer and the socket is full.
        if (w.error == SSL_ERROR_WANT_WRITE) {
            writeWantsWrite_ = true;
            return {};
        }
        if (w.Waits()) break;
        if (!w.written) return WriteFailed(sslError("write"));
        if (write_.FromPipe()) {
            device->Consumed(w.written);
            continue;
        }
        if (w.written < outLen_) std::memmove(out_.get(), out_.get() + w.written, outLen_ - w.written);
        outLen_ -= w.written;
    }
    return sendGathered();
}

kv::Result<void> Pump::sendGathered() {
    auto sent = Flushed(stream_->FlushWrites());
    if (!sent) return std::unexpected(sent.error());
    if (!*sent) writeWantsWrite_ = true;
    return {};
}

kv::Result<void> Pump::Loop() {
    auto r = loop();
    lines_.Flush();
    return r;
}

kv::Result<void> Pump::loop() {
    if (auto ready = WakeReady(); !ready) return ready;
    pppState_.store(1, std::memory_order_relaxed);
    const auto negotiationEnd = Clock::now() + negotiator_.Settings().timeout;
    if (auto r = handle(negotiator_.Start()); !r) return r;
    // Frames that arrived with the request's answer.
    for (;;) {
        auto f = cutter_.Next();
        if (!f) return std::unexpected(f.error());
        if (!*f) break;
        if (auto r = onFrame(**f); !r) return r;
    }
    if (auto* device = Device()) (void)device->Publish();
    // The first pass reads without waiting: OpenSSL may hold the rest of a record that the
    // request's reader left partly unread, which poll cannot see.
    bool more = true;
    while (!Stopped()) {
        if (auto healthy = DeviceHealthy(); !healthy) return healthy;
        // The device thread gave back a batch: the stream is read again, OpenSSL first.
        if (readBlocked_ && Device()->Reserve(cutter_.Pending() + kStreamRead)) {
            readBlocked_ = false;
            more = true;
        }
        if (auto r = flush(); !r) return r;
        const bool open = pppState_.load(std::memory_order_relaxed) == 3;
        pollfd fds[3];
        fds[0] = {WakeFd(), POLLIN, 0};
        short sockEv = readBlocked_ ? 0 : POLLIN;
        if (writeWantsWrite_ || readWantsWrite_) sockEv |= POLLOUT;
        fds[1] = {stream_->Fd(), sockEv, 0};
        // While the device is quiet this loop reads it itself, with room for a super-packet's frames.
        nfds_t count = 2;
        const int deviceFd = DeviceReadFd(kOutBufferSize - outLen_);
        readsDevice_.store(deviceFd >= 0, std::memory_order_relaxed);
        if (deviceFd >= 0) fds[count++] = {deviceFd, POLLIN, 0};
        int timeout = -1;
        if (more && !readBlocked_) {
            timeout = 0;
        } else if (!open) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(negotiationEnd - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        int n = Poll(fds, count, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kv::FailErrno("poll", errno);
        }
        turns_.store(turns_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (fds[0].revents) {
            // A stop, or the device thread's news: taken at the top of the next turn.
            TakeWake();
            if (Stopped()) break;
        }
        if (!open && Clock::now() >= negotiationEnd) {
            if (auto r = handle(negotiator_.OnTimeout()); !r) return r;
            if (pppState_.load(std::memory_order_relaxed) != 3)
                return kv::Fail(std::string(ppp::kErrNegotiationTimeout));
        }
        if (!readBlocked_ && (more || fds[1].revents)) {
            if (auto r = readStream(more); !r) return r;
        }
        if (count == 3) {
            auto framed = ReadDeviceHere(
                fds[2].revents, std::span<std::uint8_t>(out_.get() + outLen_, kOutBufferSize - outLen_));
            if (!framed) return std::unexpected(framed.error());
            outLen_ += *framed;
        }
    }
    return {};
}

}  // namespace sslvpn
