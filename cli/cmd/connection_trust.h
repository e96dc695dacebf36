// The probe-and-trust loop of `connection add` and `connection edit`: the profile is probed until its
// appliance's certificate is trusted, each untrusted certificate settled by the user's answer or, on
// request, without a question.
#pragma once

#include <cstdint>
#include <expected>

#include "cli/cmd/connection.h"
#include "cli/internal/models/models.h"

namespace cmd {

// How an untrusted certificate is trusted without the trust dialogue.
enum class AutoTrust {
    Ask,       // no: the dialogue runs
    Reply,     // the reply's "thumbprint", as the service computed it
    Computed,  // the thumbprint computed here from the reply's "rawCert"
};

// Which probe statuses carry an untrusted certificate, and how it is settled.
struct TrustRule {
    std::int64_t firstStatus = 0;
    std::int64_t lastStatus = 0;
    AutoTrust autoTrust = AutoTrust::Ask;
};

// Why the loop ended without an answer: `Failed` after a printed failure (a probe that did not go
// through, a certificate that does not decode, Q or the end of input at the dialogue); `NoThumbprint`
// when the dialogue's answer was an empty thumbprint (nothing is printed).
enum class TrustStop { Failed, NoThumbprint };

// Probes `p` until its appliance's certificate is trusted: each answer whose status lies within the
// rule's range is settled as the rule says, its thumbprint goes into `p.trustCert` and the probe runs
// again. Gives the first answer outside that range.
std::expected<Probe, TrustStop> probeTrusted(models::VPNProfile& p, const TrustRule& rule);

}  // namespace cmd
