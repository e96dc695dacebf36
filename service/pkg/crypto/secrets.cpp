#include "service/pkg/crypto/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/jsontext/members.h"
#include "common/kv/files.h"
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
    // O_NOFOLLOW and fstat on the open descriptor: what is checked is what is read. Only a regular file
    // is read (a FIFO at the path never holds up the start), and only up to its bound.
    auto file = kv::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW);
    if (!file) {
        if (file.error().code != ENOENT) logger::Warnf("Ignoring secrets file {}: {}\n", path, file.error());
        return secrets;
    }
    struct stat st {};
    if (::fstat(file->Get(), &st) != 0) {
        logger::Warnf("Ignoring secrets file {}: {}\n", path, kv::ErrnoText(errno));
        return secrets;
    }
    if ((requireRootOwner && st.st_uid != 0) || (st.st_mode & 077) != 0) {
        logger::Warnf("Ignoring secrets file {}: it must be a regular file owned by root with mode 0600\n",
                      path);
        return secrets;
    }
    auto read = kv::ReadAtMost(file->Get(), kv::kMaxSmallStoreBytes, path);
    if (!read) {
        logger::Warnf("Ignoring secrets file {}: {}\n", path, read.error());
        return secrets;
    }
    std::string text = std::move(*read);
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
