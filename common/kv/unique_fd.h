// An owned file descriptor: move-only, closed when the owner goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace kv {

class UniqueFd {
  public:
    UniqueFd() = default;
    // Takes ownership of `fd`; a negative value holds nothing.
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and holds `fd` instead. close() is not retried on EINTR:
    // on Linux the descriptor is released whatever close() returns.
    void Reset(int fd = -1) {
        int old = std::exchange(fd_, fd);
        if (old >= 0 && old != fd) ::close(old);
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace kv
