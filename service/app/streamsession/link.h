// What the links to the appliance have in common, the TLS stream and the DTLS link alike: the
// connected socket, its SSL object and the pin its handshakes check; and which readiness of the
// socket an SSL call that could not go on waits for.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "common/kv/unique_fd.h"
#include "service/app/streamsession/pin.h"

namespace streamsession {

// What an SSL call waits for once SSL_get_error gave `error`: POLLIN for WANT_READ, POLLOUT for
// WANT_WRITE; 0 for any other error, which ends the call.
short WantedEvents(int error);

// The first error the library has queued, as text (the queue is cleared); `none` when there is none.
std::string TakeSslError(std::string none);

class Link {
  public:
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int Fd() const { return fd_.Get(); }
    SSL* Ssl() const { return ssl_.get(); }

  protected:
    // `fd`: the connected socket; `thumbprint`: the pin.
    Link(kv::UniqueFd fd, std::string thumbprint);
    ~Link();

    // Once the SSL object has its BIO: the pin as its app data (what the pin check reads), and
    // `serverName` for SNI unless it is empty or an IP literal.
    void Identify(const std::string& serverName);

    kv::UniqueFd fd_;
    PinState pin_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
};

}  // namespace streamsession
