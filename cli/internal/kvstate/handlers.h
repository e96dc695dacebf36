// The state handlers of the login dialogue, one source file each.
#pragma once

#include <initializer_list>

#include "cli/internal/kvstate/dispatcher.h"

namespace kvstate::detail {

// A handler that accepts a fixed set of States.
class SetHandler : public StateHandler {
  public:
    SetHandler(std::string_view name, std::initializer_list<constants::State> states)
        : name_(name), states_(states) {}
    bool shouldHandle(const Dispatcher& d) const override {
        for (auto s : states_)
            if (static_cast<std::uint64_t>(s) == d.state) return true;
        return false;
    }
    std::string_view Name() const override { return name_; }

  private:
    std::string_view name_;
    std::vector<constants::State> states_;
};

std::unique_ptr<StateHandler> NewPreLogonHandler();
std::unique_ptr<StateHandler> NewSuccessHandler();
std::unique_ptr<StateHandler> NewConnectionHandler();
std::unique_ptr<StateHandler> NewPdaHandler();
std::unique_ptr<StateHandler> NewEpcHandler();
std::unique_ptr<StateHandler> NewClientCertHandler();
std::unique_ptr<StateHandler> NewSamlHandler();
std::unique_ptr<StateHandler> NewDuoHandler();
std::unique_ptr<StateHandler> NewSmartCardHandler();
std::unique_ptr<StateHandler> NewFailureHandler();
std::unique_ptr<StateHandler> NewTfaHandler();
std::unique_ptr<StateHandler> NewOtpHandler();
std::unique_ptr<StateHandler> NewChangePassHandler();
std::unique_ptr<StateHandler> NewIdleHandler();
std::unique_ptr<StateHandler> NewSloHandler();
std::unique_ptr<StateHandler> NewConnectNoticeHandler();

// The server-certificate trust dialogue after an IDLE reply with a certificate status.
Step doCertChallenge(const models::KvResponse& r, Dispatcher& d);

}  // namespace kvstate::detail
