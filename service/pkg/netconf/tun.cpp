/*
 * Opens or adopts a TUN descriptor and moves packets through it, with reads and writes that can be
 * ended from another thread. Read and Write try the device first and, when it has nothing to give
 * or take, wait in poll on both the device and an eventfd. Each is bracketed by enter() and
 * leave(), which count the calls under way in active_ under mu_. Close sets closing_, makes the
 * eventfd readable and waits for that count to reach zero before it gives up the descriptors.
 */
#include "service/pkg/netconf/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/pkg/logger/logger.h"

namespace netconf {

namespace {

constexpr const char* kClosed = "tun interface is closed";

// A new descriptor of the TUN driver with the interface made; none and errno (what) on failure.
kv::UniqueFd OpenDevice(std::string_view name, const std::string& devicePath, short flags, ifreq& ifr,
                        std::string& what) {
    // O_NONBLOCK makes an idle device answer EAGAIN, so the waiting happens in poll, where Close
    // can end it.
    kv::UniqueFd fd(::open(devicePath.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        what = "open " + devicePath;
        return fd;
    }
    ifr = ifreq{};
    ifr.ifr_flags = flags;
    // The copy has no bound of its own: the caller must keep the name below IFNAMSIZ, and the
    // zeroed ifreq then supplies the ending NUL. TUNSETIFF writes the name really given back into
    // ifr.
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd.Get(), TUNSETIFF, &ifr) < 0) {
        // Closing the descriptor may change errno, which the caller still reads.
        int err = errno;
        fd.Reset();
        errno = err;
        what = "ioctl TUNSETIFF";
    }
    return fd;
}

}  // namespace

kv::Result<std::shared_ptr<TunInterface>> TunInterface::Open(std::string_view name,
                                                             const std::string& devicePath, bool offload) {
    // One byte is left for the NUL: with IFNAMSIZ at 16, the longest name has 15 bytes.
    if (name.size() >= IFNAMSIZ) return kv::Fail("interface name too long");
    ifreq ifr{};
    std::string what;
    kv::UniqueFd fd;
    bool vnet = false;
    if (offload) {
        fd = OpenDevice(name, devicePath, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, ifr, what);
        if (fd) {
            if (::ioctl(fd.Get(), TUNSETOFFLOAD,
                        static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) == 0) {
                vnet = true;
            } else {
                what = "ioctl TUNSETOFFLOAD";
                int err = errno;
                fd.Reset();  // the header cannot be switched off again: a plain device from scratch
                errno = err;
            }
        }
        if (!vnet) {
            // Reached when either the open or the offload request failed; errno is taken before
            // logging can change it.
            const int err = errno;
            logger::Debugf("TUN offloads unavailable ({}: {}), using the plain device", what,
                           kv::ErrnoText(err));
        }
    }
    // `fd` is empty here when offloads were not asked for or could not be had. OpenDevice clears
    // ifr, so nothing of the first attempt carries over.
    if (!fd) fd = OpenDevice(name, devicePath, IFF_TUN | IFF_NO_PI, ifr, what);
    if (!fd) return kv::FailErrno(what, errno);
    kv::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return kv::FailErrno("eventfd", errno);
    // The name is taken from ifr rather than from the argument, since the kernel fills in a
    // pattern such as "tun%d".
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    return std::shared_ptr<TunInterface>(new TunInterface(std::move(fd), std::move(wake), ifr.ifr_name, vnet));
}

// Takes ownership of `fd` at once, so it is closed even when the eventfd cannot be made. The
// descriptor must already be non-blocking: a read that blocks is not woken by the eventfd, and
// Close would wait for it.
kv::Result<std::shared_ptr<TunInterface>> TunInterface::Adopt(int fd, std::string name, bool vnetHdr) {
    kv::UniqueFd owned(fd);
    kv::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return kv::FailErrno("eventfd", errno);
    return std::shared_ptr<TunInterface>(new TunInterface(std::move(owned), std::move(wake), std::move(name), vnetHdr));
}

TunInterface::TunInterface(kv::UniqueFd fd, kv::UniqueFd wakeFd, std::string name, bool vnetHdr)
    : fd_(std::move(fd)), wakeFd_(std::move(wakeFd)), name_(std::move(name)), vnetHdr_(vnetHdr) {}

TunInterface::~TunInterface() {
    (void)Close();
}

int TunInterface::Fd() const {
    std::lock_guard lock(mu_);
    return closing_ ? -1 : fd_.Get();
}

bool TunInterface::Closed() const {
    std::lock_guard lock(mu_);
    return closing_;
}

// The check and the count share one lock: either Close sees this call in active_, or this call
// sees closing_. That lets Read and Write use the descriptors without the lock. Each true result
// needs one leave().
bool TunInterface::enter() {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    ++active_;
    return true;
}

void TunInterface::leave() {
    std::lock_guard lock(mu_);
    // Notified under the lock, so Close cannot return, and the object go away, before notify_all
    // is done.
    if (--active_ == 0) idle_.notify_all();
}

kv::Result<std::size_t> TunInterface::Read(std::span<std::uint8_t> buf) {
    if (!enter()) return kv::Fail(kClosed);
    kv::Result<std::size_t> result = kv::Fail(kClosed);
    while (true) {
        ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
        if (n >= 0) {
            result = static_cast<std::size_t>(n);
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            result = kv::FailErrno("read tun", errno);
            break;
        }
        // revents start at 0, so a poll ended by a signal shows no wake-up and the loop goes back
        // to the read.
        pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wakeFd_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            result = kv::FailErrno("poll tun", errno);
            break;
        }
        if (fds[1].revents) break;  // Close: kClosed
    }
    leave();
    return result;
}

// Works as Read does, but waits for room. One write hands over one packet, so the count is
// returned as it is and no remainder is sent.
kv::Result<std::size_t> TunInterface::Write(std::span<const std::uint8_t> packet) {
    if (!enter()) return kv::Fail(kClosed);
    kv::Result<std::size_t> result = kv::Fail(kClosed);
    while (true) {
        ssize_t n = ::write(fd_.Get(), packet.data(), packet.size());
        if (n >= 0) {
            result = static_cast<std::size_t>(n);
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            result = kv::FailErrno("write tun", errno);
            break;
        }
        pollfd fds[2] = {{fd_.Get(), POLLOUT, 0}, {wakeFd_.Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            result = kv::FailErrno("poll tun", errno);
            break;
        }
        if (fds[1].revents) break;
    }
    leave();
    return result;
}

// Only the first call does the work; a later one returns success at once, even while the first
// still waits.
kv::Result<void> TunInterface::Close() {
    std::unique_lock lock(mu_);
    if (closing_) return {};
    closing_ = true;
    std::uint64_t one = 1;
    // The eventfd stays readable from here on, so every poll in Read/Write returns at once.
    (void)!::write(wakeFd_.Get(), &one, sizeof one);
    // The wait releases mu_, which leave() needs. Closing earlier could let another open reuse the
    // number under a running read or write.
    idle_.wait(lock, [&] { return active_ == 0; });
    kv::UniqueFd wake = std::move(wakeFd_);
    // The device's close is reported to the caller, so it is closed here rather than by its owner.
    const int fd = fd_.Release();
    lock.unlock();
    wake.Reset();
    // Not tried again on failure: Linux has given up the descriptor by then, and a second close
    // could hit a new one.
    if (::close(fd) < 0) return kv::FailErrno("close tun", errno);
    return {};
}

}  // namespace netconf
