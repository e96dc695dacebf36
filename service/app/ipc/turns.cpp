// How a request waits for its turn: the request lock that serves its waiters in the order they came
// (root's ahead), the requests answered beside the one that runs, the certificate imports' lock of
// their own, and the cut that a stop, a reset or a client's leaving makes of a login step or probe.
#include "service/app/ipc/dispatcher.h"

#include <algorithm>
#include <list>

#include "common/jsontext/jsontext.h"
#include "common/kv/cut.h"
#include "common/tlv/tlv.h"
#include "service/app/ipc/dispatcher_internal.h"
#include "service/pkg/logger/logger.h"

namespace ipc {

void FairLock::lock() {
    std::unique_lock guard(mu_);
    if (!held_ && queue_.empty() && ahead_.empty()) {
        held_ = true;
        ++turn_;
        return;
    }
    Waiter me;
    queue_.push_back(&me);
    me.cv.wait(guard, [&] { return me.granted; });
}

bool FairLock::lock(std::stop_token stop, bool ahead) {
    std::unique_lock guard(mu_);
    if (stop.stop_requested()) return false;
    if (!held_ && queue_.empty() && ahead_.empty()) {
        held_ = true;
        ++turn_;
        return true;
    }
    Waiter me;
    auto& line = ahead ? ahead_ : queue_;
    line.push_back(&me);
    if (me.cv.wait(guard, stop, [&] { return me.granted; })) return true;
    line.erase(std::find(line.begin(), line.end(), &me));  // not granted: still queued
    return false;
}

bool FairLock::try_lock() {
    std::lock_guard guard(mu_);
    if (held_ || !queue_.empty() || !ahead_.empty()) return false;
    held_ = true;
    ++turn_;
    return true;
}

void FairLock::unlock() {
    std::lock_guard guard(mu_);
    auto& line = ahead_.empty() ? queue_ : ahead_;
    if (line.empty()) {
        held_ = false;
        return;
    }
    // Handed over: the lock stays held, by the first waiter now.
    Waiter* next = line.front();
    line.pop_front();
    ++turn_;
    next->granted = true;
    next->cv.notify_one();
}

bool FairLock::Busy() const {
    std::lock_guard guard(mu_);
    return held_;
}

std::uint64_t FairLock::Turn() const {
    std::lock_guard guard(mu_);
    return held_ ? turn_ : 0;
}

std::size_t FairLock::Waiting() const {
    std::lock_guard guard(mu_);
    return ahead_.size() + queue_.size();
}

std::size_t Dispatcher::Waiting() const {
    std::size_t n = requestLock_.Waiting();
    std::lock_guard lock(probesMu_);
    for (const auto& turns : probes_) n += turns.lock.Waiting();
    return n;
}

std::string Dispatcher::Manage(std::string_view frame, const Caller& caller) {
    if (caller.gone.stop_requested()) return {};
    const bool logged = caller.root || logMemberRequest();
    // Every line the request causes on this thread, from here to its reply (its handler's, and a cut
    // it makes of the running request, included), is written as its scope says.
    logger::RequestScope lines(requestLines(caller, logged));
    // Verified before it has any effect: only a frame that verifies chooses how it waits.
    tlv::Decoded decoded = tlv::Decode(frame);
    const std::uint8_t code = decoded.code;
    const auto& entry = table_[code];
    const bool readsOnly = !decoded.text || !jsontext::Valid(*decoded.text, jsontext::Names::Unique) ||
                           (entry && entry->readsOnly && entry->readsOnly(*decoded.text));
    if (readsOnly) {
        // A read, or a frame answered with an error: beside the running request, whose end-state
        // reset is left to it.
        std::unique_lock guard(requestLock_, std::try_to_lock);
        return manageLocked(frame, std::move(decoded), guard.owns_lock(), caller, logged);
    }
    const auto message = static_cast<Message>(code);
    if (message == Message::AddCertificateRequest) {
        // An import (a PKCS#12 key derivation of up to seconds) touches only the certificate store,
        // which has its own lock: it runs beside the other requests instead of holding them up, and
        // leaves the end-state reset to them.
        if (!importLock_.lock(caller.gone, caller.root)) return {};
        std::lock_guard guard(importLock_, std::adopt_lock);
        return manageLocked(frame, std::move(decoded), false, caller, logged);
    }
    if (message == Message::LoadProfileRequest) return manageProbe(frame, std::move(decoded), caller, logged);
    std::stop_token gone = caller.gone;
    if ((message == Message::ResetStateRequest || message == Message::StopTunnelRequest) &&
        requestLock_.Busy()) {
        const bool allowed = entry && allows(*entry, code, app_.CurrentState(), *decoded.text, caller);
        if (caller.root || allowed) cutRunning(fmt::format("Message '{}'", messageText(code)));
        // A tunnel start in progress ends before its next step; this request then takes down what
        // it set up, so it runs even when its client has gone meanwhile.
        if (allowed && n_.tunnel && guardedCall([this] { return n_.tunnel->InterruptStart(); }))
            gone = std::stop_token();
    }
    if (!requestLock_.lock(gone, caller.root)) return {};
    std::lock_guard guard(requestLock_, std::adopt_lock);
    if (cuttable(code)) return manageCuttable(frame, std::move(decoded), caller, logged);
    return manageLocked(frame, std::move(decoded), true, caller, logged);
}

bool Dispatcher::cuttable(std::uint8_t code) {
    switch (static_cast<Message>(code)) {
        // A login's start and its steps (a reset is the login's clean-up, and is not one).
        case Message::StartConnectionRequest:
            return true;
        default:
            return loginStep(code);
    }
}

// GCC 12 at -Og takes std::stop_source's constructor, which hands the object to its own state, for a
// read of an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::string Dispatcher::manageCuttable(std::string_view frame, tlv::Decoded decoded, const Caller& caller,
                                       bool logged) {
    std::stop_source cut;
    const std::uint64_t turn = requestLock_.Turn();
    {
        std::lock_guard lock(cutMu_);
        running_ = Running{turn, cut};
        if (cutTurn_ == turn) cut.request_stop();  // it came for this turn before this cut was made
    }
    struct Ended {
        Dispatcher& d;
        ~Ended() {
            std::lock_guard lock(d.cutMu_);
            d.running_.reset();
        }
    } ended{*this};
    // Its client gone while it runs: what it waits for from the appliance ends, so the requests
    // behind it need not wait for an answer nobody reads.
    // Its line is the request's own.
    std::stop_callback onGone(caller.gone, [this, lines = logger::RequestScope::Current()] {
        logger::RequestScope scope(lines);
        cutRunning("The client's leaving");
    });
    kv::CutScope scope(cut.get_token());
    return manageLocked(frame, std::move(decoded), true, caller, logged);
}

std::string Dispatcher::manageProbe(std::string_view frame, tlv::Decoded decoded, const Caller& caller,
                                    bool logged) {
    // The caller's own turn: its probes one at a time, nobody else's behind them.
    const uid_t uid = caller.Uid();
    std::list<ProbeTurns>::iterator turns;
    {
        std::lock_guard lock(probesMu_);
        turns =
            std::find_if(probes_.begin(), probes_.end(), [uid](const ProbeTurns& t) { return t.uid == uid; });
        if (turns == probes_.end()) turns = probes_.emplace(probes_.end(), uid);
        ++turns->users;
    }
    struct Release {
        Dispatcher& d;
        std::list<ProbeTurns>::iterator turns;
        ~Release() {
            std::lock_guard lock(d.probesMu_);
            if (--turns->users == 0) d.probes_.erase(turns);
        }
    } release{*this, turns};
    if (!turns->lock.lock(caller.gone, caller.root)) return {};
    std::lock_guard turn(turns->lock, std::adopt_lock);
    // Its client gone while it runs: what it waits for from the server ends. Its line is the
    // request's own.
    std::stop_source cut;
    std::stop_callback onGone(caller.gone, [cut, lines = logger::RequestScope::Current()]() mutable {
        logger::RequestScope scope(lines);
        if (!cut.stop_requested())
            logger::Infof("The client's leaving cuts the running login step or probe short\n");
        cut.request_stop();
    });
    kv::CutScope scope(cut.get_token());
    // No end-state reset: that is the login's, left to the requests that hold the request lock.
    return manageLocked(frame, std::move(decoded), false, caller, logged);
}
#pragma GCC diagnostic pop

void Dispatcher::cutRunning(std::string_view why) {
    const std::uint64_t turn = requestLock_.Turn();
    if (turn == 0) return;
    std::lock_guard lock(cutMu_);
    if (running_ && running_->turn == turn) {
        if (!running_->cut.stop_requested())
            logger::Infof("{} cuts the running login step or probe short\n", why);
        running_->cut.request_stop();
    } else {
        cutTurn_ = turn;  // no cut made yet for that turn: a request that is no login step or probe
    }
}

bool Dispatcher::logMemberRequest() {
    std::uint64_t leftOut = 0;
    const auto now = kv::LineBudget::Clock::now();
    if (!memberLines_.Take(now, leftOut)) return false;
    // The service's own line, written whatever the members' bytes hold: charged to the member whose
    // request writes it, it would be left out under the very flood it counts, and its count lost.
    logger::RequestScope own{logger::RequestScope::ServiceOwn{}};
    if (leftOut > 0)
        logger::Infof(
            "{} more requests of members were handled without their log lines (at most {} a second "
            "have them)\n",
            leftOut, kLoggedMemberRequests);
    memberBytes_->ReportLeftOut();
    return true;
}

logger::RequestScope::Lines Dispatcher::requestLines(const Caller& caller, bool logged) {
    if (caller.root || !logged) return {caller.root, logged, nullptr};
    return {false, true, memberBytes_->Open()};
}

logger::RequestScope::Lines Dispatcher::OwnersLines(const Caller& caller) {
    if (caller.root) return {true, true, nullptr};
    return {false, true, memberBytes_->OpenLines()};
}

}  // namespace ipc
