#include "service/app/probe/probe.h"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <re2/re2.h>

#include "common/certtext/certtext.h"
#include "service/app/request/proxy.h"
#include "service/app/request/request.h"
#include "service/app/request/trust.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace probe {
namespace {

using constants::Status;
using Json = nlohmann::ordered_json;

constexpr std::string_view kMsgLoadAllFailed = "profileLoadAllProfilesFailed";
constexpr std::string_view kMsgInvalidServer = "profileInvalidServerAddress";
constexpr std::string_view kMsgServerUnreachable = "profileServerUnreachable";
constexpr std::string_view kMsgQueryDomainFailed = "profileQueryDomainFailed";
constexpr std::string_view kMsgProxyAuthFailed = "profileProxyAuthFailed";
constexpr std::string_view kMsgProxyNeedAuth = "profileProxyServNeedAuth";

constexpr std::string_view kTrue = "true";
constexpr int kNotFound = 404;

// A request to `server` without touching the client's appliance address, which a login or a
// running tunnel may be using while a probe runs.
request::Request requestFor(request::Client& client, const std::string& server) {
    request::Request req = client.NewRequest();
    req.SetServerOverride(server);
    return req;
}

DomainQueryError failure(kv::Error error) {
    return DomainQueryError{std::move(error), false, nullptr};
}

// The failure of an exchange, with the refused certificate when that is what ended it.
DomainQueryError exchangeFailure(const request::Request& req, kv::Error error) {
    DomainQueryError e = failure(std::move(error));
    if (e.error.code == request::kCertificateErrorCode) {
        e.certificateError = true;
        if (const auto& cert = req.LastCertificateError()) e.certificate = cert->Certificate;
    }
    return e;
}

std::expected<std::vector<profile::Domain>, DomainQueryError> queryDomainsCGI(request::Client& client,
                                                                              const std::string& server) {
    auto req = requestFor(client, server);
    auto resp = req.Get(kLoginPagePath);
    if (!resp) return std::unexpected(exchangeFailure(req, resp.error()));
    return ParseLoginPage(resp->Body());
}

DomainsReply failReply(Status status, std::string_view messageId) {
    DomainsReply r;
    r.status = status;
    r.content.defaultMessage = locale::Translate(messageId);
    return r;
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

std::vector<profile::Domain> ParseLoginPage(std::string_view html) {
    // RE2: linear time whatever the page holds.
    static const RE2 kSelect("(?s)(<select name='domain'.*?</select>)");
    static const RE2 kOption("<option value=\"(.*?)\">(.*?)</option>");
    std::vector<profile::Domain> list;
    re2::StringPiece select;
    if (!RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), kSelect, &select)) return list;
    re2::StringPiece rest = select;
    re2::StringPiece value;
    while (RE2::FindAndConsume(&rest, kOption, &value)) {
        list.push_back(profile::Domain{"", kLocalDomainType, std::string(value.data(), value.size()), ""});
    }
    return list;
}

std::expected<std::vector<profile::Domain>, DomainQueryError> QueryDomains(request::Client& client,
                                                                           const std::string& server) {
    auto req = requestFor(client, server);
    auto resp = req.Get(kDomainsPath);
    if (!resp) {
        if (resp.error().code == request::kCertificateErrorCode) {
            logger::Errorf("certificate error, break the process...");
            return std::unexpected(exchangeFailure(req, resp.error()));
        }
        logger::Warnf("Failed to query domains by api, the err is {}", resp.error());
        return queryDomainsCGI(client, server);
    }
    if (resp->StatusCode() == kNotFound) {
        logger::Infof("Failed to query domains by api, try to query domains by cgi");
        return queryDomainsCGI(client, server);
    }
    auto list = profile::ParseDomainList(resp->Body());
    if (!list) return std::unexpected(failure(list.error()));
    return std::move(*list);
}

namespace detail {

DomainsReply MapQueryFailure(const DomainQueryError& e) {
    const std::string& text = e.error.message;
    logger::Errorf("Failed to query domains, the err is {}", text);

    // The client's errors carry no chain of causes: a failure is its own innermost cause unless it
    // was wrapped, and every failure of an exchange is wrapped in the exchange's method and URL.
    if (text == request::kErrProxyAuthRequired)
        return failReply(Status::API_PROXY_SERV_NEED_AUTH, kMsgProxyNeedAuth);
    if (e.certificateError) {
        if (!e.certificate) {
            logger::Errorf("Internal error: cannot find the certificate");
            return failReply(Status::API_PROFILE_ERR, kMsgQueryDomainFailed);
        }
        auto description = certtext::Describe(e.certificate.get());
        if (!description) {
            logger::Errorf("Failed to describe the server certificate: {}", description.error());
            return failReply(Status::API_PROFILE_ERR, kMsgQueryDomainFailed);
        }
        DomainsReply r;
        r.status = Status::API_X509_DEPTH_ZERO_SELF_SIGNED_CERT;
        r.content.thumbprint = std::move(description->thumbprint);
        r.content.issueTo = std::move(description->issueTo);
        r.content.issueBy = std::move(description->issueBy);
        r.content.validFrom = std::move(description->validFrom);
        r.content.validTo = std::move(description->validTo);
        r.content.certInfo = std::move(description->certInfo);
        r.content.rawCert = std::move(description->rawCert);
        return r;
    }
    if (contains(text, request::kErrProxyAuthRequired)) {
        DomainsReply r;
        r.status = Status::API_PROXY_SERV_NEED_AUTH;
        return r;
    }
    if (contains(text, request::kErrProxyAuthFailed))
        return failReply(Status::API_PROXY_ERR, kMsgProxyAuthFailed);
    return failReply(Status::API_PROFILE_SERV_UNREACHABLE, kMsgServerUnreachable);
}

}  // namespace detail

DomainsReply LoadDomains(request::Client& client, const profile::Profile& profile) {
    if (!profile.server.empty() && !profile.trustCert.empty())
        client.SetTrustServerCert(profile.server, profile.trustCert);

    auto domains = QueryDomains(client, profile.server);
    if (domains) {
        DomainsReply r;
        r.content.domains = std::move(*domains);
        return r;
    }
    return detail::MapQueryFailure(domains.error());
}

std::string Probe(profile::ProfileStore& store, request::Client& client, std::string_view request,
                  uid_t asker) {
    auto decoded = profile::DecodeRequest(request);
    if (!decoded) {
        logger::Errorf("Failed to decode the probe request: {}", mask::ForLog(decoded.error().message));
        return {};
    }
    profile::Profile target = std::move(*decoded);

    auto stored = store.LoadAll(asker);  // a name finds only the asker's own profile
    if (!stored) return profile::FailReply(Status::API_PROFILE_ERR, kMsgLoadAllFailed);
    logger::Debugf("The target name is {}, server is {}", mask::ForLog(target.name, mask::kMaxLogTextOfTwo),
                   mask::ForLog(target.server, mask::kMaxLogTextOfTwo));

    auto address = profile::ParseIPPort(target.server);
    if (!address) {
        logger::Errorf("Failed to parse the server address {}: {}",
                       mask::ForLog(target.server, mask::kMaxLogTextOfTwo),
                       mask::ForLog(address.error().message, mask::kMaxLogTextOfTwo));
        return profile::FailReply(Status::API_PROFILE_SERV_FORMAT_INVALID, kMsgInvalidServer);
    }
    target.host = address->ip;
    target.port = address->port ? std::to_string(*address->port) : std::string(profile::kDefaultPort);

    for (const auto& p : *stored) {
        if (p.name != target.name) continue;
        profile::Profile found = p;
        found.server = target.server;
        found.host = target.host;
        found.port = target.port;
        found.trustCert = target.trustCert;
        DomainsReply r = LoadDomains(client, target);
        if (r.status != Status::API_OK && r.status != Status::API_PROFILE_SERV_UNREACHABLE)
            return profile::EncodeReply(r.status, r.content);
        // An unreachable appliance is no failure for a stored profile: the client can still connect.
        r.content.profile = std::move(found);
        return profile::EncodeReply(Status::API_OK, r.content);
    }

    target.id = std::to_string(stored->size() + 1);
    target.isDefault = kTrue;
    DomainsReply r = LoadDomains(client, target);
    if (r.status == Status::API_OK) r.content.profile = std::move(target);
    return profile::EncodeReply(r.status, r.content);
}

void InstallProbe(profile::ProfileStore& store, request::Client& client) {
    store.SetProbe([&store, &client](std::string_view request, uid_t asker) {
        const auto own = client.Fresh(asker);
        std::string reply = Probe(store, *own, request, asker);
        client.KeepTrust(asker, *own);  // the prober's own decision, for the prober's next logins
        return reply;
    });
}

}  // namespace probe
