// The back end's one object: the last status and error key, the three methods the page calls and
// the reports that reach the page as events.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/log.h"

namespace zorvik {

// Fixed places of the program; tests point them into a folder of their own.
struct Paths {
    std::string status = "/tmp/kvupsvc";   // written by the upgrade script
    std::string ui = "/tmp/kvupui";        // written by this window
    std::string log = "/tmp/kvupui.log";
    std::string client = "/usr/local/koravel/Koravel";
};

inline constexpr std::string_view kEventStatus = "updateStatus";
inline constexpr std::string_view kEventError = "updateErrorInfo";

inline constexpr std::string_view kUiUp = "openKvUpgradeUIDone";
inline constexpr std::string_view kUiClientStarted = "openKvUIDone";
inline constexpr std::string_view kErrStartKv = "errorFailedToStartKv";
inline constexpr std::string_view kErrCheckKvupsvc = "errorFailedToCheckKvupsvc";

// What the window shell hands to the start-up hook: the way to send an event to the page (from any
// thread) and to take over a started child process.
class WindowContext {
public:
    virtual ~WindowContext() = default;
    virtual void Emit(std::string_view event, std::string payload) = 0;
    virtual void Adopt(pid_t child) = 0;
};

class App {
public:
    App(Log& log, Paths paths) : log_(log), paths_(std::move(paths)) {}

    const Paths& paths() const { return paths_; }
    Log& log() { return log_; }

    // Start-up hook: from now on events reach the page.
    void Startup(WindowContext* context) { context_.store(context, std::memory_order_release); }

    // Bound methods. StartKoravelUI starts the client at most once; later calls give the first
    // call's answer.
    int StartKoravelUI();
    std::string GetStatus();
    std::string GetErrTag();

    // A new status key: kept and sent to the page.
    void SetStatus(std::string key);
    // An error: kept (the status becomes "error") and sent to the page.
    void Report(std::string key);

private:
    void emit(std::string_view event, std::string payload);
    int startClient();

    Log& log_;
    const Paths paths_;
    std::mutex mutex_;  // guards upgradeStatus_ and errTag_
    std::string upgradeStatus_;
    std::string errTag_;
    std::atomic<WindowContext*> context_{nullptr};
    std::mutex startMutex_;  // before mutex_: held across the one start of the client
    std::optional<int> startResult_;
};

}  // namespace zorvik
