/*
 * Turns received bytes into HTTP requests and reply parts into bytes to send, doing no I/O itself.
 * RequestParser::Next works on one buffer: it finds the end of the head, checks the request line
 * and headers, takes the body by chunked coding or Content-Length, and erases the request only
 * once it is whole. An incomplete request stays buffered and is parsed again from its start on the
 * next call. For replies, BuildResponse puts the body behind BuildHead, while a streamed body
 * follows BuildHead as Chunk pieces. GzipStream keeps zlib state between calls, so Finish comes
 * after the last Add.
 */
#include "tests/appliance/http_message.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace appliance {
namespace {

// The lambda takes unsigned char because tolower is undefined for the negative values a plain char
// can hold.
std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Strips spaces and tabs only. The result points into the caller's text and must not outlive it.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Accepts a non-empty run of letters, digits and the listed marks. A space or colon fails, which
// is what rejects "G@T" as a method and "Host " as a header name.
bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// The whole text must be a number: "1x" leaves ptr short of the end, "-1" fails because size_t
// takes no sign, and a value too big for size_t sets ec.
bool ParseSize(std::string_view text, int base, size_t& out) {
    if (text.empty()) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// Decodes a chunked body that starts at `data`. On kDone, `consumed` counts the bytes of the
// whole chunked encoding including the trailer section.
ParseStatus DecodeChunked(std::string_view data, std::string& body, size_t& consumed) {
    body.clear();
    size_t pos = 0;
    for (;;) {
        // Decoding restarts at the first chunk on each call, so no state is kept between calls. A
        // size line still without its CRLF after 1024 bytes is refused instead of being waited
        // for.
        size_t eol = data.find("\r\n", pos);
        if (eol == std::string_view::npos)
            return data.size() - pos > 1024 ? ParseStatus::kBadRequest : ParseStatus::kNeedMore;
        std::string_view line = data.substr(pos, eol - pos);
        line = line.substr(0, line.find(';'));  // chunk extensions are ignored
        size_t size = 0;
        if (!ParseSize(Trim(line), 16, size)) return ParseStatus::kBadRequest;
        // Compares against the room left rather than adding, so a huge size cannot wrap around. It
        // also bounds the sums below and refuses an oversized chunk before its data is buffered.
        if (size > kMaxBodyBytes - body.size()) return ParseStatus::kTooLarge;
        pos = eol + 2;
        if (size == 0) break;
        // Waits for the data and its closing CRLF together. For "5\r\nhello\r\n", pos is 3 and 3 +
        // 5 + 2 = 10 bytes are needed.
        if (data.size() < pos + size + 2) return ParseStatus::kNeedMore;
        if (data.substr(pos + size, 2) != "\r\n") return ParseStatus::kBadRequest;
        body.append(data.substr(pos, size));
        pos += size + 2;
    }
    // Trailer fields until an empty line.
    for (;;) {
        // Trailer lines are skipped, not stored. With a bare "0\r\n\r\n", pos is 3 and the next
        // CRLF is also at 3, so the section ends at once and consumed is 5.
        size_t eol = data.find("\r\n", pos);
        if (eol == std::string_view::npos)
            return data.size() - pos > kMaxHeaderBytes ? ParseStatus::kTooLarge : ParseStatus::kNeedMore;
        bool empty = eol == pos;
        pos = eol + 2;
        if (empty) break;
    }
    consumed = pos;
    return ParseStatus::kDone;
}

}  // namespace

std::string HttpRequest::Header(std::string_view lowerName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerName) return value;
    }
    return {};
}

// An explicit "close" wins for either version. Without it, HTTP/1.1 stays open and HTTP/1.0 closes
// unless keep-alive is named.
bool HttpRequest::WantsClose() const {
    std::string connection = Lower(Header("connection"));
    if (connection.find("close") != std::string::npos) return true;
    return version == "HTTP/1.0" && connection.find("keep-alive") == std::string::npos;
}

// Writes `out` and removes bytes only on kDone. After an error the offending bytes remain, so
// calling again without new input gives the same error.
ParseStatus RequestParser::Next(HttpRequest& out) {
    // Tolerate empty lines between requests, as RFC 9112 asks of servers.
    size_t start = 0;
    while (buffer_.compare(start, 2, "\r\n") == 0) start += 2;
    size_t headEnd = buffer_.find("\r\n\r\n", start);
    if (headEnd == std::string::npos) {
        // Without this limit a head that never ends would grow the buffer forever; the check after
        // it covers a head that arrived complete but too long.
        return buffer_.size() - start > kMaxHeaderBytes ? ParseStatus::kTooLarge : ParseStatus::kNeedMore;
    }
    if (headEnd - start > kMaxHeaderBytes) return ParseStatus::kTooLarge;

    HttpRequest req;
    std::string_view head(buffer_.data() + start, headEnd - start);
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    // Splitting at the first and last space leaves any extra space inside the target, where the
    // check below rejects it. For "GET / HTTP/1.1" the spaces are at 3 and 5, giving a target of
    // one character.
    size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return ParseStatus::kBadRequest;
    req.method = std::string(requestLine.substr(0, sp1));
    req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(requestLine.substr(sp2 + 1));
    if (!IsToken(req.method) || req.target.empty() || req.target.find(' ') != std::string::npos ||
        (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) {
        return ParseStatus::kBadRequest;
    }
    // Without a "?", q is npos, so the path is the whole target and the query stays empty. Nothing
    // is percent-decoded.
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);

    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        size_t eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
        size_t colon = line.find(':');
        // The name is checked untrimmed, so "Host : a" and continuation lines that begin with a
        // space are refused.
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
            return ParseStatus::kBadRequest;
        req.headers.emplace_back(Lower(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }

    size_t bodyStart = headEnd + 4;
    std::string_view afterHead = std::string_view(buffer_).substr(bodyStart);
    // Transfer-Encoding decides the framing when present; Content-Length is then not consulted.
    std::string transferEncoding = Lower(req.Header("transfer-encoding"));
    size_t consumed = 0;
    if (!transferEncoding.empty()) {
        // Only "chunked" is understood; anything else cannot be framed safely.
        if (Trim(transferEncoding) != "chunked") return ParseStatus::kBadRequest;
        ParseStatus st = DecodeChunked(afterHead, req.body, consumed);
        if (st != ParseStatus::kDone) return st;
    } else {
        std::string lengthText;
        for (const auto& [name, value] : req.headers) {
            if (name != "content-length") continue;
            // Repeated lengths are accepted only when their text is identical, since two different
            // values would leave the end of the body ambiguous.
            if (!lengthText.empty() && lengthText != value) return ParseStatus::kBadRequest;
            lengthText = value;
        }
        size_t length = 0;
        if (!lengthText.empty() && !ParseSize(lengthText, 10, length)) return ParseStatus::kBadRequest;
        // Tested before waiting for data, so an oversized body is refused from its declared length
        // alone.
        if (length > kMaxBodyBytes) return ParseStatus::kTooLarge;
        if (afterHead.size() < length) return ParseStatus::kNeedMore;
        req.body = std::string(afterHead.substr(0, length));
        consumed = length;
    }
    // Bytes after this request stay for the next call. The views into the buffer become invalid
    // here; the request holds its own copies.
    buffer_.erase(0, bodyStart + consumed);
    out = std::move(req);
    return ParseStatus::kDone;
}

std::map<std::string, std::string> ParseCookies(std::string_view header) {
    std::map<std::string, std::string> out;
    while (!header.empty()) {
        size_t semi = header.find(';');
        std::string_view pair = Trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        size_t eq = pair.find('=');
        // Pairs without "=" or with nothing before it are dropped. Only the first "=" splits, so
        // "a=b=c" gives a the value "b=c".
        if (eq == std::string_view::npos || eq == 0) continue;
        out[std::string(Trim(pair.substr(0, eq)))] = std::string(Trim(pair.substr(eq + 1)));
    }
    return out;
}

std::string_view ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        // A code outside the table still gets a phrase, for example "HTTP/1.1 418 Status".
        default:
            return "Status";
    }
}

std::string BuildHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                      std::optional<long long> contentLength, bool close) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
    bool hasConnection = false;
    for (const auto& [name, value] : headers) {
        std::string lower = Lower(name);
        if (lower == "content-length" || lower == "transfer-encoding") continue;  // always computed
        // A Connection header from the caller replaces the default one, so `close` then has no
        // effect on the head.
        if (lower == "connection") hasConnection = true;
        out += fmt::format("{}: {}\r\n", name, value);
    }
    if (!hasConnection) out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    // The framing header goes last because it also carries the blank line that ends the head.
    if (contentLength)
        out += fmt::format("Content-Length: {}\r\n\r\n", *contentLength);
    else
        out += "Transfer-Encoding: chunked\r\n\r\n";
    return out;
}

std::string BuildResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body, bool close) {
    std::string out = BuildHead(status, headers, static_cast<long long>(body.size()), close);
    out.append(body);
    return out;
}

std::string Chunk(std::string_view data) {
    // An empty piece would encode as a zero-size chunk, which ends the body early. "hello" becomes
    // "5\r\nhello\r\n", with the size in hex.
    if (data.empty()) return {};
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

// The zeroed z_stream selects zlib's default allocators. `ok` records whether deflateInit2
// succeeded; when false, run returns nothing and the destructor skips deflateEnd.
struct GzipStream::State {
    z_stream z{};
    bool ok = false;
};

GzipStream::GzipStream() : state_(std::make_unique<State>()) {
    // 15 + 16: a gzip header and trailer around the deflate stream.
    state_->ok =
        deflateInit2(&state_->z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipStream::~GzipStream() {
    if (state_->ok) deflateEnd(&state_->z);
}

std::string GzipStream::run(std::string_view data, int flush) {
    std::string out;
    if (!state_->ok) return out;
    z_stream& z = state_->z;
    // The cast only satisfies zlib's non-const pointer type; deflate reads the input and does not
    // write to it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char buf[16384];
    int rc = Z_OK;
    // A full buffer may mean more output is waiting, so deflate is called again. Finishing also
    // repeats while the result is Z_OK, until the stream end is written.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = deflate(&z, flush);
        out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc == Z_OK));
    return out;
}

std::string GzipStream::Add(std::string_view data) {
    return run(data, Z_NO_FLUSH);
}

std::string GzipStream::Finish() {
    return run({}, Z_FINISH);
}

kv::Result<std::string> GzipText(std::string_view text) {
    GzipStream gz;
    std::string out = gz.Add(text);
    out += gz.Finish();
    // Even empty text yields a gzip header and trailer, so empty output means that zlib could not
    // be set up.
    if (out.empty()) return kv::Fail("gzip failed");
    return out;
}

}  // namespace appliance
