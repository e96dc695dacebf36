// What every session loop of a stream transport shares: the wake eventfd that a stop (or another
// thread's news) writes to, so the loop polls it beside its link and never relies on a close waking a
// blocked read, and the device side's common steps. A transport's pump derives from Pump and brings
// its own link, framing and data path.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"
#include "service/pkg/netconf/tun.h"

namespace streamsession {

// The largest packet read from a device without offloads.
inline constexpr std::size_t kTunReadSize = 10240;

class Pump {
  public:
    virtual ~Pump();
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    // The loop: returns no error after Stop, else why the link or the device ended.
    virtual kv::Result<void> Run() = 0;
    // From any thread: makes Run return soon.
    void Stop();

  protected:
    Pump();

    bool Stopped() const { return stop_.load(); }
    // Polled by the loop beside its link; readable after a Stop or another thread's news.
    int WakeFd() const { return wakeFd_.Get(); }
    // The eventfd's error when it could not be made (the loop cannot run without it).
    kv::Result<void> WakeReady() const;
    // Takes what woke the loop.
    void TakeWake();

  private:
    kv::UniqueFd wakeFd_;
    std::atomic<bool> stop_{false};
};

// The device's descriptor, switched to non-blocking: the loop never waits inside a read or a write
// of the device. -1 for no device (or one without a descriptor).
int NonBlockingDevice(const std::shared_ptr<netconf::TunInterface>& tun);

}  // namespace streamsession
