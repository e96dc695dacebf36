// The start options a controller keeps: sealed under a key of the process (they hold the password in
// clear), and the proxy they carry.
#include <fmt/format.h>

#include "service/app/tunnel/controller.h"
#include "service/pkg/crypto/crypto.h"
#include "service/pkg/logger/logger.h"

namespace tunnel {

using Json = nlohmann::ordered_json;

// Encryption happens before mu_ is taken, so the lock covers just the assignment. When it fails,
// the cache becomes an empty string instead of keeping the options of an earlier start.
void Controller::setOption(std::string_view options) {
    auto sealed = crypto::Encrypt(options, passphrase_);
    if (!sealed) logger::Errorf("Failed to cache tunnel option: {}\n", sealed.error());
    std::lock_guard lock(mu_);
    cachedStartOptions_ = sealed ? *sealed : std::string();
}

// Copies the sealed text under mu_ and decrypts the copy outside it, so other users of the lock
// don't wait for the decryption. A caller gets an empty string on failure, with the reason only in
// the log.
std::string Controller::option() const {
    std::string sealed;
    {
        std::lock_guard lock(mu_);
        sealed = cachedStartOptions_;
    }
    auto plain = crypto::Decrypt(sealed, passphrase_);
    if (!plain) {
        logger::Errorf("Failed to get tunnel option: {}\n", plain.error());
        return {};
    }
    return *plain;
}

// Merges the proxy of the start options into the one held: with {"proxy":{"port":"8080"}} the port
// changes and the server stays. A null proxy keeps the held one without a log line, a missing or
// malformed one keeps it with an error. startLocked calls this before it copies proxy_ into the
// connection.
void Controller::applyProxy(const Json& options) {
    auto it = options.find("proxy");
    if (it == options.end()) {
        logger::Errorf("Failed to unmarshal current proxy:{}\n", "unexpected end of JSON input");
        return;
    }
    if (it->is_null()) return;
    if (!it->is_object()) {
        logger::Errorf("Failed to unmarshal current proxy:{}\n", "the proxy is not a JSON object");
        return;
    }
    std::lock_guard lock(mu_);
    setting::Proxy p = proxy_;  // decoded over the values already held
    // One field of a wrong type rejects the whole proxy, so proxy_ never ends up half old and half
    // new.
    for (const char* name : {"server", "port", "username", "password", "bypass"}) {
        auto m = it->find(name);
        if (m != it->end() && !m->is_null() && !m->is_string()) {
            logger::Errorf("Failed to unmarshal current proxy:{}\n", fmt::format("{} is not a text", name));
            return;
        }
    }
    if (auto m = it->find("enabled"); m != it->end() && !m->is_null()) {
        if (!m->is_boolean()) {
            logger::Errorf("Failed to unmarshal current proxy:{}\n", "enabled is not a boolean");
            return;
        }
        p.enabled = m->get<bool>();
    }
    auto set = [&](const char* name, std::string& field) {
        if (auto m = it->find(name); m != it->end() && m->is_string()) field = m->get<std::string>();
    };
    set("server", p.server);
    set("port", p.port);
    set("username", p.username);
    set("password", p.password);
    set("bypass", p.bypass);
    proxy_ = std::move(p);
}

}  // namespace tunnel
