/*
 * Builds the one table of state handlers that the dispatchers refer to, on the first call, and
 * returns the same table from then on.
 */
#include "cli/internal/kvstate/handlers.h"

namespace kvstate {

const std::vector<std::unique_ptr<StateHandler>>& Handlers() {
    // A function-local static is initialized once, even with several threads calling, and lives
    // until the program exits, so the references that dispatchers hold stay valid.
    static const std::vector<std::unique_ptr<StateHandler>> table = [] {
        using namespace detail;
        std::vector<std::unique_ptr<StateHandler>> t;
        // The dispatcher takes the first handler that accepts, so where two would accept the same
        // State, the earlier one gets it.
        t.push_back(NewPreLogonHandler());
        t.push_back(NewSuccessHandler());
        t.push_back(NewConnectionHandler());
        t.push_back(NewPdaHandler());
        t.push_back(NewEpcHandler());
        t.push_back(NewClientCertHandler());
        t.push_back(NewSamlHandler());
        t.push_back(NewDuoHandler());
        t.push_back(NewSmartCardHandler());
        t.push_back(NewFailureHandler());
        t.push_back(NewTfaHandler());
        t.push_back(NewOtpHandler());
        t.push_back(NewChangePassHandler());
        t.push_back(NewIdleHandler());
        t.push_back(NewSloHandler());
        t.push_back(NewConnectNoticeHandler());
        return t;
    }();
    return table;
}

}  // namespace kvstate
