// The cut of the local client's request that runs on a thread.
//
// A request that may be cut short (a login step, a probe) binds the appliance exchanges it makes on
// its own thread to a stop token of its own, for as long as a CutScope lives on that thread: when
// that token is requested (its client has gone, or root's stop or reset came), those exchanges end,
// and no others. Threads without a scope (the tunnel's background tasks) are bound to no cut, and a
// clean-up exchange (a logout) runs inside a scope of a token that is never requested:
//     kv::CutScope cleanUp{std::stop_token()};
// A task that works for the request on another thread takes the token along: CutScope(Current()).
#pragma once

#include <stop_token>

namespace kv {

class CutScope {
  public:
    explicit CutScope(std::stop_token cut);
    ~CutScope();  // the enclosing scope of the thread holds again
    CutScope(const CutScope&) = delete;
    CutScope& operator=(const CutScope&) = delete;

    // The token of the innermost scope of the calling thread; outside any, one never requested.
    static std::stop_token Current();

  private:
    std::stop_token enclosing_;
};

}  // namespace kv
