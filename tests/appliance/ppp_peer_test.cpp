/*
 * Plays recorded client packets into a PppPeer and compares the frames it returns byte by byte.
 * The Peer fixture feeds one packet at a time and collects the logged events, so a test can check
 * both the answers and the milestones. Most tests depend on the order of feeding, because the IPCP
 * and CCP offers appear only after the LCP request, reject and second ack have gone through. The
 * remaining ones vary the LCP reject count or send broken packets.
 */
#include "tests/appliance/ppp_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace appliance {
namespace {

// Takes ints so that values above 0x7F can be written in the list without narrowing errors.
std::string Bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

std::string Frame(const std::string& body) {
    std::string out;
    AppendFrame(body, out);
    return out;
}

// The client's fixed packets, written out byte for byte.
const std::string kClientLcpReq = Bytes({0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x10, 0x02, 0x06,
                                         0x00, 0x00, 0x00, 0x00, 0x05, 0x06, 0x59, 0x83, 0xB2, 0x9E});
// Answers identifier 1 and refuses options 07 and 08, the two compressions in the first request.
const std::string kClientLcpRej =
    Bytes({0xFF, 0x03, 0xC0, 0x21, 0x04, 0x01, 0x00, 0x08, 0x07, 0x02, 0x08, 0x02});
// Carries identifier 2, so it matches only after the reject above has made the peer send its
// second request.
const std::string kClientLcpAck2 =
    Bytes({0xFF, 0x03, 0xC0, 0x21, 0x02, 0x02, 0x00, 0x0A, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00});
const std::string kClientIpcpReq =
    Bytes({0xFF, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00, 0x0A, 0x03, 0x06, 0x00, 0x00, 0x00, 0x00});
const std::string kClientIpcpRej =
    Bytes({0xFF, 0x03, 0x80, 0x21, 0x04, 0x01, 0x00, 0x0A, 0x02, 0x06, 0x00, 0x2D, 0x0F, 0x01});
// The follow-up to the Nak: a new identifier and the assigned address, which the peer must
// acknowledge.
const std::string kClientIpcpReq2 =
    Bytes({0xFF, 0x03, 0x80, 0x21, 0x01, 0x02, 0x00, 0x0A, 0x03, 0x06, 203, 0, 113, 10});
const std::string kClientIpv6cpReq = Bytes({0xFF, 0x03, 0x80, 0x57, 0x01, 0x01, 0x00, 0x0E, 0x01, 0x0A, 0x68,
                                            0x9F, 0x96, 0x59, 0x43, 0x51, 0x8F, 0x46});
const std::string kClientIpv6cpReq2 =
    Bytes({0xFF, 0x03, 0x80, 0x57, 0x01, 0x02, 0x00, 0x0E, 0x01, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0x10});

// The callback holds `this`, so a Peer must stay where it was built and not be copied or moved.
// `events` is initialised after `peer`, which works because the PppPeer constructor logs nothing.
struct Peer {
    explicit Peer(PppConfig config = {})
        : peer(config, [this](nlohmann::ordered_json e) { events.push_back(e); }) {}
    std::string Feed(const std::string& body) {
        std::string out;
        peer.Handle(body, out);
        return out;
    }
    PppPeer peer;
    std::vector<nlohmann::ordered_json> events;
};

// Sets the two optional values, which adds DNS to the IPCP Nak and turns on the IPV6CP request.
PppConfig FullConfig() {
    PppConfig c;
    c.dns = std::array<uint8_t, 4>{203, 0, 113, 53};
    c.clientIfId = std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 0, 0x10};
    return c;
}

TEST(PppPeer, BringsTheClientUpAlongTheClientsScript) {
    Peer p(FullConfig());
    std::string out;
    p.peer.Start(out);
    // The length 0x0E is 4 header bytes plus 6 for the magic and 2 for each empty compression
    // option.
    EXPECT_EQ(out, Frame(Bytes({0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x0E, 0x05, 0x06, 0x4B, 0x56, 0x50,
                                0x31, 0x07, 0x02, 0x08, 0x02})));

    // The client's request is acknowledged as it came.
    EXPECT_EQ(p.Feed(kClientLcpReq),
              Frame(Bytes({0xFF, 0x03, 0xC0, 0x21, 0x02, 0x01, 0x00, 0x10, 0x02, 0x06,
                           0x00, 0x00, 0x00, 0x00, 0x05, 0x06, 0x59, 0x83, 0xB2, 0x9E})));
    // Its reject of the compressions makes the second request, which it acks with fixed options.
    EXPECT_EQ(
        p.Feed(kClientLcpRej),
        Frame(Bytes({0xFF, 0x03, 0xC0, 0x21, 0x01, 0x02, 0x00, 0x0A, 0x05, 0x06, 0x4B, 0x56, 0x50, 0x31})));
    // Our ack has gone out, but the client has not yet acknowledged request 2, and both directions
    // are needed.
    EXPECT_FALSE(p.peer.LcpOpen());
    std::string opened = p.Feed(kClientLcpAck2);
    EXPECT_TRUE(p.peer.LcpOpen());
    // Both requests come out of the single call that opened LCP, IPCP first. CCP is absent because
    // sendCcp is off by default.
    EXPECT_EQ(opened, Frame(Bytes({0xFF, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00, 0x10, 0x02, 0x06,
                                   0x00, 0x2D, 0x0F, 0x01, 0x03, 0x06, 203,  0,    113,  1})) +
                          Frame(Bytes({0xFF, 0x03, 0x80, 0x57, 0x01, 0x01, 0x00, 0x0E, 0x01, 0x0A, 0, 0, 0, 0,
                                       0, 0, 0, 1})));

    // IPCP: a Nak with the assigned address and name server, then the retry after the client's reject.
    EXPECT_EQ(p.Feed(kClientIpcpReq),
              Frame(Bytes({0xFF, 0x03, 0x80, 0x21, 0x03, 0x01, 0x00, 0x10, 0x03, 0x06,
                           203,  0,    113,  10,   0x81, 0x06, 203,  0,    113,  53})));
    EXPECT_EQ(p.Feed(kClientIpcpRej),
              Frame(Bytes({0xFF, 0x03, 0x80, 0x21, 0x01, 0x02, 0x00, 0x0A, 0x03, 0x06, 203, 0, 113, 1})));
    std::string ack = p.Feed(kClientIpcpReq2);
    EXPECT_EQ(ack,
              Frame(Bytes({0xFF, 0x03, 0x80, 0x21, 0x02, 0x02, 0x00, 0x0A, 0x03, 0x06, 203, 0, 113, 10})));
    EXPECT_TRUE(p.peer.Ipv4Up());

    // IPV6CP: the client's fixed identifier is Nak'ed with the one of its assigned address.
    EXPECT_EQ(p.Feed(kClientIpv6cpReq), Frame(Bytes({0xFF, 0x03, 0x80, 0x57, 0x03, 0x01, 0x00, 0x0E, 0x01,
                                                     0x0A, 0, 0, 0, 0, 0, 0, 0, 0x10})));
    // A Nak alone does not bring IPv6 up; that takes the ack of the second request below.
    EXPECT_FALSE(p.peer.Ipv6Up());
    EXPECT_EQ(p.Feed(kClientIpv6cpReq2), Frame(Bytes({0xFF, 0x03, 0x80, 0x57, 0x02, 0x02, 0x00, 0x0E, 0x01,
                                                      0x0A, 0, 0, 0, 0, 0, 0, 0, 0x10})));
    EXPECT_TRUE(p.peer.Ipv6Up());

    std::vector<std::string> milestones;
    for (const auto& e : p.events) {
        std::string name = e["event"];
        if (name != "send" && name != "recv") milestones.push_back(name);
    }
    // There is no ipcpOpen or ipv6cpOpen, as this script never feeds an ack of the peer's own IPCP
    // or IPV6CP requests.
    EXPECT_EQ(milestones, (std::vector<std::string>{"lcpOpen", "ipcpUp", "ipv6cpUp"}));
}

TEST(PppPeer, IpcpRetryWaitsForTheNakWhenTheRejectComesFirst) {
    // The default configuration has no DNS and no interface identifier, so the Nak below holds the
    // address alone and opening LCP starts only IPCP.
    Peer p;
    std::string out;
    p.peer.Start(out);
    p.Feed(kClientLcpReq);
    p.Feed(kClientLcpRej);
    p.Feed(kClientLcpAck2);
    // The client acks our request only once it has seen a Nak, so the retry must follow the Nak.
    EXPECT_EQ(p.Feed(kClientIpcpRej), "");
    std::string nakThenRetry = p.Feed(kClientIpcpReq);
    EXPECT_EQ(nakThenRetry,
              Frame(Bytes({0xFF, 0x03, 0x80, 0x21, 0x03, 0x01, 0x00, 0x0A, 0x03, 0x06, 203, 0, 113, 10})) +
                  Frame(Bytes({0xFF, 0x03, 0x80, 0x21, 0x01, 0x02, 0x00, 0x0A, 0x03, 0x06, 203, 0, 113, 1})));
}

TEST(PppPeer, RejectsTheConfiguredNumberOfLcpRequestsFirst) {
    // Covers no reject, a single one, and several in a row.
    for (int rejects : {0, 1, 6}) {
        PppConfig c;
        c.lcpRejects = rejects;
        Peer p(c);
        // Only the magic option is sent back, giving length 0x0A (4 + 6); the client's other
        // option is left out. Identifier 1 is that of the repeated request.
        const std::string rej = Frame(
            Bytes({0xFF, 0x03, 0xC0, 0x21, 0x04, 0x01, 0x00, 0x0A, 0x05, 0x06, 0x59, 0x83, 0xB2, 0x9E}));
        for (int i = 0; i < rejects; ++i)
            EXPECT_EQ(p.Feed(kClientLcpReq), rej) << rejects << " request " << i;
        std::string ack = p.Feed(kClientLcpReq);
        ASSERT_GT(ack.size(), 8u);
        // Index 8 is the code byte, after 4 bytes of frame length, FF 03 and the protocol; 0x02 is
        // an ack.
        EXPECT_EQ(ack[8], 0x02) << rejects;
    }
}

TEST(PppPeer, OffersCcpAndRecordsTheClientsProtocolReject) {
    PppConfig c;
    c.sendCcp = true;
    Peer p(c);
    std::string out;
    p.peer.Start(out);
    p.Feed(kClientLcpReq);
    p.Feed(kClientLcpRej);
    std::string opened = p.Feed(kClientLcpAck2);
    const std::string ccp =
        Bytes({0xFF, 0x03, 0x80, 0xFD, 0x01, 0x01, 0x00, 0x0A, 0x12, 0x06, 0x00, 0x00, 0x00, 0x01});
    // Searched for rather than compared whole, since the IPCP request precedes it in the same
    // buffer.
    EXPECT_NE(opened.find(Frame(ccp)), std::string::npos);
    // Dropping FF 03 makes the data begin with 80 FD, the protocol number that the peer reads to
    // name what was rejected.
    std::string protoRej = Bytes({0xFF, 0x03, 0xC0, 0x21, 0x08, 0x01, 0x00, 0x0C}) + ccp.substr(2);
    EXPECT_EQ(p.Feed(protoRej), "");
    EXPECT_EQ(p.events.back()["event"], "protocolRejected");
    EXPECT_EQ(p.events.back()["protocol"], "CCP");
}

TEST(PppPeer, MalformedPacketsAreRecordedAndNeverAnswered) {
    // The first four fail the size and length checks in Handle. The last two pass those and are
    // stopped by the option walk in the IPCP and IPV6CP handlers.
    const std::string cases[] = {
        "",
        Bytes({0xFF, 0x03, 0xC0, 0x21}),
        Bytes({0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x20, 0x01, 0x04}),  // length past the body
        Bytes({0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x03}),              // length below 4
        Bytes({0xFF, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00, 0x08, 0x03, 0x00, 0x00, 0x00}),  // option length 0
        Bytes({0xFF, 0x03, 0x80, 0x57, 0x01, 0x01, 0x00, 0x07, 0x01, 0x0A, 0x00}),  // option past the end
    };
    for (const auto& body : cases) {
        // A fresh peer for each case, so no state carries over from one to the next.
        Peer p(FullConfig());
        EXPECT_EQ(p.Feed(body), "") << HexText(body);
    }
}

}  // namespace
}  // namespace appliance
