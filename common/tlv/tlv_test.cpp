/*
 * Pins the signed frame format down byte for byte, along with the errors given for frames, texts
 * and key files that break its rules. Expected frames are built here by frameOf and withHmac
 * around an HMAC from referenceHmac, so a mistake in the codec's own signing cannot cancel itself
 * out in a round trip. The read tests feed ReadTlvData from a ChoppyReader or a socket pair and
 * check that it takes exactly one frame at a time. The key file tests work in a temporary folder
 * that their fixture makes and removes.
 */
#include "common/tlv/tlv.h"
#include "common/kv/files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace tlv {
namespace {

// Passing a key explicitly keeps the default argument FrameKey() from being evaluated, so the
// results do not depend on a key file on the machine that runs the tests.
constexpr std::string_view kKey = "Qm3xT8vL2pR7nW4kZ9yB6cF1hJ5dG0sA";

// The HMAC as the other end computes it, through OpenSSL's MAC interface rather than the codec.
std::string referenceHmac(std::string_view msg, std::string_view key = kKey) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    // EVP_Q_mac returns null on failure. This has to be EXPECT, not ASSERT: a failing ASSERT
    // returns without a value, which a function returning a string cannot do.
    EXPECT_NE(
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, sizeof mac, &len),
        nullptr);
    std::string hex;
    // Room for two digits and the terminating zero. The width in %02x keeps leading zeros, so byte
    // 0x0a becomes "0a" and 32 bytes become 64 digits.
    char two[3];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", mac[i]);
        hex += two;
    }
    return hex;
}

// Frames any payload without checking it, so tests can build frames that Encode would refuse. The
// length goes high byte first: 300 bytes give 0x01 0x2C. A payload above 65535 bytes would lose
// the upper bits of its length.
std::string frameOf(std::uint8_t code, std::string_view payload) {
    std::string f;
    f += static_cast<char>(code);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
    f += payload;
    return f;
}

// Replaces every "%H" with `hex`.
std::string withHmac(std::string s, const std::string& hex) {
    // The search restarts at the front after each replacement; it ends because hex digits contain
    // no '%'.
    for (size_t p; (p = s.find("%H")) != std::string::npos;) s.replace(p, 2, hex);
    return s;
}

TEST(TlvHmac, ComputesAndComparesStrictly) {
    // RFC 4231, test case 2.
    EXPECT_EQ(computeHMAC("what do ya want for nothing?", "Jefe"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    std::string good = referenceHmac("{\"a\":1}");
    EXPECT_EQ(computeHMAC("{\"a\":1}", kKey), good);
    EXPECT_TRUE(verifyHMAC("{\"a\":1}", kKey, good));
    std::string upper = good;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string flipped = good;
    // Whatever the digit was, the replacement differs from it, so exactly one digit is wrong.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    // Besides the wrong digits, this covers 63 digits, 65 digits and none: a correct prefix must
    // not be enough.
    for (const std::string& bad : {upper, flipped, good.substr(0, 63), good + "0", std::string()})
        EXPECT_FALSE(verifyHMAC("{\"a\":1}", kKey, bad)) << bad;
    EXPECT_FALSE(verifyHMAC("{\"a\":2}", kKey, good));
    // The key differs from kKey in its last letter only.
    EXPECT_FALSE(verifyHMAC("{\"a\":1}", "Qm3xT8vL2pR7nW4kZ9yB6cF1hJ5dG0sB", good));
}

TEST(TlvEncode, SignsByTheSigningRuleAndDecodesBack) {
    struct Case {
        const char* text;
        const char* payload;  // %H stands for the HMAC of the text
    };
    // The HMAC covers the text exactly as given, blanks included, so the payload must keep every
    // byte and gain only the member. In the third case the blanks before the closing brace stay
    // and the comma follows them. The last case has a nested "signature" and a brace inside a
    // string, neither of which may be taken for the top-level member or the end of the object.
    const Case cases[] = {
        {"{}", R"({"signature":"%H"})"},
        {R"({"a":1})", R"({"a":1,"signature":"%H"})"},
        {"{\"a\":1 \n\t}", "{\"a\":1 \n\t,\"signature\":\"%H\"}"},
        {"{\n    \"b\": [\n        1,\n        {}\n    ],\n    \"a\": \"x\\u00e9\\/\"\n}",
         "{\n    \"b\": [\n        1,\n        {}\n    ],\n    \"a\": "
         "\"x\\u00e9\\/\"\n,\"signature\":\"%H\"}"},
        {R"({"z":{"signature":"inner"},"a":"}"})", R"({"z":{"signature":"inner"},"a":"}","signature":"%H"})"},
    };
    for (const auto& c : cases) {
        std::string want = withHmac(c.payload, referenceHmac(c.text));
        auto frame = Encode(8, c.text, kKey);
        ASSERT_TRUE(frame) << c.text;
        EXPECT_EQ(*frame, frameOf(8, want)) << c.text;
        Decoded d = Decode(*frame, kKey);
        EXPECT_EQ(d.code, 8);
        ASSERT_TRUE(d.text) << d.text.error().message;
        EXPECT_EQ(*d.text, c.text);
    }
}

TEST(TlvDecode, AcceptsTheMemberAnywhereAtTopLevel) {
    struct Case {
        const char* payload;  // %H stands for the HMAC of `unsigned_`
        const char* unsigned_;
    };
    const Case cases[] = {
        {R"({"signature":"%H"})", "{}"},
        {"{ \n\"signature\" : \"%H\"\t\n}", "{}"},
        {R"({"signature":"%H","a":1,"b":2})", R"({"a":1,"b":2})"},
        {"{ \"signature\":\"%H\" ,\n  \"a\":1}", "{\n  \"a\":1}"},
        {R"({"a":1,"signature":"%H","b":2})", R"({"a":1,"b":2})"},
        {"{\"a\":1 ,\n \"signature\": \"%H\" \n}", "{\"a\":1  \n}"},
        {R"({"a":1,"b":[2],"signature":"%H"})", R"({"a":1,"b":[2]})"},
        {R"({"\u0073ignature":"%H","a":1})", R"({"a":1})"},
    };
    for (const auto& c : cases) {
        std::string payload = withHmac(c.payload, referenceHmac(c.unsigned_));
        Decoded d = Decode(frameOf(9, payload), kKey);
        EXPECT_EQ(d.code, 9);
        ASSERT_TRUE(d.text) << payload << ": " << d.text.error().message;
        EXPECT_EQ(*d.text, c.unsigned_);
    }
}

TEST(TlvDecode, RefusesAndStillReturnsTheType) {
    std::string h = referenceHmac("{}");
    std::string hUpper = h;
    for (auto& c : hUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string frame;
        std::uint8_t code;
        std::string_view error;
    };
    // The cases follow the order of the checks: header, length, JSON, presence of the member, then
    // its value. Literals with zero bytes need an explicit length, or the string would end at the
    // first zero. An empty payload is a complete frame but not valid JSON. An array or a nested
    // "signature" counts as no HMAC, whereas a top-level one of the wrong type, case, length, key
    // or text counts as a bad HMAC.
    const Case cases[] = {
        {"", 0, kErrShortHeader},
        {"\xfe", 254, kErrShortHeader},
        {std::string("\xff\x00", 2), 255, kErrShortHeader},
        {std::string("\x07\x00\x05{}", 5), 7, kErrShortPayload},
        {std::string("\x05\x00\x00", 3), 5, kErrDecodeInvalidJson},
        {frameOf(254, "{\"a\":1"), 254, kErrDecodeInvalidJson},
        {frameOf(255, "{\"a\":1}"), 255, kErrNoHmac},
        {frameOf(3, "[1]"), 3, kErrNoHmac},
        {frameOf(3, R"({"a":{"signature":")" + h + "\"}}"), 3, kErrNoHmac},
        {frameOf(4, R"({"signature":12})"), 4, kErrBadHmac},
        {frameOf(4, R"({"signature":null})"), 4, kErrBadHmac},
        {frameOf(4, R"({"signature":")" + hUpper + "\"}"), 4, kErrBadHmac},
        {frameOf(4, R"({"signature":")" + h.substr(1) + "\"}"), 4, kErrBadHmac},
        {frameOf(4, R"({"signature":")" + referenceHmac("{}", "Qm3xT8vL2pR7nW4kZ9yB6cF1hJ5dG0sB") + "\"}"), 4,
         kErrBadHmac},
        {frameOf(4, R"({"a":2,"signature":")" + referenceHmac(R"({"a":1})") + "\"}"), 4, kErrBadHmac},
    };
    for (const auto& c : cases) {
        Decoded d = Decode(c.frame, kKey);
        EXPECT_EQ(d.code, c.code);
        ASSERT_FALSE(d.text) << c.frame;
        EXPECT_EQ(d.text.error().message, c.error) << c.frame;
    }
    // Bytes past the announced length are not part of the frame.
    EXPECT_TRUE(Decode(frameOf(1, R"({"signature":")" + h + "\"}") + "junk", kKey).text);
}

TEST(TlvEncode, RefusesWhatCannotBeFramed) {
    EXPECT_EQ(Encode(1, "{\"a\":", kKey).error().message, kErrEncodeInvalidJson);
    EXPECT_EQ(Encode(1, "", kKey).error().message, kErrEncodeInvalidJson);
    // Text after a complete object makes the whole input invalid.
    EXPECT_EQ(Encode(1, "{} x", kKey).error().message, kErrEncodeInvalidJson);
    EXPECT_EQ(Encode(1, "[1]", kKey).error().message, kErrEncodeNotObject);

    // ,"signature":"<64 hex>" adds 79 bytes to a non-empty object.
    auto textOf = [](size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; };
    // The 79 bytes are 1 for the comma, 11 for the quoted name, 1 for the colon and 66 for the
    // quoted digits. textOf subtracts the 8 bytes around its filler, so this text has 65456 bytes
    // and the signed payload exactly 65535.
    std::string largest = textOf(kMaxPayload - 79);
    auto frame = Encode(0, largest, kKey);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), kHeaderSize + kMaxPayload);
    EXPECT_EQ(frame->substr(0, 3), std::string("\x00\xff\xff", 3));
    EXPECT_EQ(Decode(*frame, kKey).text, largest);
    // One byte more makes the payload 65536 bytes, which a 16-bit length cannot express.
    EXPECT_EQ(Encode(0, textOf(kMaxPayload - 78), kKey).error().message, kErrPayloadTooLong);
}

TEST(TlvEncode, PresentSignatureIsOverwrittenInPlaceAndRefused) {
    // Encode signs the text with the old member still in it, then puts the new value in its place.
    // Decode removes the member and computes the HMAC over {"a":1}, a different text, so the frame
    // is refused even though Encode succeeded.
    const std::string text = R"({"signature":"old","a":1})";
    auto frame = Encode(254, text, kKey);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->substr(3), R"({"signature":")" + referenceHmac(text) + R"(","a":1})");
    Decoded d = Decode(*frame, kKey);
    EXPECT_EQ(d.code, 254);
    ASSERT_FALSE(d.text);
    EXPECT_EQ(d.text.error().message, kErrBadHmac);
}

// A reader over fixed bytes that hands them out in random pieces, now and then failing with EINTR.
struct ChoppyReader {
    std::string data;
    size_t pos = 0;
    std::mt19937 rng;
    ssize_t operator()(void* buf, size_t size) {
        // The failure comes before any byte is handed out, so a caller that retries after EINTR
        // loses nothing.
        if (rng() % 5 == 0) {
            errno = EINTR;
            return -1;
        }
        // Gives 1 to 7 bytes, but no more than were asked for or are left. Once the data is used
        // up the count is 0, which a Reader uses for the end of the stream.
        size_t n = std::min({size, data.size() - pos, static_cast<size_t>(1 + rng() % 7)});
        std::memcpy(buf, data.data() + pos, n);
        pos += n;
        return static_cast<ssize_t>(n);
    }
};

TEST(TlvRead, ReadsWholeFramesFromAnyCutOfTheStream) {
    // The second frame has an empty payload and no signature: reading only follows the length
    // field and leaves checking to Decode. The third payload has 387 bytes, so both length bytes,
    // 0x01 and 0x83, matter.
    const std::string frames[] = {*Encode(0, "{}", kKey), frameOf(5, ""),
                                  *Encode(255, R"({"k":")" + std::string(300, 'v') + "\"}", kKey)};
    std::string stream;
    for (const auto& f : frames) stream += f;
    for (unsigned seed = 0; seed < 50; ++seed) {
        // The state sits behind a shared pointer because copying a std::function copies its
        // target; all copies then advance the same position. One reader serves all frames, so a
        // single byte read too many would spoil the next one.
        auto reader = std::make_shared<ChoppyReader>(ChoppyReader{stream, 0, std::mt19937(seed)});
        Reader read = [reader](void* b, size_t n) { return (*reader)(b, n); };
        for (const auto& f : frames) EXPECT_EQ(ReadTlvData(read), f);
        EXPECT_EQ(ReadTlvData(read).error().message, kErrEOF);
    }
}

TEST(TlvRead, NeverReturnsAnIncompleteFrame) {
    const std::string frame = *Encode(30, R"({"code":"123456"})", kKey);
    // Cuts 1 and 2 end inside the header, 3 ends right after it, and the rest end inside the
    // payload.
    for (size_t cut = 0; cut < frame.size(); ++cut) {
        auto reader =
            std::make_shared<ChoppyReader>(ChoppyReader{frame.substr(0, cut), 0, std::mt19937(cut)});
        auto got = ReadTlvData([reader](void* b, size_t n) { return (*reader)(b, n); });
        ASSERT_FALSE(got) << cut;
        EXPECT_EQ(got.error().message, cut == 0 ? kErrEOF : kErrUnexpectedEOF) << cut;
    }
    auto failing = ReadTlvData([](void*, size_t) -> ssize_t {
        errno = ECONNRESET;
        return -1;
    });
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message, kv::ErrnoText(ECONNRESET));
    EXPECT_EQ(failing.error().code, ECONNRESET);
}

TEST(TlvRead, ReadsFromASocket) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const std::string a = *Encode(46, "{}", kKey);
    const std::string b = *Encode(47, R"({"status":0,"state":1282})", kKey);
    // Five bytes of b are its header and the first two of its payload.
    std::string bytes = a + b + b.substr(0, 5);  // the last frame is cut inside its payload
    ASSERT_EQ(::write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(sv[1]);
    EXPECT_EQ(ReadTlvData(sv[0]), a);
    EXPECT_EQ(ReadTlvData(sv[0]), b);
    EXPECT_EQ(ReadTlvData(sv[0]).error().message, kErrUnexpectedEOF);
    // The previous call used up the bytes of the cut frame, so the stream now ends where a frame
    // would begin.
    EXPECT_EQ(ReadTlvData(sv[0]).error().message, kErrEOF);
    ::close(sv[0]);
    EXPECT_EQ(ReadTlvData(sv[0]).error().code, EBADF);
}

class TlvKeyFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/tlv_key_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Each call replaces the same file. The stream is a temporary that closes at the end of its
    // statement, so the content is on file before the path is returned.
    std::string write(const std::string& content) {
        std::string path = dir_ + "/ipc.key";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }
    std::string dir_;
};

TEST_F(TlvKeyFile, UsesAWellFormedKeyElseTheDefault) {
    const std::string key = "Ab3dEf6hIj9kLm2oPq5sTu8wXy1zAb4D";
    struct Case {
        std::string content;
        std::string want;
    };
    // Blanks are cut at the end only: one in front or in the middle makes the key malformed, even
    // where the total is still 32 characters, as in the eighth case.
    const Case cases[] = {
        {key, key},
        {key + "\n", key},
        {key + " \t\r\n\n", key},
        {" " + key, std::string(kDefaultFrameKey)},
        {key.substr(1), std::string(kDefaultFrameKey)},
        {key + "x", std::string(kDefaultFrameKey)},
        {key.substr(0, 31) + "-", std::string(kDefaultFrameKey)},
        {key.substr(0, 16) + " " + key.substr(17), std::string(kDefaultFrameKey)},
        {"", std::string(kDefaultFrameKey)},
        // Line feeds up to the read bound are cut; one byte more and the file is not read.
        {key + std::string(kv::kMaxSmallStoreBytes - key.size(), '\n'), key},
        {key + std::string(kv::kMaxSmallStoreBytes + 1 - key.size(), '\n'), std::string(kDefaultFrameKey)},
    };
    for (const auto& c : cases) EXPECT_EQ(LoadFrameKey(write(c.content)), c.want) << c.content.size();
    EXPECT_EQ(LoadFrameKey(dir_ + "/missing"), kDefaultFrameKey);
    EXPECT_EQ(LoadFrameKey(dir_), kDefaultFrameKey);  // a folder cannot be read as a key
}

// Why a file gave no key: a missing file (ENOENT, which the service does not log) apart from one that
// is broken. A FIFO at the path, which nobody writes, is refused without waiting.
TEST_F(TlvKeyFile, ReadFrameKeyTellsWhyThereIsNoKey) {
    EXPECT_EQ(ReadFrameKey(dir_ + "/missing").error().code, ENOENT);
    EXPECT_EQ(ReadFrameKey(write("short")).error().message, kErrMalformedKey);
    EXPECT_EQ(ReadFrameKey(write(std::string(kv::kMaxSmallStoreBytes + 1, 'a'))).error().code, EFBIG);
    const std::string fifo = dir_ + "/fifo", zero = dir_ + "/zero";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The link is followed to a device that supplies zeros without end; the error names the link's
    // path, not its target.
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    for (const std::string& path : {fifo, zero}) {
        auto r = ReadFrameKey(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message, "open " + path + ": not a regular file");
        EXPECT_EQ(LoadFrameKey(path), kDefaultFrameKey);
    }
}

TEST(TlvKey, DefaultKeyIsWellFormed) {
    // The built-in key must meet the same rule as a key file, since it stands in whenever the file
    // cannot be used.
    ASSERT_EQ(kDefaultFrameKey.size(), kFrameKeySize);
    for (char c : kDefaultFrameKey) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

}  // namespace
}  // namespace tlv
