#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/cmd/commands.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"
#include "cli/internal/kvstate/common.h"
#include "cli/internal/kvstate/dispatcher.h"
#include "common/jsontext/members.h"

namespace cmd {
namespace {

// The exit status after an interrupt (128 + SIGINT), as a shell reports it.
constexpr int kInterruptedStatus = 130;

// Sent by the command task to the main task when the command has returned.
constexpr int kDoneSignal = SIGUSR1;

sigset_t waitedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, kDoneSignal);
    return set;
}

// How long the interrupt path may wait for the service. A service that does not answer (stopped,
// or stuck in a long request that the command task waits for) must not keep the user waiting:
// after this the process ends all the same.
constexpr auto kInterruptGrace = std::chrono::milliseconds(1500);

// Ends the process after kInterruptGrace unless the interrupt path has ended it first.
void armInterruptDeadline() {
    std::thread([] {
        std::this_thread::sleep_for(kInterruptGrace);
        client::RestoreTerminal();
        client::Exit(kInterruptedStatus);
    }).detach();
}

// The interrupt path: cancel a pending login, forget refused proxy logins, restore the terminal.
// Its requests go over a connection of its own: the command task may be waiting for a reply on
// the other one.
[[noreturn]] void onKillSignal() {
    armInterruptDeadline();
    client::Print("\nGot kill signal.\n");
    // A StartConnectionRequest that waits in IDLE is a login whose first appliance exchange is under
    // way: the service answers its reset once the running request has ended.
    kvstate::CancelLogin(client::UseOwnConnection() == constants::Message::StartConnectionRequest);
    DropQuickProfile();
    client::RestoreTerminal();
    auto reply = client::Request(constants::Message::ClearTempVarsRequest,
                                 "{\n\t\t\"tempVars\": [\"proxyAuthFailedCount\"]\n\t}");
    if (!reply) {
        client::Print(
            fmt::format("Error: Failed to reset proxy authentication count: {}\n", reply.error().message));
    } else {
        try {
            const auto j = jsontext::Parse<nlohmann::json>(*reply).value_or(nlohmann::json());
            auto s = j.is_object() ? j.find("status") : j.end();
            if (!j.is_object() || s == j.end())
                client::Print("Error: Missing status\n");
            else if (!(s->is_number() && s->get<double>() == 0))
                client::Print(fmt::format("Error: Failed to reset proxy authentication count, status is {}\n",
                                          s->dump()));
        } catch (const std::exception&) {
            client::Print("Error: Missing status\n");
        }
    }
    client::RestoreTerminal();
    // The command task may be waiting for the user; the process ends here whatever it does, with
    // the status of an interrupted program.
    client::Exit(kInterruptedStatus);
}

}  // namespace

int Main(int argc, char** argv) {
    // A service that has gone away must give an error, never end the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);

    // Every run needs the about information for its help texts, so the service is asked first.
    cliinfo::AppInfo();

    sigset_t set = waitedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // A command run from a script or a service has no terminal: it runs all the same, and there is
    // nothing to save or restore.
    if (client::InputIsTerminal()) (void)client::SaveTerminal();

    std::atomic<int> exitCode{0};
    std::jthread task([&] {
        exitCode = Execute(args);
        ::kill(::getpid(), kDoneSignal);
    });
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == kDoneSignal) break;
        onKillSignal();
    }
    task.join();
    std::fflush(stdout);
    // A command that printed a failure ends with status 1, so that a script can tell it from success.
    if (exitCode == 0 && client::Failed()) return 1;
    return exitCode;
}

}  // namespace cmd
