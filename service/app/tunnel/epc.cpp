// The recurring endpoint check of a session: every period it asks the login for a new evaluation and
// stops the tunnel when the endpoint no longer passes.
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "service/app/tunnel/controller.h"
#include "service/app/tunnel/reply.h"
#include "service/locale/locale.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/mask/mask.h"

namespace tunnel {

using namespace detail;
using Json = nlohmann::ordered_json;

namespace {
constexpr const char* kEpcFailedOptions = R"({"epcFailed":true})";
}  // namespace

void onErrorHooks(const std::string&) {
    // No error hook is registered by any component; kept as the place they would run.
}

void Controller::epcLoop(std::weak_ptr<Session> session, std::chrono::nanoseconds period,
                         std::stop_token stop) {
    int idle = 0;
    if (!recurringEPCRunning_.compare_exchange_strong(idle, 1)) {
        logger::Debugf("EPC recurring thread is running\n");
        return;
    }
    struct Running {
        std::atomic<int>& flag;
        ~Running() { flag.exchange(0); }
    } running{recurringEPCRunning_};
    logger::Infof("EPC recurring thread started\n");
    std::mutex m;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        {
            std::unique_lock lock(m);
            cv.wait_until(lock, stop, next, [] { return false; });
        }
        if (stop.stop_requested()) {
            logger::Infof("Received ticker done singal in recurring epc check\n");
            return;
        }
        logger::Infof("EPC recurring task is running, start to evaluate epc\n");
        const auto login = loginCopy();
        std::string result;
        std::optional<kv::Error> err = kv::Error("no endpoint-check evaluation");
        if (login.evaluate) {
            // An exception of the evaluation is an evaluation error: it ends the tunnel as failed
            // instead of leaving this thread (which would end the service).
            try {
                std::tie(result, err) = login.evaluate();
            } catch (const std::exception& e) {
                result.clear();
                err = kv::Error(fmt::format("the endpoint-check evaluation failed: {}", e.what()));
            } catch (...) {
                result.clear();
                err = kv::Error("the endpoint-check evaluation failed");
            }
        }
        if (err) logger::Errorf("EPC recurring error: {}\n", *err);
        const Json j = parseObject(result);
        const bool hasStatus = j.contains("epcStatus") && j["epcStatus"].is_string();
        const std::string status = hasStatus ? j["epcStatus"].get<std::string>() : std::string();
        logger::Infof("EPC status: {}\n", mask::ForLog(status));
        if (err || !hasStatus || status == "failed") {
            logger::Infof("EPC check failed, vpn should be disconnected...\n");
            onErrorHooks(locale::Translate("tunnelEPCFailed"));
            auto s = session.lock();
            if (machine_.Current() == State::CONNECTED) {
                // The stop joins this task, so it runs in a task of its own.
                if (s) postStop(s->Id(), kEpcFailedOptions, std::source_location::current());
            } else if (s) {
                machine_.Update(State::DISCONNECTED, [&] { return isCurrent(*s); });
            }
        }
        next = std::chrono::steady_clock::now() + period;
    }
}

}  // namespace tunnel
