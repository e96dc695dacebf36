#include "service/pkg/dgrambatch/dgrambatch.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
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
    std::atomic<std::size_t> sends{0};  // read by anyone (statistics)
    std::size_t lens[kMaxDatagrams] = {};
    std::unique_ptr<std::uint8_t[]> data =
        std::make_unique_for_overwrite<std::uint8_t[]>(kMaxDatagrams * kMaxDatagram);
    // Datagrams read by one recvmmsg: in[inHead] is the next one the library gets. The room is made
    // at the first batched read; only the pages datagrams reach are used.
    std::size_t inHead = 0;
    std::size_t inCount = 0;
    std::atomic<std::size_t> receives{0};
    std::size_t inLens[kMaxDatagrams] = {};
    std::unique_ptr<std::uint8_t[]> in;
};

Batch* batchOf(BIO* b) {
    return static_cast<Batch*>(BIO_get_data(b));
}

// What is kept goes out: true when nothing is left.
kv::Result<bool> send(Batch& k) {
    while (k.head < k.count) {
        mmsghdr msgs[kMaxDatagrams];
        iovec iovs[kMaxDatagrams];
        const std::size_t n = k.count - k.head;
        for (std::size_t i = 0; i < n; ++i) {
            iovs[i] = {k.data.get() + (k.head + i) * kMaxDatagram, k.lens[k.head + i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        k.sends.fetch_add(1, std::memory_order_relaxed);
        const int sent = ::sendmmsg(k.fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return false;
            const int err = errno;
            k.head = k.count = 0;
            return kv::FailErrno("sendmmsg", err);
        }
        k.head += static_cast<std::size_t>(sent);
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
        k.receives.fetch_add(1, std::memory_order_relaxed);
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
    if (cmd == BIO_CTRL_WPENDING) return static_cast<long>(batchOf(b)->count - batchOf(b)->head);
    if (cmd == BIO_CTRL_PENDING) return static_cast<long>(batchOf(b)->inCount - batchOf(b)->inHead);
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
    return batchOf(bio)->sends.load(std::memory_order_relaxed);
}

std::size_t Unread(BIO* bio) {
    return batchOf(bio)->inCount - batchOf(bio)->inHead;
}

std::size_t Receives(BIO* bio) {
    return batchOf(bio)->receives.load(std::memory_order_relaxed);
}

void WidenReceiveQueue(int fd) {
    const int bytes = kReceiveQueue;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace dgrambatch
