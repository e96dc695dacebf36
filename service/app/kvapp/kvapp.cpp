#include "service/app/kvapp/kvapp.h"

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "service/pkg/logger/logger.h"

namespace kvapp {

namespace {

struct App {
    std::mutex stateLock;  // guards state and content
    State state = State::IDLE;
    ContentPtr content;
    // Per-connection values, touched only by request handlers (one at a time under the request lock).
    bool disableZorvik = false;
    std::optional<setting::Config> conf;
    Neighbours neighbours;
};

App& app() {
    static App* instance = new App();  // lives for the process
    return *instance;
}

struct StateNotifier {
    std::shared_mutex lock;
    std::vector<std::shared_ptr<Observer>> observers;

    void notify(Event event, State oldState, State newState) {
        std::vector<std::shared_ptr<Observer>> current;
        {
            std::shared_lock guard(lock);
            current = observers;
        }
        std::vector<std::jthread> tasks;
        for (auto& o : current) {
            tasks.emplace_back([this, o, event, oldState, newState] {
                std::shared_lock guard(lock);
                o->onNotify(event, oldState, newState);
            });
        }
        // jthreads join here
    }
};

StateNotifier& notifier() {
    static StateNotifier* instance = new StateNotifier();
    return *instance;
}

bool isEndState(State s) {
    return s == State::LOGGING_FAILED || s == State::CONNECTING_FAILED || s == State::DISCONNECTED;
}

}  // namespace

void SetNeighbours(Neighbours neighbours) { app().neighbours = std::move(neighbours); }

void EnterState(State state) {
    auto& a = app();
    std::lock_guard guard(a.stateLock);
    if (a.state == state) return;
    State old = a.state;
    a.state = state;
    notifier().notify(Event::StateUpdate, old, state);
    logger::Infof("App state is switched from {} to {}\n", old, state);
    a.content.reset();
    if (isEndState(state)) detail::clearTempProfiles();
}

State CurrentState() {
    auto& a = app();
    std::lock_guard guard(a.stateLock);
    return a.state;
}

ContentPtr GetContent() {
    auto& a = app();
    std::lock_guard guard(a.stateLock);
    return a.content;
}

void OnStateHook(State, State newState) { EnterState(newState); }

void OnContentHook(ContentPtr content) {
    auto& a = app();
    std::lock_guard guard(a.stateLock);
    a.content = std::move(content);
}

StateHook MakeStateHook() { return OnStateHook; }
ContentHook MakeContentHook() { return OnContentHook; }

bool DisableZorvik() { return app().disableZorvik; }

void SetDisableZorvik(bool disable) {
    logger::Debugf("Set disableZorvik per connection: {}\n", disable);
    app().disableZorvik = disable;
}

std::optional<setting::Config> CurrentConfig() { return app().conf; }
void SetCurrentConfig(setting::Config config) { app().conf = std::move(config); }

std::string ClearTempVars(std::string_view request) {
    nlohmann::json req = nlohmann::json::parse(request, nullptr, false);
    if (!req.is_discarded() && req.is_object() && req.contains("tempVars")) {
        const auto& vars = req["tempVars"];
        auto handle = [](const nlohmann::json& v) {
            if (v.is_string() && v.get<std::string>() == "proxyAuthFailedCount") {
                if (auto& reset = app().neighbours.resetProxyAuthFailedCount) reset();
            }
        };
        if (vars.is_array()) {
            for (const auto& v : vars) handle(v);
        } else {
            handle(vars);
        }
    }
    return R"({"status":0})";
}

std::string EventName(int event) { return event == 0 ? "StateUpdate" : "Unknown event"; }

void AddObserver(std::shared_ptr<Observer> observer) {
    auto& n = notifier();
    std::unique_lock guard(n.lock);
    for (auto& o : n.observers)
        if (o->equal(*observer)) return;
    n.observers.push_back(std::move(observer));
}

namespace detail {

void ResetForTest() {
    auto& a = app();
    {
        std::lock_guard guard(a.stateLock);
        a.state = State::IDLE;
        a.content.reset();
    }
    a.disableZorvik = false;
    a.conf.reset();
    a.neighbours = {};
    std::unique_lock guard(notifier().lock);
    notifier().observers.clear();
}

void clearTempProfiles() {
    auto& n = app().neighbours;
    if (!n.loadProfiles || !n.deleteProfile) return;
    nlohmann::ordered_json reply = nlohmann::ordered_json::parse(n.loadProfiles("{}"), nullptr, false);
    const nlohmann::ordered_json* profiles = nullptr;
    if (!reply.is_discarded() && reply.is_object() && reply.contains("content") && reply["content"].is_object() &&
        reply["content"].contains("profiles") && reply["content"]["profiles"].is_array()) {
        profiles = &reply["content"]["profiles"];
    }
    if (!profiles) {
        logger::Errorf("Failed to unmarshal profiles: {}\n", "no profile list in the reply");
        return;
    }
    for (const auto& p : *profiles) {
        if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) continue;
        std::string name = p["name"].get<std::string>();
        if (!name.starts_with(kTempProfilePrefix)) continue;
        logger::Debugf("Delete temporary profile '{}'\n", name);
        nlohmann::ordered_json req = {{"profile", p}};
        n.deleteProfile(req.dump());
    }
}

}  // namespace detail

}  // namespace kvapp
