/*
 * Collects what one exchange will need before it is sent. Setters store their values in the
 * request's Impl and return the request, so calls chain and none of them starts network I/O. A
 * request made from a client shares that client's state and copies the server text from it under
 * the state's lock, so a later change of address does not reach it.
 */
#include "service/app/request/request.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/app/request/client.h"
#include "service/app/request/exchange.h"

namespace request {

// Returns copies in the order of the reply's lines; an absent header gives an empty list.
std::vector<std::string> Response::HeaderValues(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : header_)
        if (detail::equalsNoCase(n, name)) out.push_back(v);
    return out;
}

// Without a client there is no server text, and UseIpServer does nothing.
Request::Request() : impl_(std::make_unique<Impl>()) {
    impl_->baseUrl = "https://";
}

// Holding the shared pointer keeps this state alive even after the client has moved on to another
// login's.
Request::Request(std::shared_ptr<detail::ClientState> client) : impl_(std::make_unique<Impl>()) {
    impl_->client = std::move(client);
    auto& c = *impl_->client;
    std::lock_guard lock(c.mu);
    impl_->server = c.server;
    impl_->baseUrl = "https://" + c.server;
}

// The IP switch is cleared because it belongs to the client's appliance. A later UseIpServer call
// would set it again, so the order of the two calls matters.
Request& Request::SetServerOverride(std::string server) {
    impl_->server = std::move(server);
    impl_->baseUrl = "https://" + impl_->server;
    impl_->ipServer.reset();
    return *this;
}

// A moved-from request has no Impl, so there is no deadline left to end.
Request::~Request() {
    if (impl_) impl_->own.Cancel();
}
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

// The old deadline is cancelled first; `own` then keeps the new one so that the destructor or a
// later setter can end it.
Request& Request::SetTimeout(Context::Clock::duration timeout) {
    impl_->own.Cancel();
    impl_->own = Context::WithTimeout(timeout);
    impl_->ctx = impl_->own;
    return *this;
}

Request& Request::SetContext(Context ctx) {
    impl_->own.Cancel();
    impl_->ctx = std::move(ctx);
    return *this;
}

// Names differing only in case count as one header: given "Accept" and "accept", the map's order
// puts "accept" last, so its value stays.
Request& Request::SetHeaders(const std::map<std::string, std::string>& headers) {
    for (const auto& [name, value] : headers) {
        std::erase_if(impl_->headers, [&](const auto& h) { return detail::equalsNoCase(h.first, name); });
        impl_->headers.emplace_back(name, value);
    }
    return *this;
}

Request& Request::SetQueryParam(const std::string& name, const std::string& value) {
    impl_->query[name] = value;
    return *this;
}

Request& Request::SetQueryParams(const std::map<std::string, std::string>& params) {
    for (const auto& [name, value] : params) impl_->query[name] = value;
    return *this;
}

// Calls merge, a later value winning; even an empty map marks the request as having a form.
Request& Request::SetFormData(const std::map<std::string, std::string>& form) {
    if (!impl_->form) impl_->form.emplace();
    for (const auto& [name, value] : form) (*impl_->form)[name] = value;
    return *this;
}

Request& Request::SetBody(const nlohmann::ordered_json& body) {
    impl_->body = body;
    return *this;
}

Request& Request::SetJSONEscapeHTML(bool escape) {
    impl_->escapeHtml = escape;
    return *this;
}

Request& Request::SetOutput(const std::string& path) {
    impl_->output = path;
    return *this;
}

Request& Request::SetOutputFd(int fd) {
    impl_->outputFd = fd;
    return *this;
}

Request& Request::SetMaxBodySize(std::size_t bytes) {
    impl_->maxBody = bytes;
    return *this;
}

Request& Request::UseIpServer() {
    if (!impl_->client) return *this;
    auto& c = *impl_->client;
    std::lock_guard lock(c.mu);
    if (!c.ipServer.empty() && c.ipServer != impl_->server) impl_->ipServer = c.ipServer;
    return *this;
}

// The reference points into the request, so it must not outlive it.
const std::optional<CertificateError>& Request::LastCertificateError() const {
    return impl_->lastCertError;
}

const std::string& Request::BaseUrl() const {
    return impl_->baseUrl;
}

}  // namespace request
