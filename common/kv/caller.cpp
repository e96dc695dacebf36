/*
 * Keeps one uid per thread that a scope swaps in and its destructor puts back, so scopes must end
 * in reverse order on their own thread.
 */
#include "common/kv/caller.h"

#include <utility>

namespace kv {

namespace {
thread_local std::int64_t threadCaller = -1;
}  // namespace

CallerScope::CallerScope(std::int64_t uid) : enclosing_(std::exchange(threadCaller, uid)) {}

CallerScope::~CallerScope() {
    threadCaller = enclosing_;
}

std::int64_t CallerScope::Current() {
    return threadCaller;
}

}  // namespace kv
