#include "service/pkg/tunpipe/tunpipe.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"

namespace tunpipe {

namespace {

// Device reads per turn before the packets waiting for the device get theirs.
constexpr int kBurst = 64;
// In front of each packet in a batch of packets for the device.
constexpr std::size_t kLenSize = sizeof(std::uint32_t);
// The most packets the stream thread writes to the device itself, and reads it reads from it.
constexpr std::size_t kDirectPackets = 4;
// One merged device write: header and super-packet.
constexpr std::size_t kWriteSize = tunoffload::kVnetHdrSize + tunoffload::kMaxPacket;
// How long the device thread watches a quiet device before the stream thread reads it again.
constexpr long kGiveBackNs = 500'000;

}  // namespace

kv::Result<std::size_t> ReadPacket(int fd, std::uint8_t* buf, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return kv::Fail("read tun: EOF");
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        int err = errno;
        logger::Debugf("Failed to read tun interface, the err is {}", kv::ErrnoText(err));
        return kv::FailErrno("read tun", err);
    }
}

kv::Result<bool> WritePacket(int fd, bool vnetHdr, ByteView packet) {
    static const tunoffload::VnetHdr kPlain{};
    iovec iov[2] = {{const_cast<tunoffload::VnetHdr*>(&kPlain), tunoffload::kVnetHdrSize},
                    {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    const int first = vnetHdr ? 0 : 1;
    const auto want = static_cast<ssize_t>((vnetHdr ? tunoffload::kVnetHdrSize : 0) + packet.size());
    for (;;) {
        ssize_t n = ::writev(fd, iov + first, 2 - first);
        if (n == want) return true;
        if (n >= 0) {
            logger::Errorf("Write to tun {} bytes, expected {} bytes", n, want);
            return kv::Fail(kErrWriteTunLength);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return false;  // the device's queue is full: the caller decides
        int err = errno;
        logger::Errorf("Failed to write to tun, the err is {}", kv::ErrnoText(err));
        return kv::FailErrno("write tun", err);
    }
}

kv::Result<std::size_t> WriteGathered(int fd, tunoffload::Coalescer& gather, std::span<std::uint8_t> buf) {
    kv::Result<std::size_t> r = 0;
    for (std::size_t i = 0; i < gather.Items() && r; ++i) {
        const std::size_t size = gather.WriteItem(i, buf.first(gather.ItemSize(i)));
        for (;;) {
            ssize_t n = ::write(fd, buf.data(), size);
            if (n == static_cast<ssize_t>(size)) {
                *r += gather.ItemPackets(i);
                break;
            }
            if (n >= 0) {
                logger::Errorf("Write to tun {} bytes, expected {} bytes", n, size);
                r = kv::Fail(kErrWriteTunLength);
                break;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;  // the device's queue is full: the packets are lost, as on a link
            if (errno == EINVAL && gather.ItemPackets(i) > 1) {
                // A kernel that takes the header but not the super-packet: lost like a burst on a
                // link, and every packet goes alone from here on.
                logger::Debugf("The tun device refused a merged write, writing packets one by one");
                gather.SetMerging(false);
                break;
            }
            int err = errno;
            logger::Errorf("Failed to write to tun, the err is {}", kv::ErrnoText(err));
            r = kv::FailErrno("write tun", err);
            break;
        }
    }
    gather.Clear();
    return r;
}

BatchRing::BatchRing(std::size_t count, std::size_t size)
    : count_(count),
      size_(size),
      data_(std::make_unique_for_overwrite<std::uint8_t[]>(count * size)),
      lens_(std::make_unique<std::size_t[]>(count)) {}

std::uint8_t* BatchRing::Head() {
    const auto h = head_.load(std::memory_order_relaxed);
    if (h - tail_.load() == count_) return nullptr;
    return data_.get() + (h % count_) * size_;
}

bool BatchRing::Publish(std::size_t len) {
    const auto h = head_.load(std::memory_order_relaxed);
    lens_[h % count_] = len;
    head_.store(h + 1);
    return tail_.load() == h;
}

std::span<std::uint8_t> BatchRing::Tail() {
    const auto t = tail_.load(std::memory_order_relaxed);
    if (head_.load() == t) return {};
    return {data_.get() + (t % count_) * size_, lens_[t % count_]};
}

bool BatchRing::Release() {
    const auto t = tail_.load(std::memory_order_relaxed);
    tail_.store(t + 1);
    return head_.load() - t == count_;
}

bool BatchRing::Empty() const {
    return head_.load() == tail_.load();
}

Pipe::Pipe(Options options)
    : o_(std::move(options)), out_(o_.batches, o_.batchSize), in_(o_.batches, o_.batchSize) {
    if (o_.vnetHdr) {
        readBuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(tunoffload::kReadSize);
        writeBuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kWriteSize);
        gather_ = std::make_unique<tunoffload::Coalescer>();
    }
}

Pipe::~Pipe() {
    Stop();
}

kv::Result<void> Pipe::Start() {
    wakeFd_ = kv::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_) return kv::FailErrno("eventfd", errno);
    thread_ = std::thread([this] {
        logger::Guarded(
            "the tunnel device thread", [this] { run(); },
            [this] { fail(kv::Error("the tunnel device thread failed")); });
    });
    return {};
}

void Pipe::Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    notify(wakeFd_.Get());
    thread_.join();
}

void Pipe::notify(int fd) {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

void Pipe::fail(kv::Error e) {
    {
        std::lock_guard lock(failMu_);
        failure_ = std::move(e);
    }
    failed_.store(true);
    notify(o_.notifyFd);
}

std::optional<kv::Error> Pipe::Failure() const {
    if (!failed_.load(std::memory_order_relaxed)) return std::nullopt;
    std::lock_guard lock(failMu_);
    return failure_;
}

// Stream thread.

ByteView Pipe::Outgoing() {
    if (outgoing_.empty()) outgoing_ = out_.Tail();
    return outgoing_;
}

void Pipe::Consumed(std::size_t n) {
    outgoing_ = outgoing_.subspan(n);
    if (outgoing_.empty() && out_.Release()) notify(wakeFd_.Get());
}

bool Pipe::Reserve(std::size_t bytes) {
    if (inHead_ && in_.BatchSize() - inLen_ >= bytes) return true;
    (void)Publish();
    inHead_ = in_.Head();
    return inHead_ && in_.BatchSize() >= bytes;
}

bool Pipe::Push(ByteView packet) {
    if (packet.size() > tunoffload::kMaxPacket || !Reserve(kLenSize + packet.size())) return false;
    const auto len = static_cast<std::uint32_t>(packet.size());
    std::memcpy(inHead_ + inLen_, &len, kLenSize);
    std::memcpy(inHead_ + inLen_ + kLenSize, packet.data(), packet.size());
    inLen_ += kLenSize + packet.size();
    ++inCount_;
    return true;
}

kv::Result<void> Pipe::Publish(bool quiet) {
    if (!inHead_ || inLen_ == 0) return {};
    if (quiet && inCount_ <= kDirectPackets && handled_.load() == published_) {
        std::size_t pos = 0;
        while (pos < inLen_) {
            std::uint32_t len;
            std::memcpy(&len, inHead_ + pos, kLenSize);
            auto written = writeOne(ByteView(inHead_ + pos + kLenSize, len));
            if (!written) {
                inLen_ = 0;
                inCount_ = 0;
                return std::unexpected(written.error());
            }
            if (!*written) break;  // the device's queue is full: the rest waits on the device thread
            pos += kLenSize + len;
            --inCount_;
        }
        if (pos == inLen_) {
            inLen_ = 0;
            inCount_ = 0;
            return {};
        }
        std::memmove(inHead_, inHead_ + pos, inLen_ - pos);
        inLen_ -= pos;
    }
    published_ += inCount_;
    if (in_.Publish(inLen_)) notify(wakeFd_.Get());
    inHead_ = nullptr;
    inLen_ = 0;
    inCount_ = 0;
    return {};
}

// Device thread.

void Pipe::run() {
    bool readable = true;  // the device may hold packets: read before waiting
    while (!stop_.load()) {
        if (auto r = writeBatches(); !r) return fail(r.error());
        const bool mine = reader_.load() == kDeviceThread;
        if (mine && (readable || segmenter_.Pending())) {
            const std::uint64_t before = framed_;
            auto r = readDevice(batch_, kBurst);
            if (!r) return fail(r.error());
            readable = *r;
            if (!readable && !segmenter_.Pending() && framed_ - before <= kDirectPackets) {
                // A few packets and the device is empty again: the stream thread reads the next
                // one itself (once it has taken these frames), so a lone packet costs no hand-over.
                giveBack();
                continue;
            }
        }
        if (mine && !batch_.base) batch_ = Sink{out_.Head(), 0, out_.BatchSize(), true};
        const bool room = mine && batch_.base && !segmenter_.Pending();
        // A device whose queue was full is watched until it takes packets again.
        const short deviceEv = static_cast<short>((room ? POLLIN : 0) | (deviceFull_ ? POLLOUT : 0));
        pollfd fds[2] = {{wakeFd_.Get(), POLLIN, 0}, {o_.fd, deviceEv, 0}};
        // A burst that stopped at its limit reads on after a look at the other direction; a device
        // with nothing to read is watched for a short spell before it goes back to the stream thread.
        timespec spell{0, room && readable ? 0 : kGiveBackNs};
        const int n = ::ppoll(fds, room || deviceFull_ ? 2 : 1, room ? &spell : nullptr, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(kv::Error(fmt::format("poll: {}", kv::ErrnoText(errno)), errno));
        }
        if (n == 0 && room && !readable) {
            // Quiet after a burst: the stream thread reads the device from here on.
            giveBack();
            continue;
        }
        if (fds[0].revents) {
            std::uint64_t v;
            (void)!::read(wakeFd_.Get(), &v, sizeof v);
        }
        if (fds[1].revents & (POLLERR | POLLNVAL)) return fail(kv::Error("read tun: device failed"));
        if (room && (fds[1].revents & POLLIN)) readable = true;
    }
}

void Pipe::giveBack() {
    reader_.store(kStreamThread);
    notify(o_.notifyFd);
}

kv::Result<void> Pipe::writeBatches() {
    std::uint64_t packets = 0;
    kv::Result<void> r;
    deviceFull_ = false;
    for (auto batch = in_.Tail(); !batch.empty() && r; batch = in_.Tail()) {
        while (inPos_ < batch.size()) {
            std::uint32_t len;
            std::memcpy(&len, batch.data() + inPos_, kLenSize);
            auto written = writePacket(ByteView(batch.data() + inPos_ + kLenSize, len));
            if (!written) {
                r = std::unexpected(written.error());
                break;
            }
            // The device's queue is full: the rest of the batch waits until it has room, and the
            // batches behind it hold the stream thread back.
            if (!*written) {
                deviceFull_ = true;
                break;
            }
            inPos_ += kLenSize + len;
            ++packets;
        }
        if (!r || deviceFull_) break;
        inPos_ = 0;
        if (in_.Release()) notify(o_.notifyFd);
    }
    if (r && gather_ && !gather_->Empty()) r = writeGathered();
    if (packets) handled_.fetch_add(packets);
    return r;
}

kv::Result<bool> Pipe::writePacket(ByteView packet) {
    if (!gather_) return writeOne(packet);
    // Written when no more batches wait, or now when the gathered batch is full.
    if (gather_->Add(packet)) return true;
    if (auto r = writeGathered(); !r) return std::unexpected(r.error());
    (void)gather_->Add(packet);
    return true;
}

kv::Result<bool> Pipe::writeOne(ByteView packet) {
    auto written = WritePacket(o_.fd, o_.vnetHdr, packet);
    if (!written) return std::unexpected(written.error());
    if (*written) toDevice_.fetch_add(1, std::memory_order_relaxed);
    return *written;
}

kv::Result<void> Pipe::writeGathered() {
    auto written = WriteGathered(o_.fd, *gather_, std::span<std::uint8_t>(writeBuf_.get(), kWriteSize));
    if (!written) return std::unexpected(written.error());
    toDevice_.fetch_add(*written, std::memory_order_relaxed);
    return {};
}

// Room for `bytes` more in `s`: a full batch of the device thread's is handed on for a new one.
bool Pipe::room(Sink& s, std::size_t bytes) {
    if (s.base && s.cap - s.len >= bytes) return true;
    if (!s.batches) return false;
    publishOut();
    batch_ = Sink{out_.Head(), 0, out_.BatchSize(), true};
    return batch_.base != nullptr;
}

void Pipe::publishOut() {
    if (!batch_.base || batch_.len == 0) return;
    if (out_.Publish(batch_.len)) notify(o_.notifyFd);
    batch_ = Sink{nullptr, 0, 0, true};
}

// Frames for the packets left in the segmenter, as far as `s` has room; true when none is left.
bool Pipe::takeSegments(Sink& s) {
    while (segmenter_.Pending()) {
        const std::size_t size = segmenter_.NextSize();
        if (!room(s, o_.headroom + size)) return false;
        std::uint8_t* head = s.base + s.len;
        std::uint8_t* pkt = head + o_.headroom;
        segmenter_.Next(std::span<std::uint8_t>(pkt, size));
        if (o_.frame(head, ByteView(pkt, size))) {
            s.len += o_.headroom + size;
            ++framed_;
        }
    }
    return true;
}

// Up to `reads` device reads framed into `s`; a batch of the device thread's is handed on at the
// end. True when the device may hold more (the reads ran out, or the room).
kv::Result<bool> Pipe::readDevice(Sink& s, int reads) {
    bool more = true;
    for (int i = 0; i < reads; ++i) {
        if (!takeSegments(s)) break;  // the rest waits for room
        if (gather_) {
            auto n = ReadPacket(o_.fd, readBuf_.get(), tunoffload::kReadSize);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) {
                more = false;
                break;
            }
            // A read it cannot split is dropped, like a corrupt packet.
            (void)segmenter_.Start(ByteView(readBuf_.get(), *n));
            continue;
        }
        if (!room(s, o_.headroom + o_.readSize)) break;
        std::uint8_t* head = s.base + s.len;
        auto n = ReadPacket(o_.fd, head + o_.headroom, o_.readSize);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            more = false;
            break;
        }
        if (o_.frame(head, ByteView(head + o_.headroom, *n))) {
            s.len += o_.headroom + *n;
            ++framed_;
        }
    }
    if (!takeSegments(s)) more = true;
    if (s.batches) publishOut();
    return more;
}

// Stream thread, while it reads the device.

// Not before the stream thread has taken every frame the device thread read: frames leave in the
// order read.
int Pipe::ReadFd() const {
    return reader_.load() == kStreamThread && outgoing_.empty() && out_.Empty() ? o_.fd : -1;
}

kv::Result<std::size_t> Pipe::ReadHere(std::span<std::uint8_t> out, bool lone) {
    Sink s{out.data(), 0, out.size(), false};
    // A packet that comes alone is read alone; a busy loop reads a few per turn, and more than those
    // go to the device thread.
    auto more = readDevice(s, lone ? 1 : static_cast<int>(kDirectPackets));
    if (!more) return std::unexpected(more.error());
    if (*more && !lone) {
        // Busy: the device thread reads from here on (what the segmenter holds included).
        reader_.store(kDeviceThread);
        notify(wakeFd_.Get());
    }
    return s.len;
}

}  // namespace tunpipe
