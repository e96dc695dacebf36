// The passphrases the service encrypts its stored secrets with.
//
// Built-in defaults, which an administrator may override in a root-only JSON file (owned by root,
// no group or other permission bits) with the optional text members "proxyPassphrase" and
// "deviceIdPassphrase". Changing a value makes secrets stored under the old one unreadable.
#pragma once

#include <string>

namespace crypto {

inline constexpr const char* kSecretsFile = "/etc/Veltrane/Koravel/Config/secrets.json";

inline constexpr const char* kDefaultProxyPassphrase = "q7#Lm2$Vx9!Rt4&Kp8*Zs3@Wd6%Hn1^Bf5+";
inline constexpr const char* kDefaultDeviceIdPassphrase = "Tg!Qw#Er$Ty&Ui*Op@As%Df^G";

struct Secrets {
    std::string proxyPassphrase = kDefaultProxyPassphrase;
    std::string deviceIdPassphrase = kDefaultDeviceIdPassphrase;
};

// The service's passphrases, read from kSecretsFile on the first call (thread-safe) and kept for the
// process.
const Secrets& ServiceSecrets();

// Reads a secrets file. A missing file gives the defaults silently; a file that is not a regular
// file, not owned by root (unless requireRootOwner is false) or open to group or others is ignored
// with a warning, as is one that is not a JSON object. A member is taken only when it is a non-empty
// text.
Secrets LoadSecrets(const std::string& path, bool requireRootOwner = true);

}  // namespace crypto
