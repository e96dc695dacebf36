/*
 * Feeds the two reply parsers of the control client with data built in memory, so neither a device
 * nor the kernel takes part. The text parser gets string literals, the netlink parser gets bytes
 * that NetlinkReply lays out with libmnl. A netlink test opens a message with Begin, puts
 * attributes into it and closes it with End, as often as it needs, then may append Done or Error
 * and hands Bytes to the parser. Good replies are compared field by field; broken ones must give
 * an error, with its code checked where the reply carries an errno or breaks the text form.
 */
#include "service/pkg/wgctrl/wgctrl.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/kv/base64.h"

namespace wgctrl {
namespace {

// A reply of wireguard-go to "get=1" (the private key is a throw-away one).
constexpr const char* kUapiReply =
    "private_key=e84a434e8025528aa827bf948ab185d24c759e875b0d99ac2c4321db3df85971\n"
    "listen_port=51820\n"
    "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
    "preshared_key=0000000000000000000000000000000000000000000000000000000000000000\n"
    "protocol_version=1\n"
    "endpoint=198.51.100.2:51820\n"
    "last_handshake_time_sec=1765843200\n"
    "last_handshake_time_nsec=123456789\n"
    "tx_bytes=4096\n"
    "rx_bytes=2048\n"
    "persistent_keepalive_interval=25\n"
    "allowed_ip=203.0.113.0/24\n"
    "allowed_ip=2001:db8::/64\n"
    "public_key=58402e695ba1772b1cc9309755f043251ea77fdcf10fbe63989ceb7e19321376\n"
    "protocol_version=1\n"
    "last_handshake_time_sec=0\n"
    "last_handshake_time_nsec=0\n"
    "tx_bytes=0\n"
    "rx_bytes=0\n"
    "persistent_keepalive_interval=0\n"
    "errno=0\n"
    "\n";

// The text reply writes keys in hex while the parsed result holds base64, so the expected value
// goes through the 32 raw bytes: the digits "b8" become the byte 0xb8. The argument must have at
// least 64 hex digits, as its length is not checked.
std::string keyOfHex(const char* hex) {
    std::string raw;
    for (int i = 0; i < 32; ++i)
        raw += static_cast<char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return kv::Base64Encode(raw);
}

// The second peer has no endpoint and no allowed_ip lines. Its empty list shows that each
// public_key line starts a fresh peer and that nothing of the first one is carried over.
TEST(WgctrlUapi, ParsesPeersCountersAndHandshakes) {
    auto d = ParseUapi(kUapiReply, "wg0");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->name, "wg0");
    EXPECT_EQ(d->listenPort, 51820);
    ASSERT_EQ(d->peers.size(), 2u);
    const Peer& p = d->peers[0];
    EXPECT_EQ(p.publicKey, keyOfHex("b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33"));
    EXPECT_EQ(p.endpoint, "198.51.100.2:51820");
    EXPECT_EQ(p.lastHandshakeSec, 1765843200);
    EXPECT_EQ(p.lastHandshakeNsec, 123456789);
    EXPECT_EQ(p.txBytes, 4096u);
    EXPECT_EQ(p.rxBytes, 2048u);
    EXPECT_EQ(p.persistentKeepalive, 25);
    EXPECT_EQ(p.allowedIPs, (std::vector<std::string>{"203.0.113.0/24", "2001:db8::/64"}));
    EXPECT_EQ(d->peers[1].lastHandshakeSec, 0);
    EXPECT_TRUE(d->peers[1].allowedIPs.empty());
}

TEST(WgctrlUapi, RefusesBrokenReplies) {
    struct Case {
        const char* name;
        std::string reply;
        int code;
    };
    // An errno sent by the device comes back as the error's code, here 19, while text that breaks
    // the format gives code 0, so a caller can tell the two apart. BadNumber starts with a valid
    // key so that the counter belongs to a peer and "12x" is the one fault in the reply.
    const Case cases[] = {
        {"ErrnoSet", "errno=19\n\n", 19},
        {"NoErrno", "listen_port=1\n\n", 0},
        {"Truncated", "listen_port=51820\npublic_key=b859", 0},
        {"BadKey", "public_key=zz\nerrno=0\n\n", 0},
        {"BadNumber",
         "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
         "rx_bytes=12x\nerrno=0\n\n",
         0},
        {"NoEquals", "garbage\nerrno=0\n\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = ParseUapi(c.reply, "wg0");
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().code, c.code);
    }
}

// A WG_CMD_GET_DEVICE dump as the kernel sends it: the device in two NLM_F_MULTI messages (the second
// carries the rest of the first peer's allowed IPs and a second peer), then NLMSG_DONE.
class NetlinkReply {
  public:
    // Generic netlink assigns family ids at run time, so the parser takes the id as an argument.
    // Begin stamps this same value into its messages.
    static constexpr std::uint16_t kFamily = 0x1d;
    // Opens a message behind the closed ones, with 4096 bytes of room that the attributes must not
    // exceed, since the mnl_attr_put calls do not check it. The returned pointer leads into buf_,
    // so it is dead once a later Begin, Done or Error resizes the buffer. Until End is called
    // used_ stays put, and the next Begin would write over this message.
    nlmsghdr* Begin(bool first) {
        offset_ = used_;
        buf_.resize(used_ + 4096);
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data() + used_);
        nlh->nlmsg_type = kFamily;
        nlh->nlmsg_flags = NLM_F_MULTI;
        auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
        g->cmd = WG_CMD_GET_DEVICE;
        g->version = WG_GENL_VERSION;
        mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, "wg0");
        if (first) {
            mnl_attr_put(nlh, WGDEVICE_A_PRIVATE_KEY, 32, std::string(32, '\x11').data());
            mnl_attr_put(nlh, WGDEVICE_A_PUBLIC_KEY, 32, std::string(32, '\x22').data());
            mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, 51820);
        }
        return nlh;
    }
    // libmnl has raised nlmsg_len with each attribute, padding included, so the next message
    // starts aligned. After Begin(false) alone it is 16 + 4 for the two headers and 8 for the
    // name, 28 in all.
    void End(nlmsghdr* nlh) { used_ = offset_ + nlh->nlmsg_len; }
    // Cuts the unused room of the last Begin down to 64 bytes, enough for the 20 that the header
    // and its zero int take.
    void Done() {
        buf_.resize(used_ + 64);
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data() + used_);
        nlh->nlmsg_type = NLMSG_DONE;
        nlh->nlmsg_flags = NLM_F_MULTI;
        mnl_nlmsg_put_extra_header(nlh, sizeof(int));
        used_ += nlh->nlmsg_len;
    }
    // Takes a positive errno and stores it negated, as the kernel sends it: ENODEV, 19, travels as
    // -19.
    void Error(int err) {
        buf_.resize(used_ + 64);
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data() + used_);
        nlh->nlmsg_type = NLMSG_ERROR;
        auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nlmsgerr)));
        e->error = -err;
        used_ += nlh->nlmsg_len;
    }
    // Adds one entry to the allowed IPs nest, which the caller must have open. The address has to
    // be valid text of the given family, because the result of inet_pton is not looked at. The
    // 16-byte buffer serves both families, and just 4 bytes of it are sent for IPv4.
    static void AllowedIp(nlmsghdr* nlh, int family, const char* addr, int cidr) {
        nlattr* ip = mnl_attr_nest_start(nlh, 0);
        mnl_attr_put_u16(nlh, WGALLOWEDIP_A_FAMILY, static_cast<std::uint16_t>(family));
        unsigned char b[16];
        inet_pton(family, addr, b);
        mnl_attr_put(nlh, WGALLOWEDIP_A_IPADDR, family == AF_INET ? 4 : 16, b);
        mnl_attr_put_u8(nlh, WGALLOWEDIP_A_CIDR_MASK, static_cast<std::uint8_t>(cidr));
        mnl_attr_nest_end(nlh, ip);
    }
    // Covers the closed messages and leaves out the spare room behind them. The view is good until
    // the next call that resizes the buffer.
    std::span<const std::uint8_t> Bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(buf_.data()), used_};
    }

  private:
    std::vector<char> buf_;
    // used_ is the end of the last closed message, offset_ the start of the open one. Both are
    // offsets and not pointers, so they survive a resize.
    std::size_t used_ = 0, offset_ = 0;
};

TEST(WgctrlNetlink, ParsesADumpSplitOverMessages) {
    NetlinkReply r;
    const std::string key1(32, '\x33'), key2(32, '\x44');
    nlmsghdr* m = r.Begin(true);
    nlattr* peers = mnl_attr_nest_start(m, WGDEVICE_A_PEERS);
    nlattr* peer = mnl_attr_nest_start(m, 0);
    mnl_attr_put(m, WGPEER_A_PUBLIC_KEY, 32, key1.data());
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(51820);
    inet_pton(AF_INET, "198.51.100.2", &sin.sin_addr);
    // The endpoint travels as a raw sockaddr with its port in network order, and the parser has to
    // turn it into "address:port".
    mnl_attr_put(m, WGPEER_A_ENDPOINT, sizeof sin, &sin);
    mnl_attr_put_u16(m, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, 25);
    // Two 64-bit numbers, seconds first and then nanoseconds.
    const std::int64_t ts[2] = {1765843200, 42};
    mnl_attr_put(m, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof ts, ts);
    mnl_attr_put_u64(m, WGPEER_A_RX_BYTES, 2048);
    mnl_attr_put_u64(m, WGPEER_A_TX_BYTES, 4096);
    nlattr* ips = mnl_attr_nest_start(m, WGPEER_A_ALLOWEDIPS);
    NetlinkReply::AllowedIp(m, AF_INET, "203.0.113.0", 24);
    mnl_attr_nest_end(m, ips);
    // Closing a nest fixes its length at the current end of the message, so the peer may be closed
    // only after its last attribute, the allowed IPs, is in.
    mnl_attr_nest_end(m, peer);
    mnl_attr_nest_end(m, peers);
    r.End(m);

    m = r.Begin(false);
    peers = mnl_attr_nest_start(m, WGDEVICE_A_PEERS);
    peer = mnl_attr_nest_start(m, 0);
    // The repeated key marks this entry as the rest of the first peer. The parser must append its
    // addresses to that peer, which is why two peers are expected below from three entries.
    mnl_attr_put(m, WGPEER_A_PUBLIC_KEY, 32, key1.data());
    ips = mnl_attr_nest_start(m, WGPEER_A_ALLOWEDIPS);
    NetlinkReply::AllowedIp(m, AF_INET6, "2001:db8::", 64);
    mnl_attr_nest_end(m, ips);
    mnl_attr_nest_end(m, peer);
    peer = mnl_attr_nest_start(m, 0);
    mnl_attr_put(m, WGPEER_A_PUBLIC_KEY, 32, key2.data());
    mnl_attr_put_u64(m, WGPEER_A_RX_BYTES, 7);
    mnl_attr_nest_end(m, peer);
    mnl_attr_nest_end(m, peers);
    r.End(m);
    r.Done();

    auto d = ParseNetlink(r.Bytes(), NetlinkReply::kFamily);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->name, "wg0");
    EXPECT_EQ(d->publicKey, kv::Base64Encode(std::string(32, '\x22')));
    EXPECT_EQ(d->listenPort, 51820);
    ASSERT_EQ(d->peers.size(), 2u);
    EXPECT_EQ(d->peers[0].publicKey, kv::Base64Encode(key1));
    EXPECT_EQ(d->peers[0].endpoint, "198.51.100.2:51820");
    EXPECT_EQ(d->peers[0].persistentKeepalive, 25);
    EXPECT_EQ(d->peers[0].lastHandshakeSec, 1765843200);
    EXPECT_EQ(d->peers[0].lastHandshakeNsec, 42);
    EXPECT_EQ(d->peers[0].rxBytes, 2048u);
    EXPECT_EQ(d->peers[0].txBytes, 4096u);
    EXPECT_EQ(d->peers[0].allowedIPs, (std::vector<std::string>{"203.0.113.0/24", "2001:db8::/64"}));
    EXPECT_EQ(d->peers[1].publicKey, kv::Base64Encode(key2));
    EXPECT_EQ(d->peers[1].rxBytes, 7u);
}

TEST(WgctrlNetlink, ErrorsAndMalformedReplies) {
    {
        NetlinkReply r;
        r.Error(ENODEV);
        auto d = ParseNetlink(r.Bytes(), NetlinkReply::kFamily);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().code, ENODEV);
    }
    {
        NetlinkReply r;  // a key of the wrong length
        nlmsghdr* m = r.Begin(false);
        nlattr* peers = mnl_attr_nest_start(m, WGDEVICE_A_PEERS);
        nlattr* peer = mnl_attr_nest_start(m, 0);
        // Padding makes this attribute take as much room as a 32-byte key, but its length field
        // says 4 + 31 = 35, so a check of that length has to catch it.
        mnl_attr_put(m, WGPEER_A_PUBLIC_KEY, 31, std::string(31, 'x').data());
        mnl_attr_nest_end(m, peer);
        mnl_attr_nest_end(m, peers);
        r.End(m);
        r.Done();
        EXPECT_FALSE(ParseNetlink(r.Bytes(), NetlinkReply::kFamily));
    }
    {
        NetlinkReply r;  // cut in the middle of a message
        nlmsghdr* m = r.Begin(true);
        r.End(m);
        auto b = r.Bytes();
        // The header still announces the full length, 6 bytes more than the view holds.
        EXPECT_FALSE(ParseNetlink(b.first(b.size() - 6), NetlinkReply::kFamily));
    }
    {
        // A length of 2 GiB or more, which libmnl's signed comparison would let through (found by
        // the fuzzer).
        NetlinkReply r;
        nlmsghdr* m = r.Begin(true);
        r.End(m);
        r.Done();
        std::vector<std::uint8_t> bytes(r.Bytes().begin(), r.Bytes().end());
        const std::uint32_t huge = 0x81818181;
        // The length is the first field of the header, so this overwrites it. Read as a signed
        // number the value is negative and thus below any count of bytes left; its four equal
        // bytes give the same value in either byte order.
        std::memcpy(bytes.data(), &huge, sizeof huge);
        EXPECT_FALSE(ParseNetlink(bytes, NetlinkReply::kFamily));
    }
    {
        NetlinkReply r;  // nothing but the end of the dump
        // The reply is well formed but describes no device, which must be an error and not an
        // empty device.
        r.Done();
        EXPECT_FALSE(ParseNetlink(r.Bytes(), NetlinkReply::kFamily));
    }
}

}  // namespace
}  // namespace wgctrl
