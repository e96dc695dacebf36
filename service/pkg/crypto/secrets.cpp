#include "service/pkg/crypto/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/jsontext/members.h"
#include "common/kv/unique_fd.h"
#include "service/pkg/logger/logger.h"

namespace crypto {
namespace {

// Overrides `target` with the named member when it is a non-empty text.
void take(const nlohmann::json& json, const char* name, std::string& target) {
    auto it = json.find(name);
    if (it == json.end()) return;
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
        logger::Warnf("Ignoring member {} of the secrets file: not a non-empty text\n", name);
        return;
    }
    target = it->get<std::string>();
}

}  // namespace

Secrets LoadSecrets(const std::string& path, bool requireRootOwner) {
    Secrets secrets;
    // O_NOFOLLOW and fstat on the open descriptor: what is checked is what is read.
    kv::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) {
        if (errno != ENOENT) {
            logger::Warnf("Ignoring secrets file {}: {}\n", path, kv::ErrnoText(errno));
        }
        return secrets;
    }
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0) {
        logger::Warnf("Ignoring secrets file {}: {}\n", path, kv::ErrnoText(errno));
        return secrets;
    }
    if (!S_ISREG(st.st_mode) || (requireRootOwner && st.st_uid != 0) || (st.st_mode & 077) != 0) {
        logger::Warnf("Ignoring secrets file {}: it must be a regular file owned by root with mode 0600\n",
                      path);
        return secrets;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(file.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            logger::Warnf("Ignoring secrets file {}: {}\n", path, kv::ErrnoText(errno));
            return secrets;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Parsed within the depth bound of outside JSON; the parse error is not logged.
    nlohmann::json json = jsontext::Parse<nlohmann::json>(text).value_or(nlohmann::json());
    if (!json.is_object()) {
        logger::Warnf("Ignoring secrets file {}: not a JSON object\n", path);
        return secrets;
    }
    take(json, "proxyPassphrase", secrets.proxyPassphrase);
    take(json, "deviceIdPassphrase", secrets.deviceIdPassphrase);
    return secrets;
}

const Secrets& ServiceSecrets() {
    static const Secrets secrets = LoadSecrets(kSecretsFile);
    return secrets;
}

}  // namespace crypto
