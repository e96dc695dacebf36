// kvframe: sends one signed frame to the service's TCP port and prints each verified reply.
//
//   kvframe [--host 127.0.0.1] [--port 51330] [--key-file PATH] [--timeout SEC] [--count N]
//           [--no-read | --half-close] [--bad-signature] CODE JSON
//   kvframe [options] --raw HEX
//
// --half-close sends all N frames, shuts the sending side of the connection (as nc -N does), and then
// reads the N replies. For every reply: "code=<n>", then the reply text without its signature, or
// "UNVERIFIED <error>" and the raw payload when the reply does not verify.
// Exit status: 0 every reply read and verified, 2 a reply did not verify, 1 usage or connection error.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/jsontext/jsontext.h"
#include "common/kv/error.h"
#include "common/kv/send_all.h"
#include "common/kv/unique_fd.h"
#include "common/tlv/tlv.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUnverified = 2;

constexpr std::string_view kUsage =
    "usage: kvframe [--host HOST] [--port PORT] [--key-file PATH] [--timeout SEC] [--count N]\n"
    "               [--no-read | --half-close] [--bad-signature] CODE JSON\n"
    "       kvframe [options] --raw HEX\n";

// The defaults are what a call with just CODE and JSON uses.
struct Options {
    std::string host = "127.0.0.1";
    std::string port = "51330";
    std::string keyFile = tlv::kFrameKeyFile;
    long timeoutSec = 10;
    long count = 1;
    bool noRead = false;
    bool halfClose = false;
    bool badSignature = false;
    // Optional, so that --raw with an empty value still differs from no --raw.
    std::optional<std::string> rawHex;
    std::vector<std::string> positional;
};

// Returns the exit status, so that main can report and leave in one statement.
int fail(std::string_view what) {
    std::fprintf(stderr, "kvframe: %.*s\n", static_cast<int>(what.size()), what.data());
    return kExitFailure;
}

// The whole text must be a number: "10s" stops at the "s" and is refused. `out` may be changed
// even on failure, as when 300 is parsed against a maximum of 255, so callers use it only after
// true.
bool parseNumber(std::string_view s, long min, long max, long& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out >= min && out <= max;
}

std::optional<std::string> parseHex(std::string_view hex) {
    std::string digits;
    // Separators go before the digits are paired, so "0a:ff" and "0 aff" both give the two bytes
    // 0x0a 0xff.
    for (char c : hex)
        if (c != ' ' && c != '\n' && c != '\t' && c != ':') digits += c;
    if (digits.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, v, 16);
        // Both digits must be used: "1g" parses as 1 but stops one character early.
        if (ec != std::errc() || p != digits.data() + i + 2) return std::nullopt;
        out += static_cast<char>(v);
    }
    return out;
}

// Returns an error text, or nothing when the options are usable.
std::optional<std::string> parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Advances i, so the loop does not see the value as an argument of its own. The value is
        // taken as it stands, even when it starts with "--".
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (a == "--host" || a == "--port" || a == "--key-file" || a == "--timeout" || a == "--count" ||
            a == "--raw") {
            auto v = value();
            if (!v) return std::string(a) + " needs a value";
            if (a == "--host") o.host = *v;
            if (a == "--port") o.port = *v;
            if (a == "--key-file") o.keyFile = *v;
            if (a == "--raw") o.rawHex = std::string(*v);
            // Zero is allowed and means no limit, as a zero SO_RCVTIMEO or SO_SNDTIMEO does.
            if (a == "--timeout" && !parseNumber(*v, 0, 86400, o.timeoutSec)) return "bad --timeout";
            if (a == "--count" && !parseNumber(*v, 1, 1000000, o.count)) return "bad --count";
        } else if (a == "--no-read") {
            o.noRead = true;
        } else if (a == "--half-close") {
            o.halfClose = true;
        } else if (a == "--bad-signature") {
            o.badSignature = true;
        } else if (a.starts_with("--")) {
            // Only a double dash marks an option; "-5" goes on as a positional argument and fails
            // later as a CODE.
            return "unknown option " + std::string(a);
        } else {
            o.positional.emplace_back(a);
        }
    }
    // With --raw there must be no positional argument, without it exactly two: CODE and JSON.
    if (o.rawHex ? !o.positional.empty() : o.positional.size() != 2) return "wrong arguments";
    if (o.rawHex && o.badSignature) return "--bad-signature does not apply to --raw";
    if (o.noRead && o.halfClose) return "--no-read and --half-close exclude each other";
    return std::nullopt;
}

// Raw bytes are sent exactly as given, with no header or signature added, which allows malformed
// frames. Otherwise tlv::Encode builds and signs the frame.
kv::Result<std::string> buildFrame(const Options& o, const std::string& key) {
    if (o.rawHex) {
        auto raw = parseHex(*o.rawHex);
        if (!raw) return kv::Fail("bad hex in --raw");
        return *raw;
    }
    long code = 0;
    // The range is that of the single byte the cast below narrows to.
    if (!parseNumber(o.positional[0], 0, 255, code)) return kv::Fail("CODE must be a number from 0 to 255");
    auto frame = tlv::Encode(static_cast<std::uint8_t>(code), o.positional[1], key);
    if (!frame) return std::unexpected(frame.error());
    if (o.badSignature) {
        std::string_view payload = std::string_view(*frame).substr(tlv::kHeaderSize);
        auto sig = jsontext::Find(payload, tlv::kSignatureMember);
        if (!sig) return kv::Fail("no signature to spoil");
        // Find reports positions within the payload, so the header size is added to reach the same
        // byte of the frame. The extra 1 steps past the value's first character.
        char& digit = (*frame)[tlv::kHeaderSize + sig->value.begin + 1];
        // Always a different character: '0' becomes '1', and anything else, say 'a', becomes '0'.
        // The length stays the same, so the rest of the frame is unaffected and only the signature
        // is wrong.
        digit = digit == '0' ? '1' : '0';
    }
    return frame;
}

// A connected socket, with the time limit on connecting, sending and receiving.
kv::Result<kv::UniqueFd> connectTo(const Options& o) {
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are accepted; the loop below tries them in the order the
    // resolver gives.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port must be numeric; a service name such as "http" fails to resolve.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &list); rc != 0)
        return kv::Fail("resolve " + o.host + ": " + ::gai_strerror(rc));
    // Only the failure of the last address tried is reported.
    std::string lastError = "no address";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        kv::UniqueFd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!sock) {
            lastError = kv::ErrnoText(errno);
            continue;
        }
        // On Linux the send limit also bounds connect().
        timeval tv{o.timeoutSec, 0};
        ::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(sock.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int rc;
        do rc = ::connect(sock.Get(), ai->ai_addr, ai->ai_addrlen);
        while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            ::freeaddrinfo(list);
            return sock;
        }
        // Read before sock goes out of scope, since closing it could change errno.
        lastError = kv::ErrnoText(errno);
    }
    ::freeaddrinfo(list);
    return kv::Fail("connect " + o.host + ":" + o.port + ": " + lastError);
}

// Written by length, because a view need not end in a zero and a payload may hold one.
void printLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (auto err = parseArgs(argc, argv, o)) {
        std::fprintf(stderr, "kvframe: %s\n%.*s", err->c_str(), static_cast<int>(kUsage.size()),
                     kUsage.data());
        return kExitFailure;
    }
    // Needed with --raw too, since the replies are verified with the same key.
    const std::string key = tlv::LoadFrameKey(o.keyFile);
    auto frame = buildFrame(o, key);
    // The frame is built before connecting, so bad arguments are reported without touching the
    // network.
    if (!frame) return fail(frame.error().message);
    auto connected = connectTo(o);
    if (!connected) return fail(connected.error().message);
    kv::UniqueFd sock = std::move(*connected);

    int status = kExitOk;
    if (o.halfClose) {
        // Every frame is written before the first reply is read, so the service sees requests
        // queued back to back.
        for (long i = 0; i < o.count; ++i)
            if (auto sent = kv::SendAll(sock.Get(), *frame); !sent) return fail(sent.error().message);
        // Ends only the sending direction: the service reads end-of-stream after the last frame,
        // while replies can still arrive.
        if (::shutdown(sock.Get(), SHUT_WR) != 0) return fail("shutdown: " + kv::ErrnoText(errno));
    }
    // With --half-close this loop only reads. Otherwise it alternates: --count 3 sends a frame and
    // reads its reply three times over one connection, and --no-read leaves just the three sends.
    for (long i = 0; i < o.count; ++i) {
        if (!o.halfClose)
            if (auto sent = kv::SendAll(sock.Get(), *frame); !sent) return fail(sent.error().message);
        if (o.noRead) continue;
        auto reply =
            tlv::ReadTlvData([&sock](void* buf, size_t size) { return ::recv(sock.Get(), buf, size, 0); });
        // Ends the run with status 1, even when an earlier reply had already set status 2.
        if (!reply) return fail("reading the reply: " + reply.error().message);
        tlv::Decoded d = tlv::Decode(*reply, key);
        std::printf("code=%u\n", static_cast<unsigned>(d.code));
        if (d.text) {
            printLine(*d.text);
        } else {
            printLine("UNVERIFIED " + d.text.error().message);
            printLine(std::string_view(*reply).substr(tlv::kHeaderSize));
            // Kept to the end: the loop goes on to the remaining replies, and later good ones do
            // not reset it.
            status = kExitUnverified;
        }
        // Stdout is fully buffered when it is a pipe; flushing lets a reading script see each
        // reply as it arrives.
        std::fflush(stdout);
    }
    return status;
}
