/*
 * Checks the request parser and reply writer on in-memory strings, without sockets. ParseAll plays
 * the connection: it appends a slice, drains complete requests, and repeats until the input ends
 * or the parser reports an error. The parser tests send it valid streams at several slice sizes,
 * malformed input with an expected status, and randomly damaged streams. The last test compares
 * cookie tables and reply text exactly.
 */
#include "tests/appliance/http_message.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace appliance {
namespace {

// Feeds `wire` in pieces of `step` bytes and collects every request cut from it.
ParseStatus ParseAll(const std::string& wire, size_t step, std::vector<HttpRequest>& out) {
    // Returns the status of the last Next call, so a fully consumed stream ends in kNeedMore, not
    // kDone. `step` must be above zero or the loop would not advance.
    RequestParser parser;
    ParseStatus st = ParseStatus::kNeedMore;
    for (size_t pos = 0; pos < wire.size(); pos += step) {
        parser.Append(std::string_view(wire).substr(pos, step));
        for (;;) {
            HttpRequest req;
            st = parser.Next(req);
            if (st != ParseStatus::kDone) break;
            out.push_back(std::move(req));
        }
        // Stops at the first error because the parser keeps the bad bytes and would go on failing.
        if (st == ParseStatus::kBadRequest || st == ParseStatus::kTooLarge) return st;
    }
    return st;
}

TEST(RequestParser, CutsPipelinedRequestsWhereverTheBytesSplit) {
    // Three requests back to back: a body of 13 bytes counting its newline, a chunked body with an
    // extension and a trailer, and an HTTP/1.0 request without a body.
    const std::string wire =
        "POST /__api__/v1/logon/L1/authenticate?x=1&y=2 HTTP/1.1\r\n"
        "Host: a.test\r\nContent-Type: application/json\r\nCookie: swap=abc\r\nContent-Length: 13\r\n\r\n"
        "{\"user\":\"u\"}\n"
        "POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n"
        "GET / HTTP/1.0\r\n\r\n";
    // One byte at a time splits every CRLF and chunk size, 7 cuts at uneven places, and the full
    // size delivers all requests in one Append.
    for (size_t step : {size_t{1}, size_t{7}, wire.size()}) {
        std::vector<HttpRequest> reqs;
        EXPECT_EQ(ParseAll(wire, step, reqs), ParseStatus::kNeedMore) << step;
        // ASSERT rather than EXPECT, since the indexing below needs all three entries.
        ASSERT_EQ(reqs.size(), 3u) << step;
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].path, "/__api__/v1/logon/L1/authenticate");
        EXPECT_EQ(reqs[0].query, "x=1&y=2");
        EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
        EXPECT_EQ(reqs[0].Header("cookie"), "swap=abc");
        EXPECT_EQ(reqs[0].body, "{\"user\":\"u\"}\n");
        EXPECT_FALSE(reqs[0].WantsClose());
        EXPECT_EQ(reqs[1].body, "hello world");
        EXPECT_EQ(reqs[2].path, "/");
        EXPECT_TRUE(reqs[2].WantsClose());
    }
}

TEST(RequestParser, RefusesMalformedAndOversizedInput) {
    // The length 99999999999 and the chunk size FFFFFFFFFF both fit a 64-bit size_t, so they reach
    // the body limit and give kTooLarge instead of failing as numbers. The last case never ends
    // its head: 19 bytes plus 65536 exceed the limit of 65536.
    struct Case {
        std::string wire;
        ParseStatus want;
    } cases[] = {
        {"GET\r\n\r\n", ParseStatus::kBadRequest},
        {"GET / HTTP/2\r\n\r\n", ParseStatus::kBadRequest},
        {"G@T / HTTP/1.1\r\n\r\n", ParseStatus::kBadRequest},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", ParseStatus::kBadRequest},
        {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", ParseStatus::kBadRequest},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseStatus::kBadRequest},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", ParseStatus::kBadRequest},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", ParseStatus::kBadRequest},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ParseStatus::kBadRequest},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", ParseStatus::kBadRequest},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", ParseStatus::kTooLarge},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFF\r\n", ParseStatus::kTooLarge},
        {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'a'), ParseStatus::kTooLarge},
    };
    for (const auto& c : cases) {
        std::vector<HttpRequest> reqs;
        // The printed input is cut to 60 characters because one case is over 64 KiB long.
        EXPECT_EQ(ParseAll(c.wire, c.wire.size(), reqs), c.want) << c.wire.substr(0, 60);
        EXPECT_TRUE(reqs.empty());
    }
}

// Damaged copies of a valid stream: whatever comes out, the parser never reads out of bounds
// (run under the sanitizers) and never hands out more body than was sent.
TEST(RequestParser, SurvivesDamagedStreams) {
    const std::string wire =
        "POST /a?b HTTP/1.1\r\nContent-Length: 4\r\nCookie: a=b\r\n\r\nbody"
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n";
    // The fixed seed gives the same damage on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::string damaged = wire;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t pos = rng() % damaged.size();
            switch (rng() % 3) {
                case 0:
                    damaged[pos] = static_cast<char>(rng());
                    break;
                case 1:
                    damaged.erase(pos, 1 + rng() % 8);
                    break;
                default:
                    // The literal has seven characters and its terminating zero, so index 7
                    // inserts a NUL byte.
                    damaged.insert(pos, 1, "\r\n:;0F "[rng() % 8]);
                    break;
            }
            // Keeps the modulo by the size defined for the next edit.
            if (damaged.empty()) damaged = "x";
        }
        std::vector<HttpRequest> reqs;
        // The status is ignored since damage may leave a stream valid, incomplete or wrong. Slices
        // are 1 to 16 bytes long.
        ParseAll(damaged, 1 + rng() % 16, reqs);
        size_t bodyBytes = 0;
        for (const auto& r : reqs) bodyBytes += r.body.size();
        // Framing only takes bytes away from what was sent, so the bodies together cannot exceed
        // the input.
        EXPECT_LE(bodyBytes, damaged.size());
    }
}

TEST(HttpMessage, CookiesAndReplyFraming) {
    // Covers trimming around names and values, a pair without "=", one with an empty name, and a
    // repeated name whose later value "def" replaces "abc".
    auto cookies = ParseCookies(" swap=abc; other = 2;broken; =x; swap=def");
    EXPECT_EQ(cookies, (std::map<std::string, std::string>{{"other", "2"}, {"swap", "def"}}));

    // A Content-Length given by the scenario is replaced by the real one.
    EXPECT_EQ(
        BuildResponse(200, {{"Set-Cookie", "swap=1"}, {"Content-Length", "99"}}, "{}", false),
        "HTTP/1.1 200 OK\r\nSet-Cookie: swap=1\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}");
    // An empty body still gets "Content-Length: 0", so the client knows that the reply ends with
    // its head.
    EXPECT_EQ(BuildResponse(404, {}, "", true),
              "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace appliance
