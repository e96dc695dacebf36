// A budget of log lines (or groups of lines, such as the trace of one request) for something any
// local client can repeat at will: at most `count` in each period, the ones beyond it only counted.
// The count of those left out goes with the next one let through, or, taken with TakeDue by an owner
// that has a timer, on its own once the period is over. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace kv {

class LineBudget {
  public:
    using Clock = std::chrono::steady_clock;
    explicit LineBudget(std::uint64_t count, Clock::duration period = std::chrono::seconds(1))
        : count_(count), period_(period) {}

    // True when one may be written at `now`; `leftOut` is then the count of those left out before it.
    bool Take(Clock::time_point now, std::uint64_t& leftOut) {
        std::lock_guard lock(mu_);
        if (!started_ || now - start_ >= period_) {
            started_ = true;
            start_ = now;
            used_ = 0;
        }
        if (used_ >= count_) {
            ++leftOut_;
            return false;
        }
        ++used_;
        leftOut = std::exchange(leftOut_, 0);
        return true;
    }

    // When some were left out: the time from which their count may be written on its own.
    std::optional<Clock::time_point> Due() const {
        std::lock_guard lock(mu_);
        if (leftOut_ == 0) return std::nullopt;
        return start_ + period_;
    }

    // The count of those left out, which the caller then writes; 0 when there are none or it is not due.
    // The count's own line takes a place in the period it starts.
    std::uint64_t TakeDue(Clock::time_point now) {
        std::lock_guard lock(mu_);
        if (leftOut_ == 0 || now - start_ < period_) return 0;
        start_ = now;
        used_ = 1;
        return std::exchange(leftOut_, 0);
    }

  private:
    mutable std::mutex mu_;
    const std::uint64_t count_;
    const Clock::duration period_;
    bool started_ = false;
    Clock::time_point start_{};  // the beginning of the current period, once started_
    std::uint64_t used_ = 0;     // let through in the current period
    std::uint64_t leftOut_ = 0;
};

}  // namespace kv
