/*
 * Finds out which of the user's certificates a server would accept, and installs one for later
 * connections. The list comes from a real handshake: a POST runs on its own thread, and a TLS hook
 * matches the authorities the server names against the user's certificates. The hook and the
 * POST's outcome both report to one AnswerSlot, where the first answer wins. Fetching ends by
 * restoring default TLS settings, so SetClientCertificate has to be called after it, not before.
 */
#include "service/app/request/clientcert.h"

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/app/request/request.h"
#include "service/app/request/trust.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"
#include "service/pkg/smartcard/dn.h"

namespace request {
namespace {

// Takes exactly one answer; later ones are dropped without blocking.
class AnswerSlot {
public:
    void Put(AllowedCertificates answer) {
        std::lock_guard lock(mu_);
        // When the hook has already delivered the list, the result of the POST that follows
        // changes nothing.
        if (answer_) return;
        answer_ = std::move(answer);
        cv_.notify_all();
    }
    AllowedCertificates Wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return answer_.has_value(); });
        // Meant for one call, as the answer is moved out. The optional still holds a value
        // afterwards, so a late Put is still dropped.
        return std::move(*answer_);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<AllowedCertificates> answer_;
};

std::string commonName(const X509_NAME* name) {
    std::string cn;
    // Each search resumes after the index found last, starting from -1. With several common names
    // the last one that converts wins; with none the result is empty.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) {
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
        if (n >= 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
        OPENSSL_free(utf8);
    }
    return cn;
}

std::string listText(const std::vector<std::string>& names) {
    std::string s = "[";
    for (std::size_t i = 0; i < names.size(); ++i) s += (i ? " " : "") + names[i];
    return s + "]";
}

std::string listText(const std::vector<CertInfo>& list) {
    std::string s = "[";
    for (std::size_t i = 0; i < list.size(); ++i)
        s += fmt::format("{}{{{} {} {} {}}}", i ? " " : "", list[i].subject, list[i].issuer, list[i].thumbprint,
                         list[i].id);
    return s + "]";
}

// The appliance's certificate request: its authorities matched against the user's certificates.
AllowedCertificates matchAcceptableCAs(SSL* ssl, const UserCertificates& certificates) {
    std::vector<std::string> authorities;
    const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl);
    // If neither list exists the loop below does not run, and without authorities no certificate
    // can match.
    if (!names) names = SSL_get_client_CA_list(ssl);
    for (int i = 0; names && i < sk_X509_NAME_num(names); ++i) {
        unsigned char* der = nullptr;
        // A null der makes OpenSSL allocate the buffer, which is why it is freed after parsing.
        int len = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
        if (len <= 0) continue;
        auto dn = smartcard::ParseBase64DN(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
        OPENSSL_free(der);
        // A name that cannot be parsed is left out, and the others still count.
        if (dn) authorities.push_back(dn->String());
    }
    logger::Debugf("The avialable CA list is {}", mask::ForLog(listText(authorities)));

    // An empty function counts as a user with no certificates, not as a failure.
    auto [mine, failure] = certificates ? certificates() : decltype(certificates()){};
    if (failure) {
        logger::Errorf("load certificates failed: {}", *failure);
        // Certificates read before the failure are not offered: the caller gets the error and an
        // empty list.
        return AllowedCertificates{{}, failure};
    }
    AllowedCertificates out;
    // The result follows the order of the server's authorities, and within each one the order of
    // the user's certificates.
    for (const std::string& authority : authorities) {
        for (const auto& x : mine) {
            if (smartcard::ExtractDNFromX509(x.get(), "Issuer").String() != authority) continue;
            std::string subject = commonName(X509_get_subject_name(x.get()));
            // A positive result means the start of validity still lies in the future.
            if (X509_cmp_current_time(X509_get0_notBefore(x.get())) > 0) {
                logger::Warnf("The certificate '{}' is not yet valid", mask::ForLog(subject));
                continue;
            }
            // A negative result means the end of validity has passed.
            if (X509_cmp_current_time(X509_get0_notAfter(x.get())) < 0) {
                logger::Warnf("The certificate '{}' has expired", mask::ForLog(subject));
                continue;
            }
            out.certificates.push_back(
                CertInfo{subject, commonName(X509_get_issuer_name(x.get())), Thumbprint(x.get()), 0});
        }
    }
    logger::Debugf("The avialable certificate list is: {}", mask::ForLog(listText(out.certificates)));
    return out;
}

}  // namespace

nlohmann::ordered_json ToJson(const CertInfo& info) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["subject"] = info.subject;
    j["issuer"] = info.issuer;
    j["thumbprint"] = info.thumbprint;
    if (info.id != 0) j["id"] = info.id;
    return j;
}

AllowedCertificates FetchAllowedCertificateList(Client& client, const std::string& path,
                                                const UserCertificates& certificates) {
    // Shared, because the hook is stored in the client's TLS settings and may outlive this call's
    // local variables.
    auto slot = std::make_shared<AnswerSlot>();
    Context ctx = Context::WithTimeout(kDefaultTimeout);

    TlsConfig config = client.GetDefaultTlsConf();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    config.clientCertificate = [slot, answered, certificates](SSL* ssl, X509**, EVP_PKEY**) {
        // Only the first certificate request answers; a renegotiation's gets nothing.
        if (answered->exchange(true)) return 0;
        slot->Put(matchAcceptableCAs(ssl, certificates));
        return 0;  // the handshake goes on without a certificate
    };
    // New TLS settings retire the kept connections, so the POST has to make a new handshake, in
    // which the hook can be asked.
    client.SetTlsConf(std::move(config));

    {
        // Its lines are those of the request whose handshake waits for it (logger::RequestScope).
        std::jthread task([slot, ctx, path, &client, lines = logger::RequestScope::Current()] {
            logger::RequestScope scope(lines);
            logger::Guarded(
                "the allowed certificate list",
                [&] {
                    auto response = client.NewRequest().SetContext(ctx).Post(path);
                    // Each branch ends in a Put, because Wait has no timeout of its own and would
                    // otherwise block for good when the server asks for no certificate. A POST
                    // cancelled after the hook has answered also comes through here, and its error
                    // is dropped by the slot.
                    if (!response) {
                        logger::Errorf("failed to fetch allowed certificate list: {}", response.error());
                        slot->Put(AllowedCertificates{
                            {},
                            kv::Error(fmt::format("failed to fetch allowed certificate list: {}",
                                                  response.error()))});
                    } else if (response->StatusCode() == 403) {
                        slot->Put(AllowedCertificates{
                            {}, kv::Error("user doesn't have permission to fetch CA list")});
                    } else {
                        if (response->StatusCode() != 200)
                            logger::Errorf("Unhandled resp status code: {}", response->StatusCode());
                        // The server answered without asking for a certificate: an empty list and
                        // no error, whatever the status.
                        slot->Put(AllowedCertificates{});
                    }
                },
                [&] {
                    // This fallback also fills the slot, so the waiting caller is released.
                    slot->Put(AllowedCertificates{{}, kv::Error("failed to fetch allowed certificate list")});
                });
        });
        // Returns as soon as the hook has answered, possibly while the handshake is still running.
        AllowedCertificates answer = slot->Wait();
        ctx.Cancel();  // ends the POST when it still runs; the task is joined here
        // Joined before the settings change and before the return, since the task uses client by
        // reference.
        task.join();
        // Takes the hook out again, so that later handshakes are not answered by this finished
        // call.
        client.SetTlsConf(client.GetDefaultTlsConf());
        return answer;
    }
}

void SetClientCertificate(Client& client, std::shared_ptr<X509> certificate, std::shared_ptr<EVP_PKEY> key) {
    TlsConfig config = client.GetDefaultTlsConf();
    config.clientCertificate = [certificate, key](SSL*, X509** cert, EVP_PKEY** pkey) {
        // With either half missing the hook offers nothing, and the handshake continues without a
        // certificate.
        if (!certificate || !key) return 0;
        // OpenSSL releases one reference to each object the hook returns. The extra references
        // keep the captured pointers valid for the next handshake.
        X509_up_ref(certificate.get());
        EVP_PKEY_up_ref(key.get());
        *cert = certificate.get();
        *pkey = key.get();
        // Tells OpenSSL that both outputs are set.
        return 1;
    };
    client.SetTlsConf(std::move(config));
}

}  // namespace request
