/*
 * Lends out curl handles and takes them back, so that a later exchange can reuse their open
 * connections. A handle fits only if both its server text and its generation match, and raising
 * the generation retires idle and lent handles alike. The idle list and the counter are guarded by
 * the client state's `mu`, while handles are created and discarded outside it.
 */
#include "service/app/request/connection_pool.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "service/app/request/client.h"

namespace request::detail {

void curlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void CurlEasyDeleter::operator()(CURL* handle) const {
    // Closing the kept connections must call back into nothing of a finished exchange.
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_cleanup(handle);
}

PooledHandle takeHandle(ClientState& c, const std::string& server, std::shared_ptr<const TlsConfig>& tls,
                        std::shared_ptr<const InstalledProxy>& proxy) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(c.mu);
        tls = c.tls;
        proxy = c.proxyConf;
        auto& idle = c.idleHandles;
        auto it = std::find_if(idle.begin(), idle.end(), [&](const PooledHandle& h) {
            return h.server == server && h.generation == c.connGeneration;
        });
        if (it != idle.end()) {
            PooledHandle kept = std::move(*it);
            idle.erase(it);
            return kept;
        }
        generation = c.connGeneration;
    }
    // The handle may be null if curl cannot create one; the caller checks for that, and `giveBack`
    // ignores it.
    return PooledHandle{server, generation, CurlEasy(curl_easy_init())};
}

void giveBack(ClientState& c, PooledHandle handle) {
    if (!handle.handle) return;
    curl_easy_reset(handle.handle.get());  // no option may point at the finished exchange
    curl_easy_setopt(handle.handle.get(), CURLOPT_NOSIGNAL, 1L);
    PooledHandle dropped;  // destroyed after the lock is released
    std::lock_guard lock(c.mu);
    // A handle taken in generation 3 and returned in generation 4 is destroyed instead of kept.
    if (handle.generation != c.connGeneration) {
        dropped = std::move(handle);
        return;
    }
    // When full, the handle idle longest makes room, as returned ones join at the back.
    if (c.idleHandles.size() >= kMaxIdleHandles) {
        dropped = std::move(c.idleHandles.front());
        c.idleHandles.erase(c.idleHandles.begin());
    }
    c.idleHandles.push_back(std::move(handle));
}

std::vector<PooledHandle> dropConnectionsLocked(ClientState& c) {
    ++c.connGeneration;
    return std::exchange(c.idleHandles, {});
}

}  // namespace request::detail
