/*
 * Keeps one stop token per thread, swapped in by a scope and moved back by its destructor, so
 * scopes must end in reverse order on their own thread.
 */
#include "common/kv/cut.h"

#include <utility>

namespace kv {

namespace {
thread_local std::stop_token threadCut;
}  // namespace

CutScope::CutScope(std::stop_token cut) : enclosing_(std::exchange(threadCut, std::move(cut))) {}

CutScope::~CutScope() {
    threadCut = std::move(enclosing_);
}

std::stop_token CutScope::Current() {
    return threadCut;
}

}  // namespace kv
