// The certificate logins: the acceptable certificates (1002), a login with a stored client certificate
// (1003) and with a certificate on a smart card and its PIN (1016). The steps around the login POST are
// shared with the CGI dialect; the JSON API's handlers read their parameters and send the API's POST.
#include <openssl/crypto.h>

#include <memory>

#include "service/app/auth/context.h"
#include "service/app/auth/records.h"
#include "service/app/cert/cert.h"
#include "service/app/request/clientcert.h"
#include "service/app/request/request.h"
#include "service/app/request/trust.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/smartcard/smartcard.h"

namespace auth {
namespace {

using msg::kCertAuthFailed;
using msg::kGetCAListFailed;
constexpr std::string_view kCertNeedPin = "authCertNeedPin";
// This one is the key of the translated message. smartcard::kPinIncorrect, used further down, is
// the error text to compare with and the token sent to the client.
constexpr std::string_view kPinIncorrect = "authPinIncorrect";
constexpr std::string_view kNeedPinToken = "RVG_AUTHENTICATION_SMARTCARD_NEED_PIN";

// data.location and data.profile as every certificate action reads them; false after answering code 4.
bool readLocationAndProfile(Context& ctx, std::string& location, Profile& profile, bool needPin,
                            std::string* pin) {
    // The first missing field ends the reading with its own answer. The caller's location and
    // profile are assigned only at the end, once all checks have passed.
    auto loc = ctx.Text("location");
    if (!loc) {
        logger::Errorf("Missing 'location' field.\n");
        ctx.Fail(ParamInvalid, msg::kParamInvalid);
        return false;
    }
    // `pin` is dereferenced only here, so callers that pass false may pass null.
    if (needPin) {
        auto p = ctx.Text("password");
        if (!p) {
            logger::Errorf("Missing 'password' that smart card needs.\n");
            ctx.Fail(ParamInvalid, msg::kParamInvalid);
            return false;
        }
        *pin = std::move(*p);
    }
    auto p = readProfile(ctx);
    if (!profileOk(ctx, p, msg::kParamInvalid)) return false;
    // The logon id goes into the location, which is why the handlers call requireLogonId before
    // this function.
    location = CertAuthLocation(*loc, ctx.logonId);
    profile = std::move(p.profile);
    return true;
}

// POSTs the login with the certificate now installed; the appliance's verdict becomes the data.
void postCertificateLogin(Context& ctx, const std::string& location, const Profile& profile, bool card) {
    // The certificate must already be set on ctx.client, as nothing here mentions it. `card`
    // changes only the log line for an unreadable reply: the card's version ends in a line feed,
    // the other does not. The unary plus turns each lambda into a plain function pointer, giving
    // both branches of the choice one type. Without data from the exchange, the result's data is
    // not assigned here.
    auto data = runExchange(
        ctx, Exchange{.method = "POST",
                      .path = location,
                      .body = loginParams(profile),
                      .failureId = kCertAuthFailed,
                      .sendLine =
                          [](const std::string& e) {
                              logger::Errorf("Send http request error when doing certificate authentication: {}.\n", e);
                          },
                      .parseLine = card ? +[](const std::string& e) {
                          logger::Errorf("Parse certificate authentication result failed: {}\n", e);
                      }
                                        : +[](const std::string& e) {
                                              logger::Errorf("Parse certificate authentication result failed: {}", e);
                                          }});
    if (data) ctx.result.data = std::move(*data);
}

// Takes a reference of its own, so the caller's owner and the returned pointer each free theirs
// and may go in either order. `x` must not be null.
std::shared_ptr<X509> shared(X509* x) {
    X509_up_ref(x);
    return std::shared_ptr<X509>(x, X509_free);
}
std::shared_ptr<EVP_PKEY> shared(EVP_PKEY* k) {
    EVP_PKEY_up_ref(k);
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

void handleLoadAvailableCert(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    std::string location;
    Profile profile;
    // No PIN is read for this action, so the pin pointer may be null.
    if (!readLocationAndProfile(ctx, location, profile, false, nullptr)) return;
    loadAvailableCertificates(ctx, location, profile);
}

void handleCertificateAuth(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    std::string location;
    Profile profile;
    if (!readLocationAndProfile(ctx, location, profile, false, nullptr)) return;
    // The login steps receive the POST as a function; this is where the JSON API's own request is
    // plugged in.
    loginWithStoredCertificate(ctx, location, profile, postCertificateLogin);
}

void handleSmartCardAuth(Context& ctx) {
    if (!requireLogonId(ctx)) return;
    std::string location, pin;
    Profile profile;
    if (!readLocationAndProfile(ctx, location, profile, true, &pin)) return;
    // `pin` is passed as a modifiable reference because the callee overwrites it after use.
    loginWithCardCertificate(ctx, location, profile, pin, postCertificateLogin);
}

}  // namespace

void loadAvailableCertificates(Context& ctx, const std::string& location, const Profile& profile) {
    if (!ctx.certificates) {
        logger::Errorf("Failed to get available certificate list: {}\n", "no certificate store");
        return ctx.Fail(InternalError, kGetCAListFailed);
    }
    // The server has to be set before the fetch below, which goes out through this client.
    ctx.client->SetServer(profile.server);
    // The store is read when this function is called, not here. An error from the store travels
    // with whatever certificates were loaded, which leaves the decision about a partial list to
    // the fetch.
    request::UserCertificates mine = [store = ctx.certificates] {
        cert::CertList all = store->LoadX509Certs();
        std::vector<std::shared_ptr<X509>> out;
        // release() gives up the old owner's claim, so X509_free runs once, from the shared
        // pointer.
        for (auto& x : all.certificates) out.emplace_back(x.release(), X509_free);
        return std::pair{std::move(out), all.error};
    };
    request::AllowedCertificates allowed = request::FetchAllowedCertificateList(*ctx.client, location, mine);
    if (allowed.error) {
        logger::Errorf("Failed to get available certificate list: {}\n", *allowed.error);
        return ctx.Fail(InternalError, kGetCAListFailed);
    }
    // Asked for before the loop, so the data is there even when no certificate is acceptable.
    Data& data = ctx.EnsureData();
    for (const auto& c : allowed.certificates)
        data.certificates.push_back(CertInfo{c.subject, c.issuer, c.thumbprint, c.id});
}

void loginWithStoredCertificate(Context& ctx, const std::string& location, const Profile& profile,
                                CertificatePost post) {
    if (!ctx.certificates) {
        logger::Errorf("Load certificate key pair failed: {}.\n", "no certificate store");
        return ctx.Fail(InternalError, kCertAuthFailed);
    }
    // The profile names its certificate by thumbprint; the lookup returns the certificate together
    // with its private key.
    auto tls = ctx.certificates->FindTlsCertByThumbprint(profile.clientCert);
    if (!tls) {
        // A key that needs a PIN is not a failed login: the code is Success, and the status and
        // token tell the client to ask for the PIN. No login is posted in this case. The case is
        // recognised by the error's message, so that text must stay the same on both sides.
        if (tls.error().message == cert::kCertNeedPin) {
            ctx.result.code = Success;
            Data& data = ctx.EnsureData();
            data.status = std::string(kStatusNeedCertPin);
            data.messageToken = std::string(kNeedPinToken);
            ctx.SetDefaultMessage(locale::Translate(kCertNeedPin));
            return;
        }
        logger::Errorf("Load certificate key pair failed: {}.\n", tls.error());
        return ctx.Fail(InternalError, kCertAuthFailed);
    }
    // `tls` goes away when this function returns, so the client gets references of its own. The
    // certificate has to be set before the POST, whose connection presents it.
    request::SetClientCertificate(*ctx.client, shared(tls->certificate.get()), shared(tls->privateKey.get()));
    post(ctx, location, profile, false);
}

void loginWithCardCertificate(Context& ctx, const std::string& location, const Profile& profile,
                              std::string& pin, CertificatePost post) {
    auto signer = smartcard::GetCardSignerCtx(pin);
    // The PIN is overwritten as soon as the card has been tried and before the outcome is looked
    // at, so the error returns below are covered too. OPENSSL_cleanse is used because a compiler
    // may drop a plain memset on memory that is not read again.
    OPENSSL_cleanse(pin.data(), pin.size());
    if (!signer) {
        // A wrong PIN gets its own code and token so that the client can tell it from a card that
        // cannot be opened, which ends as InternalError. The data is replaced, not extended.
        if (signer.error().message == smartcard::kPinIncorrect) {
            ctx.result.code = PinIncorrect;
            ctx.result.data = Data{};
            ctx.result.data->messageToken = std::string(smartcard::kPinIncorrect);
            ctx.SetDefaultMessage(locale::Translate(kPinIncorrect));
            return;
        }
        logger::Errorf("Open the smart card failed: {}\n", signer.error());
        return ctx.Fail(InternalError, kCertAuthFailed);
    }
    // The signer stays open for the login's request and is closed when the action ends.
    for (const smartcard::Pair& pair : (*signer)->Pairs()) {
        // The first pair with the profile's thumbprint is used and the function returns after it,
        // so further matches are not tried.
        if (request::Thumbprint(pair.certificate.get()) != profile.clientCert) continue;
        request::SetClientCertificate(*ctx.client, shared(pair.certificate.get()), shared(pair.privateKey.get()));
        post(ctx, location, profile, true);
        // The card's key signs only while the signer is open: it leaves the TLS settings with it.
        ctx.client->SetTlsConf(ctx.client->GetDefaultTlsConf());
        return;
    }
    // Reached when no certificate on the card has the profile's thumbprint. The action itself is
    // answered with Success, and the refusal is in the data's status, so a client has to read
    // both.
    logger::Errorf("Certificate authentication by smart card failed.\n");
    ctx.result.code = Success;
    ctx.result.data = Data{};
    ctx.result.data->status = std::string(kStatusFailure);
    ctx.SetDefaultMessage(locale::Translate(kCertAuthFailed));
}

// The handlers are local to this file and reach the dispatcher only through this table. Assigning
// replaces a handler already entered for the same action.
void addCertificateHandlers(HandlerTable& table) {
    table[ActionLoadAvailableCert] = handleLoadAvailableCert;
    table[ActionCertificateAuth] = handleCertificateAuth;
    table[ActionSmartCardAuth] = handleSmartCardAuth;
}

}  // namespace auth
