// What the stream transports' tests share: the test peers' self-signed certificate (made at the
// peer's start, with the pin a client needs to trust it) and a host for the session in a temporary
// folder, whose tunnel device is one end of a socket pair.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "service/app/streamsession/session.h"
#include "service/pkg/netconf/netconf.h"
#include "service/pkg/netconf/recording_runner.h"

namespace streamsession::testpeer {

struct PeerCert {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
    // Lower-case hex SHA-256 of the certificate's DER.
    std::string thumbprint;
};

// A P-256 key and a certificate for "appliance" signed by it, valid from an hour ago for 30 days.
PeerCert MakePeerCert(long serial);

// Makes `cert` the certificate and key of a server context.
void UsePeerCert(SSL_CTX* ctx, const PeerCert& cert);

// The device id file, the setting file and the resolver files in a temporary folder named after
// `prefix` and the process, the host's commands recorded (runner), and the tunnel's device: `device`
// is what the session adopts, `host` the end the test reads and writes.
struct TestHost {
    explicit TestHost(const std::string& prefix);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // A setting file that does not exist (the interface gets the default MTU).
    std::string SettingFile() const;
    // The session's host networking on this host.
    Session::NetworkFactory Network();

    std::filesystem::path dir;
    netconf::RecordingRunner runner;
    std::unique_ptr<netconf::DnsConfigurer> dns;
    int device = -1, host = -1;
};

}  // namespace streamsession::testpeer
