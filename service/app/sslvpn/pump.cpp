#include "service/app/sslvpn/pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/err.h>

#include "service/pkg/logger/logger.h"

namespace sslvpn {

namespace {

using Clock = std::chrono::steady_clock;

// Reads (and TUN packets) taken per wake-up before the other direction gets its turn.
constexpr int kBurst = 64;

std::string sslError(const char* what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return fmt::format("{}: {}", what, kErrEof);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

}  // namespace

Pump::Pump(std::unique_ptr<TlsStream> stream, ppp::Negotiator negotiator, Counters& counters, UpHook up)
    : stream_(std::move(stream)),
      negotiator_(std::move(negotiator)),
      counters_(counters),
      up_(std::move(up)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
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

void Pump::Stop() {
    stop_.store(true);
    std::uint64_t one = 1;
    (void)!::write(wakeFd_.Get(), &one, sizeof one);
}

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
        tunFd_ = tun_ ? tun_->Fd() : -1;
        // The loop never waits inside a read or write of the device.
        if (tunFd_ >= 0) ::fcntl(tunFd_, F_SETFL, ::fcntl(tunFd_, F_GETFL) | O_NONBLOCK);
        offload_ = tunFd_ >= 0 && tun_->VnetHdr();
        if (offload_ && !gather_) {
            tunIn_ = std::make_unique_for_overwrite<std::uint8_t[]>(tunoffload::kReadSize);
            tunOut_ = std::make_unique_for_overwrite<std::uint8_t[]>(tunoffload::kVnetHdrSize +
                                                                     tunoffload::kMaxPacket);
            gather_ = std::make_unique<tunoffload::Coalescer>();
        }
        pppState_.store(3, std::memory_order_relaxed);
    }
    return {};
}

kv::Result<void> Pump::onFrame(ppp::ByteView frame) {
    if (pppState_.load(std::memory_order_relaxed) != 3) return handle(negotiator_.OnFrame(frame));
    auto in = ppp::ReadInbound(frame);
    if (!in) return std::unexpected(in.error());
    if (!in->packet) {
        if (in->protocol != ppp::kProtoLCP) logger::Debugf("pppProtocol = {}", in->protocol);
        return {};
    }
    const auto& pkt = *in->packet;
    counters_.recv.fetch_add(pkt.size(), std::memory_order_relaxed);
    if (tunFd_ < 0) return {};
    if (offload_) {
        // Written when the read burst ends, or now when the batch is full.
        if (gather_->Add(pkt)) return {};
        if (auto r = writeGathered(); !r) return r;
        (void)gather_->Add(pkt);
        return {};
    }
    for (;;) {
        ssize_t n = ::write(tunFd_, pkt.data(), pkt.size());
        if (n == static_cast<ssize_t>(pkt.size())) return {};
        if (n >= 0) {
            logger::Errorf("Write to tun {} bytes, expected {} bytes", n, pkt.size());
            return kv::Fail(kErrWriteTunLength);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return {};  // the device's queue is full: the packet is lost, as on a link
        int err = errno;
        logger::Errorf("Failed to write to tun, the err is {}", kv::ErrnoText(err));
        return kv::FailErrno("write tun", err);
    }
}

kv::Result<void> Pump::writeGathered() {
    for (std::size_t i = 0; i < gather_->Items(); ++i) {
        const std::size_t size =
            gather_->WriteItem(i, std::span<std::uint8_t>(tunOut_.get(), gather_->ItemSize(i)));
        for (;;) {
            ssize_t n = ::write(tunFd_, tunOut_.get(), size);
            if (n == static_cast<ssize_t>(size)) break;
            if (n >= 0) {
                gather_->Clear();
                logger::Errorf("Write to tun {} bytes, expected {} bytes", n, size);
                return kv::Fail(kErrWriteTunLength);
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;  // the device's queue is full: the packets are lost, as on a link
            if (errno == EINVAL && gather_->ItemPackets(i) > 1) {
                // A kernel that takes the header but not the super-packet: lost like a burst on a
                // link, and every packet goes alone from here on.
                logger::Debugf("The tun device refused a merged write, writing packets one by one");
                gather_->SetMerging(false);
                break;
            }
            int err = errno;
            gather_->Clear();
            logger::Errorf("Failed to write to tun, the err is {}", kv::ErrnoText(err));
            return kv::FailErrno("write tun", err);
        }
    }
    gather_->Clear();
    return {};
}

kv::Result<void> Pump::readStream(bool& more) {
    auto r = readBurst(more);
    if (offload_ && !gather_->Empty()) {
        auto w = writeGathered();
        if (r && !w) return w;
    }
    return r;
}

kv::Result<void> Pump::readBurst(bool& more) {
    SSL* ssl = stream_->Ssl();
    more = false;
    readWantsWrite_ = false;
    for (int i = 0; i < kBurst; ++i) {
        auto space = cutter_.WritableSpace();
        ERR_clear_error();
        int n = SSL_read(ssl, space.data(), static_cast<int>(std::min<std::size_t>(space.size(), 1 << 20)));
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

// Frames for the packets left in the segmenter, as far as the output buffer has room; true when
// none is left.
bool Pump::takeSegments() {
    while (segmenter_.Pending()) {
        const std::size_t size = segmenter_.NextSize();
        if (kOutBufferSize - outLen_ < ppp::kIPFrameHeadroom + size) return false;
        std::uint8_t* head = out_.get() + outLen_;
        std::uint8_t* pkt = head + ppp::kIPFrameHeadroom;
        segmenter_.Next(std::span<std::uint8_t>(pkt, size));
        const ppp::ByteView packet(pkt, size);
        auto proto = ppp::IPProtocolOf(packet);
        if (!proto) continue;
        ppp::PutIPFrameHeader(std::span<std::uint8_t, ppp::kIPFrameHeadroom>(head, ppp::kIPFrameHeadroom),
                              *proto, size);
        outLen_ += ppp::kIPFrameHeadroom + size;
        counters_.sent.fetch_add(size, std::memory_order_relaxed);
    }
    return true;
}

kv::Result<std::size_t> Pump::readDevice(std::uint8_t* buf, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(tunFd_, buf, size);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return kv::Fail("read tun: EOF");
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        int err = errno;
        logger::Debugf("Failed to read tun interface, the err is {}", kv::ErrnoText(err));
        return kv::FailErrno("read tun", err);
    }
}

kv::Result<void> Pump::readTunOffload() {
    for (int i = 0; i < kBurst; ++i) {
        if (!takeSegments()) return {};  // the rest waits for the stream to take what is queued
        auto n = readDevice(tunIn_.get(), tunoffload::kReadSize);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        // A read it cannot split is dropped, like a corrupt packet.
        (void)segmenter_.Start(ppp::ByteView(tunIn_.get(), *n));
    }
    (void)takeSegments();
    return {};
}

kv::Result<void> Pump::readTun() {
    if (offload_) return readTunOffload();
    for (int i = 0; i < kBurst; ++i) {
        if (kOutBufferSize - outLen_ < ppp::kIPFrameHeadroom + kTunReadSize) return {};
        std::uint8_t* head = out_.get() + outLen_;
        std::uint8_t* pkt = head + ppp::kIPFrameHeadroom;
        auto n = readDevice(pkt, kTunReadSize);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
        const ppp::ByteView packet(pkt, *n);
        auto proto = ppp::IPProtocolOf(packet);
        if (!proto) continue;  // neither IPv4 nor IPv6: dropped, the next read reuses the room
        ppp::PutIPFrameHeader(std::span<std::uint8_t, ppp::kIPFrameHeadroom>(head, ppp::kIPFrameHeadroom),
                              *proto, packet.size());
        outLen_ += ppp::kIPFrameHeadroom + packet.size();
        counters_.sent.fetch_add(packet.size(), std::memory_order_relaxed);
    }
    return {};
}

// The frames waiting go out in one SSL_write, whose records the stream gathers and hands to the
// socket in one send.
kv::Result<void> Pump::flush() {
    SSL* ssl = stream_->Ssl();
    writeWantsWrite_ = false;
    // Records of an earlier flush (or of a read) that the socket had no room for go first.
    if (auto r = sendGathered(); !r || writeWantsWrite_) return r;
    while (outLen_ > 0) {
        const std::size_t len = inflight_ ? inflight_ : std::min<std::size_t>(outLen_, 1 << 30);
        ERR_clear_error();
        int n = SSL_write(ssl, out_.get(), static_cast<int>(len));
        if (n <= 0) {
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                inflight_ = len;
                // Wanting to write: the gathered records fill the buffer and the socket is full.
                if (e == SSL_ERROR_WANT_WRITE) {
                    writeWantsWrite_ = true;
                    return {};
                }
                break;
            }
            auto err = sslError("write");
            logger::Errorf("Failed to send PPP packet, the err is {}", err);
            return kv::Fail(err);
        }
        inflight_ = 0;
        const auto done = static_cast<std::size_t>(n);
        if (done < outLen_) std::memmove(out_.get(), out_.get() + done, outLen_ - done);
        outLen_ -= done;
    }
    return sendGathered();
}

kv::Result<void> Pump::sendGathered() {
    auto sent = stream_->FlushWrites();
    if (!sent) {
        logger::Errorf("Failed to send PPP packet, the err is {}", sent.error());
        return std::unexpected(sent.error());
    }
    if (!*sent) writeWantsWrite_ = true;
    return {};
}

kv::Result<void> Pump::Run() {
    if (!wakeFd_) return kv::FailErrno("eventfd", EMFILE);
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
    if (offload_ && !gather_->Empty()) {
        if (auto r = writeGathered(); !r) return r;
    }
    // The first pass reads without waiting: OpenSSL may hold the rest of a record that the
    // request's reader left partly unread, which poll cannot see.
    bool more = true;
    while (!stop_.load()) {
        if (auto r = flush(); !r) return r;
        // Segments of a super-packet that waited for room, while the stream takes them.
        while (offload_ && segmenter_.Pending() && outLen_ == 0) {
            (void)takeSegments();
            if (auto r = flush(); !r) return r;
        }
        const bool open = pppState_.load(std::memory_order_relaxed) == 3;
        pollfd fds[3];
        fds[0] = {wakeFd_.Get(), POLLIN, 0};
        short sockEv = POLLIN;
        if (writeWantsWrite_ || readWantsWrite_) sockEv |= POLLOUT;
        fds[1] = {stream_->Fd(), sockEv, 0};
        nfds_t count = 2;
        const bool tunRoom =
            kOutBufferSize - outLen_ >= ppp::kIPFrameHeadroom + kTunReadSize && !segmenter_.Pending();
        if (open && tunFd_ >= 0 && tunRoom) fds[count++] = {tunFd_, POLLIN, 0};
        int timeout = -1;
        if (more) {
            timeout = 0;
        } else if (!open) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(negotiationEnd - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        int n = ::poll(fds, count, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kv::FailErrno("poll", errno);
        }
        turns_.store(turns_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (fds[0].revents) {
            std::uint64_t v;
            (void)!::read(wakeFd_.Get(), &v, sizeof v);
            continue;  // the loop condition sees the stop
        }
        if (!open && Clock::now() >= negotiationEnd) {
            if (auto r = handle(negotiator_.OnTimeout()); !r) return r;
            if (pppState_.load(std::memory_order_relaxed) != 3)
                return kv::Fail(std::string(ppp::kErrNegotiationTimeout));
        }
        if (more || fds[1].revents) {
            if (auto r = readStream(more); !r) return r;
        }
        if (count == 3 && fds[2].revents) {
            if (fds[2].revents & (POLLERR | POLLNVAL)) return kv::Fail("read tun: device failed");
            if (auto r = readTun(); !r) return r;
        }
    }
    return {};
}

}  // namespace sslvpn
