// Records of a DTLS connection sent in batches: a filter BIO in front of the connection's datagram
// BIO that, while gathering, keeps each record the library writes (one datagram each) and sends the
// kept ones with one sendmmsg when asked, so a loop that writes many records in one turn makes one
// system call for them instead of one each. Nothing waits for a batch to fill: the loop flushes at
// the end of every turn, so a lone record leaves in the same turn as before.
//
// While not gathering (the handshake), writes go straight to the datagram BIO. Every control goes
// to the datagram BIO, reads are not this BIO's (the SSL object reads the datagram BIO itself).
#pragma once

#include <openssl/bio.h>

#include <cstddef>

#include "common/kv/error.h"

namespace dgrambatch {

// The most datagrams kept, and the largest one kept (a larger record is sent at once, after the
// kept ones).
inline constexpr std::size_t kMaxDatagrams = 64;
inline constexpr std::size_t kMaxDatagram = 2048;

// A filter BIO in front of `next`, a datagram BIO on a connected socket; it takes one reference of
// `next` and frees it with itself. Null when OpenSSL cannot make it.
BIO* New(BIO* next, int fd);

// From here on writes are kept until Flush.
void Gather(BIO* bio);
// Sends the kept datagrams: true when none is left, false when the socket took only part (the rest
// waits for POLLOUT), or the socket's error (the kept datagrams are then dropped, as a datagram
// BIO drops a record it cannot send).
kv::Result<bool> Flush(BIO* bio);
// Datagrams kept and not yet sent.
std::size_t Pending(BIO* bio);
// sendmmsg calls made so far (statistics, tests).
std::size_t Sends(BIO* bio);

// The receive queue a DTLS socket is given: the default (about 200 KiB) overflows under a burst that
// outruns the reading loop for a few milliseconds, and every datagram lost there is a retransmit of
// the tunnel's inner TCP. 4 MiB holds some 30 ms of a gigabit.
inline constexpr int kReceiveQueue = 4 << 20;
// Gives the socket that queue: past the system's limit when the process may (CAP_NET_ADMIN), else
// up to that limit.
void WidenReceiveQueue(int fd);

}  // namespace dgrambatch
