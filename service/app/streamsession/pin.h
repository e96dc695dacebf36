// The only trust check of the links to the appliance, the TLS stream and the DTLS link alike: the
// SHA-256 thumbprint of the appliance's leaf certificate must equal the pinned one.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace streamsession {

// Why the pin check refused a handshake (PinState::failure).
inline constexpr const char* kErrNoCertificate = "not found certificate from server";
inline constexpr const char* kErrNotTrusted = "certificate is not trusted";

// The pin and what the handshake learnt about it, reached from the OpenSSL hooks through the SSL
// object's app data.
struct PinState {
    std::string thumbprint;
    std::string failure;         // why the last verification refused
    int handshakes = 0;          // finished handshakes, for a link that limits renegotiation
    bool refusalLogged = false;  // a further renegotiation was refused and said so in the log
};

// Makes the pin check the context's only trust check: chain and name checks off, the SHA-256 of the
// leaf's DER compared with the SSL object's PinState (set with SSL_set_app_data). An empty pin never
// matches, and an SSL object without a PinState never connects.
void UsePinCheck(SSL_CTX* ctx);

// The appliance may renegotiate once per connection: once the first handshake and one more have
// finished, further requests are refused (a no_renegotiation alert), the first refusal with a log
// line. Counts in the SSL object's PinState; replaces the context's info callback.
void LimitRenegotiation(SSL_CTX* ctx);

// A client context of `method` (the stream's TLS or the link's DTLS) with the pin check as its only
// trust check and renegotiation limited; null when the library could not make one.
using SslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
SslContext NewPinnedContext(const SSL_METHOD* method);

}  // namespace streamsession
