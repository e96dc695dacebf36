// The cancellable token that bounds an exchange with the appliance: cancelled by its holder, or done
// when its deadline passes. Part of the HTTPS client's interface (request.h includes it).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "common/kv/error.h"

namespace request {

inline constexpr const char* kErrContextCanceled = "context canceled";
inline constexpr const char* kErrDeadlineExceeded = "context deadline exceeded";

// A cancellable token with an optional deadline. Copies share one state, so any thread holding a copy
// may cancel the exchanges bound to it.
class Context {
  public:
    using Clock = std::chrono::steady_clock;

    static Context Background();
    static Context WithTimeout(Clock::duration timeout);
    static Context WithDeadline(Clock::time_point deadline);

    void Cancel() const;
    bool Done() const { return Err().has_value(); }
    // kErrContextCanceled after Cancel, kErrDeadlineExceeded once the deadline has passed.
    std::optional<kv::Error> Err() const;
    std::optional<Clock::time_point> Deadline() const;

  private:
    struct State;
    explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace request
