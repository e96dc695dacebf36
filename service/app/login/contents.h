// The login reply and the contents it carries: what a client must show or ask for in the State the
// reply names. Every content writes its members in a fixed order; the application state keeps the
// last one it was handed and shows it in the state query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/certtext/certtext.h"
#include "common/constants/constants.h"
#include "service/app/auth/auth.h"
#include "service/app/kvapp/kvapp.h"
#include "service/app/profile/profile.h"

namespace login {

using constants::State;
using constants::Status;
using json = nlohmann::ordered_json;

// A login domain of the appliance (the probe's record; empty "domainId" and "portalName" are left
// out of its JSON).
using Domain = profile::Domain;

// The appliance status word as a login State; whole word, case-sensitive; anything unknown is IDLE.
State authStatusToState(std::string_view status);

// The five message members, each left out when empty (messageValues when absent).
struct MessageFields {
    std::string messageToken;
    std::string defaultMessage;
    std::optional<json> messageValues;
    std::string message;
    std::string failDetailMessage;

    // Copied from the appliance's reply data; empty when there is none.
    static MessageFields From(const std::optional<auth::Data>& data);
    static MessageFields Text(std::string defaultMessage);
    void AppendTo(json& out) const;
};

// Kind of every login content. What a content shows to anyone but the login's owner is its
// ForOthers: DuoContent, SessionStatusContent and MessageContent show nothing (a Duo page carries its
// token; the session is the owner's; an appliance's message may carry a code or a system PIN).
class ResultContent : public kvapp::ResponseContent {
  public:
    void Content() const override {}
};

class SuccessContent final : public ResultContent {
  public:
    bool totpBinded = false;
    std::string defaultMessage;
    json ToJson() const override;
    std::optional<json> ForOthers() const override;
};

class ConnectNoticeContent final : public ResultContent {
  public:
    std::string connectNotice;
    std::string noticePolicy;
    std::string connectNoticeMD5;
    json ToJson() const override;
    std::optional<json> ForOthers() const override;
};

class ProfileContent final : public ResultContent {
  public:
    std::optional<profile::Profile> profile;  // password in clear
    std::optional<std::vector<Domain>> domains;
    json ToJson() const override;
    std::optional<json> ForOthers() const override;
};

class CertificatesContent final : public ResultContent {
  public:
    std::vector<auth::CertInfo> certificates;
    MessageFields msg;
    json ToJson() const override;
    std::optional<json> ForOthers() const override;
};

class SamlLogoutContent final : public ResultContent {
  public:
    std::string samlLogoutURL;
    MessageFields msg;
    std::int64_t showCustomMessage = 0;
    std::string epcCustomMessageLocation;
    json ToJson() const override;
    std::optional<json> ForOthers() const override;
};

class SamlContent final : public ResultContent {
  public:
    std::string location;
    MessageFields msg;
    json ToJson() const override;
    std::optional<json> ForOthers() const override;
};

class DuoContent final : public ResultContent {
  public:
    std::string location;
    MessageFields msg;
    json ToJson() const override;
};

class SessionStatusContent final : public ResultContent {
  public:
    auth::SessionStatus status;
    json ToJson() const override;
};

class FailureContent final : public ResultContent {
  public:
    MessageFields msg;
    std::int64_t showCustomMessage = 0;
    std::string epcCustomMessageLocation;
    std::string geobotRemediationLocation;
    json ToJson() const override;
    std::optional<json> ForOthers() const override;
};

class ServerCertContent final : public ResultContent {
  public:
    certtext::Description cert;
    json ToJson() const override;
    std::optional<json> ForOthers() const override;
};

class MessageContent final : public ResultContent {
  public:
    MessageContent() = default;
    explicit MessageContent(MessageFields m) : msg(std::move(m)) {}
    MessageFields msg;
    json ToJson() const override;
};

using ContentPtr = std::shared_ptr<const ResultContent>;

// The reply of every login request.
struct LoginResult {
    std::optional<State> state;
    Status status = Status::API_OK;
    ContentPtr content;
    std::optional<auth::OtpMethods> methods;
    std::optional<auth::TotpBindInfo> bindinfo;

    json ToJson() const;
};

json ToJson(const auth::OtpMethods& methods);
json ToJson(const auth::TotpBindInfo& bindinfo);
json ToJson(const auth::CertInfo& cert);

}  // namespace login
