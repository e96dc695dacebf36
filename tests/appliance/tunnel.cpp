#include "tests/appliance/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/kv/process.h"
#include "service/pkg/tunpipe/tunpipe.h"

namespace appliance {
namespace {

using Clock = std::chrono::steady_clock;

// Room for several whole frames; every read leaves at least one maximal frame of space.
constexpr size_t kInCapacity = 256 * 1024;
// The most one TLS read takes.
constexpr size_t kReadSize = 64 * 1024;
// TLS reads per wake-up before the TUN device gets its turn: under a steady stream the reads never
// run dry, and the packets the TUN device queues meanwhile (the acknowledgements) would be dropped.
constexpr int kMaxReadsPerBatch = 32;

// The frame length and PPP header in the 8 bytes before an IP packet of `size` bytes.
void PutFrameHead(char* frame, size_t size, uint8_t version) {
    uint32_t len = static_cast<uint32_t>(size) + 4;
    frame[0] = static_cast<char>(len >> 24);
    frame[1] = static_cast<char>(len >> 16);
    frame[2] = static_cast<char>(len >> 8);
    frame[3] = static_cast<char>(len);
    frame[4] = '\xFF';
    frame[5] = '\x03';
    frame[6] = 0;
    frame[7] = version == 4 ? static_cast<char>(kProtoIpv4) : static_cast<char>(kProtoIpv6);
}

uint32_t Be32(const char* p) {
    auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(p[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

template <size_t N>
kv::Result<std::array<uint8_t, N>> AddressBytes(const std::string& text, int family) {
    std::array<uint8_t, N> out{};
    if (inet_pton(family, text.c_str(), out.data()) != 1)
        return kv::Fail(fmt::format("bad address \"{}\"", text));
    return out;
}

kv::Result<std::array<uint8_t, 8>> InterfaceId(const std::string& v6) {
    auto bytes = AddressBytes<16>(v6, AF_INET6);
    if (!bytes) return std::unexpected(bytes.error());
    std::array<uint8_t, 8> id{};
    std::copy(bytes->begin() + 8, bytes->end(), id.begin());
    return id;
}

kv::Result<void> SetIpv4(const std::string& name, const std::string& address, int prefix) {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return kv::FailErrno("socket", errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &sin->sin_addr) != 1) return kv::Fail("bad address " + address);
    if (::ioctl(sock.Get(), SIOCSIFADDR, &ifr) != 0)
        return kv::FailErrno("cannot set the TUN address", errno);
    sin->sin_addr.s_addr = htonl(prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix));
    if (::ioctl(sock.Get(), SIOCSIFNETMASK, &ifr) != 0)
        return kv::FailErrno("cannot set the TUN netmask", errno);
    if (::ioctl(sock.Get(), SIOCGIFFLAGS, &ifr) != 0)
        return kv::FailErrno("cannot read the TUN flags", errno);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock.Get(), SIOCSIFFLAGS, &ifr) != 0)
        return kv::FailErrno("cannot bring the TUN device up", errno);
    return {};
}

}  // namespace

kv::Result<void> ParseAddressWithPrefix(const std::string& text, bool v6, std::string& address, int& prefix) {
    size_t slash = text.find('/');
    std::string addr = text.substr(0, slash);
    unsigned char probe[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), probe) != 1)
        return kv::Fail(fmt::format("bad address \"{}\"", text));
    int p = prefix;
    if (slash != std::string::npos) {
        std::string_view rest(text);
        rest.remove_prefix(slash + 1);
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), p);
        if (ec != std::errc() || ptr != rest.data() + rest.size() || p < 0 || p > (v6 ? 128 : 32))
            return kv::Fail(fmt::format("bad prefix in \"{}\"", text));
    }
    address = addr;
    prefix = p;
    return {};
}

kv::Result<PppConfig> MakePppConfig(const TunnelAddresses& a, const TunnelSettings& settings) {
    PppConfig c;
    auto client = AddressBytes<4>(settings.clientIpv4.value_or(a.clientIpv4), AF_INET);
    if (!client) return std::unexpected(client.error());
    c.clientIpv4 = *client;
    auto peer = AddressBytes<4>(a.peerIpv4, AF_INET);
    if (!peer) return std::unexpected(peer.error());
    c.peerIpv4 = *peer;
    if (!a.dns.empty()) {
        auto dns = AddressBytes<4>(a.dns, AF_INET);
        if (!dns) return std::unexpected(dns.error());
        c.dns = *dns;
    }
    if (!a.clientIpv6.empty()) {
        auto id = InterfaceId(a.clientIpv6);
        if (!id) return std::unexpected(id.error());
        c.clientIfId = *id;
    }
    if (!a.peerIpv6.empty()) {
        auto id = InterfaceId(a.peerIpv6);
        if (!id) return std::unexpected(id.error());
        c.peerIfId = *id;
    }
    c.lcpRejects = settings.lcpRejects;
    c.sendCcp = settings.sendCcp;
    return c;
}

kv::Result<std::unique_ptr<TunDevice>> TunDevice::Open(const std::string& name, const TunnelAddresses& a) {
    if (name.empty() || name.size() >= IFNAMSIZ) return kv::Fail(fmt::format("bad TUN name \"{}\"", name));
    // TCP offloads when the kernel has them (RunTunnel sees them in the device's flags), else the
    // plain device.
    UniqueFd fd;
    for (bool offload : {true, false}) {
        fd = UniqueFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
        if (!fd) return kv::FailErrno("cannot open /dev/net/tun", errno);
        ifreq ifr{};
        ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (::ioctl(fd.Get(), TUNSETIFF, &ifr) != 0) {
            if (offload) continue;
            return kv::FailErrno("cannot make TUN device " + name, errno);
        }
        if (!offload || ::ioctl(fd.Get(), TUNSETOFFLOAD,
                                static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) == 0)
            break;
    }
    if (auto ok = SetIpv4(name, a.peerIpv4, a.prefix4); !ok) return std::unexpected(ok.error());
    if (!a.peerIpv6.empty()) {
        auto run = kv::Run(
            {"ip", "-6", "addr", "add", fmt::format("{}/{}", a.peerIpv6, a.prefix6), "dev", name, "nodad"});
        if (!run) return std::unexpected(run.error());
        if (run->exitStatus != 0) return kv::Fail("cannot set the TUN IPv6 address: " + run->err);
    }
    return std::unique_ptr<TunDevice>(new TunDevice(std::move(fd)));
}

std::string RunTunnel(const TunnelIo& io, const TunnelSettings& settings, PppPeer& peer,
                      TunnelCounters& counters) {
    SSL* ssl = io.stream.Ssl();
    const int sock = io.stream.Fd();
    // This loop alone reads the stream now; reading ahead saves a socket read per record header.
    // Every burst reads until OpenSSL wants the socket, or sets moreIn, so nothing buffered waits.
    SSL_set_read_ahead(ssl, 1);
    const bool silent = settings.fault == TunnelFault::kSilent;
    std::vector<char> in(kInCapacity);
    std::string control;
    control.reserve(4096);
    // Once LCP is open the TUN device's side runs on a thread of its own: it reads the device
    // (splitting super-packets of a device with offloads) into batches of frames for this loop,
    // and writes the packets this loop hands it (merging a TCP flow's segments on such a device).
    UniqueFd pipeNews(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!pipeNews) return "eventfd failed";
    std::unique_ptr<tunpipe::Pipe> pipe;
    struct EndPipe {
        std::unique_ptr<tunpipe::Pipe>& pipe;
        TunnelCounters& counters;
        ~EndPipe() {
            if (!pipe) return;
            pipe->Stop();
            counters.packetsToTun += pipe->PacketsToDevice();
        }
    } endPipe{pipe, counters};
    auto startPipe = [&]() -> bool {
        if (pipe || silent || io.tunFd < 0 || !peer.LcpOpen()) return true;
        tunpipe::Options o;
        o.fd = io.tunFd;
        ifreq ifr{};
        o.vnetHdr = ::ioctl(io.tunFd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) != 0;
        o.headroom = 8;
        o.frame = [&counters](uint8_t* head, tunpipe::ByteView packet) {
            const uint8_t version = packet[0] >> 4;
            if (version != 4 && version != 6) return false;
            PutFrameHead(reinterpret_cast<char*>(head), packet.size(), version);
            // Counted by the thread that reads the device at the time; read once the pipe stopped.
            ++counters.packetsFromTun;
            ++counters.framesOut;
            return true;
        };
        o.notifyFd = pipeNews.Get();
        pipe = std::make_unique<tunpipe::Pipe>(std::move(o));
        return static_cast<bool>(pipe->Start());
    };
    // The frames of this loop's own device reads: room for a super-packet's.
    std::vector<uint8_t> ownFrames(tunoffload::kReadSize + 64 * 8);
    size_t inLen = 0;
    if (!silent) {
        if (io.pending.size() > kInCapacity) return "bad frame";
        std::memcpy(in.data(), io.pending.data(), io.pending.size());
        inLen = io.pending.size();
        peer.Start(control);
    }
    auto dropAt = Clock::now() + std::chrono::milliseconds(settings.dropAfterMs);
    bool wantWrite = false;
    // The last read burst stopped at its limit: read again without waiting. The first pass reads at
    // once, for a record that the request's reader left partly unread.
    bool moreIn = true;
    // The device thread has no room for another read's packets: the stream waits.
    bool readBlocked = false;
    tunpipe::PollWait pollWait;

    // Cuts and handles every whole frame in `in`; "" or the reason to end.
    auto cutFrames = [&]() -> std::string {
        size_t pos = 0;
        while (inLen - pos >= 4) {
            uint32_t n = Be32(in.data() + pos);
            if (n > kMaxFrameBody) return "bad frame";
            if (inLen - pos < 4 + size_t{n}) break;
            std::string_view body(in.data() + pos + 4, n);
            pos += 4 + size_t{n};
            ++counters.framesIn;
            if (body.size() < 4) continue;
            uint16_t proto =
                static_cast<uint16_t>((static_cast<uint8_t>(body[2]) << 8) | static_cast<uint8_t>(body[3]));
            if (proto == kProtoIpv4 || proto == kProtoIpv6) {
                // A read reserved room for its frames; a packet without room is lost, as on a link.
                const tunpipe::ByteView packet(reinterpret_cast<const uint8_t*>(body.data()) + 4,
                                               body.size() - 4);
                if (pipe) (void)pipe->Push(packet);
                continue;
            }
            peer.Handle(body, control);
            if (proto == kProtoLcp && settings.fault == TunnelFault::kCloseDuringNegotiation)
                return "closeDuringNegotiation";
            if (!startPipe()) return "cannot start the TUN thread";
        }
        if (pos > 0) {
            std::memmove(in.data(), in.data() + pos, inLen - pos);
            inLen -= pos;
        }
        return {};
    };
    auto flushControl = [&]() -> bool {
        if (control.empty()) return true;
        bool ok = io.stream.WriteAll(control) == IoStatus::kOk;
        control.clear();
        return ok;
    };
    // The device thread's batches of frames, each in one TLS write.
    auto flushFrames = [&]() -> bool {
        if (!pipe) return true;
        for (auto out = pipe->Outgoing(); !out.empty(); out = pipe->Outgoing()) {
            if (io.stream.WriteAll(std::string_view(reinterpret_cast<const char*>(out.data()), out.size())) !=
                IoStatus::kOk)
                return false;
            pipe->Consumed(out.size());
        }
        return true;
    };

    if (std::string end = cutFrames(); !end.empty()) return end;
    if (pipe) (void)pipe->Publish();
    if (!flushControl()) return "write failed";
    for (;;) {
        if (pipe) {
            if (pipe->Failure()) return "TUN device failed";
            if (readBlocked && pipe->Reserve(inLen + kReadSize)) {
                readBlocked = false;
                moreIn = true;
            }
            if (!flushFrames()) return "write failed";
        }
        const short sockEv = static_cast<short>((readBlocked ? 0 : POLLIN) | (wantWrite ? POLLOUT : 0));
        // While the device is quiet this loop reads it itself (-1 otherwise, which poll skips).
        pollfd p[5] = {{sock, sockEv, 0},
                       {pipeNews.Get(), POLLIN, 0},
                       {io.appStop.Fd(), POLLIN, 0},
                       {io.sessionStop.Fd(), POLLIN, 0},
                       {pipe ? pipe->ReadFd() : -1, POLLIN, 0}};
        int timeout = moreIn && !readBlocked ? 0 : -1;
        if (settings.dropAfterMs > 0 && timeout != 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dropAt - Clock::now()).count();
            timeout = left < 0 ? 0 : static_cast<int>(left);
        }
        int rc = pollWait.Poll(p, 5, timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return "poll failed";
        }
        if (p[2].revents != 0) return "stopped";
        if (p[3].revents != 0) return "dropped";
        if (settings.dropAfterMs > 0 && Clock::now() >= dropAt) return "dropAfterMs";
        if (p[1].revents != 0) {
            uint64_t v;
            (void)!::read(pipeNews.Get(), &v, sizeof v);
        }
        if (p[4].fd >= 0 && p[4].revents != 0) {
            auto framed = pipe->ReadHere(ownFrames, pollWait.Slept());
            if (!framed) return "TUN device failed";
            if (*framed > 0 &&
                io.stream.WriteAll(std::string_view(reinterpret_cast<const char*>(ownFrames.data()),
                                                    *framed)) != IoStatus::kOk)
                return "write failed";
        }
        if (!readBlocked && (p[0].revents != 0 || moreIn)) {
            wantWrite = false;
            // A record that comes alone is read alone (unless more of it is buffered): the poll
            // after it tells whether more followed.
            const int budget = moreIn ? kMaxReadsPerBatch : pollWait.Reads(kMaxReadsPerBatch);
            moreIn = false;
            for (int reads = 0;; ++reads) {
                if (reads >= budget && !SSL_has_pending(ssl)) break;
                if (reads == kMaxReadsPerBatch) {
                    moreIn = true;  // OpenSSL may hold decrypted bytes that poll cannot see
                    break;
                }
                if (pipe && !pipe->Reserve(inLen + kReadSize)) {
                    readBlocked = true;
                    break;
                }
                size_t got = 0;
                ERR_clear_error();
                if (SSL_read_ex(ssl, in.data() + inLen, std::min(kInCapacity - inLen, kReadSize), &got) ==
                    1) {
                    if (silent) continue;  // read and forget
                    inLen += got;
                    if (std::string end = cutFrames(); !end.empty()) return end;
                    continue;
                }
                int err = SSL_get_error(ssl, 0);
                if (err == SSL_ERROR_WANT_READ) break;
                if (err == SSL_ERROR_WANT_WRITE) {
                    wantWrite = true;
                    break;
                }
                // A peer that just closes its socket shows as an unexpected end of file.
                bool eof = err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL ||
                           ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
                return eof ? "client closed" : "TLS error";
            }
            // With nothing else to do, a lone packet goes to the device from here.
            if (pipe && !pipe->Publish(!moreIn && pipe->Outgoing().empty())) return "TUN device failed";
            if (!flushControl()) return "write failed";
        }
    }
}

}  // namespace appliance
