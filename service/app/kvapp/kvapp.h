// The application state: the one State that clients see, the content shown with it, and the values
// that StartConnectionRequest hands on to StartTunnelRequest.
//
// The login manager and the tunnel keep states of their own and report every change through the
// hooks below (registered with them at start-up); whichever changed last is the application State.
// Lock order: the login manager's or the tunnel's lock, then this component's lock, then (inside the
// temporary-profile clean-up) the profile store's lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/app/setting/config.h"
#include "common/constants/constants.h"

namespace kvapp {

using constants::State;

// Anything that can be shown as the content of a state.
class ResponseContent {
public:
    virtual ~ResponseContent() = default;
    virtual void Content() const {}
    virtual nlohmann::ordered_json ToJson() const = 0;
};
using ContentPtr = std::shared_ptr<const ResponseContent>;

// A content that is already a JSON object.
class JsonContent final : public ResponseContent {
public:
    explicit JsonContent(nlohmann::ordered_json json) : json_(std::move(json)) {}
    nlohmann::ordered_json ToJson() const override { return json_; }

private:
    nlohmann::ordered_json json_;
};

// Hooks the login manager and the tunnel call on every change of their state and content.
using StateHook = std::function<void(State oldState, State newState)>;
using ContentHook = std::function<void(ContentPtr content)>;

// What this component needs of its neighbours (the profile store and the HTTPS client). Missing
// entries are skipped, so the component works before its neighbours exist.
struct Neighbours {
    std::function<std::string(std::string_view request)> loadProfiles;   // profile Load
    std::function<std::string(std::string_view request)> deleteProfile;  // profile Delete
    std::function<void()> resetProxyAuthFailedCount;
};
void SetNeighbours(Neighbours neighbours);

void EnterState(State state);
State CurrentState();
ContentPtr GetContent();

// The hooks to register with the login manager and the tunnel.
void OnStateHook(State oldState, State newState);
void OnContentHook(ContentPtr content);
StateHook MakeStateHook();
ContentHook MakeContentHook();

bool DisableZorvik();
void SetDisableZorvik(bool disable);
std::optional<setting::Config> CurrentConfig();
void SetCurrentConfig(setting::Config config);

// Handler of ClearTempVarsRequest.
std::string ClearTempVars(std::string_view request);

// The name prefix of temporary profiles (compared case-sensitively).
inline constexpr std::string_view kTempProfilePrefix = "VeltraneTemp_";

// Observers of state updates: part of EnterState, though nothing registers one today.
enum class Event : int { StateUpdate = 0 };
std::string EventName(int event);
class Observer {
public:
    virtual ~Observer() = default;
    virtual bool equal(const Observer& other) const { return this == &other; }
    virtual void onNotify(Event event, State oldState, State newState) = 0;
};
void AddObserver(std::shared_ptr<Observer> observer);

namespace detail {
// Back to the initial values, for tests.
void ResetForTest();
void clearTempProfiles();
}  // namespace detail

}  // namespace kvapp
