#include "zorvik/app.h"

#include "common/kv/process.h"
#include "zorvik/files.h"

namespace zorvik {

void App::emit(std::string_view event, std::string payload) {
    // Before the start-up hook the page is not there yet; it asks GetStatus and GetErrTag instead.
    if (WindowContext* context = context_.load(std::memory_order_acquire)) context->Emit(event, std::move(payload));
}

void App::SetStatus(std::string key) {
    {
        std::lock_guard lock(mutex_);
        upgradeStatus_ = key;
    }
    emit(kEventStatus, std::move(key));
}

void App::Report(std::string key) {
    {
        std::lock_guard lock(mutex_);
        errTag_ = key;
        upgradeStatus_ = "error";
    }
    emit(kEventError, std::move(key));
}

std::string App::GetStatus() {
    std::lock_guard lock(mutex_);
    return upgradeStatus_;
}

std::string App::GetErrTag() {
    std::lock_guard lock(mutex_);
    return errTag_;
}

int App::StartKoravelUI() {
    // One window starts the client once: every change of the status file is read again, so one
    // write of "statusSuccess" can reach the page more than once.
    std::lock_guard start(startMutex_);
    if (startResult_) return *startResult_;
    startResult_ = startClient();
    return *startResult_;
}

int App::startClient() {
    log_.Line("Start to open the Koravel UI.\n");
    auto pid = kv::Spawn({paths_.client});
    if (!pid) {
        log_.Line("[Error] Failed to start koravel ui: " + paths_.client + ": " +
                  kv::ErrnoText(pid.error().code) + "\n");
        Report(std::string(kErrStartKv));
        if (auto written = WriteStatusFile(paths_.ui, kErrStartKv); !written)
            log_.Line("[Error] Failed to write error string: " + written.error() + "\n");
        return 1;
    }
    if (WindowContext* context = context_.load(std::memory_order_acquire)) context->Adopt(*pid);
    log_.Line("Koravel UI started successfully.\n");
    if (auto written = WriteStatusFile(paths_.ui, kUiClientStarted); !written) {
        log_.Line("[Error] Failed to write " + std::string(kUiClientStarted) + " status: " + written.error() + "\n");
        Report(std::string(kErrCheckKvupsvc));
        return 1;
    }
    log_.Line("Write '" + std::string(kUiClientStarted) + "' to " + paths_.ui + " successfully\n");
    return 0;
}

}  // namespace zorvik
