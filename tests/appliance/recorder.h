// Appends one JSON line per request to a file, each line written whole at once so that a test
// reading the file sees complete lines only.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/kv/error.h"
#include "tests/appliance/http_message.h"
#include "tests/appliance/stream.h"

namespace appliance {

class Recorder {
  public:
    static kv::Result<std::unique_ptr<Recorder>> Open(const std::string& path);
    void Write(const nlohmann::ordered_json& record);

  private:
    explicit Recorder(UniqueFd fd) : fd_(std::move(fd)) {}
    std::mutex mu_;
    UniqueFd fd_;
};

// The record of one request: method, path, query, headers, cookies, body and when it came.
// Bytes that are not UTF-8 are replaced so the line always stays valid JSON.
nlohmann::ordered_json RequestRecord(const HttpRequest& req, double unixTime);

}  // namespace appliance
