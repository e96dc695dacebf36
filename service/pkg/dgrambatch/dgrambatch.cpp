#include "service/pkg/dgrambatch/dgrambatch.h"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace dgrambatch {

namespace {

struct Batch {
    int fd = -1;
    bool gather = false;
    std::size_t head = 0;               // the first kept datagram not yet sent
    std::size_t count = 0;              // datagrams kept, sent ones included
    std::size_t sends = 0;              // sendmmsg calls (statistics)
    bool segment = true;                // runs of one size go as one message the kernel cuts
    std::size_t segmented = 0;          // messages the kernel cut
    std::size_t lens[kMaxDatagrams] = {};
    std::unique_ptr<std::uint8_t[]> data =
        std::make_unique_for_overwrite<std::uint8_t[]>(kMaxDatagrams * kMaxDatagram);
    // Datagrams read by one recvmmsg: in[inHead] is the next one the library gets. The room is made
    // at the first batched read; only the pages datagrams reach are used.
    std::size_t inHead = 0;
    std::size_t inCount = 0;
    std::size_t receives = 0;  // recvmmsg calls (statistics)
    std::size_t inLens[kMaxDatagrams] = {};
    std::unique_ptr<std::uint8_t[]> in;
};

Batch* batchOf(BIO* b) {
    return static_cast<Batch*>(BIO_get_data(b));
}

// The most bytes of one message the kernel segments (a UDP datagram's limit, less headers), and
// the most segments it takes.
constexpr std::size_t kMaxSegmented = 65000;
constexpr std::size_t kMaxSegments = 64;

// What is kept goes out: true when nothing is left. A run of datagrams of one size (the last may be
// shorter) goes as one message that the kernel cuts into them (UDP_SEGMENT), so the stack below
// the socket runs once for the run, not once a datagram; the others go one a message. A kernel or
// path that refuses the segmenting gets plain datagrams from then on.
kv::Result<bool> send(Batch& k) {
    while (k.head < k.count) {
        mmsghdr msgs[kMaxDatagrams];
        iovec iovs[kMaxDatagrams];
        std::size_t firstOf[kMaxDatagrams + 1];  // the first datagram of each message
        alignas(cmsghdr) char ctrl[kMaxDatagrams][CMSG_SPACE(sizeof(std::uint16_t))];
        const std::size_t n = k.count - k.head;
        const std::size_t* lens = k.lens + k.head;
        std::size_t m = 0;
        for (std::size_t i = 0; i < n;) {
            std::size_t j = i, bytes = 0;
            do {
                iovs[j] = {k.data.get() + (k.head + j) * kMaxDatagram, lens[j]};
                bytes += lens[j++];
            } while (k.segment && j < n && lens[j - 1] == lens[i] && lens[j] <= lens[i] &&
                     bytes + lens[j] <= kMaxSegmented && j - i < kMaxSegments);
            msgs[m] = {};
            msgs[m].msg_hdr.msg_iov = &iovs[i];
            msgs[m].msg_hdr.msg_iovlen = j - i;
            if (j - i > 1) {
                msgs[m].msg_hdr.msg_control = ctrl[m];
                msgs[m].msg_hdr.msg_controllen = sizeof ctrl[m];
                cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto size = static_cast<std::uint16_t>(lens[i]);
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            firstOf[m++] = i;
            i = j;
        }
        firstOf[m] = n;
        ++k.sends;
        const int sent = ::sendmmsg(k.fd, msgs, static_cast<unsigned>(m), MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return false;
            // The error is the first message's. The kernel refuses a segmented one it cannot cut
            // (no support, a path without checksum offload or through IPsec, a datagram past the
            // path's MTU): it is sent again as plain datagrams.
            const bool refused = errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT;
            if (refused && msgs[0].msg_hdr.msg_iovlen > 1) {
                k.segment = false;
                continue;
            }
            const int err = errno;
            k.head = k.count = 0;
            return kv::FailErrno("sendmmsg", err);
        }
        for (int i = 0; i < sent; ++i) k.segmented += msgs[i].msg_hdr.msg_iovlen > 1;
        k.head += firstOf[sent];
    }
    k.head = k.count = 0;
    return true;
}

// Reads what the socket holds, up to kMaxDatagrams: false with errno set when nothing was read.
bool receive(Batch& k) {
    if (!k.in) k.in = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxDatagrams * kMaxReadDatagram);
    mmsghdr msgs[kMaxDatagrams];
    iovec iovs[kMaxDatagrams];
    for (std::size_t i = 0; i < kMaxDatagrams; ++i) {
        iovs[i] = {k.in.get() + i * kMaxReadDatagram, kMaxReadDatagram};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got;
    do {
        ++k.receives;
        got = ::recvmmsg(k.fd, msgs, kMaxDatagrams, MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        if (got == 0) errno = EAGAIN;
        return false;
    }
    k.inHead = 0;
    k.inCount = static_cast<std::size_t>(got);
    for (std::size_t i = 0; i < k.inCount; ++i) k.inLens[i] = msgs[i].msg_len;
    return true;
}

// One datagram a read, as the datagram BIO gives them.
int read(BIO* b, char* out, size_t len, size_t* readBytes) {
    Batch& k = *batchOf(b);
    BIO_clear_retry_flags(b);
    if (!k.gather) {
        const int rc = BIO_read_ex(BIO_next(b), out, len, readBytes);
        BIO_copy_next_retry(b);
        return rc;
    }
    for (;;) {
        if (k.inHead == k.inCount && !receive(k)) {
            // The datagram BIO's rule: a would-block (and the like) is a retry, the rest an error.
            if (BIO_dgram_non_fatal_error(errno)) BIO_set_retry_read(b);
            return 0;
        }
        const std::size_t n = k.inLens[k.inHead];
        const std::uint8_t* d = k.in.get() + k.inHead * kMaxReadDatagram;
        ++k.inHead;
        if (n == 0) continue;  // an empty datagram holds no record
        *readBytes = std::min(n, len);
        std::memcpy(out, d, *readBytes);
        return 1;
    }
}

int write(BIO* b, const char* data, size_t len, size_t* written) {
    Batch& k = *batchOf(b);
    BIO* next = BIO_next(b);
    BIO_clear_retry_flags(b);
    if (!k.gather) {
        const int rc = BIO_write_ex(next, data, len, written);
        BIO_copy_next_retry(b);
        return rc;
    }
    // A full batch, or a record too large for its slots, first sends what is kept: records leave in
    // the order written, and the large one goes straight to the datagram BIO.
    if (k.count == kMaxDatagrams || len > kMaxDatagram) {
        auto sent = send(k);
        if (!sent) return 0;
        if (!*sent) {
            BIO_set_retry_write(b);
            return 0;
        }
    }
    if (len > kMaxDatagram) {
        const int rc = BIO_write_ex(next, data, len, written);
        BIO_copy_next_retry(b);
        return rc;
    }
    std::memcpy(k.data.get() + k.count * kMaxDatagram, data, len);
    k.lens[k.count++] = len;
    *written = len;
    return 1;
}

long ctrl(BIO* b, int cmd, long larg, void* parg) {
    if (cmd == BIO_CTRL_WPENDING) return static_cast<long>(Pending(b));
    if (cmd == BIO_CTRL_PENDING) return static_cast<long>(Unread(b));
    if (cmd == BIO_CTRL_FLUSH) {
        auto sent = send(*batchOf(b));
        if (!sent) return 0;
    }
    return BIO_ctrl(BIO_next(b), cmd, larg, parg);
}

int create(BIO* b) {
    BIO_set_data(b, new Batch);
    BIO_set_init(b, 1);
    return 1;
}

int destroy(BIO* b) {
    delete batchOf(b);
    BIO_set_data(b, nullptr);
    return 1;
}

const BIO_METHOD* method() {
    static const BIO_METHOD* m = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "datagram batch");
        if (!made) return static_cast<BIO_METHOD*>(nullptr);
        BIO_meth_set_write_ex(made, write);
        BIO_meth_set_read_ex(made, read);
        BIO_meth_set_ctrl(made, ctrl);
        BIO_meth_set_create(made, create);
        BIO_meth_set_destroy(made, destroy);
        return made;
    }();
    return m;
}

}  // namespace

BIO* New(BIO* next, int fd) {
    const BIO_METHOD* m = method();
    BIO* b = m ? BIO_new(m) : nullptr;
    if (!b) return nullptr;
    batchOf(b)->fd = fd;
    BIO_up_ref(next);
    BIO_push(b, next);
    return b;
}

void Gather(BIO* bio) {
    batchOf(bio)->gather = true;
}

kv::Result<bool> Flush(BIO* bio) {
    return send(*batchOf(bio));
}

std::size_t Pending(BIO* bio) {
    return batchOf(bio)->count - batchOf(bio)->head;
}

std::size_t Sends(BIO* bio) {
    return batchOf(bio)->sends;
}

std::size_t Segmented(BIO* bio) {
    return batchOf(bio)->segmented;
}

std::size_t Unread(BIO* bio) {
    return batchOf(bio)->inCount - batchOf(bio)->inHead;
}

std::size_t Receives(BIO* bio) {
    return batchOf(bio)->receives;
}

void WidenReceiveQueue(int fd) {
    const int bytes = kReceiveQueue;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace dgrambatch
