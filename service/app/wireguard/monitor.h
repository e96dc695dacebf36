// The rules of the handshake monitor for one connection, without I/O: each tick gives the first peer's
// last handshake; a handshake that did not move asks for the appliance's session status.
//   - a newer handshake: remembered, the count starts again;
//   - the same handshake, session "active" or "idle": counted; the third such period stops the tunnel;
//   - the same handshake, any other status: stop at once;
//   - no handshake ever: counted; the second such period stops the tunnel.
// One watch belongs to one connection, so a count left by an earlier connection never shortens a new
// one.
#pragma once

#include <cstdint>
#include <string_view>

namespace wireguard {

class HandshakeWatch {
  public:
    enum class Step { Wait, AskStatus, Stop };

    // A tick, with the last handshake in nanoseconds since the epoch (0: never).
    Step OnTick(std::int64_t handshake);
    // The "status" member of the session-status reply after AskStatus. A failed query is not given
    // here: the monitor waits for the next tick.
    Step OnStatus(std::string_view status);
    // The periods counted so far.
    int Counter() const { return counter_; }

  private:
    std::int64_t lastSeen_ = 0;
    int counter_ = 0;
};

}  // namespace wireguard
