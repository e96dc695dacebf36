// Budgets of log lines for something any local client can repeat at will.
//
// LineBudget: lines (or groups of lines, such as the trace of one request): at most `count` in each
// period, the ones beyond it only counted. The count of those left out goes with the next one let
// through, or, taken with TakeDue by an owner that has a timer, on its own once the period is over.
//
// ByteBudget: bytes, `perSecond` a second with up to `burst` at once (a bucket that fills at
// `perSecond` up to `burst` and starts full), so that whatever the lines' count and length, at most
// burst + perSecond * T bytes are let through in any T seconds.
//
// Both are thread-safe.
#pragma once

#include <algorithm>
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

class ByteBudget {
  public:
    using Clock = std::chrono::steady_clock;
    ByteBudget(std::uint64_t perSecond, std::uint64_t burst) : perSecond_(perSecond), burst_(burst) {}

    // True, and the bytes are taken, when `bytes` fit at `now`; false takes nothing.
    bool Take(Clock::time_point now, std::uint64_t bytes) {
        std::lock_guard lock(mu_);
        if (!started_) {
            started_ = true;
            filled_ = now;
            level_ = burst_;
        } else if (now > filled_) {
            // Whole bytes only: what a part of a byte's time adds waits for the rest of it.
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - filled_).count();
            const auto added =
                static_cast<std::uint64_t>(static_cast<long double>(elapsed) * perSecond_ / 1e9L);
            if (added > 0 || level_ >= burst_) {
                level_ = std::min(burst_, level_ + added);
                filled_ = now;
            }
        }
        if (bytes > level_) return false;
        level_ -= bytes;
        return true;
    }

    std::uint64_t PerSecond() const { return perSecond_; }
    std::uint64_t Burst() const { return burst_; }

  private:
    mutable std::mutex mu_;
    const std::uint64_t perSecond_;
    const std::uint64_t burst_;
    bool started_ = false;
    Clock::time_point filled_{};  // when level_ was last brought up to date
    std::uint64_t level_ = 0;
};

}  // namespace kv
