/*
 * Plays a transport whose outcome is read from a shared plan. Start records its call in the plan,
 * then refuses, connects at once through the link, or leaves a task behind that connects later or
 * just waits; Stop and the destructor end that task. The plan's mutex guards what the test shares
 * with the transports, mu_ guards one transport's own state, and the two are never held together.
 */
#include "service/app/tunnel/test_transport.h"

#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

namespace tunnel {
namespace {

class TestTransport final : public Transport {
  public:
    TestTransport(std::string protocol, std::shared_ptr<TestTransportPlan> plan)
        : protocol_(std::move(protocol)), plan_(std::move(plan)) {}
    ~TestTransport() override { end(); }

    TunStatistics Statistics() override {
        TunStatistics s;
        std::lock_guard lock(mu_);
        if (up_) {
            // Whole seconds, cut off: 1.9 seconds after connecting this is 1.
            s.connectedSeconds = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *up_)
                    .count());
            s.recvBytes = 2048;
            s.sentBytes = 1024;
        }
        s.ipv4 = ipv4_;
        s.routesv4 = routes_;
        s.tunnelAll = tunnelAll_;
        return s;
    }

    kv::Result<void> Start(const VpnParams& params, SessionLink link) override {
        TestBehaviour b = TestBehaviour::ConnectLater;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(plan_->mu);
            // Recorded before the behaviour is chosen, so a start that is refused shows up in the
            // plan too.
            plan_->started.push_back(protocol_);
            plan_->params.push_back(ToJson(params).dump());
            plan_->links.push_back(link);
            if (auto it = plan_->byProtocol.find(protocol_); it != plan_->byProtocol.end()) b = it->second;
            delay = plan_->delay;
        }
        {
            std::lock_guard lock(mu_);
            ipv4_ = params.clientIPv4;
            routes_ = params.allowedIPsv4;
            tunnelAll_ = params.krTunnelAll == 1;
        }
        switch (b) {
            case TestBehaviour::Fail:
                return kv::Fail(kTestTransportRefusal);
            case TestBehaviour::FailWhenStopped:
                // Gives up after 6000 waits of 5 ms, about 30 seconds, so a test that never stops
                // the session still ends.
                for (int i = 0; i < 6000 && !link.StopMarked(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return kv::Fail(kTestTransportRefusal);
            case TestBehaviour::ConnectNow:
                connected(link);
                return {};
            case TestBehaviour::ConnectLater:
            case TestBehaviour::Pending: {
                const bool later = b == TestBehaviour::ConnectLater;
                std::lock_guard lock(mu_);
                task_ = std::jthread([this, link, later, delay](std::stop_token st) mutable {
                    // Nobody notifies this local condition variable. The stop token wakes the
                    // wait, and the predicate stays false so that a spurious wakeup can't end it
                    // early.
                    std::mutex m;
                    std::condition_variable_any cv;
                    std::unique_lock l(m);
                    if (later) {
                        cv.wait_for(l, st, delay, [] { return false; });
                        // A stop during the delay also ends the wait, and must not be followed by
                        // a connection.
                        if (!st.stop_requested()) connected(link);
                    } else {
                        cv.wait(l, st, [] { return false; });
                    }
                });
                return {};
            }
        }
        return {};
    }

    // stops counts on entry and stopsDone after the pause, so a test can catch a stop under way,
    // with 1 and 0. The pause runs without the plan's lock, which other transports need.
    kv::Result<void> Stop() override {
        ++plan_->stops;
        end();
        std::chrono::milliseconds took;
        {
            std::lock_guard lock(plan_->mu);
            took = plan_->stopTime;
        }
        if (took.count() > 0) std::this_thread::sleep_for(took);
        ++plan_->stopsDone;
        return {};
    }

  private:
    // Its task never stops the transport itself (a stop asked for through the link runs in a task of
    // the controller), so the join below never waits for the calling thread.
    void end() {
        // Declared outside the locked block so that the join happens after mu_ is released: the
        // task may be waiting for mu_ in connected, and joining it under the lock would deadlock.
        // A second call moves out an empty thread and does nothing.
        std::jthread task;
        {
            std::lock_guard lock(mu_);
            task = std::move(task_);
            up_.reset();
        }
    }  // `task` is stopped and joined here

    void connected(SessionLink& link) {
        {
            // The time is set before the link is told, so statistics read on connecting already
            // count as up. The lock is released first because Statistics takes it as well.
            std::lock_guard lock(mu_);
            up_ = std::chrono::steady_clock::now();
        }
        link.Connected();
    }

    std::string protocol_;
    std::shared_ptr<TestTransportPlan> plan_;
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> up_;
    std::string ipv4_, routes_;
    bool tunnelAll_ = false;
    std::jthread task_;
};

}  // namespace

std::map<std::string, TransportFactory> TestTransports(std::shared_ptr<TestTransportPlan> plan) {
    std::map<std::string, TransportFactory> out;
    for (const char* name : {"sslvpn", "dtlsvpn", "wireguard"}) {
        // Each factory holds the plan by shared pointer, so the plan outlives the transports made
        // from it. The keys are lower case because newTun lowers the protocol's name before its
        // lookup.
        out[name] = [plan, protocol = std::string(name)] {
            return std::make_unique<TestTransport>(protocol, plan);
        };
    }
    return out;
}

}  // namespace tunnel
