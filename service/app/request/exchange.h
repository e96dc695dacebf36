// What a Request carries into its exchange: set by the request's setters (request.cpp) and read by
// Execute, which runs the exchange over libcurl (exchange.cpp). Not for other components.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/app/request/client.h"
#include "service/app/request/request.h"
#include "service/app/request/trust.h"

namespace request {

struct Request::Impl {
    std::shared_ptr<detail::ClientState> client;  // kept while the request lives
    std::string server;
    std::string baseUrl;
    Context own = Context::WithTimeout(kDefaultTimeout);
    Context ctx = own;
    HeaderList headers;
    std::map<std::string, std::string> query;
    std::optional<std::map<std::string, std::string>> form;
    std::optional<nlohmann::ordered_json> body;
    bool escapeHtml = true;
    std::optional<std::string> output;
    int outputFd = -1;
    std::optional<std::size_t> maxBody;
    std::optional<std::string> ipServer;  // set by UseIpServer: dial this address instead
    std::optional<CertificateError> lastCertError;
};

}  // namespace request
