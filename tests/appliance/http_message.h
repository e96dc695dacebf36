// HTTP/1.1 messages of the test appliance: an incremental request cutter (no sockets inside, so
// unit tests can feed it bytes cut anywhere) and the reply writer.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/kv/error.h"

namespace appliance {

// Limits that keep a hostile or broken peer from growing our buffers without end.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxBodyBytes = 64 * 1024 * 1024;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path with its query
    std::string path;    // target without the query
    std::string query;   // text after the first "?", without it
    std::string version;
    // Header names in lower case, in the order received; repeated names are kept as separate entries.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of a header (first occurrence), or "" when missing.
    std::string Header(std::string_view lowerName) const;
    // Whether the peer asked to close after this request (HTTP/1.0 without keep-alive, or "close").
    bool WantsClose() const;
};

enum class ParseStatus { kNeedMore, kDone, kBadRequest, kTooLarge };

// Cuts requests from a byte stream. Feed received bytes with Append, then call Next until it
// stops returning kDone; pipelined requests come out one after the other.
class RequestParser {
  public:
    void Append(std::string_view bytes) { buffer_.append(bytes); }
    ParseStatus Next(HttpRequest& out);
    bool Empty() const { return buffer_.empty(); }
    // The bytes not yet cut into requests; they leave the parser.
    std::string TakeBuffered() { return std::exchange(buffer_, {}); }

  private:
    std::string buffer_;
};

// Cookie header text ("a=1; b=2") to a table; later duplicates win.
std::map<std::string, std::string> ParseCookies(std::string_view header);

std::string_view ReasonPhrase(int status);

// A whole reply: status line, the given headers, Content-Length and the body.
std::string BuildResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body, bool close);
// The head of a reply whose body follows: Content-Length when its length is given, else chunked.
std::string BuildHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                      std::optional<long long> contentLength, bool close);
// One piece of a chunked body ("" gives nothing: the last chunk is written by the caller).
std::string Chunk(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A gzip stream made piece by piece.
class GzipStream {
  public:
    GzipStream();
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;
    // The compressed bytes ready after `data` (often none); Finish ends the stream.
    std::string Add(std::string_view data);
    std::string Finish();

  private:
    std::string run(std::string_view data, int flush);
    struct State;
    std::unique_ptr<State> state_;
};

// The whole text gzip-compressed.
kv::Result<std::string> GzipText(std::string_view text);

}  // namespace appliance
