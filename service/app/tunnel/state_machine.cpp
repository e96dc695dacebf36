/*
 * Decides which state changes are accepted and tells the listeners about each one. Update holds
 * lock_ from reading the old state until the last hook returns, so changes and their hooks run one
 * at a time, while Current reads the atomic without waiting. The mutex is not recursive: a hook or
 * CONNECTED action that calls Update or TakePostScripts on the same machine would deadlock, which
 * is why scripts are set through the Locked method.
 */
#include "service/app/tunnel/state_machine.h"

namespace tunnel {

bool StateMachine::Accepts(State from, State to) {
    if (from == to) return false;
    // A start being cancelled can only end in DISCONNECTED.
    if (from == State::CANCELING && to != State::DISCONNECTED) return false;
    // From DISCONNECTED or CONNECTING_FAILED a change to DISCONNECTING is refused.
    if (to == State::DISCONNECTING) {
        return from == State::CONNECTED || from == State::CONNECTING || from == State::RECONNECTING ||
               from == State::CANCELING;
    }
    return true;
}

bool StateMachine::Update(State next, const std::function<bool()>& guard,
                          const std::function<void()>& connected) {
    std::lock_guard lock(lock_);
    const State old = state_.load();
    if (!Accepts(old, next)) return false;
    if (guard && !guard()) return false;
    // Stored before the hooks run, so a hook that reads Current already sees the new state.
    state_.store(next);
    for (const auto& hook : afterHooks_) hook(old, next);
    if (next == State::CONNECTED) {
        if (connected)
            connected();
        else if (connectedActions_)
            connectedActions_();
    }
    return true;
}

void StateMachine::OnAfter(kvapp::StateHook hook) {
    std::lock_guard lock(lock_);
    afterHooks_.push_back(std::move(hook));
}

void StateMachine::OnContent(kvapp::ContentHook hook) {
    std::lock_guard lock(lock_);
    contentHooks_.push_back(std::move(hook));
}

void StateMachine::TriggerContent(const kvapp::ContentPtr& content) {
    std::lock_guard lock(lock_);
    for (const auto& hook : contentHooks_) hook(content);
}

void StateMachine::SetConnectedActions(std::function<void()> actions) {
    std::lock_guard lock(lock_);
    connectedActions_ = std::move(actions);
}

void StateMachine::SetPendingScriptsLocked(std::vector<std::string> scripts) {
    // An empty list leaves a list that no client took yet.
    if (scripts.empty()) return;
    pending_.shouldRunPostScripts = true;
    pending_.scripts = std::move(scripts);
}

std::optional<PostScriptOption> StateMachine::TakePostScripts() {
    std::lock_guard lock(lock_);
    if (!pending_.shouldRunPostScripts) return std::nullopt;
    PostScriptOption out = std::move(pending_);
    // Moving out leaves the flag set, so without this reset a second call would hand out a list
    // again.
    pending_ = PostScriptOption{};
    return out;
}

}  // namespace tunnel
