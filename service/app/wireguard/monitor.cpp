/*
 * Judges from successive handshake times whether a tunnel has stalled; OnTick and OnStatus share
 * one counter, which a newer handshake clears.
 */
#include "service/app/wireguard/monitor.h"

namespace wireguard {

namespace {
constexpr int kStallsWhileActive = 3;
constexpr int kPeriodsWithoutHandshake = 2;
}  // namespace

HandshakeWatch::Step HandshakeWatch::OnTick(std::int64_t handshake) {
    if (handshake > lastSeen_) {
        lastSeen_ = handshake;
        counter_ = 0;
        return Step::Wait;
    }
    // The zero test keeps a fresh watch, whose lastSeen_ is also 0, from asking for a status
    // before the first handshake.
    if (handshake != 0 && handshake == lastSeen_) return Step::AskStatus;
    if (handshake == 0) {
        if (++counter_ < kPeriodsWithoutHandshake) return Step::Wait;
        counter_ = 0;
        return Step::Stop;
    }
    return Step::Wait;  // older than the last one seen
}

HandshakeWatch::Step HandshakeWatch::OnStatus(std::string_view status) {
    if (status != "active" && status != "idle") return Step::Stop;
    if (++counter_ < kStallsWhileActive) return Step::Wait;
    counter_ = 0;
    return Step::Stop;
}

}  // namespace wireguard
