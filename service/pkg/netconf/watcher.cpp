/*
 * Calls a function once the IPv4 default route has changed and no further change has come for a
 * debounce time. A listener thread waits on a route subscription, rereads the default route after
 * route messages and compares it with the last one it saw; a difference sets a flag under the
 * mutex. A second thread collects such flags and makes one call per burst. Cancel sets the stop
 * flag, wakes both threads and joins them before their shared state is freed.
 */
#include "service/pkg/netconf/watcher.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/kv/unique_fd.h"
#include "service/pkg/logger/guard.h"
#include "service/pkg/logger/logger.h"
#include "service/pkg/netconf/netlink.h"

namespace netconf {

std::string DefaultRoute::String() const {
    return fmt::format("{{LinkIndex:{} Gw:{}}}", LinkIndex, Gw);
}

// Two missing routes are equal, while a missing and a present one differ, so losing the default
// route counts as a change.
bool Equal(const std::optional<DefaultRoute>& a, const std::optional<DefaultRoute>& b) {
    if (!a || !b) return !a && !b;
    return a->LinkIndex == b->LinkIndex && a->Gw == b->Gw;
}

kv::Result<DefaultRoute> getDefaultRoute() {
    auto routes = detail::ListRoutesV4Main();
    if (!routes) return std::unexpected(routes.error());
    // The first entry without a destination wins, in the order the listing gives.
    for (const auto& r : *routes)
        if (!r.hasDst) return DefaultRoute{r.oif, r.gw};
    return kv::Fail("no default route");
}

namespace {

std::string describe(const std::optional<DefaultRoute>& r) {
    return r ? r->String() : "<nil>";
}

}  // namespace

struct NetworkWatcher::Impl {
    Impl(detail::RouteSubscription s, kv::UniqueFd wake, std::chrono::milliseconds d, std::function<void()> f,
         WatcherSource src)
        : sub(std::move(s)), wakeFd(std::move(wake)), debounce(d), fn(std::move(f)), source(std::move(src)) {}

    std::optional<detail::RouteSubscription> sub;  // the listener's only once it runs
    kv::UniqueFd wakeFd;  // closed after the threads below are joined
    std::chrono::milliseconds debounce;
    std::function<void()> fn;
    // Either function may be empty; the real route table or subscription is then used.
    WatcherSource source;

    std::mutex mu;  // guards signal and stop; never held while fn runs
    std::condition_variable cv;
    bool signal = false;
    bool stop = false;
    std::optional<DefaultRoute> previous;  // the listener's only
    std::jthread listener, debouncer;

    // A failed listing and a missing default route both become nullopt, so the caller cannot tell
    // them apart.
    std::optional<DefaultRoute> currentRoute() {
        if (source.route) return source.route();
        auto r = getDefaultRoute();
        if (!r) return std::nullopt;
        return *r;
    }

    void trigger() {
        std::lock_guard lock(mu);
        signal = true;  // a second trigger before the debouncer took the first is the same signal
        cv.notify_all();
    }

    void compareRoute() {
        auto current = currentRoute();
        if (!Equal(previous, current)) {
            logger::Debugf("Default route changed: prev={} curr={}", describe(previous), describe(current));
            trigger();
            previous = current;
        }
    }

    // Waits for the pause; false when the watcher is cancelled meanwhile.
    bool pause() {
        std::unique_lock lock(mu);
        // wait_for returns the predicate's last value, so a spurious wake-up does not shorten the
        // pause but a stop ends it at once.
        return !cv.wait_for(lock, source.resubscribePause, [&] { return stop; });
    }

    // After the socket failed: a new subscription, made after a pause so that a lasting error
    // cannot spin; false when the watcher is cancelled meanwhile.
    bool resubscribe(const kv::Error& why) {
        logger::Errorf("The route subscription failed, subscribing again: {}", why);
        sub.reset();
        while (true) {
            if (!pause()) return false;
            auto s = source.subscribe ? source.subscribe() : detail::RouteSubscription::Open();
            if (s) {
                sub.emplace(std::move(*s));
                break;
            }
            logger::Errorf("RouteSubscribe error: {}", s.error());
        }
        // Changes made while there was no subscription sent no message here, so the route is
        // compared once without one.
        compareRoute();
        return true;
    }

    void listen() {
        while (true) {
            // Built anew each round, since resubscribe replaces the subscription and with it the
            // descriptor.
            pollfd fds[2] = {{sub->Fd(), POLLIN, 0}, {wakeFd.Get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                if (!resubscribe(kv::FailErrno("poll", errno).error())) return;
                continue;
            }
            // Looked at before the socket, so a cancel wins over route messages still waiting.
            if (fds[1].revents) return;
            auto types = sub->Drain();
            if (!types) {
                if (!resubscribe(types.error())) return;
                continue;
            }
            bool routeChange = false;
            for (int t : *types) routeChange |= t == RTM_NEWROUTE || t == RTM_DELROUTE;
            if (routeChange) compareRoute();
        }
    }

    void debounceLoop() {
        std::unique_lock lock(mu);
        bool armed = false;  // a burst of changes is waiting for its quiet time
        auto deadline = std::chrono::steady_clock::time_point::max();
        while (true) {
            if (armed)
                cv.wait_until(lock, deadline, [&] { return stop || signal; });
            else
                cv.wait(lock, [&] { return stop || signal; });
            if (stop) {
                logger::Debugln("Quit the network watcher");
                return;
            }
            if (signal) {
                signal = false;
                armed = true;
                // Every signal moves the deadline: with a debounce of 500 ms, changes at 0 and 300
                // ms give one call at about 800 ms.
                deadline = std::chrono::steady_clock::now() + debounce;
                continue;
            }
            if (armed && std::chrono::steady_clock::now() >= deadline) {
                armed = false;
                // Released so that trigger and Cancel need not wait for the mutex while fn runs. A
                // signal set meanwhile stays set and starts a new quiet time afterwards.
                lock.unlock();
                fn();
                lock.lock();
            }
        }
    }
};

NetworkWatcher::NetworkWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NetworkWatcher::~NetworkWatcher() {
    Cancel();
}

// Waits for a running fn to return, so fn itself must not cancel or destroy the watcher: its
// thread would join itself. A second call finds impl_ empty and does nothing.
void NetworkWatcher::Cancel() {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stop = true;
        impl_->cv.notify_all();
    }
    // The condition variable cannot wake a listener blocked in poll; the eventfd does. Nobody
    // reads it, so it stays readable even if written before poll starts.
    std::uint64_t one = 1;
    (void)!::write(impl_->wakeFd.Get(), &one, sizeof one);
    if (impl_->listener.joinable()) impl_->listener.join();
    if (impl_->debouncer.joinable()) impl_->debouncer.join();
    impl_.reset();  // closes the subscription
}

std::unique_ptr<NetworkWatcher> StartNetworkWatcher(std::chrono::milliseconds debounce,
                                                    std::function<void()> fn, WatcherSource source) {
    auto sub = source.subscribe ? source.subscribe() : detail::RouteSubscription::Open();
    if (!sub) {
        logger::Errorf("RouteSubscribe error: {}", sub.error());
        return nullptr;
    }
    kv::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        logger::Errorf("RouteSubscribe error: {}", kv::ErrnoText(errno));
        return nullptr;
    }
    auto impl = std::make_unique<NetworkWatcher::Impl>(std::move(*sub), std::move(wake), debounce,
                                                       std::move(fn), std::move(source));
    // Read after subscribing, so a change in between still has its message queued, and before the
    // threads start, so it needs no lock.
    impl->previous = impl->currentRoute();
    // The threads keep this plain pointer; moving the unique_ptr into the watcher leaves the
    // object where it is.
    auto* p = impl.get();
    impl->debouncer =
        std::jthread([p] { logger::Guarded("the route watcher's debouncer", [p] { p->debounceLoop(); }); });
    impl->listener = std::jthread([p] { logger::Guarded("the route watcher", [p] { p->listen(); }); });
    return std::unique_ptr<NetworkWatcher>(new NetworkWatcher(std::move(impl)));
}

}  // namespace netconf
