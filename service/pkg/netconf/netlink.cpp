/*
 * Talks rtnetlink to the kernel to list, look up and add routes, and to watch for route changes.
 * Requests are built in a local buffer and passed to transact, which opens a socket for that one
 * exchange, sends the message and feeds the replies to a libmnl callback. For reads, that callback
 * is collectRoute, which turns each message into an NlRoute; adding a route needs only the
 * kernel's ack. The subscription works apart from this: Open joins the multicast groups on a
 * long-lived non-blocking socket, and Drain empties it.
 */
#include "service/pkg/netconf/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "service/pkg/netconf/values.h"

namespace netconf::detail {
namespace {

// Lets unique_ptr close the libmnl socket on each return path, early errors included.
struct SocketCloser {
    void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

kv::Result<Socket> openSocket() {
    Socket s(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!s) return kv::FailErrno("netlink socket", errno);
    // With MNL_SOCKET_AUTOPID the kernel picks the port id, so sockets open at the same time don't
    // clash; transact reads the id back to match replies.
    if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) return kv::FailErrno("netlink bind", errno);
    return s;
}

// Expects 4 bytes at `data` for AF_INET and 16 for AF_INET6. A family inet_ntop doesn't support
// gives an empty string.
std::string addrText(int family, const void* data) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, data, buf, sizeof buf)) return "";
    return buf;
}

// Indexes attributes by type for collectRoute. Types above RTA_MAX are skipped, not treated as
// errors, which keeps writes inside the table and tolerates kernels newer than the headers. If a
// type repeats, the last one wins.
int parseRouteAttr(const nlattr* attr, void* data) {
    auto* tb = static_cast<const nlattr**>(data);
    int type = mnl_attr_get_type(attr);
    if (mnl_attr_type_valid(attr, RTA_MAX) < 0) return MNL_CB_OK;
    tb[type] = attr;
    return MNL_CB_OK;
}

// Called by mnl_cb_run once per route message. The `tb` entries point into transact's receive
// buffer, which the next receive overwrites, so values must be copied into `r` before returning.
int collectRoute(const nlmsghdr* nlh, void* data) {
    auto* out = static_cast<std::vector<NlRoute>*>(data);
    auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    const nlattr* tb[RTA_MAX + 1] = {};
    mnl_attr_parse(nlh, sizeof(*rtm), parseRouteAttr, tb);
    NlRoute r;
    r.family = rtm->rtm_family;
    r.dstLen = rtm->rtm_dst_len;
    // rtm_table is a single byte, so an id such as 1000 fits only in the 32-bit RTA_TABLE
    // attribute, which therefore takes precedence.
    r.table = tb[RTA_TABLE] ? static_cast<int>(mnl_attr_get_u32(tb[RTA_TABLE])) : rtm->rtm_table;
    // A default route arrives without RTA_DST; it keeps hasDst unset and dstLen 0, and String
    // prints it as <nil>/0.
    if (tb[RTA_DST]) {
        r.hasDst = true;
        r.dst = addrText(r.family, mnl_attr_get_payload(tb[RTA_DST]));
    }
    if (tb[RTA_OIF]) r.oif = static_cast<int>(mnl_attr_get_u32(tb[RTA_OIF]));
    if (tb[RTA_GATEWAY]) r.gw = addrText(r.family, mnl_attr_get_payload(tb[RTA_GATEWAY]));
    out->push_back(std::move(r));
    return MNL_CB_OK;
}

// Sends one request and runs the replies through `cb` until the kernel's answer ends.
kv::Result<void> transact(nlmsghdr* nlh, mnl_cb_t cb, void* data) {
    auto sock = openSocket();
    if (!sock) return std::unexpected(sock.error());
    unsigned portid = mnl_socket_get_portid(sock->get());
    // The same number goes into the header and to mnl_cb_run, which rejects replies whose sequence
    // or port id doesn't match.
    unsigned seq = nlh->nlmsg_seq = static_cast<unsigned>(time(nullptr));
    if (mnl_socket_sendto(sock->get(), nlh, nlh->nlmsg_len) < 0) return kv::FailErrno("netlink send", errno);
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 4);
    while (true) {
        ssize_t n = mnl_socket_recvfrom(sock->get(), buf.data(), buf.size());
        if (n < 0) return kv::FailErrno("netlink receive", errno);
        // Returns a positive value while more is expected, MNL_CB_STOP at the end of a dump or on
        // a success ack, and a negative value with errno set when the kernel reports an error. The
        // receive blocks, so a request must ask for a dump or an ack, or the loop would never end.
        int ret = mnl_cb_run(buf.data(), n, seq, portid, cb, data);
        if (ret < 0) return kv::FailErrno("netlink", errno);
        if (ret == MNL_CB_STOP) return {};
    }
}

}  // namespace

std::string NlRoute::String() const {
    return fmt::format("{{Family:{} Dst:{}/{} Oif:{} Gw:{} Table:{}}}", family, hasDst ? dst : "<nil>",
                       dstLen, oif, gw, table);
}

// Dumps the IPv4 routes and picks out the main table here, after collectRoute has resolved each
// route's full table id.
kv::Result<std::vector<NlRoute>> ListRoutesV4Main() {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    std::vector<NlRoute> all;
    if (auto r = transact(nlh, collectRoute, &all); !r) return std::unexpected(r.error());
    std::vector<NlRoute> main;
    for (auto& r : all)
        if (r.table == RT_TABLE_MAIN) main.push_back(std::move(r));
    return main;
}

kv::Result<std::vector<NlRoute>> RouteGet(const std::string& addr) {
    auto parsed = ParseAddress(addr);
    if (!parsed) return kv::Fail(fmt::format("invalid address {:?}", addr));
    const int family = parsed->family;
    const unsigned char* bin = parsed->bytes.data();
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;  // the ack ends the answer
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(family);
    rtm->rtm_dst_len = family == AF_INET ? 32 : 128;
    // The table entry that matches, with its own prefix length, rather than a per-address result.
    rtm->rtm_flags = RTM_F_FIB_MATCH;
    mnl_attr_put(nlh, RTA_DST, family == AF_INET ? 4 : 16, bin);
    std::vector<NlRoute> routes;
    if (auto r = transact(nlh, collectRoute, &routes); !r) return std::unexpected(r.error());
    return routes;
}

// Adds a unicast route to the main table; an empty `gw` means the destination is directly on the
// link.
kv::Result<void> AddRoute(const std::string& dst, int dstLen, int oif, const std::string& gw) {
    auto parsed = ParseAddress(dst);
    if (!parsed) return kv::Fail(fmt::format("invalid address {:?}", dst));
    const int family = parsed->family;
    const unsigned char* bin = parsed->bytes.data();
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWROUTE;
    // CREATE with EXCL makes the kernel refuse a route that already exists, so a duplicate comes
    // back as an EEXIST failure and the existing entry stays unchanged.
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(family);
    rtm->rtm_dst_len = static_cast<unsigned char>(dstLen);
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = RTPROT_BOOT;
    rtm->rtm_type = RTN_UNICAST;
    // Link scope marks destinations reachable without a next hop; a route through a gateway gets
    // universe scope.
    rtm->rtm_scope = gw.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    mnl_attr_put(nlh, RTA_DST, family == AF_INET ? 4 : 16, bin);
    mnl_attr_put_u32(nlh, RTA_OIF, static_cast<std::uint32_t>(oif));
    if (!gw.empty()) {
        auto gateway = ParseAddress(gw);
        const unsigned char* gwBin = gateway ? gateway->bytes.data() : nullptr;
        if (gateway && gateway->family == AF_INET) {
            if (family == AF_INET) {
                mnl_attr_put(nlh, RTA_GATEWAY, 4, gwBin);
            } else {
                // An IPv4 gateway for an IPv6 destination.
                struct {
                    // Mirrors the kernel's rtvia layout: a two-byte family followed directly by
                    // the address, 6 bytes in total with no padding.
                    std::uint16_t family;
                    unsigned char addr[4];
                } via{AF_INET, {}};
                std::memcpy(via.addr, gwBin, 4);
                mnl_attr_put(nlh, RTA_VIA, sizeof via, &via);
            }
        } else if (gateway && family == AF_INET6) {
            mnl_attr_put(nlh, RTA_GATEWAY, 16, gwBin);
        } else {
            // Reached when `gw` doesn't parse, and also for an IPv6 gateway with an IPv4
            // destination. Nothing has been sent yet.
            return kv::Fail(fmt::format("invalid gateway {:?}", gw));
        }
    }
    // No callback is needed, since libmnl handles the ack itself and turns a kernel error into
    // errno.
    return transact(nlh, nullptr, nullptr);
}

kv::Result<RouteSubscription> RouteSubscription::Open() {
    kv::UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!socket) return kv::FailErrno("netlink socket", errno);
    // Taken before the move, because `socket` no longer holds the descriptor once `sub` owns it.
    const int fd = socket.Get();
    RouteSubscription sub(std::move(socket));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        return kv::FailErrno("netlink bind", errno);
    return sub;
}

// Returns the message types queued since the last call, in arrival order and with repeats kept; an
// empty list means nothing was waiting. It never blocks, as the socket is non-blocking and EAGAIN
// marks the end of the queue. Any other unhandled receive error discards the types gathered so
// far.
kv::Result<std::vector<int>> RouteSubscription::Drain() {
    std::vector<int> types;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 4);
    while (true) {
        ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return types;
            // An overrun drops notifications: report it as a change so the caller re-reads.
            if (errno == ENOBUFS) {
                types.push_back(RTM_NEWROUTE);
                continue;
            }
            return kv::FailErrno("netlink receive", errno);
        }
        int len = static_cast<int>(n);
        // One datagram can hold several messages; mnl_nlmsg_next lowers `len` as it advances, and
        // mnl_nlmsg_ok stops the loop when no complete message remains.
        for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, len);
             nlh = mnl_nlmsg_next(nlh, &len))
            types.push_back(nlh->nlmsg_type);
    }
}

}  // namespace netconf::detail
