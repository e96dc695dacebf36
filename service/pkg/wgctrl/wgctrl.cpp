/*
 * Answers "what is the state of this WireGuard device" by asking either a user-space daemon over a
 * Unix socket or the kernel over generic netlink, and turns either reply into a Device. GetDevice
 * checks the name, chooses the path by looking for a socket file, and hands over to viaSocket or
 * viaNetlink. Both collect the whole reply as raw bytes first and only then pass it to ParseUapi
 * or ParseNetlink, which do no I/O of their own. The netlink path takes two exchanges on one
 * long-lived socket: the first resolves the numeric family id, which the second needs as its
 * message type. ENODEV is kept apart from other failures along the way, because callers use it to
 * recognise a missing device.
 */
#include "service/pkg/wgctrl/wgctrl.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/kv/base64.h"
#include "common/kv/send_all.h"
#include "common/kv/unique_fd.h"

namespace wgctrl {

namespace {

// Limits each single wait for data, not the whole exchange: every piece that arrives starts a new
// wait of up to 5 seconds. Both back ends use it.
constexpr int kSocketTimeoutMs = 5000;
// A device's dump lists every allowed IP (a line or an attribute of some 20 to 60 bytes each): the
// hundreds of thousands that VPN parameters of 8 MiB can name stay below this.
constexpr std::size_t kMaxReply = std::size_t{64} << 20;

// Gives the same text and the code ENODEV wherever the device turns out to be missing, so callers
// see no difference between a bad name, a dead socket and a kernel that does not know the device.
std::unexpected<kv::Error> noDevice(const std::string& name) {
    return std::unexpected(kv::Error(fmt::format("no WireGuard device {}", name), ENODEV));
}

// The name becomes part of a file path in GetDevice, so a slash must not get through or the path
// could leave the socket directory. IFNAMSIZ is 16 and counts the terminating NUL, so a name may
// have at most 15 bytes.
bool validName(const std::string& name) {
    return !name.empty() && name.size() < IFNAMSIZ && name.find('/') == std::string::npos && name != "." &&
           name != "..";
}

// Accepts the text only if the number uses up all of it: "51820" parses, while "51820x", " 1" and
// the empty string fail. A value too large for T fails as well, so the type of the target field
// sets the range.
template <class T>
bool number(std::string_view text, T& out) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
}

// A 32-byte key in hex (the socket's form) as Base64; empty on a malformed key.
std::string hexKeyToBase64(std::string_view hex) {
    if (hex.size() != 64) return {};
    std::string raw(32, '\0');
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
        // The end pointer must be checked too: for "1g" from_chars succeeds with 1 after one
        // digit, and only the pointer shows that the second character was not hex.
        if (ec != std::errc() || p != hex.data() + 2 * i + 2) return {};
        raw[i] = static_cast<char>(v);
    }
    return kv::Base64Encode(raw);
}

// Formats a socket address as "address:port", with IPv6 in brackets so that the port stays
// distinguishable. A family other than these two, or data too short for its family, gives an empty
// string, which Peer::endpoint uses for "none".
std::string sockaddrText(const void* data, std::size_t len) {
    char buf[INET6_ADDRSTRLEN] = {};
    sockaddr_storage ss{};
    // Copying into a zeroed sockaddr_storage gives the casts below an aligned object, which an
    // attribute payload need not be, and the min keeps a long payload from running past it. The
    // length checks still use the original len, so a short payload is not read as an address
    // padded with zeros.
    std::memcpy(&ss, data, std::min(len, sizeof ss));
    if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return fmt::format("{}:{}", buf, ntohs(in->sin_port));
    }
    if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
    }
    return {};
}

}  // namespace

kv::Result<Device> ParseUapi(std::string_view reply, std::string name) {
    Device d;
    d.name = std::move(name);
    // The peer that the following lines belong to. While it is null the lines describe the device
    // itself, so this pointer is the parser's whole state besides sawErrno.
    Peer* peer = nullptr;
    bool sawErrno = false;
    while (!reply.empty()) {
        auto nl = reply.find('\n');
        std::string_view line = reply.substr(0, nl);
        // The last line may lack its newline; the rest is then consumed whole, so the loop still
        // ends.
        reply.remove_prefix(nl == std::string_view::npos ? reply.size() : nl + 1);
        if (line.empty()) {
            // A blank line ends the reply only once errno has been seen; an earlier one is
            // skipped.
            if (sawErrno) break;
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return kv::Fail(fmt::format("malformed line {:?}", line));
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        // Stays true for keys that no branch below handles, so unknown lines such as preshared_key
        // are passed over instead of failing the parse.
        bool ok = true;
        if (key == "errno") {
            int e = 0;
            if (!number(value, e)) return kv::Fail(fmt::format("malformed errno {:?}", value));
            // The daemon's number becomes the error code as it is: "errno=19" on Linux arrives at
            // the caller as ENODEV, the same code as a missing device.
            if (e != 0) return std::unexpected(kv::Error(fmt::format("device answered errno {}", e), e));
            sawErrno = true;
        } else if (key == "public_key") {
            d.peers.emplace_back();
            // Taken anew for each peer, because emplace_back may move the vector's elements and
            // leave the old pointer dangling.
            peer = &d.peers.back();
            peer->publicKey = hexKeyToBase64(value);
            ok = !peer->publicKey.empty();
        } else if (key == "listen_port" && !peer) {
            ok = number(value, d.listenPort);
        } else if (!peer) {
            // private_key, fwmark: the private key is not kept.
        } else if (key == "endpoint") {
            peer->endpoint = std::string(value);
        } else if (key == "last_handshake_time_sec") {
            ok = number(value, peer->lastHandshakeSec);
        } else if (key == "last_handshake_time_nsec") {
            ok = number(value, peer->lastHandshakeNsec);
        } else if (key == "rx_bytes") {
            ok = number(value, peer->rxBytes);
        } else if (key == "tx_bytes") {
            ok = number(value, peer->txBytes);
        } else if (key == "persistent_keepalive_interval") {
            ok = number(value, peer->persistentKeepalive);
        } else if (key == "allowed_ip") {
            // This key may repeat within a peer, so each value is appended, whereas a repeat of
            // the other peer keys overwrites the earlier value.
            peer->allowedIPs.emplace_back(value);
        }
        if (!ok) return kv::Fail(fmt::format("malformed value of {}", key));
    }
    // The errno line closes a complete reply, so its absence means the connection ended early; a
    // partial list of peers is not passed off as the device.
    if (!sawErrno) return kv::Fail("reply without errno");
    return d;
}

namespace {

// Attribute walks (the libmnl loop macros assign from void*, which C++ does not allow).
const nlattr* nestedBegin(const nlattr* nest) {
    return static_cast<const nlattr*>(mnl_attr_get_payload(nest));
}
// Bytes left in the nest from the given attribute on: with a payload of 20 bytes and an attribute
// 8 bytes in, 12. It may turn negative after the last step, hence the signed result; mnl_attr_ok
// then ends the walk. An attribute that claims more than is left also ends it, without an error.
int nestedLeft(const nlattr* nest, const nlattr* at) {
    return static_cast<int>(static_cast<const char*>(mnl_attr_get_payload(nest)) +
                            mnl_attr_get_payload_len(nest) - reinterpret_cast<const char*>(at));
}
// Attributes start after the 16-byte netlink header and the 4-byte generic netlink header, at byte
// 20. The message must be known to hold both headers before the walk begins.
const nlattr* messageBegin(const nlmsghdr* nlh) {
    return static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(genlmsghdr)));
}
int messageLeft(const nlmsghdr* nlh, const nlattr* at) {
    return static_cast<int>(static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh)) -
                            reinterpret_cast<const char*>(at));
}

// Passed through libmnl's void pointer to onDeviceMessage. The family is set before the run; the
// device fills up over all messages of the dump, which is what lets a peer continue from one
// message to the next.
struct DumpState {
    std::uint16_t family = 0;
    Device device;
    bool sawDevice = false;
    bool failed = false;
};

// Adds one "address/prefix" entry to the peer. The parts are gathered first and judged after the
// loop, because the meaning of the address and the range of the prefix depend on the family, and
// the attributes may come in any order.
int parseAllowedIp(const nlattr* a, Peer& peer) {
    std::uint16_t family = 0;
    const void* addr = nullptr;
    std::size_t addrLen = 0;
    int cidr = -1;
    for (const nlattr* f = nestedBegin(a); mnl_attr_ok(f, nestedLeft(a, f)); f = mnl_attr_next(f)) {
        switch (mnl_attr_get_type(f)) {
            case WGALLOWEDIP_A_FAMILY:
                if (mnl_attr_validate(f, MNL_TYPE_U16) < 0) return MNL_CB_ERROR;
                family = mnl_attr_get_u16(f);
                break;
            case WGALLOWEDIP_A_IPADDR:
                addr = mnl_attr_get_payload(f);
                addrLen = mnl_attr_get_payload_len(f);
                break;
            case WGALLOWEDIP_A_CIDR_MASK:
                if (mnl_attr_validate(f, MNL_TYPE_U8) < 0) return MNL_CB_ERROR;
                cidr = mnl_attr_get_u8(f);
                break;
        }
    }
    char buf[INET6_ADDRSTRLEN] = {};
    // The length is checked against the family before inet_ntop reads 4 or 16 bytes from the
    // payload. A missing family, address or mask fails here too, and the error passes up through
    // parsePeer and ends the whole dump.
    if (family == AF_INET && addrLen >= 4 && cidr >= 0 && cidr <= 32) {
        inet_ntop(AF_INET, addr, buf, sizeof buf);
    } else if (family == AF_INET6 && addrLen >= 16 && cidr >= 0 && cidr <= 128) {
        inet_ntop(AF_INET6, addr, buf, sizeof buf);
    } else {
        return MNL_CB_ERROR;
    }
    peer.allowedIPs.push_back(fmt::format("{}/{}", buf, cidr));
    return MNL_CB_OK;
}

// Builds a peer from one nested attribute and then either appends it to the device or joins it to
// the last one. Unknown attribute types are skipped; a known one of the wrong size fails the dump.
int parsePeer(const nlattr* nest, Device& d) {
    Peer peer;
    for (const nlattr* a = nestedBegin(nest); mnl_attr_ok(a, nestedLeft(nest, a)); a = mnl_attr_next(a)) {
        switch (mnl_attr_get_type(a)) {
            case WGPEER_A_PUBLIC_KEY:
                if (mnl_attr_get_payload_len(a) != WG_KEY_LEN) return MNL_CB_ERROR;
                peer.publicKey = kv::Base64Encode(
                    std::string_view(static_cast<const char*>(mnl_attr_get_payload(a)), WG_KEY_LEN));
                break;
            case WGPEER_A_ENDPOINT:
                peer.endpoint = sockaddrText(mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
                break;
            case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
                if (mnl_attr_validate(a, MNL_TYPE_U16) < 0) return MNL_CB_ERROR;
                peer.persistentKeepalive = mnl_attr_get_u16(a);
                break;
            case WGPEER_A_LAST_HANDSHAKE_TIME: {
                struct {
                    std::int64_t sec, nsec;
                } ts;
                // Two 64-bit numbers make 16 bytes. They are copied out rather than read in place
                // because netlink aligns attributes to 4 bytes only.
                if (mnl_attr_get_payload_len(a) != sizeof ts) return MNL_CB_ERROR;
                std::memcpy(&ts, mnl_attr_get_payload(a), sizeof ts);
                peer.lastHandshakeSec = ts.sec;
                peer.lastHandshakeNsec = ts.nsec;
                break;
            }
            case WGPEER_A_RX_BYTES:
                if (mnl_attr_validate(a, MNL_TYPE_U64) < 0) return MNL_CB_ERROR;
                peer.rxBytes = mnl_attr_get_u64(a);
                break;
            case WGPEER_A_TX_BYTES:
                if (mnl_attr_validate(a, MNL_TYPE_U64) < 0) return MNL_CB_ERROR;
                peer.txBytes = mnl_attr_get_u64(a);
                break;
            case WGPEER_A_ALLOWEDIPS: {
                for (const nlattr* ip = nestedBegin(a); mnl_attr_ok(ip, nestedLeft(a, ip));
                     ip = mnl_attr_next(ip)) {
                    if (parseAllowedIp(ip, peer) != MNL_CB_OK) return MNL_CB_ERROR;
                }
                break;
            }
        }
    }
    // A peer with many allowed IPs continues in the next message under the same key.
    if (!d.peers.empty() && !peer.publicKey.empty() && d.peers.back().publicKey == peer.publicKey &&
        peer.rxBytes == 0 && peer.txBytes == 0 && peer.lastHandshakeSec == 0) {
        auto& last = d.peers.back().allowedIPs;
        last.insert(last.end(), peer.allowedIPs.begin(), peer.allowedIPs.end());
    } else {
        d.peers.push_back(std::move(peer));
    }
    return MNL_CB_OK;
}

// Called by mnl_cb_run for each data message. It only writes the fields whose attributes are
// present, so a later message that carries nothing but peers leaves the name, key and port of an
// earlier one in place.
int onDeviceMessage(const nlmsghdr* nlh, void* data) {
    auto& st = *static_cast<DumpState*>(data);
    if (nlh->nlmsg_type != st.family) return MNL_CB_OK;
    // Without this check the attribute walk could start beyond the end of a message that has no
    // generic netlink header.
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(genlmsghdr)) return MNL_CB_ERROR;
    st.sawDevice = true;
    Device& d = st.device;
    for (const nlattr* a = messageBegin(nlh); mnl_attr_ok(a, messageLeft(nlh, a)); a = mnl_attr_next(a)) {
        switch (mnl_attr_get_type(a)) {
            case WGDEVICE_A_IFNAME:
                if (mnl_attr_validate(a, MNL_TYPE_NUL_STRING) < 0) return MNL_CB_ERROR;
                d.name = mnl_attr_get_str(a);
                break;
            case WGDEVICE_A_PUBLIC_KEY:
                if (mnl_attr_get_payload_len(a) != WG_KEY_LEN) return MNL_CB_ERROR;
                d.publicKey = kv::Base64Encode(
                    std::string_view(static_cast<const char*>(mnl_attr_get_payload(a)), WG_KEY_LEN));
                break;
            case WGDEVICE_A_LISTEN_PORT:
                if (mnl_attr_validate(a, MNL_TYPE_U16) < 0) return MNL_CB_ERROR;
                d.listenPort = mnl_attr_get_u16(a);
                break;
            case WGDEVICE_A_PEERS: {
                for (const nlattr* p = nestedBegin(a); mnl_attr_ok(p, nestedLeft(a, p));
                     p = mnl_attr_next(p)) {
                    if (parsePeer(p, d) != MNL_CB_OK) return MNL_CB_ERROR;
                }
                break;
            }
        }
    }
    return MNL_CB_OK;
}

}  // namespace

kv::Result<Device> ParseNetlink(std::span<const std::uint8_t> messages, std::uint16_t family) {
    // libmnl compares message lengths as signed numbers: a length of 2 GiB or more would pass its
    // check. Every length is checked here first, on an aligned copy.
    std::vector<std::uint64_t> aligned((messages.size() + 7) / 8);
    // The buffer is rounded up to whole 8-byte words, so 20 bytes take 3 words. The guard avoids
    // calling memcpy with the null pointer an empty span may hold.
    if (!messages.empty()) std::memcpy(aligned.data(), messages.data(), messages.size());
    const auto* base = reinterpret_cast<const std::uint8_t*>(aligned.data());
    for (std::size_t off = 0; off + sizeof(nlmsghdr) <= messages.size();) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(base + off);
        // The loop condition ensures that off is within the size, so the subtraction cannot wrap.
        // A length below the header size must fail as well: a length of 0 would never advance off.
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > messages.size() - off)
            return kv::Fail("malformed netlink reply (message length)");
        off += NLMSG_ALIGN(h->nlmsg_len);
    }
    DumpState st;
    st.family = family;
    // The callback can return an error without setting errno, so a stale value would otherwise be
    // reported as the cause, or even be taken for ENODEV.
    errno = 0;
    // Zero for the sequence number and port id turns off libmnl's checks of them; this function
    // gets bare bytes and does not know the request they answer.
    int r = mnl_cb_run(base, messages.size(), 0, 0, onDeviceMessage, &st);
    if (r < 0) {
        int e = errno;
        // libmnl puts the code of an NLMSG_ERROR message into errno, so this is the kernel's own
        // answer that the device does not exist.
        if (e == ENODEV) return std::unexpected(kv::Error("no such WireGuard device", ENODEV));
        return kv::Fail(
            fmt::format("malformed or failed netlink reply ({})", e ? kv::ErrnoText(e) : "parse"));
    }
    // MNL_CB_STOP comes from the closing message. MNL_CB_OK means the messages merely ran out, so
    // peers may be missing and the result is refused.
    if (r != MNL_CB_STOP) return kv::Fail("netlink reply ends before the end of the dump");
    if (!st.sawDevice) return kv::Fail("netlink reply without a device");
    return st.device;
}

// The netlink socket and its request counter, held by shared_ptr so that copies of a Client use
// the same ones. There is no lock, and a reply is matched to the latest request, so exchanges must
// run one after another.
struct Client::Netlink {
    struct Closer {
        void operator()(mnl_socket* s) const { mnl_socket_close(s); }
    };
    std::unique_ptr<mnl_socket, Closer> sock;
    // Starts from the clock so that different runs tend to use different numbers; exchange
    // increments it before each send.
    std::uint32_t seq = static_cast<std::uint32_t>(::time(nullptr));

    // Sends one request and collects the reply's messages until the end of the dump or an error.
    kv::Result<std::vector<std::uint8_t>> exchange(nlmsghdr* nlh) {
        nlh->nlmsg_seq = ++seq;
        if (mnl_socket_sendto(sock.get(), nlh, nlh->nlmsg_len) < 0)
            return kv::FailErrno("netlink send", errno);
        std::vector<std::uint8_t> all;
        std::vector<std::uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
        const std::uint32_t portid = mnl_socket_get_portid(sock.get());
        for (;;) {
            pollfd pfd{mnl_socket_get_fd(sock.get()), POLLIN, 0};
            int pr = ::poll(&pfd, 1, kSocketTimeoutMs);
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) return kv::Fail("netlink reply timed out");
            // libmnl fails with ENOSPC when a datagram does not fit the buffer, so a truncated
            // message is not appended.
            ssize_t n = mnl_socket_recvfrom(sock.get(), buf.data(), buf.size());
            if (n < 0) return kv::FailErrno("netlink receive", errno);
            if (all.size() + static_cast<std::size_t>(n) > kMaxReply)
                return kv::Fail("netlink reply too large");
            all.insert(all.end(), buf.begin(), buf.begin() + n);
            errno = 0;
            // Run without a callback, only to learn whether the end has come: data messages give
            // MNL_CB_OK and the loop reads on, while the closing message gives MNL_CB_STOP and an
            // error message a negative value. The contents are parsed later from the collected
            // bytes.
            int r = mnl_cb_run(buf.data(), static_cast<std::size_t>(n), seq, portid, nullptr, nullptr);
            if (r <= MNL_CB_STOP) return all;  // done, or an error message the parser reports
        }
    }

    // Asks the generic netlink controller for the id the kernel assigned to the WireGuard family.
    // The id is not a fixed number, so it has to be looked up by name.
    kv::Result<std::uint16_t> familyId() {
        std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
        nlh->nlmsg_type = GENL_ID_CTRL;
        // The controller's answer is a single message with no end marker. The requested
        // acknowledgement supplies one; without it exchange would wait for more until it timed
        // out.
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
        g->cmd = CTRL_CMD_GETFAMILY;
        g->version = 1;
        mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
        auto reply = exchange(nlh);
        if (!reply) return std::unexpected(reply.error());
        std::uint16_t id = 0;
        errno = 0;
        // seq still holds the number that exchange gave this request, so here the reply is checked
        // against it.
        int r = mnl_cb_run(
            reply->data(), reply->size(), seq, mnl_socket_get_portid(sock.get()),
            [](const nlmsghdr* m, void* data) -> int {
                for (const nlattr* a = messageBegin(m); mnl_attr_ok(a, messageLeft(m, a));
                     a = mnl_attr_next(a)) {
                    if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID &&
                        mnl_attr_validate(a, MNL_TYPE_U16) >= 0)
                        *static_cast<std::uint16_t*>(data) = mnl_attr_get_u16(a);
                }
                return MNL_CB_OK;
            },
            &id);
        // Zero can stand for "not found" because message types below 16 are reserved for netlink
        // control messages and are not given to families.
        if (r < 0 || id == 0) return std::unexpected(kv::Error("no WireGuard netlink family", ENOENT));
        return id;
    }
};

kv::Result<Client> Client::Open(Options options) {
    auto nl = std::make_shared<Netlink>();
    nl->sock.reset(mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC));
    if (!nl->sock) return kv::FailErrno("generic netlink socket", errno);
    // MNL_SOCKET_AUTOPID lets the kernel choose a free port id, so several sockets in one process
    // do not collide.
    if (mnl_socket_bind(nl->sock.get(), 0, MNL_SOCKET_AUTOPID) < 0)
        return kv::FailErrno("netlink bind", errno);
    return Client(std::move(options), std::move(nl));
}

kv::Result<Device> Client::GetDevice(const std::string& name) {
    if (!validName(name)) return noDevice(name);
    const std::string path = options_.socketDir + "/" + name + ".sock";
    struct stat st {};
    // lstat does not follow symbolic links, so only a socket that lies in the directory itself
    // selects the user-space path; a link, another file type or no file leads to netlink.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return viaSocket(path, name);
    return viaNetlink(name);
}

kv::Result<Device> Client::viaSocket(const std::string& path, const std::string& name) {
    kv::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return kv::FailErrno("unix socket", errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its NUL, which the copy below includes: with the usual 108-byte
    // sun_path, 107 characters fit. The default directory and a 15-character name need 39, so only
    // a long socketDir can fail here.
    if (path.size() >= sizeof addr.sun_path) return kv::Fail("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A socket file whose daemon has gone: the device is gone with it.
        if (errno == ECONNREFUSED || errno == ENOENT) return noDevice(name);
        return kv::FailErrno("connect " + path, errno);
    }
    if (auto s = kv::SendAll(fd.Get(), "get=1\n\n"); !s) return std::unexpected(s.error());
    std::string reply;
    char buf[65536];
    std::size_t searched = 0;  // the reply's end is looked for in what came since, once
    while (reply.find("\n\n", searched) == std::string::npos) {
        // Steps back one byte so that an end split over two reads is found: after 4 bytes ending
        // in a newline the search resumes at 3, where the next newline completes the pair.
        searched = reply.empty() ? 0 : reply.size() - 1;
        pollfd pfd{fd.Get(), POLLIN, 0};
        int pr = ::poll(&pfd, 1, kSocketTimeoutMs);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return kv::Fail("user-space API reply timed out");
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kv::FailErrno("read " + path, errno);
        // End of file without the blank line is left to ParseUapi, which rejects a reply that
        // lacks its errno line.
        if (n == 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
        if (reply.size() > kMaxReply) return kv::Fail("user-space API reply too large");
    }
    auto d = ParseUapi(reply, name);
    // The reply held the private key: wipe it from memory.
    std::fill(reply.begin(), reply.end(), '\0');
    return d;
}

kv::Result<Device> Client::viaNetlink(const std::string& name) {
    auto family = nl_->familyId();
    if (!family) return noDevice(name);  // no kernel WireGuard: no such kernel device either
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = *family;
    // NLM_F_DUMP makes the kernel send the device as a series of messages closed by NLMSG_DONE,
    // the end that exchange waits for and ParseNetlink insists on.
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;
    auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    g->cmd = WG_CMD_GET_DEVICE;
    g->version = WG_GENL_VERSION;
    mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, name.c_str());
    auto reply = nl_->exchange(nlh);
    if (!reply) return std::unexpected(reply.error());
    auto d = ParseNetlink(*reply, *family);
    // ParseNetlink does not know which name was asked for, so its error is replaced by one that
    // names the device, with the same code.
    if (!d && d.error().code == ENODEV) return noDevice(name);
    return d;
}

}  // namespace wgctrl
