#include "service/app/streamsession/pin.h"

#include <cstddef>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "service/pkg/crypto/crypto.h"
#include "service/pkg/logger/logger.h"

namespace streamsession {

namespace {

// The peer-certificate hook: the only trust check. It runs in every handshake, renegotiation included.
int verifyPin(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* pin = ssl ? static_cast<PinState*>(SSL_get_app_data(ssl)) : nullptr;
    if (!pin) return 0;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (!leaf) {
        pin->failure = kErrNoCertificate;
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    unsigned char* der = nullptr;
    int len = i2d_X509(leaf, &der);
    if (len <= 0) {
        pin->failure = kErrNoCertificate;
        X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    std::string thumb =
        crypto::Sha256Hex(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    if (pin->thumbprint.empty() || thumb != pin->thumbprint) {
        pin->failure = kErrNotTrusted;
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
        return 0;
    }
    pin->failure.clear();
    return 1;
}

// Our no_renegotiation alert: the refusal of a further renegotiation.
void onMessage(int writing, int, int contentType, const void* buf, std::size_t len, SSL* ssl, void*) {
    if (!writing || contentType != SSL3_RT_ALERT || len != 2) return;
    if (static_cast<const unsigned char*>(buf)[1] != SSL_AD_NO_RENEGOTIATION) return;
    auto* pin = static_cast<PinState*>(SSL_get_app_data(ssl));
    if (!pin || pin->refusalLogged) return;
    pin->refusalLogged = true;
    logger::Warnf("The appliance asked for a further renegotiation of the link: refused (one is allowed)");
}

void countHandshakes(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
    auto* pin = static_cast<PinState*>(SSL_get_app_data(ssl));
    if (!pin || ++pin->handshakes < 2) return;
    // The message hook runs for every record: it is set only once renegotiation is refused.
    SSL_set_options(const_cast<SSL*>(ssl), SSL_OP_NO_RENEGOTIATION);
    SSL_set_msg_callback(const_cast<SSL*>(ssl), onMessage);
}

}  // namespace

void LimitRenegotiation(SSL_CTX* ctx) {
    SSL_CTX_set_info_callback(ctx, countHandshakes);
}

void UsePinCheck(SSL_CTX* ctx) {
    // Chain and name checks are off: the pin decides alone, and it cannot be skipped.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyPin, nullptr);
}

SslContext NewPinnedContext(const SSL_METHOD* method) {
    SslContext ctx(SSL_CTX_new(method), &SSL_CTX_free);
    if (!ctx) return ctx;
    UsePinCheck(ctx.get());
    LimitRenegotiation(ctx.get());
    return ctx;
}

}  // namespace streamsession
