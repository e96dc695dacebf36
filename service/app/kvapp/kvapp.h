// The application state: the one State that clients see, the content shown with it, and the values
// that StartConnectionRequest hands on to StartTunnelRequest.
//
// One `App` lives for the process, owned by the application object. The login manager and the tunnel
// keep states of their own and report every change through the hooks of the App (registered with
// them at start-up); whichever changed last is the application State.
// Lock order: the login manager's or the tunnel's lock, then the App's state lock, then (inside the
// temporary-profile clean-up) the profile store's lock. The per-connection values have a lock of
// their own, under which nothing else is taken.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/app/setting/config.h"
#include "common/constants/constants.h"
#include "common/tlv/tlv.h"

namespace kvapp {

using constants::State;

// Anything that can be shown as the content of a state.
class ResponseContent {
public:
    virtual ~ResponseContent() = default;
    virtual void Content() const {}
    // What the login's owner sees.
    virtual nlohmann::ordered_json ToJson() const = 0;
    // What anyone else sees (root included, for a member's login): the content without the login's
    // secrets (passwords, PINs, codes, a TOTP binding, SAML or Duo tokens, cookies, the session), or
    // nothing. A content shows nothing to others unless it says what it may show.
    virtual std::optional<nlohmann::ordered_json> ForOthers() const { return std::nullopt; }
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
// The hook the login manager calls when a login ends for good without an end state (a reset).
using LoginEndHook = std::function<void()>;

// What the application state needs of its neighbours: the profile store and the HTTPS client.
class Neighbours {
public:
    virtual ~Neighbours() = default;
    // Deletes the login owner's temporary profiles, as read from the profile store itself.
    virtual void DeleteTemporaryProfiles() = 0;
    virtual void ResetProxyAuthFailedCount() = 0;
};

// The longest reply text: one frame less the signature and the echoed "ctx".
inline constexpr std::size_t kMaxReplyBytes = tlv::kMaxReplyBytes;

// The member of a server certificate's description that holds its text dump (Base64).
inline constexpr std::string_view kCertDumpMember = "certInfo";

// A reply ("status", "state" and "content") as JSON text of at most `limit` bytes, with text that is
// not UTF-8 written as the replacement character. When it is longer, the certificate dumps of the
// content ("certInfo") are cut first, to the whole lines of their text that fit. Then the lists of
// the content are cut, the longest most, each to whole entries from its start: an array keeps its
// first elements, a text its first comma-separated entries (none when there is no comma where it
// would be cut). The whole content is left out when nothing else fits; the status and the state
// stay, and so do the short members a client answers with (a thumbprint, say).
std::string FitReply(const nlohmann::ordered_json& reply, std::size_t limit = kMaxReplyBytes);
// FitReply for a reply written as text: the text itself when it fits, or is not a JSON object.
std::string FitReplyText(std::string text, std::size_t limit = kMaxReplyBytes);

// Observers of state updates: part of EnterState, though nothing registers one today.
enum class Event : int { StateUpdate = 0 };
std::string EventName(int event);
class Observer {
public:
    virtual ~Observer() = default;
    virtual bool equal(const Observer& other) const { return this == &other; }
    virtual void onNotify(Event event, State oldState, State newState) = 0;
};

class App {
public:
    // `neighbours` may be null: then no profile is cleaned up and no count is reset.
    explicit App(Neighbours* neighbours = nullptr) : neighbours_(neighbours) {}
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void EnterState(State state);
    // Both read under the state lock and return at once; never called with that lock held.
    State CurrentState() const;
    ContentPtr GetContent() const;

    // The hooks to register with the login manager and the tunnel; they refer to this App.
    void OnStateHook(State oldState, State newState);
    void OnContentHook(ContentPtr content);
    StateHook MakeStateHook();
    ContentHook MakeContentHook();
    // A login that ended for good in IDLE (a reset or a cancel, not the restart after a password
    // change): its temporary profiles go, as at an end state.
    void OnLoginEnded();
    LoginEndHook MakeLoginEndHook();

    bool DisableZorvik() const;
    void SetDisableZorvik(bool disable);
    std::optional<setting::Config> CurrentConfig() const;
    void SetCurrentConfig(setting::Config config);

    // Handler of ClearTempVarsRequest.
    std::string ClearTempVars(std::string_view request);

    void AddObserver(std::shared_ptr<Observer> observer);

private:
    void notify(Event event, State oldState, State newState);
    void clearTempProfiles();

    Neighbours* neighbours_;

    mutable std::mutex stateLock_;  // guards state_ and content_
    State state_ = State::IDLE;
    ContentPtr content_;

    mutable std::mutex ctxLock_;  // guards the per-connection values
    bool disableZorvik_ = false;
    std::optional<setting::Config> conf_;

    std::shared_mutex observerLock_;
    std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace kvapp
