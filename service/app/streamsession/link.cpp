/*
 * Ties a connected socket's SSL object to its pin and turns OpenSSL's errors into poll events or
 * text.
 */
#include "service/app/streamsession/link.h"

#include <poll.h>

#include <openssl/err.h>

#include "service/app/streamsession/host.h"

namespace streamsession {

short WantedEvents(int error) {
    return error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
}

std::string TakeSslError(std::string none) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return none;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

Link::Link(kv::UniqueFd fd, std::string thumbprint) : fd_(std::move(fd)) {
    pin_.thumbprint = std::move(thumbprint);
}

Link::~Link() = default;

void Link::Identify(const std::string& serverName) {
    // OpenSSL keeps only this pointer, so pin_ must stay in place while ssl_ lives; ssl_, declared
    // after it, is destroyed first.
    SSL_set_app_data(ssl_.get(), &pin_);
    if (!serverName.empty() && !IsIpLiteral(serverName))
        SSL_set_tlsext_host_name(ssl_.get(), serverName.c_str());
}

}  // namespace streamsession
