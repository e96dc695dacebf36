/*
 * Implements the token as one shared state, a cancel flag and an optional deadline, which is
 * checked whenever `Err` is asked; no timer runs.
 */
#include "service/app/request/context.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace request {

struct Context::State {
    // Atomic because one thread may cancel while another asks; the deadline is fixed before the
    // state is shared.
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
};

Context Context::Background() {
    return Context(std::make_shared<State>());
}

Context Context::WithTimeout(Clock::duration timeout) {
    return WithDeadline(Clock::now() + timeout);
}

Context Context::WithDeadline(Clock::time_point deadline) {
    auto state = std::make_shared<State>();
    state->deadline = deadline;
    return Context(std::move(state));
}

void Context::Cancel() const {
    state_->cancelled = true;
}

std::optional<kv::Error> Context::Err() const {
    // Checked first, so a cancelled token reports cancellation even after its deadline.
    if (state_->cancelled) return kv::Error(kErrContextCanceled);
    if (state_->deadline && Clock::now() >= *state_->deadline) return kv::Error(kErrDeadlineExceeded);
    return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
    return state_->deadline;
}

}  // namespace request
