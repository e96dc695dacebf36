/*
 * Answers a login that waits for a client certificate. The reply's content lists the certificates,
 * and the thumbprint of one of them goes back to the service in an otherwise default profile. A
 * single certificate is sent without asking; several are shown as a table and the user picks one
 * by number. The choice, or the cancelling of the login, is returned as a step for the
 * dispatcher's loop to carry out.
 */
#include <fmt/format.h>

#include "cli/internal/client/terminal.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/handlers.h"
#include "cli/internal/models/table.h"

namespace kvstate::detail {
namespace {

constexpr std::string_view kNoClientCert = "No available client certificate.\n";

Step useCert(const models::ClientCert& c) {
    models::VPNProfile p;
    p.clientCert = c.thumbprint;
    return Step::Send(NewAction(constants::Message::CertificateAuthRequest, ProfileBody(p)));
}

class ClientCertHandler : public SetHandler {
  public:
    ClientCertHandler() : SetHandler("clientCertHandler", {constants::State::NEED_CERT}) {}

    Step handle(const models::KvResponse& r, Dispatcher&) const override {
        models::Json content = ParseContent(r.content);
        // Content that cannot be parsed or is not an object gives nullptr here too, so it cancels
        // the login just as a missing list does.
        const models::Json* list = Member(content, "certificates");
        if (!list) {
            client::Print(kNoClientCert);
            return Cancel();
        }
        auto certs = models::DecodeList<models::ClientCert>(*list, &models::DecodeClientCert);
        if (!certs) {
            PrintError(certs.error().message);
            return Cancel();
        }
        // With no certificate to offer the login cannot go on: cancel it rather than leave it waiting.
        if (certs->empty()) {
            client::Print(kNoClientCert);
            return Cancel();
        }
        if (certs->size() == 1) return useCert(certs->front());
        models::Table t;
        t.header = {"Id", "Subject", "Issuer"};
        for (std::size_t i = 0; i < certs->size(); ++i)
            t.rows.push_back({std::to_string(i + 1), (*certs)[i].subject, (*certs)[i].issuer});
        t.caption = fmt::format("Total {} certificates", certs->size());
        client::Print(models::RenderTable(t));
        for (;;) {
            auto word = AskWord("Please select a client cert id (-1 to quit): ");
            if (!word) return EndOfInput();
            // Tested before ParseNumber, which would read -1 as a number that the range check
            // below merely asks about again.
            if (*word == "-1") return Cancel();
            auto n = ParseNumber(*word);
            if (!n) {
                client::Print(fmt::format("Invalid input: {}\n", *word));
                continue;
            }
            // The ids shown start at 1: with three certificates, 0 and 4 prompt again, and 3
            // becomes index 2.
            if (*n < 1 || *n > static_cast<long long>(certs->size())) continue;
            return useCert((*certs)[static_cast<std::size_t>(*n - 1)]);
        }
    }
};

}  // namespace

std::unique_ptr<StateHandler> NewClientCertHandler() {
    return std::make_unique<ClientCertHandler>();
}

}  // namespace kvstate::detail
