#include "service/app/kvapp/kvapp.h"

#include <thread>

#include "common/jsontext/members.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"

namespace kvapp {

namespace {

bool isEndState(State s) {
    return s == State::LOGGING_FAILED || s == State::CONNECTING_FAILED || s == State::DISCONNECTED;
}

}  // namespace

void App::notify(Event event, State oldState, State newState) {
    std::vector<std::shared_ptr<Observer>> current;
    {
        std::shared_lock guard(observerLock_);
        current = observers_;
    }
    std::vector<std::jthread> tasks;
    for (auto& o : current) {
        tasks.emplace_back([this, o, event, oldState, newState] {
            std::shared_lock guard(observerLock_);
            logger::Guarded("a state observer", [&] { o->onNotify(event, oldState, newState); });
        });
    }
    // the jthreads join here
}

void App::EnterState(State state) {
    std::lock_guard guard(stateLock_);
    if (state_ == state) return;
    State old = state_;
    state_ = state;
    notify(Event::StateUpdate, old, state);
    logger::Infof("App state is switched from {} to {}\n", old, state);
    content_.reset();
    if (isEndState(state)) clearTempProfiles();
}

State App::CurrentState() const {
    std::lock_guard guard(stateLock_);
    return state_;
}

ContentPtr App::GetContent() const {
    std::lock_guard guard(stateLock_);
    return content_;
}

void App::OnStateHook(State, State newState) { EnterState(newState); }

void App::OnContentHook(ContentPtr content) {
    std::lock_guard guard(stateLock_);
    content_ = std::move(content);
}

StateHook App::MakeStateHook() {
    return [this](State oldState, State newState) { OnStateHook(oldState, newState); };
}
ContentHook App::MakeContentHook() {
    return [this](ContentPtr content) { OnContentHook(std::move(content)); };
}

bool App::DisableZorvik() const {
    std::lock_guard guard(ctxLock_);
    return disableZorvik_;
}

void App::SetDisableZorvik(bool disable) {
    logger::Debugf("Set disableZorvik per connection: {}\n", disable);
    std::lock_guard guard(ctxLock_);
    disableZorvik_ = disable;
}

std::optional<setting::Config> App::CurrentConfig() const {
    std::lock_guard guard(ctxLock_);
    return conf_;
}

void App::SetCurrentConfig(setting::Config config) {
    std::lock_guard guard(ctxLock_);
    conf_ = std::move(config);
}

std::string App::ClearTempVars(std::string_view request) {
    const nlohmann::json req = jsontext::Parse<nlohmann::json>(request).value_or(nlohmann::json());
    if (req.is_object() && req.contains("tempVars")) {
        const auto& vars = req["tempVars"];
        auto handle = [this](const nlohmann::json& v) {
            if (v.is_string() && v.get<std::string>() == "proxyAuthFailedCount" && neighbours_)
                neighbours_->ResetProxyAuthFailedCount();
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

void App::AddObserver(std::shared_ptr<Observer> observer) {
    std::unique_lock guard(observerLock_);
    for (auto& o : observers_)
        if (o->equal(*observer)) return;
    observers_.push_back(std::move(observer));
}

void App::clearTempProfiles() {
    if (!neighbours_) return;
    nlohmann::ordered_json reply =
        jsontext::Parse(neighbours_->LoadProfiles("{}")).value_or(nlohmann::ordered_json());
    const nlohmann::ordered_json* profiles = nullptr;
    if (reply.is_object() && reply.contains("content") && reply["content"].is_object() &&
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
        neighbours_->DeleteProfile(req.dump());
    }
}

}  // namespace kvapp
