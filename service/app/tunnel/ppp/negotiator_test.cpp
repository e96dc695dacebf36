#include "service/app/tunnel/ppp/negotiator.h"

#include <deque>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "service/app/tunnel/ppp/frame_cutter.h"
#include "service/app/tunnel/ppp/test_bytes.h"
#include "service/pkg/logger/logger.h"
#include "tests/support/testsupport.h"

namespace ppp {
namespace {

using testbytes::Framed;
using testbytes::H;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The appliance side of the negotiation, on raw bytes: it reads the client's frames by offset
// (length 0-3, FF 03 4-5, protocol 6-7, code 8, identifier 9, length 10-11, options from 12) and
// answers as the appliance does, with its own requests carrying the options the client refuses.
class AppliancePeer {
  public:
    struct Config {
        bool ackClientAtOnce = true;  // else only after the client acknowledged the peer's request
        bool sendCcp = false;         // a CCP request and an Echo-Request right at the start
        bool ackIpv6cp = true;
    };
    explicit AppliancePeer(Config c) : cfg_(c) {}

    const Bytes kMagic = H("11 22 33 44");
    const Bytes kPeerAddress = H("0A 01 02 01");
    const Bytes kClientAddress = H("0A 01 02 03");
    const Bytes kPeerIfid = H("02 00 00 FF FE 00 00 01");
    const Bytes kClientIfid = H("11 22 33 44 55 66 77 88");

    // The stream bytes the appliance writes in answer to one client frame.
    Bytes OnClientFrame(const Bytes& f) {
        EXPECT_GE(f.size(), 12u);
        EXPECT_EQ(f.size() - 4,
                  std::size_t(f[0]) << 24 | std::size_t(f[1]) << 16 | std::size_t(f[2]) << 8 | f[3]);
        EXPECT_EQ(f[4], 0xFF);
        EXPECT_EQ(f[5], 0x03);
        std::uint16_t proto = static_cast<std::uint16_t>(f[6] << 8 | f[7]);
        std::uint8_t code = f[8], id = f[9];
        Bytes options(f.begin() + 12, f.end());
        Bytes out;
        auto send = [&](std::string_view proto, std::uint8_t code, std::uint8_t id, const Bytes& opts) {
            Bytes body =
                cat({H("FF 03"), H(proto), {code, id, 0, static_cast<std::uint8_t>(4 + opts.size())}, opts});
            Bytes fr = Framed(body);
            out.insert(out.end(), fr.begin(), fr.end());
        };
        if (proto == 0xC021) {
            if (code == 1) {
                if (++lcpRequests_ == 1) {
                    if (cfg_.sendCcp) {
                        send("80 FD", 1, 7, H("12 06 00 00 00 01"));
                        send("C0 21", 9, 3, kMagic);
                    }
                    send("C0 21", 1, 1, cat({H("07 02 08 02 05 06"), kMagic}));
                }
                if (cfg_.ackClientAtOnce || lcpOursAcked_) send("C0 21", 2, id, options);
            } else if (code == 4 && id == 1) {
                send("C0 21", 1, 2, cat({H("05 06"), kMagic}));
            } else if (code == 2) {
                lcpOursAcked_ = true;
            } else if (code == 8) {
                protoRejects_.push_back(f);
            }
        } else if (proto == 0x8021) {
            Bytes addr(options.begin() + 2, options.end());
            if (code == 1 && addr == H("00 00 00 00")) {
                send("80 21", 1, 1, cat({H("02 06 00 2D 0F 01 03 06"), kPeerAddress}));
                send("80 21", 3, id, cat({H("03 06"), kClientAddress}));
            } else if (code == 1 && addr == kClientAddress) {
                send("80 21", 2, id, options);
            } else if (code == 4) {
                send("80 21", 1, static_cast<std::uint8_t>(id + 1), cat({H("03 06"), kPeerAddress}));
            } else if (code == 2) {
                ipcpOursAcked_ = addr == kPeerAddress;
            }
        } else if (proto == 0x8057) {
            Bytes ifid(options.begin() + 2, options.end());
            if (code == 1 && ifid != kClientIfid) {
                send("80 57", 1, 1, cat({H("01 0A"), kPeerIfid}));
                send("80 57", 3, id, cat({H("01 0A"), kClientIfid}));
            } else if (code == 1 && cfg_.ackIpv6cp) {
                send("80 57", 2, id, options);
            } else if (code == 2) {
                ipv6cpOursAcked_ = ifid == kPeerIfid;
            }
        }
        return out;
    }

    bool lcpOursAcked_ = false, ipcpOursAcked_ = false, ipv6cpOursAcked_ = false;
    std::vector<Bytes> protoRejects_;

  private:
    Config cfg_;
    int lcpRequests_ = 0;
};

struct Exchanged {
    std::vector<Bytes> clientFrames;
    std::vector<Up> ups;
};

// Client and appliance exchange until neither has anything more to say; the appliance's bytes
// reach the client through a FrameCutter in pieces of `piece` bytes.
Exchanged exchange(Negotiator& n, AppliancePeer& peer, std::size_t piece) {
    Exchanged run;
    FrameCutter cutter;
    std::deque<Bytes> toPeer;
    auto take = [&](Output out) {
        for (Send& s : out.send) {
            run.clientFrames.push_back(s.frame);
            toPeer.push_back(std::move(s.frame));
        }
        if (out.up) run.ups.push_back(*out.up);
        EXPECT_FALSE(out.failed);
    };
    take(n.Start());
    for (int round = 0; round < 50 && !toPeer.empty(); ++round) {
        Bytes stream;
        while (!toPeer.empty()) {
            Bytes b = peer.OnClientFrame(toPeer.front());
            toPeer.pop_front();
            stream.insert(stream.end(), b.begin(), b.end());
        }
        for (std::size_t pos = 0; pos < stream.size();) {
            pos += cutter.Feed(ByteView(stream).subspan(pos, std::min(piece, stream.size() - pos)));
            for (auto f = cutter.Next(); f && *f; f = cutter.Next()) take(n.OnFrame(**f));
        }
    }
    EXPECT_TRUE(toPeer.empty());
    return run;
}

TEST(Negotiator, FullExchangeWithTheAppliance) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{2048}}) {
        SCOPED_TRACE(piece);
        AppliancePeer peer({});
        Negotiator n("192.0.0.9", "2001:db8::5");
        EXPECT_EQ(n.State(), 0);
        Exchanged run = exchange(n, peer, piece);
        EXPECT_EQ(n.State(), 1);

        std::vector<Bytes> want = {
            H("00 00 00 14 FF 03 C0 21 01 01 00 10 02 06 00 00 00 00 05 06 59 83 B2 9E"),
            H("00 00 00 0C FF 03 C0 21 04 01 00 08 07 02 08 02"),
            H("00 00 00 0E FF 03 C0 21 02 02 00 0A 02 06 00 00 00 00"),
            H("00 00 00 0E FF 03 80 21 01 01 00 0A 03 06 00 00 00 00"),
            H("00 00 00 12 FF 03 80 57 01 01 00 0E 01 0A 68 9F 96 59 43 51 8F 46"),
            H("00 00 00 0E FF 03 80 21 04 01 00 0A 02 06 00 2D 0F 01"),
            H("00 00 00 0E FF 03 80 21 01 02 00 0A 03 06 0A 01 02 03"),
            H("00 00 00 12 FF 03 80 57 02 01 00 0E 01 0A 02 00 00 FF FE 00 00 01"),
            H("00 00 00 12 FF 03 80 57 01 02 00 0E 01 0A 11 22 33 44 55 66 77 88"),
            H("00 00 00 0E FF 03 80 21 02 02 00 0A 03 06 0A 01 02 01"),
        };
        EXPECT_EQ(run.clientFrames, want);
        ASSERT_EQ(run.ups.size(), 1u);
        EXPECT_EQ(run.ups[0].ipv4, "10.1.2.3");
        EXPECT_EQ(run.ups[0].ipv6, "2001:db8::5");
        EXPECT_EQ(n.ClientIpv4(), "10.1.2.3");
        EXPECT_TRUE(peer.lcpOursAcked_ && peer.ipcpOursAcked_ && peer.ipv6cpOursAcked_);
    }
}

TEST(Negotiator, ExchangeVariants) {
    {
        SCOPED_TRACE("no IPv6: no IPV6CP request, up on the IPCP Ack; CCP refused, echo ignored");
        AppliancePeer peer({.sendCcp = true});
        Negotiator n("192.0.0.9", "");
        Exchanged run = exchange(n, peer, 5);
        ASSERT_EQ(run.ups.size(), 1u);
        EXPECT_EQ(run.ups[0].ipv4, "10.1.2.3");
        EXPECT_EQ(run.ups[0].ipv6, "");
        for (const Bytes& f : run.clientFrames) EXPECT_NE(f[6] << 8 | f[7], 0x8057);
        ASSERT_EQ(peer.protoRejects_.size(), 1u);
        EXPECT_EQ(peer.protoRejects_[0],
                  H("00 00 00 14 FF 03 C0 21 08 07 00 10 80 FD 01 07 00 0A 12 06 00 00 00 01"));
    }
    {
        SCOPED_TRACE("appliance requests before it acknowledges: the client asks again");
        AppliancePeer peer({.ackClientAtOnce = false});
        Negotiator n("", "");
        Exchanged run = exchange(n, peer, 3);
        ASSERT_EQ(run.ups.size(), 1u);
        ASSERT_GE(run.clientFrames.size(), 4u);
        EXPECT_EQ(run.clientFrames[2], H("00 00 00 0E FF 03 C0 21 02 02 00 0A 02 06 00 00 00 00"));
        EXPECT_EQ(run.clientFrames[3], run.clientFrames[0]);
    }
    {
        SCOPED_TRACE("IPV6CP never acknowledged: never up");
        AppliancePeer peer({.ackIpv6cp = false});
        Negotiator n("", "2001:db8::5");
        Exchanged run = exchange(n, peer, 2048);
        EXPECT_TRUE(run.ups.empty());
        Output late = n.OnTimeout();
        ASSERT_TRUE(late.failed);
        EXPECT_EQ(late.failed->message, "PPP negotiation timed out");
        EXPECT_TRUE(late.send.empty());
    }
}

// One appliance frame body in, the client's frame bodies out.
std::vector<Bytes> answer(Negotiator& n, std::string_view bodyHex, bool* up = nullptr) {
    Output out = n.OnFrame(Framed(H(bodyHex)));
    std::vector<Bytes> bodies;
    for (const Send& s : out.send) {
        EXPECT_EQ(Framed(Bytes(s.frame.begin() + 4, s.frame.end())), s.frame);
        bodies.emplace_back(s.frame.begin() + 4, s.frame.end());
    }
    if (up) *up = out.up.has_value();
    return bodies;
}

Negotiator started(std::string ipv6 = "") {
    Negotiator n("192.0.0.9", std::move(ipv6));
    n.Start();
    return n;
}

TEST(Negotiator, LcpRequestsAndRejects) {
    Negotiator n = started();
    EXPECT_EQ(answer(n, "FF 03 C0 21 01 01 00 0E 07 02 08 02 05 06 11 22 33 44"),
              (std::vector<Bytes>{H("FF 03 C0 21 04 01 00 08 07 02 08 02")}));
    EXPECT_TRUE(answer(n, "FF 03 C0 21 01 00 00 0A 05 06 11 22 33 44").empty());
    // Acknowledged with fixed options whatever it held; the client's own request goes again.
    EXPECT_EQ(answer(n, "FF 03 C0 21 01 02 00 0A 05 06 11 22 33 44"),
              (std::vector<Bytes>{H("FF 03 C0 21 02 02 00 0A 02 06 00 00 00 00"),
                                  H("FF 03 C0 21 01 01 00 10 02 06 00 00 00 00 05 06 59 83 B2 9E")}));

    // Rejects of the client's request: the first only counted, the next four resend, then no more.
    Negotiator r = started();
    std::vector<std::size_t> sent;
    for (int i = 0; i < 7; ++i) sent.push_back(answer(r, "FF 03 C0 21 04 01 00 08 02 06 00 00").size());
    EXPECT_EQ(sent, (std::vector<std::size_t>{0, 1, 1, 1, 1, 0, 0}));
    EXPECT_TRUE(answer(r, "FF 03 C0 21 04 02 00 08 02 06 00 00").empty());  // not our identifier
    Negotiator once = started();
    EXPECT_TRUE(answer(once, "FF 03 C0 21 04 01 00 04").empty());

    Negotiator shorter("", "", Options{.lcpRejectLimit = 2});
    shorter.Start();
    sent.clear();
    for (int i = 0; i < 3; ++i) sent.push_back(answer(shorter, "FF 03 C0 21 04 01 00 04").size());
    EXPECT_EQ(sent, (std::vector<std::size_t>{0, 1, 0}));
}

TEST(Negotiator, IgnoresWhatItDoesNotAnswer) {
    Negotiator n = started("2001:db8::5");
    for (const char* body : {
             "FF 03 C0 21 09 01 00 08 11 22 33 44",  // echo request
             "FF 03 C0 21 05 02 00 04",              // terminate request
             "FF 03 C0 21 03 01 00 0A 01 04 05 DC",  // LCP Nak
             "FF 03 C0 21 01",                       // too short
             "FF 03 80 21 05 01 00 04",              // IPCP terminate request
             "FF 03 80 21 02 01 00 04",              // IPCP Ack without an address
             "FF 03 80 21 01",                       // too short
             "FF 03 80 57 04 01 00 04",              // IPV6CP reject
             "FF 03 80 57 01 01 00 06 02 02",        // IPV6CP request without identifier
             "FF 03 80 FD 01 07",                    // CCP too short
             "FF 03 00 21 45 00 00 14",              // data before the link is up
             "FF 03",                                // no protocol
             "",                                     // empty body
         }) {
        SCOPED_TRACE(body);
        EXPECT_TRUE(answer(n, body).empty());
    }
    // Before Start nothing is answered.
    Negotiator idle("", "");
    EXPECT_TRUE(answer(idle, "FF 03 C0 21 01 01 00 04").empty());
    EXPECT_FALSE(idle.OnTimeout().failed);
}

TEST(Negotiator, IpcpRejectNakAndAck) {
    Negotiator n = started();
    // Before any Nak every request is rejected with the fixed option, whatever it held.
    EXPECT_EQ(answer(n, "FF 03 80 21 01 09 00 0A 03 06 0A 01 02 01"),
              (std::vector<Bytes>{H("FF 03 80 21 04 09 00 0A 02 06 00 2D 0F 01")}));
    // The Nak's identifier plus one, wrapping at 255.
    EXPECT_EQ(answer(n, "FF 03 80 21 03 FF 00 0A 03 06 0A 01 02 03"),
              (std::vector<Bytes>{H("FF 03 80 21 01 00 00 0A 03 06 0A 01 02 03")}));
    EXPECT_TRUE(answer(n, "FF 03 80 21 03 04 00 0A 02 06 00 2D 0F 01").empty());  // Nak without address
    EXPECT_EQ(answer(n, "FF 03 80 21 01 0A 00 10 02 06 00 2D 0F 01 03 06 0A 01 02 01"),
              (std::vector<Bytes>{H("FF 03 80 21 02 0A 00 0A 03 06 0A 01 02 01")}));
    EXPECT_TRUE(answer(n, "FF 03 80 21 01 0B 00 04").empty());  // after the Nak, without address

    // No IPv6: up as soon as IPCP is acknowledged once LCP is done.
    bool up = false;
    answer(n, "FF 03 C0 21 02 01 00 10 02 06 00 00 00 00 05 06 59 83 B2 9E");
    auto start = answer(n, "FF 03 C0 21 01 02 00 04");
    ASSERT_EQ(start.size(), 2u);
    EXPECT_EQ(start[1], H("FF 03 80 21 01 01 00 0A 03 06 00 00 00 00"));
    EXPECT_TRUE(answer(n, "FF 03 80 21 02 00 00 0A 03 06 0A 01 02 03", &up).empty());
    EXPECT_TRUE(up);
    EXPECT_EQ(n.ClientIpv4(), "10.1.2.3");
}

TEST(Negotiator, Ipv6cpAckAndNakWrap) {
    Negotiator n = started("2001:db8::5");
    EXPECT_EQ(answer(n, "FF 03 80 57 01 05 00 0E 01 0A 02 00 00 FF FE 00 00 01"),
              (std::vector<Bytes>{H("FF 03 80 57 02 05 00 0E 01 0A 02 00 00 FF FE 00 00 01")}));
    EXPECT_EQ(answer(n, "FF 03 80 57 03 FF 00 0E 01 0A 11 22 33 44 55 66 77 88"),
              (std::vector<Bytes>{H("FF 03 80 57 01 00 00 0E 01 0A 11 22 33 44 55 66 77 88")}));
    // IPV6CP done first, then IPCP completes: up once.
    bool up = true;
    answer(n, "FF 03 80 57 02 00 00 0E 01 0A 11 22 33 44 55 66 77 88", &up);
    EXPECT_FALSE(up);
    answer(n, "FF 03 80 21 02 01 00 0A 03 06 0A 01 02 03", &up);
    EXPECT_TRUE(up);

    // Without a client IPv6 address, requests are still acknowledged but an Ack changes nothing.
    Negotiator v4 = started();
    EXPECT_EQ(answer(v4, "FF 03 80 57 01 01 00 0E 01 0A 02 00 00 FF FE 00 00 01").size(), 1u);
    answer(v4, "FF 03 80 21 02 01 00 0A 03 06 0A 01 02 03", &up);
    EXPECT_FALSE(up);  // IPV6CP counts as done only once LCP has started the address protocols
}

TEST(Negotiator, CcpProtocolReject) {
    Negotiator n = started();
    EXPECT_EQ(answer(n, "FF 03 80 FD 01 07 00 06 12 06"),
              (std::vector<Bytes>{H("FF 03 C0 21 08 07 00 0C 80 FD 01 07 00 06 12 06")}));
    // Bytes past the CCP packet's own length are sent back too: the whole body from the protocol on.
    EXPECT_EQ(answer(n, "FF 03 80 FD 0E 02 00 04 AA"),
              (std::vector<Bytes>{H("FF 03 C0 21 08 02 00 0B 80 FD 0E 02 00 04 AA")}));

    // The largest frame body: the rejected bytes are cut so that the 16-bit length holds.
    Bytes big = cat({H("FF 03 80 FD 01 03 00 04"), Bytes(kMaxFrameBody - 8, 0x5A)});
    Output out = n.OnFrame(Framed(big));
    ASSERT_EQ(out.send.size(), 1u);
    const Bytes& f = out.send[0].frame;
    ASSERT_EQ(f.size(), 4u + 4 + 0xFFFF);
    EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 14), H("FF 03 C0 21 08 03 FF FF 80 FD"));
}

// A flood of LCP packets of unknown codes during the negotiation (an appliance sent 22,000 in ten
// seconds) writes its warning once per attempt, and the count when the attempt is over; with debug
// on, the varying dumps stay bounded too.
TEST(Negotiator, AFloodOfUnknownLcpCodesLogsOneLineWithItsCount) {
    testsupport::TempDir dir("kv-ppp-test");
    const std::string log = dir.Path() + "/service.log";
    ASSERT_TRUE(logger::InitLogger(log, true));
    constexpr int kFlood = 22000;
    auto flood = [](Negotiator& n) {
        for (int i = 0; i < kFlood; ++i) {
            const auto code = static_cast<std::uint8_t>(12 + i % 200);  // none of them known
            const auto id = static_cast<std::uint8_t>(i);
            EXPECT_TRUE(n.OnFrame(Framed(Bytes{0xFF, 0x03, 0xC0, 0x21, code, id, 0x00, 0x06, 0xAB, 0xCD}))
                            .send.empty());
        }
    };
    auto count = [](const std::string& text, std::string_view what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    {
        Negotiator n = started();
        flood(n);
        EXPECT_TRUE(n.OnTimeout().failed);  // the end of the attempt
        const std::string text = testsupport::ReadFile(log);
        EXPECT_EQ(count(text, "Ignoring unknown"), 2u) << text.substr(0, 2000);
        EXPECT_EQ(count(text, "] Ignoring unknown\n"), 1u);
        EXPECT_EQ(count(text, fmt::format("] Ignoring unknown ({} more lines like it were not logged)\n",
                                          kFlood - 1)),
                  1u);
    }
    {
        // The next attempt writes its own line and count; an attempt that just ends (the stream was
        // cut) writes its count too.
        std::filesystem::resize_file(log, 0);
        logger::Close();
        {
            Negotiator n = started();
            flood(n);
        }
        const std::string text = testsupport::ReadFile(log);
        EXPECT_EQ(count(text, "] Ignoring unknown\n"), 1u) << text.substr(0, 2000);
        EXPECT_EQ(count(text, fmt::format("] Ignoring unknown ({} more lines like it were not logged)\n",
                                          kFlood - 1)),
                  1u);
    }
    {
        std::filesystem::resize_file(log, 0);
        logger::Close();
        logger::SetDebugMode(true);
        {
            Negotiator n = started();
            flood(n);
        }
        logger::SetDebugMode(false);
        const std::string text = testsupport::ReadFile(log);
        EXPECT_LT(count(text, "\n"), 500u);
        EXPECT_EQ(count(text, "] Ignoring unknown\n"), 1u);
    }
    logger::Close();
}

}  // namespace
}  // namespace ppp
