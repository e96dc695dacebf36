// The local client whose request runs on a thread.
//
// The dispatcher opens a CallerScope with the uid of the client's connection around each request's
// handler, so that a part the handler reaches without the uid in its arguments (a profile probe,
// whose trust decisions are its user's) can tell whose request it serves. Outside any scope, or for a
// connection whose owner is unknown, Current() is -1.
#pragma once

#include <cstdint>

namespace kv {

class CallerScope {
  public:
    explicit CallerScope(std::int64_t uid);
    ~CallerScope();  // the enclosing scope of the thread holds again
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

    // The uid of the innermost scope of the calling thread; -1 outside any.
    static std::int64_t Current();

  private:
    std::int64_t enclosing_;
};

}  // namespace kv
