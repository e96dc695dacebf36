// The watch task: tells the upgrade script that the window is up, then follows the status file
// with inotify and hands every status and error to the App, until an error, an "error" text or a
// time-out ends it (the window stays open).
#pragma once

#include <chrono>
#include <thread>

#include "zorvik/app.h"

namespace zorvik {

struct Timings {
    std::chrono::milliseconds retry{2000};   // pause before each attempt to watch the status file
    int attempts = 16;
    std::chrono::milliseconds wait{30000};   // longest wait for a change of the status file
};

class Watcher {
public:
    Watcher(App& app, Timings timings);
    ~Watcher();  // stops the task and joins it
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    void Start();
    void Stop();
    // Stops the task and waits until it has ended; afterwards it touches nothing of the App.
    void Join();

private:
    void run();
    // Reads the status file and hands what it says to the App; false when watching ends.
    bool readStatus();
    // Waits up to `timeout` for `fd` to become readable; false when stopped or on a poll failure.
    enum class Wake { Ready, Timeout, Stopped, Failed };
    Wake waitFor(int fd, std::chrono::milliseconds timeout);

    App& app_;
    Timings timings_;
    int stopFd_ = -1;  // eventfd that wakes every wait of the task when the window ends
    std::jthread thread_;
};

}  // namespace zorvik
