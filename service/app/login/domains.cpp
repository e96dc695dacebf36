// The domain query at the start of a login: the appliance's login domains, whether it can be reached
// and trusted, and which certificate and address answered.
#include <re2/re2.h>

#include <utility>

#include "common/jsontext/members.h"
#include "service/app/login/manager.h"
#include "service/app/request/paths.h"
#include "service/app/request/proxy.h"
#include "service/app/request/request.h"
#include "service/app/request/trust.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace login {

namespace {

constexpr std::string_view kDomainTypeLocal = "local";

// Records the certificate and the address of the connection that answered.
void recordAppliance(profile::Profile& p, const request::Response& resp) {
    // Without a certificate, or when no thumbprint can be made from it, the profile keeps the
    // trustCert it had. doQueryDomains hands that value to SetTrustServerCert on its next run.
    if (resp.PeerCertificate()) {
        if (auto thumbprint = certtext::Thumbprint(resp.PeerCertificate().get())) p.trustCert = *thumbprint;
    }
    const auto& remote = resp.RemoteAddr();
    // A missing address leaves the former host in place and does not fail the query.
    if (remote.ip.empty()) {
        logger::Warnf("Failed to split host&port of server '{}': {}\n", mask::ForLog(remote.ip),
                      "missing address");
    } else {
        p.host = remote.ip;
    }
    logger::Debugf("The server certificate thumbprint is {}\n", mask::ForLog(p.trustCert));
    logger::Debugf("The server host is {}\n", mask::ForLog(p.host));
}

}  // namespace

// Tries the JSON API first and the login page second. True means that domainList was replaced and
// recordAppliance has run; false means that the outcome was handed to ctx.
bool LoginManager::doQueryDomains(Context& ctx) {
    profile::Profile& p = *prof;
    HttpClient().SetServer(p.server);
    // Has to come before the request is made; a profile with no recorded thumbprint skips it.
    if (!p.server.empty() && !p.trustCert.empty()) HttpClient().SetTrustServerCert(p.server, p.trustCert);

    auto req = HttpClient().NewRequest();
    auto resp = req.Get(request::kApiDomains);
    // Only a 404 leads on to the CGI query. Any other status is judged by its body, so a page that
    // is not JSON ends in API_ERR.
    if (resp && resp->StatusCode() != 404) {
        auto body = jsontext::Parse(resp->Body());
        // A parse error is wrapped in the decoder's result type, so both kinds of failure meet in
        // the one check below.
        auto domains = body ? jsontext::DecodeList<Domain>(*body, profile::DomainFromJson)
                            : kv::Result<std::vector<Domain>>(std::unexpected(body.error()));
        if (!domains) {
            logger::Errorf("Failed to unmarshal domain list: {}\n", mask::ForLog(domains.error().message));
            logger::Debugf("Response body: {}\n", mask::ForLog(resp->Body()));
            ctx.Fail(Status::API_ERR, MessageFields::Text(translated(msgid::kJsonInvalid)));
            return false;
        }
        // Replaced only after the whole list was decoded, so a failed query keeps the previous
        // domains.
        domainList = std::move(*domains);
        recordAppliance(p, *resp);
        return true;
    }
    if (!resp) {
        const std::string& text = resp.error().message;
        if (resp.error().code == request::kCertificateErrorCode) {
            logger::Debugf("Certificate issue\n");
            const auto& certError = req.LastCertificateError();
            // The error may come without a certificate, or with one that cannot be described; both
            // cases drop through to the internal error below.
            if (certError && certError->Certificate) {
                auto description = certtext::Describe(certError->Certificate.get());
                if (description) {
                    logger::Debugf("Certificate {} is invalid\n", mask::ForLog(description->thumbprint));
                    auto content = std::make_shared<ServerCertContent>();
                    content->cert = std::move(*description);
                    // Set directly instead of through Fail, because the content is the certificate
                    // itself and not a message.
                    ctx.loginResult.status = Status::API_X509_DEPTH_ZERO_SELF_SIGNED_CERT;
                    ctx.loginResult.content = std::move(content);
                    return false;
                }
            }
            logger::Errorf("Internal error: cannot find the certificate\n");
            ctx.Fail(Status::API_ERR, MessageFields::Text(translated(msgid::kNoServerCert)));
            return false;
        }
        // Proxy errors are told apart by a phrase within the error text, not by the code. This one
        // sets a status and no content.
        if (text.find(request::kErrProxyAuthRequired) != std::string::npos) {
            ctx.loginResult.status = Status::API_PROXY_SERV_NEED_AUTH;
            return false;
        }
        if (text.find(request::kErrProxyAuthFailed) != std::string::npos) {
            ctx.Fail(Status::API_SEND_HTTP_REQUEST_ERR,
                     MessageFields::Text(translated(msgid::kProxyAuthFailed)));
            return false;
        }
    }
    // Reached on a 404 and on a request error that matched none of the cases above.
    logger::Warnf("Failed to query domains by api, trying to query domains by cgi\n");
    return doQueryDomainsCGI(ctx);
}

bool LoginManager::doQueryDomainsCGI(Context& ctx) {
    auto fail = [&ctx] {
        ctx.Fail(Status::API_INTERNAL_ERR, MessageFields::Text(translated(msgid::kQueryDomainFailed)));
        return false;
    };
    logger::Infof("Query domains by CGI...\n");
    auto resp = HttpClient().NewRequest().Get(request::kLoginPage);
    if (!resp) {
        logger::Errorf("Failed to query domains by cgi, the err is {}\n", resp.error());
        return fail();
    }
    if (resp->StatusCode() != 200) {
        logger::Errorf("Unhandled status code: {}\n", resp->StatusCode());
        if (!resp->Body().empty()) logger::Debugf("Response body: {}\n", mask::ForLog(resp->Body()));
        return fail();
    }
    // (?s) lets the dot cross line ends, so the list may span several lines, and the lazy match
    // stops at the first closing select tag. The option pattern has no (?s), so neither its value
    // nor its text may contain a line break.
    static const RE2 selectPattern("(?s)(<select name='domain'.*?</select>)");
    static const RE2 optionPattern("<option value=\"(.*?)\">(.*?)</option>");
    re2::StringPiece body(resp->Body());
    // A view into the body of resp, not a copy, so resp has to outlive the loop below.
    re2::StringPiece select;
    if (!RE2::PartialMatch(body, selectPattern, &select)) {
        logger::Errorf("Cannot find the pattern string from queryDomainsCGI response\n");
        return fail();
    }
    std::vector<Domain> domains;
    re2::StringPiece rest = select;
    std::string value, text;
    // Each match moves rest past the option found, until none is left. A value of "Corp" becomes a
    // Domain of type "local" named "Corp", with domainId and portalName left empty. A list without
    // options gives an empty domainList and still succeeds.
    while (RE2::FindAndConsume(&rest, optionPattern, &value, &text)) {
        Domain d;
        d.domainType = std::string(kDomainTypeLocal);
        d.domainName = value;
        domains.push_back(std::move(d));
    }
    domainList = std::move(domains);
    recordAppliance(*prof, *resp);
    return true;
}

}  // namespace login
