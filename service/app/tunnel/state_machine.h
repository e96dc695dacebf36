// The one tunnel State of a controller, its accepted changes and its listeners.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "service/app/kvapp/kvapp.h"
#include "service/app/tunnel/tunnel.h"

namespace tunnel {

class StateMachine {
  public:
    // Whether a change from `from` to `to` is accepted.
    static bool Accepts(State from, State to);

    State Current() const { return state_.load(); }

    // The only way the state changes. `guard`, when given, runs under the lock before the change and
    // can refuse it (a session that is no longer current). `connected`, when given, runs in place of
    // the registered CONNECTED actions (for the session that connected). Returns whether the change
    // was made.
    bool Update(State next, const std::function<bool()>& guard = {},
                const std::function<void()>& connected = {});

    void OnAfter(kvapp::StateHook hook);
    void OnContent(kvapp::ContentHook hook);
    void TriggerContent(const kvapp::ContentPtr& content);
    // The actions run, under the lock, after each entry into CONNECTED.
    void SetConnectedActions(std::function<void()> actions);

    // Called by the CONNECTED actions (the lock is already held): makes `scripts` pending when any.
    void SetPendingScriptsLocked(std::vector<std::string> scripts);
    // Hands the pending scripts out once.
    std::optional<PostScriptOption> TakePostScripts();

  private:
    std::mutex lock_;  // held through every hook and the CONNECTED actions
    std::atomic<State> state_{State::DISCONNECTED};
    std::vector<kvapp::StateHook> afterHooks_;
    std::vector<kvapp::ContentHook> contentHooks_;
    std::function<void()> connectedActions_;
    PostScriptOption pending_;
};

}  // namespace tunnel
