/*
 * Answers a reply whose state is IDLE. A status in the certificate range opens the trust dialogue,
 * another nonzero status is printed as unhandled, and status zero ends the dialogue after a line
 * chosen by the previous state. The trust dialogue reads the certificate from the reply, asks the
 * user unless the dispatcher trusts by itself, and puts the thumbprint into the profile of the
 * previous request. It saves that profile first and then sends the connection request with it. The
 * previous action must therefore still be in the dispatcher when IDLE arrives.
 */
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"
#include "cli/internal/models/printable.h"
#include "cli/internal/utils/utils.h"
#include "common/certtext/certtext.h"

namespace kvstate::detail {
namespace {

// Both bounds belong to the range: 550 and 800 open the trust dialogue, while 549 and 801 are
// printed as unhandled.
constexpr std::uint64_t kFirstCertStatus = 550;
constexpr std::uint64_t kLastCertStatus = 800;

class IdleHandler : public SetHandler {
  public:
    IdleHandler() : SetHandler("idleHandler", {constants::State::IDLE}) {}

    Step handle(const models::KvResponse& r, Dispatcher& d) const override {
        // Must come before the general nonzero test, which would otherwise report these statuses
        // as unhandled and end the dialogue.
        if (r.status >= kFirstCertStatus && r.status <= kLastCertStatus) return doCertChallenge(r, d);
        if (r.status != 0)
            client::PrintFailure(fmt::format("Unhandled status: {}\n", static_cast<constants::Status>(r.status)));
        else
            tellWhatEnded(d);
        return Step::End();
    }

  private:
    // A login or a tunnel that another client reset or stopped comes back as IDLE in reply to this
    // dialogue's next request: says what ended. Ends that this dialogue made itself have printed
    // their line already (a cancel, a failure, a stop, a logout).
    static void tellWhatEnded(const Dispatcher& d) {
        using constants::State;
        // After this dialogue's own reset request IDLE is the expected result. The pointer is
        // tested first because there may be no previous action.
        if (d.previousAction && d.previousAction->Message == constants::Message::ResetStateRequest) return;
        const auto was = static_cast<State>(d.previousState);
        // The previous state is a plain number, so a value without an enumerator also reaches the
        // default branch and counts as a canceled login.
        switch (was) {
            case State::IDLE:
            case State::CONNECTING_FAILED:
            case State::DISCONNECTED:
            case State::NEED_SEND_SLO:
                return;
            // In these four states a tunnel was up or changing, so the line speaks of a disconnect
            // and not of a failed login.
            case State::CONNECTING:
            case State::CONNECTED:
            case State::RECONNECTING:
            case State::DISCONNECTING:
                client::Print(kDisconnected);
                return;
            default:
                client::PrintFailure(kLogonCanceled);
        }
    }
};

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// The first PEM block of `pem` parsed as a certificate.
kv::Result<std::unique_ptr<X509, X509Free>> parseFirstPem(const std::string& pem) {
    auto der = cliutils::FirstPemBlock(pem);
    if (!der) return kv::Fail("failed to decode certificate");
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a separate
    // variable and not the buffer's own start.
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    if (!x) return kv::Fail("the certificate cannot be parsed");
    // Ownership passes to the unique_ptr here; the deleter frees the certificate on every later
    // return of the caller.
    return std::unique_ptr<X509, X509Free>(x);
}

}  // namespace

Step doCertChallenge(const models::KvResponse& r, Dispatcher& d) {
    // The profile to be changed is read from the previous action's parameters further down, so
    // without one there is nothing to trust the certificate for.
    if (!d.previousAction) {
        client::PrintFailure(kLogonCanceled);
        return Step::End();
    }
    auto cert = models::DecodeServerCert(ParseContent(r.content));
    if (!cert) {
        PrintError(cert.error().message);
        return Step::End();
    }
    // Parsed in both modes, although only the V answer shows the result: a certificate that cannot
    // be read ends the dialogue before its thumbprint is trusted.
    auto x509 = parseFirstPem(cert->rawCert);
    if (!x509) {
        PrintError(x509.error().message);
        return Step::End();
    }
    if (d.alwaysTrust) {
        // A thumbprint already trusted in this dialogue and refused again would loop for ever.
        if (std::find(d.autoTrusted.begin(), d.autoTrusted.end(), cert->thumbprint) != d.autoTrusted.end()) {
            PrintError("the server certificate is still not trusted after trusting it");
            return Step::End();
        }
        // Recorded before the request is repeated, so that a second refusal of the same thumbprint
        // is found by the search above. A different certificate is still accepted in turn.
        d.autoTrusted.push_back(cert->thumbprint);
    } else {
        client::Print(
            "Server certificate issue: the certificate is self signed and the same certificate cannot be "
            "found in "
            "the list of trusted certificates\n");
        client::Print(fmt::format("Certificate Issue To: {}\n", models::Printable(cert->issueTo)));
        client::Print(fmt::format("Certificate Issue By: {}\n", models::Printable(cert->issueBy)));
        client::Print(fmt::format("Certificate valid from {} to {}\n", models::Printable(cert->validFrom),
                                  models::Printable(cert->validTo)));
        // T is the one answer that goes on to trusting. V prints the certificate and asks again,
        // as does an unknown answer; Q and the end of input leave the function.
        for (;;) {
            auto answer = AskWord("Do you want to proceed? (T:Trust, V:View Certificate, Q:Quit)");
            if (!answer) return EndOfInput();
            if (IsLetter(*answer, 'T')) break;
            if (IsLetter(*answer, 'V'))
                client::Print(models::PrintableLines(
                    certtext::CertificateToString(x509->get(), certtext::Printer::kCli).value_or("")));
            if (IsLetter(*answer, 'Q')) return Cancel();
        }
    }
    auto body = models::ParseJson(d.previousAction->Params);
    // Starts as the error for a body that parses but lacks the member; the two branches below
    // replace it with the parse error or the decoded profile.
    kv::Result<models::VPNProfile> prof = kv::Fail("the request has no member \"profile\"");
    if (!body)
        prof = std::unexpected(body.error());
    else if (const models::Json* p = Member(*body, "profile"))
        prof = models::DecodeProfile(*p);
    if (!prof) {
        PrintError(prof.error().message);
        return Step::End();
    }
    prof->trustCert = cert->thumbprint;
    // One text serves both requests, so the profile that is saved and the one used to connect
    // carry the same thumbprint.
    const std::string request = ProfileBody(*prof);
    auto reply = client::Request(constants::Message::EditProfileRequest, request);
    if (!reply) {
        PrintError(reply.error().message);
        return Step::End();
    }
    // The connection is tried again only after the edit was accepted.
    auto status = client::StatusOf(*reply);
    if (status != 0) {
        client::PrintFailure(fmt::format("Unhandled status: {}\n", static_cast<constants::Status>(status)));
        return Step::End();
    }
    return Step::Send(NewAction(constants::Message::StartConnectionRequest, request));
}

std::unique_ptr<StateHandler> NewIdleHandler() {
    return std::make_unique<IdleHandler>();
}

}  // namespace kvstate::detail
