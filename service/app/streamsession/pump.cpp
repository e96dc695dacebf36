#include "service/app/streamsession/pump.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace streamsession {

Pump::Pump() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Pump::~Pump() = default;

void Pump::Stop() {
    stop_.store(true);
    std::uint64_t one = 1;
    (void)!::write(wakeFd_.Get(), &one, sizeof one);
}

kv::Result<void> Pump::WakeReady() const {
    if (!wakeFd_) return kv::FailErrno("eventfd", EMFILE);
    return {};
}

void Pump::TakeWake() {
    std::uint64_t v;
    (void)!::read(wakeFd_.Get(), &v, sizeof v);
}

int NonBlockingDevice(const std::shared_ptr<netconf::TunInterface>& tun) {
    const int fd = tun ? tun->Fd() : -1;
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

}  // namespace streamsession
