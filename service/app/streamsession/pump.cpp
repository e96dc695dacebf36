/*
 * Carries the parts of a session loop that do not depend on the transport. Run calls the derived
 * Loop and then stops the device pipe; Stop and the pipe both wake that loop through one eventfd.
 * RecordWrite keeps an SSL write that has to be retried on the same source until it goes through.
 */
#include "service/app/streamsession/pump.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <openssl/err.h>

#include "service/pkg/logger/logger.h"

namespace streamsession {

namespace {

// The device's descriptor, switched to non-blocking: the device thread never waits inside a read or
// a write of the device. -1 for no device (or one without a descriptor).
int nonBlockingDevice(const std::shared_ptr<netconf::TunInterface>& tun) {
    const int fd = tun ? tun->Fd() : -1;
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

}  // namespace

tunpipe::ByteView RecordWrite::Next(tunpipe::ByteView own, tunpipe::Pipe* device) {
    // The source is chosen only when no write is under way; choosing again during a retry could
    // give OpenSSL other bytes than those it already began to send.
    if (!inflight_) fromPipe_ = own.empty();
    if (!fromPipe_) return own;
    return device ? device->Outgoing() : tunpipe::ByteView();
}

RecordWrite::Outcome RecordWrite::Write(SSL* ssl, tunpipe::ByteView data, std::size_t len) {
    // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
    // could make a mere wait look like a failure.
    ERR_clear_error();
    const int n = SSL_write(ssl, data.data(), static_cast<int>(len));
    if (n > 0) {
        inflight_ = 0;
        return {static_cast<std::size_t>(n), SSL_ERROR_NONE};
    }
    Outcome o{0, SSL_get_error(ssl, n)};
    if (o.Waits()) inflight_ = len;
    return o;
}

Pump::Pump() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Pump::~Pump() = default;

kv::Result<void> Pump::Run() {
    auto r = Loop();
    if (pipe_) pipe_->Stop();
    return r;
}

void Pump::Stop() {
    // Set before the wake is written, so a loop woken by it finds Stopped() true.
    stop_.store(true);
    std::uint64_t one = 1;
    (void)!::write(wakeFd_.Get(), &one, sizeof one);
}

kv::Result<void> Pump::WakeReady() const {
    if (!wakeFd_) return kv::FailErrno("eventfd", EMFILE);
    return {};
}

// One read brings the eventfd's counter back to zero, so several wakes are taken at once; with
// none pending it returns immediately.
void Pump::TakeWake() {
    std::uint64_t v;
    (void)!::read(wakeFd_.Get(), &v, sizeof v);
}

kv::Result<bool> Pump::Flushed(kv::Result<bool> sent) {
    if (!sent) logger::Errorf("Failed to send PPP packet, the err is {}", sent.error());
    return sent;
}

kv::Result<void> Pump::WriteFailed(const std::string& error) {
    logger::Errorf("Failed to send PPP packet, the err is {}", error);
    return kv::Fail(error);
}

kv::Result<void> Pump::StartDevice(const std::shared_ptr<netconf::TunInterface>& tun, std::size_t headroom,
                                   FrameHead frame) {
    const int fd = nonBlockingDevice(tun);
    if (fd < 0) return {};
    tunpipe::Options o;
    o.fd = fd;
    o.vnetHdr = tun->VnetHdr();
    o.headroom = headroom;
    o.readSize = kTunReadSize;
    o.frame = std::move(frame);
    o.notifyFd = WakeFd();
    headroom_ = headroom;
    pipe_ = std::make_unique<tunpipe::Pipe>(std::move(o));
    return pipe_->Start();
}

kv::Result<void> Pump::DeviceHealthy() const {
    if (pipe_) {
        if (auto failed = pipe_->Failure()) return std::unexpected(*failed);
    }
    return {};
}

int Pump::DeviceReadFd(std::size_t room) const {
    // With a headroom of 8, for example, the room needed is tunoffload::kReadSize + 512 bytes.
    // poll skips an entry whose descriptor is -1.
    return pipe_ && room >= DeviceReadRoom(headroom_) ? pipe_->ReadFd() : -1;
}

kv::Result<std::size_t> Pump::ReadDeviceHere(short revents, std::span<std::uint8_t> out) {
    // An entry polled with -1 comes back with no events, so a missing pipe_ is not touched below.
    if (!revents) return 0;
    if (revents & (POLLERR | POLLNVAL)) return kv::Fail("read tun: device failed");
    return pipe_->ReadHere(out, pollWait_.Slept());
}

}  // namespace streamsession
