/*
 * Probes a VPN profile repeatedly until the reply's status lies outside the range that the rule
 * gives for untrusted certificates. probeTrusted takes the certificate out of a reply inside that
 * range, settle turns it into a thumbprint in the way AutoTrust selects, and the thumbprint goes
 * into the caller's profile, which the next probe uses. Failures are printed where they are found,
 * so the caller receives just the reason for stopping.
 */
#include "cli/cmd/connection_trust.h"

#include <openssl/x509.h>

#include <memory>

#include <fmt/format.h>

#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/utils/utils.h"
#include "common/certtext/certtext.h"

namespace cmd {
namespace {

// The thumbprint computed here (lower-case hexadecimal SHA-256 of the certificate's DER form, as the
// service computes it). The error texts are printed as they are.
kv::Result<std::string> computedThumbprint(const std::string& pem) {
    auto der = cliutils::FirstPemBlock(pem);
    if (!der) return kv::Fail("Unable to decode server certificate");
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    // d2i_X509 moves the pointer it is given past what it read, hence the separate `p`; it gives
    // null when the bytes do not parse.
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der->size())),
                                                  &X509_free);
    constexpr std::string_view kMalformed = "Error: invalid certificate: x509: malformed certificate";
    if (!x) return kv::Fail(std::string(kMalformed));
    auto thumbprint = certtext::Thumbprint(x.get());
    if (!thumbprint) return kv::Fail(std::string(kMalformed));
    return thumbprint;
}

// The thumbprint to trust for `cert`.
std::expected<std::string, TrustStop> settle(const models::ServerCert& cert, AutoTrust autoTrust) {
    switch (autoTrust) {
        case AutoTrust::Reply:
            return cert.thumbprint;
        case AutoTrust::Computed: {
            auto t = computedThumbprint(cert.rawCert);
            if (!t) {
                client::PrintFailure(t.error().message + "\n");
                return std::unexpected(TrustStop::Failed);
            }
            return *t;
        }
        case AutoTrust::Ask:
            break;
    }
    auto t = certChallenge(cert);
    if (!t) {
        client::PrintFailure(fmt::format("Error: {}\n", t.error().message));
        return std::unexpected(TrustStop::Failed);
    }
    // An empty thumbprint would ask the same question again for ever.
    if (t->empty()) return std::unexpected(TrustStop::NoThumbprint);
    return *t;
}

}  // namespace

std::expected<Probe, TrustStop> probeTrusted(models::VPNProfile& p, const TrustRule& rule) {
    for (;;) {
        auto r = probe(p);
        if (!r) {
            client::PrintFailure(fmt::format("Error: {}\n", r.error().message));
            return std::unexpected(TrustStop::Failed);
        }
        // Both bounds belong to the range: with 786 as first and last status, 786 is settled while
        // 785 and 787 go back to the caller.
        if (r->status < rule.firstStatus || r->status > rule.lastStatus) return std::move(*r);
        auto cert = probeCert(r->json);
        if (!cert) {
            client::PrintFailure(fmt::format("Error: {}\n", cert.error().message));
            return std::unexpected(TrustStop::Failed);
        }
        auto t = settle(*cert, rule.autoTrust);
        if (!t) return std::unexpected(t.error());
        // The profile is the caller's own object, so the thumbprint stays in it even when a later
        // probe fails.
        p.trustCert = *t;
    }
}

}  // namespace cmd
