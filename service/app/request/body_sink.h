// Where a reply body goes while an exchange runs: memory, a new file that replaces its target when
// the exchange ends, or the caller's open file. It holds at most its limit, counted after decoding,
// and a plain body that declares a longer length is refused before any of it is kept. Not for other
// components.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/kv/error.h"
#include "common/kv/unique_fd.h"
#include "service/app/request/request.h"

namespace request::detail {

class BodySink {
  public:
    explicit BodySink(std::size_t limit) : limit_(limit) {}
    ~BodySink();
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    // The body goes to the caller's open file `fd`, from its current offset on; it stays open.
    void UseFd(int fd);
    // The body goes to a new file beside `target` (its folder made when missing), renamed over
    // `target` by Commit.
    kv::Result<void> OpenFile(const std::string& target);
    // Forgets what an earlier hop of the exchange wrote.
    void Reset();
    // The next bytes of the reply whose header lines are `headers`. False (and the exchange ends)
    // past the limit, for a declared length over it, or when the file cannot be written.
    bool Take(const HeaderList& headers, const char* data, std::size_t size);
    bool Failed() const { return failed_; }
    bool TooLarge() const { return tooLarge_; }
    std::size_t Limit() const { return limit_; }
    // The whole body is there: a new file replaces its target.
    kv::Result<void> Commit();
    std::string TakeBody() { return std::move(body_); }

  private:
    int fileFd() const { return fd_ ? fd_.Get() : borrowed_; }
    bool append(const char* data, std::size_t size);

    std::size_t limit_;
    std::size_t size_ = 0;
    bool bodySeen_ = false;
    std::string target_;
    std::string temp_;
    kv::UniqueFd fd_;
    int borrowed_ = -1;  // the caller's file (UseFd), never closed here
    off_t start_ = 0;
    bool failed_ = false;
    bool tooLarge_ = false;
    std::string body_;
};

}  // namespace request::detail
