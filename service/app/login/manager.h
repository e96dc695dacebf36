// The login manager and the request context shared by the login's sources. The service's application
// object owns the LoginManager it serves with; a test makes its own.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/constants/constants.h"
#include "service/app/auth/auth.h"
#include "service/app/cert/cert.h"
#include "service/app/kvapp/kvapp.h"
#include "service/app/login/contents.h"
#include "service/app/login/login.h"
#include "service/app/profile/profile.h"
#include "service/app/request/request.h"

namespace login {

using constants::Message;

// Translation ids of the login's own texts.
namespace msgid {
inline constexpr std::string_view kJsonInvalid = "loginJsonInvalid";
inline constexpr std::string_view kParamsInvalid = "loginParamsInvalid";
inline constexpr std::string_view kInvalidMessage = "loginInvalidMessage";
inline constexpr std::string_view kUnhandledStatus = "loginUnhandledStatus";
inline constexpr std::string_view kNoServerCert = "loginNoServerCert";
inline constexpr std::string_view kNoClientCert = "loginNoClientCert";
inline constexpr std::string_view kScratchCodeMessage = "loginScratchCodeMessage";
inline constexpr std::string_view kGetDeviceIdFailed = "loginGetDeviceIdFailed";
inline constexpr std::string_view kQuerySessionStatusFailed = "loginQuerySessionStatusFailed";
inline constexpr std::string_view kSmartCardPinError1 = "loginSmartCardPinError1";
inline constexpr std::string_view kSmartCardPinError2 = "loginSmartCardPinError2";
inline constexpr std::string_view kProxyAuthFailed = "authProxyAuthFailed";
inline constexpr std::string_view kQueryDomainFailed = "profileQueryDomainFailed";
}  // namespace msgid

// The translated text of `id` with its directives filled by the safe formatter.
std::string translated(std::string_view id, const std::vector<auth::FormatValue>& values = {});

// One login request being handled.
struct Context {
    Message tag = Message::LoadProfileRequest;
    std::string loginParams;
    auth::AuthResult authResult;  // code 0, no data at the start
    LoginResult loginResult;
    // The logon id was asked for in this request already (a CGI appliance holds none afterwards).
    bool logonIdFetched = false;

    // Status and a plain message content in one step.
    void Fail(Status status, MessageFields m);
};

class LoginManager {
  public:
    LoginManager() = default;
    LoginManager(const LoginManager&) = delete;
    LoginManager& operator=(const LoginManager&) = delete;

    // The HTTPS client the login talks to the appliance through; handed in once before the first
    // request.
    void UseClient(request::Client& client) { client_ = &client; }
    request::Client& HttpClient() { return *client_; }
    // The stored client certificates the certificate logins read; handed in once before the first
    // request (without them those logins fail). A login reads only its owner's (Certificates()).
    void UseCertificates(cert::Store& certificates) { certificates_ = &certificates; }
    // The owner's view of the store (cert::Store::Of); nullopt without a store.
    std::optional<cert::Store> Certificates() const {
        if (!certificates_) return std::nullopt;
        return certificates_->Of(Owner());
    }
    // The uid whose StartConnectionRequest began the login (root's until the first one): the login,
    // its tunnel and what they read of the stores are that user's. Set by the dispatcher where it
    // records the login's owner, before the login's first step; it stays until the next login begins.
    uid_t Owner() const { return owner_.load(); }
    void SetOwner(uid_t owner) { owner_.store(owner); }
    // The endpoint check the login's evaluation runs on; handed in once before the first request
    // (without it an evaluation fails).
    void UseEvaluator(epc::Evaluator& evaluator) { evaluator_ = &evaluator; }
    // The authentication actions the login runs: auth::Authenticate unless another entry with its
    // contract is handed in (before the first request), as a test does to give answers the
    // appliance cannot cause.
    using AuthenticateFunc =
        std::function<std::string(request::Client&, std::string_view, cert::Store*, epc::Evaluator*)>;
    void UseAuthenticate(AuthenticateFunc authenticate) { authenticate_ = std::move(authenticate); }
    std::string Authenticate(std::string_view request) {
        std::optional<cert::Store> mine = Certificates();
        cert::Store* certificates = mine ? &*mine : nullptr;
        return authenticate_ ? authenticate_(*client_, request, certificates, evaluator_)
                             : auth::Authenticate(*client_, request, certificates, evaluator_);
    }

    // Handles one login request (its JSON, "tag" holding the message code) and answers the JSON of
    // the login reply. Always answers; a failed login is answered once and the manager is then reset.
    std::optional<std::string> Handle(std::string_view request);
    // The held profile as JSON with its password in clear; empty when none is held or the password
    // cannot be decrypted.
    std::string HeldProfile();

    std::string GetCryptoKey();
    void SetState(State state);
    State GetState() const { return state_; }
    // Whether a reset ends the login for good, or the client is to start it again (after a password
    // change, or to settle a certificate or proxy question met before the login's first step).
    enum class After { Ends, Restarts };
    // Ends the login session: state IDLE (the state hooks run), every field cleared, the per-session
    // key dropped; when the login ends for good, the end hooks run after.
    void Reset(After after = After::Ends);

    bool beforeHandleLogin(Context& ctx);
    bool checkLogonId(Context& ctx);
    bool afterHandleLogin(Context& ctx);
    bool getEPCSetting(Context& ctx);
    void doLogout(Context& ctx);
    void doLogoutUTM(Context& ctx);
    bool doQueryDomains(Context& ctx);
    bool doQueryDomainsCGI(Context& ctx);
    void triggerLoginContentUpdate(const ContentPtr& content);

    void addStateHook(kvapp::StateHook hook);
    void addContentHook(kvapp::ContentHook hook);
    void addEndHook(kvapp::LoginEndHook hook);

    int Mode() const { return mode_.load(); }
    void SetMode(int mode) { mode_.store(mode); }
    ServerType Kind() const { return static_cast<ServerType>(serverType_.load()); }
    void SetKind(ServerType type) { serverType_.store(static_cast<int>(type)); }
    std::optional<auth::EPCSetting> EpcSetting() const;
    void SetEpcSetting(std::optional<auth::EPCSetting> setting);

    // The session (touched only inside login requests and Reset).
    std::string logonId;
    std::optional<profile::Profile> prof;  // its password holds the encrypted text
    int smartCardFailedCount = 0;
    std::string certAuthLocation;
    bool passwordChanged = false;
    bool totpBinded = false;
    std::string scratchCode;
    std::string domainType;
    std::vector<Domain> domainList;
    std::string rsaState;
    std::string tfaStatus;  // empty until the first Reset, then "failure"

  private:
    void runStateHooks(State oldState, State newState);

    request::Client* client_ = nullptr;
    cert::Store* certificates_ = nullptr;
    epc::Evaluator* evaluator_ = nullptr;
    AuthenticateFunc authenticate_;

    std::mutex lock_;  // guards the making of the per-session key and Reset
    State preState_ = State::IDLE;
    State state_ = State::IDLE;
    std::atomic<int> mode_{0};
    std::atomic<uid_t> owner_{kv::kRootUid};
    std::atomic<int> serverType_{0};
    std::string randKey_;

    mutable std::mutex settingLock_;  // the EPC setting, read by the tunnel's tasks; innermost
    std::optional<auth::EPCSetting> epcSetting_;

    std::mutex hookLock_;  // the hook lists, held only while one is copied or appended to
    std::vector<kvapp::StateHook> beforeHooks_;  // nothing registers here
    std::vector<kvapp::StateHook> stateHooks_;
    std::vector<kvapp::ContentHook> contentHooks_;
    std::vector<kvapp::LoginEndHook> endHooks_;
};

// Runs one action: builds AuthParams, calls Authenticate and decodes the answer. A decoding failure
// is logged, gives status 14 with "loginJsonInvalid" and nullopt.
std::optional<auth::AuthResult> runAction(LoginManager& m, Context& ctx, int action, json data,
                                          bool withLogonId = true);

// The held profile with its password in clear; on failure status 14 and "loginJsonInvalid".
std::optional<profile::Profile> profileInClear(LoginManager& m, Context& ctx);
// The JSON of a login profile (no managed flag).
json profileJson(const profile::Profile& p);

// The shared steps.
bool doCheckProfileParams(LoginManager& m, Context& ctx);
bool doCheckConnectNotice(LoginManager& m, Context& ctx);
bool doSubmitConnectNotice(LoginManager& m, Context& ctx);
bool doBaseLogin(LoginManager& m, Context& ctx);
bool doLoadAvialbleCerts(LoginManager& m, Context& ctx);
bool doCertificateAuth(LoginManager& m, Context& ctx);

// A request member as text: empty when absent or not a JSON text.
std::string requestText(std::string_view request, std::string_view name);

// The appliance's answer to a logout.
struct LogoutAnswer {
    std::string status, location, errorMsg, message, defaultMessage;
    bool textsOnly = true;  // false when a member was of another JSON type (it then reads as empty)
};
// nullopt when the text is not JSON or neither an object nor null.
std::optional<LogoutAnswer> decodeLogout(std::string_view text);

}  // namespace login
