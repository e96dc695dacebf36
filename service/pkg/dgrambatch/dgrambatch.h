// Datagrams of a DTLS connection sent and read in batches: a filter BIO in front of the
// connection's datagram BIO. While batching, it keeps each record the library writes (one datagram
// each) and sends the kept ones with one sendmmsg when asked, so a loop that writes many records in
// one turn makes one system call for them instead of one each; a run of records of one size goes
// as one message that the kernel cuts into datagrams (UDP segmentation offload). A read takes every
// datagram waiting with one recvmmsg and gives them to the library one a read. Nothing waits for a
// batch to fill: the loop flushes at the end of every turn, so a lone record leaves in the same turn
// as before, and a read returns what has come, a lone datagram at once.
//
// While not batching (the handshake), reads and writes go straight to the datagram BIO, as does
// every control.
#pragma once

#include <openssl/bio.h>

#include <cstddef>

#include "common/kv/error.h"

namespace dgrambatch {

// The most datagrams kept, and the largest one kept (a larger record is sent at once, after the
// kept ones).
inline constexpr std::size_t kMaxDatagrams = 64;
inline constexpr std::size_t kMaxDatagram = 2048;
// The most bytes a read keeps of one datagram: a whole record of 16 KiB and its expansion, which is
// as much as the library reads of one (a longer datagram is cut there, as a plain read would).
inline constexpr std::size_t kMaxReadDatagram = 18 * 1024;

// A filter BIO in front of `next`, a datagram BIO on a connected socket; it takes one reference of
// `next` and frees it with itself. It serves as the SSL object's read and write BIO. Null when
// OpenSSL cannot make it.
BIO* New(BIO* next, int fd);

// From here on writes are kept until Flush, and reads take what is waiting in one recvmmsg.
void Gather(BIO* bio);
// Sends the kept datagrams: true when none is left, false when the socket took only part (the rest
// waits for POLLOUT), or the socket's error (the kept datagrams are then dropped, as a datagram
// BIO drops a record it cannot send).
kv::Result<bool> Flush(BIO* bio);
// Datagrams kept and not yet sent.
std::size_t Pending(BIO* bio);
// sendmmsg calls made so far, and the messages among them the kernel cut into datagrams
// (statistics, tests). These counters, like the rest of the BIO, belong to the thread that uses it.
std::size_t Sends(BIO* bio);
std::size_t Segmented(BIO* bio);
// Datagrams read from the socket and not yet given to the library: a loop that stops reading while
// some are left must come back for them without waiting for the socket.
std::size_t Unread(BIO* bio);
// recvmmsg calls made so far (statistics, tests).
std::size_t Receives(BIO* bio);

// The receive queue a DTLS socket is given: the default (about 200 KiB) overflows under a burst that
// outruns the reading loop for a few milliseconds, and every datagram lost there is a retransmit of
// the tunnel's inner TCP. 4 MiB holds some 30 ms of a gigabit.
inline constexpr int kReceiveQueue = 4 << 20;
// Gives the socket that queue: past the system's limit when the process may (CAP_NET_ADMIN), else
// up to that limit.
void WidenReceiveQueue(int fd);

}  // namespace dgrambatch
