#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/cmd/commands.h"
#include "cli/internal/client/client.h"
#include "cli/internal/client/terminal.h"
#include "cli/internal/info/info.h"
#include "cli/internal/kvstate/dispatcher.h"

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

// The interrupt path: cancel a pending login, forget refused proxy logins, restore the terminal.
[[noreturn]] void onKillSignal() {
    client::Print("\nGot kill signal.\n");
    kvstate::Dispatcher d(false);
    const auto state = static_cast<std::uint64_t>(d.State());
    if (state > 0 && state < static_cast<std::uint64_t>(constants::State::LOGGING_FAILED)) {
        // A reset that the service refuses (a connect notice waiting for its answer) is answered with
        // that State, whose handler would ask the user again from here while the command task still
        // waits for the first answer. Only the reply of a reset login goes on to the dialogue.
        auto r = d.Send(kvstate::NewAction(constants::Message::ResetStateRequest));
        if (r && r->state == static_cast<std::uint64_t>(constants::State::IDLE)) d.HandleResponse(*r);
        client::RestoreTerminal();
    }
    auto reply = client::Request(constants::Message::ClearTempVarsRequest,
                                 "{\n\t\t\"tempVars\": [\"proxyAuthFailedCount\"]\n\t}");
    if (!reply) {
        client::Print(
            fmt::format("Error: Failed to reset proxy authentication count: {}\n", reply.error().message));
    } else {
        try {
            auto j = nlohmann::json::parse(*reply);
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
