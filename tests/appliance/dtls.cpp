/*
 * Serves the DTLS side of the test appliance's tunnel, one client at a time. Start binds the UDP
 * socket and runs listen on a thread; listen answers hellos statelessly until one brings a valid
 * cookie, then gives that client a connected socket and a thread running serve, ending the session
 * before it. serve finishes the handshake, checks the first record as a CONNECT request and then
 * relays records, each a 4-byte length and a body, between the link and the TUN device. Configured
 * faults can refuse, silence or drop chosen sessions. Both threads watch the shared stop signal,
 * and a session also watches its own.
 */
#include "tests/appliance/dtls.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "service/pkg/dgrambatch/dgrambatch.h"
#include "service/pkg/tunoffload/tunoffload.h"
#include "service/pkg/tunpipe/tunpipe.h"
#include "tests/appliance/http_message.h"

namespace appliance {

namespace {

constexpr std::string_view kRequestProtocol = "3.0";
constexpr std::string_view kRequestService = "KORAVEL";
// Both limits count from the start of the session: the handshake may take 10 s, and the request
// must be in by 15 s, so a handshake done at 9 s leaves 6 s for it.
constexpr int kHandshakeMs = 10'000;
constexpr int kRequestMs = 5'000;

// Shared by the whole process and renewed by each Start, which makes cookies handed out earlier
// invalid.
unsigned char gCookieSecret[32];

int makeCookie(SSL* ssl, unsigned char* cookie, unsigned int* len) {
    // The cookie binds the client's address: HMAC-SHA256 of it under a secret made at start.
    BIO_ADDR* peer = BIO_ADDR_new();
    BIO_dgram_get_peer(SSL_get_rbio(ssl), peer);
    unsigned char raw[32];
    // In: the room in raw; out: the address size, 4 bytes for IPv4 or 16 for IPv6. With the 2-byte
    // port the HMAC then covers 6 or 18 bytes, which data holds.
    size_t rawLen = sizeof raw;
    BIO_ADDR_rawaddress(peer, raw, &rawLen);
    unsigned short port = BIO_ADDR_rawport(peer);
    BIO_ADDR_free(peer);
    unsigned char data[34];
    std::memcpy(data, raw, rawLen);
    std::memcpy(data + rawLen, &port, sizeof port);
    unsigned int out = 0;
    HMAC(EVP_sha256(), gCookieSecret, sizeof gCookieSecret, data, rawLen + sizeof port, cookie, &out);
    *len = out;
    return 1;
}

// Nothing is stored per client: the cookie is computed again from the sender's address and
// compared, so a hello sent from another address or port fails. The length is tested first because
// the comparison reads len bytes of both buffers.
int checkCookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
    unsigned char want[EVP_MAX_MD_SIZE];
    unsigned int wantLen = 0;
    makeCookie(ssl, want, &wantLen);
    return len == wantLen && CRYPTO_memcmp(cookie, want, len) == 0;
}

double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Puts the body's length before it as 4 bytes, high byte first: "pong" becomes 00 00 00 04 and the
// four letters.
std::string lv(std::string_view body) {
    std::string r(4, '\0');
    const auto n = static_cast<uint32_t>(body.size());
    r[0] = static_cast<char>(n >> 24);
    r[1] = static_cast<char>(n >> 16);
    r[2] = static_cast<char>(n >> 8);
    r[3] = static_cast<char>(n);
    r.append(body);
    return r;
}

// Tells whether a fault meant for the first `count` sessions hits this one: with 2 it hits
// sessions 1 and 2 but not 3, with 0 none from 1 up, and a negative count hits every session.
bool applies(int count, int session) {
    return count < 0 || session <= count;
}

// Waits for `events` on fd, the app's stop or the session's stop; false on a stop or the time-out.
bool waitFor(int fd, short events, const StopSignal& a, const StopSignal& b, int timeoutMs) {
    pollfd p[3] = {{fd, events, 0}, {a.Fd(), POLLIN, 0}, {b.Fd(), POLLIN, 0}};
    int n = ::poll(p, 3, timeoutMs);
    return n > 0 && !p[1].revents && !p[2].revents;
}

}  // namespace

DtlsListener::DtlsListener(const DtlsOptions& options, ContextSource tls, int tunFd, Recorder& requests,
                           Event event, const StopSignal& stop)
    : options_(options),
      tls_(std::move(tls)),
      tunFd_(tunFd),
      requests_(requests),
      event_(std::move(event)),
      stop_(stop) {}

DtlsListener::~DtlsListener() {
    // The listening thread goes first, so that no new session can replace current_ or session_
    // below. It waits without a time limit, so the stop signal must be triggered before
    // destruction or this join blocks.
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(mu_);
        if (current_) current_->Trigger();
    }
    if (session_.joinable()) session_.join();
}

kv::Result<std::unique_ptr<DtlsListener>> DtlsListener::Start(const DtlsOptions& options, ContextSource tls,
                                                              int tunFd, Recorder& requests, Event event,
                                                              const StopSignal& stop) {
    RAND_bytes(gCookieSecret, sizeof gCookieSecret);
    std::unique_ptr<DtlsListener> l(
        new DtlsListener(options, std::move(tls), tunFd, requests, std::move(event), stop));
    sockaddr_storage ss{};
    socklen_t len = 0;
    // The host must be a numeric address: inet_pton tries IPv4, then IPv6, and a name such as
    // "localhost" matches neither and fails.
    if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        inet_pton(AF_INET, options.host.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(options.port);
        len = sizeof *a4;
    } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
               inet_pton(AF_INET6, options.host.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(options.port);
        len = sizeof *a6;
    } else {
        return kv::Fail("bad DTLS listen address " + options.host);
    }
    l->fd_ = UniqueFd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Needed here as well as on the per-client sockets: Linux lets several UDP sockets bind one
    // address and port only if each of them has the option.
    int on = 1;
    ::setsockopt(l->fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!l->fd_ || ::bind(l->fd_.Get(), reinterpret_cast<sockaddr*>(&ss), len) < 0)
        return kv::FailErrno("bind DTLS " + options.host, errno);
    ::getsockname(l->fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    // Read back from the socket, so that with a requested port of 0 the port chosen by the kernel
    // is known.
    l->port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    // The thread starts last, once the socket and port are set. It uses the raw pointer, which
    // stays valid when the unique_ptr is moved to the caller, and the destructor joins it.
    DtlsListener* self = l.get();
    l->thread_ = std::jthread([self] { self->listen(); });
    return l;
}

void DtlsListener::listen() {
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&local), &localLen);
    while (!stop_.Triggered()) {
        if (WaitFd(fd_.Get(), POLLIN, stop_, -1) != IoStatus::kOk) break;
        // Asked for again on each round, and only its certificate and key are copied, into a new
        // DTLS context.
        auto tls = tls_();
        std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(DTLS_server_method()), SSL_CTX_free);
        if (!tls || !ctx || SSL_CTX_use_certificate(ctx.get(), SSL_CTX_get0_certificate(tls.get())) != 1 ||
            SSL_CTX_use_PrivateKey(ctx.get(), SSL_CTX_get0_privatekey(tls.get())) != 1) {
            ERR_clear_error();
            // Takes the waiting datagram off the socket; left there, it would wake the loop again
            // at once and make it spin.
            char drop[2048];
            (void)::recv(fd_.Get(), drop, sizeof drop, 0);
            continue;
        }
        SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION);
        SSL_CTX_set_cookie_generate_cb(ctx.get(), makeCookie);
        SSL_CTX_set_cookie_verify_cb(ctx.get(), checkCookie);
        std::shared_ptr<SSL> ssl(SSL_new(ctx.get()), SSL_free);
        // BIO_NOCLOSE because fd_ owns the socket. The BIO itself passes to the SSL, which serves
        // reads and writes with it and frees it.
        BIO* bio = BIO_new_dgram(fd_.Get(), BIO_NOCLOSE);
        SSL_set_bio(ssl.get(), bio, bio);
        SSL_set_options(ssl.get(), SSL_OP_COOKIE_EXCHANGE);
        BIO_ADDR* client = BIO_ADDR_new();
        // Handles one hello without keeping state for its sender. Only a positive result means the
        // cookie was verified, and then this SSL goes on with the handshake in serve.
        int rc = DTLSv1_listen(ssl.get(), client);
        ERR_clear_error();
        if (rc <= 0) {
            BIO_ADDR_free(client);
            continue;  // a hello without a valid cookie got its HelloVerifyRequest, or junk was dropped
        }
        sockaddr_storage peer{};
        socklen_t peerLen = 0;
        size_t addrLen = 0;
        if (BIO_ADDR_family(client) == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&peer);
            a->sin_family = AF_INET;
            // Already in network byte order, so no htons here.
            a->sin_port = BIO_ADDR_rawport(client);
            addrLen = sizeof a->sin_addr;
            BIO_ADDR_rawaddress(client, &a->sin_addr, &addrLen);
            peerLen = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
            a->sin6_family = AF_INET6;
            a->sin6_port = BIO_ADDR_rawport(client);
            addrLen = sizeof a->sin6_addr;
            BIO_ADDR_rawaddress(client, &a->sin6_addr, &addrLen);
            peerLen = sizeof *a;
        }
        BIO_ADDR_free(client);
        // The client's own socket: the kernel gives its datagrams to the connected one.
        UniqueFd own(::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int on = 1;
        ::setsockopt(own.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The same local address as the listener, so the client sees its replies come from the
        // port it wrote to; connecting ties the socket to this one peer. On failure the client is
        // dropped and listening goes on.
        if (!own || ::bind(own.Get(), reinterpret_cast<sockaddr*>(&local), localLen) < 0 ||
            ::connect(own.Get(), reinterpret_cast<sockaddr*>(&peer), peerLen) < 0)
            continue;
        // Moves the SSL from the listening socket to the client's own, so the session no longer
        // reads other clients' hellos. The UniqueFd keeps ownership, hence BIO_NOCLOSE again.
        BIO_set_fd(SSL_get_rbio(ssl.get()), own.Get(), BIO_NOCLOSE);
        BIO_ctrl(SSL_get_rbio(ssl.get()), BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);

        int session = ++sessions_;
        auto mine = std::make_shared<StopSignal>();
        {
            std::lock_guard lock(mu_);
            // A new client takes over: the earlier session is told to stop, then joined below, so
            // two sessions never use the TUN device at once. The lock guards current_, which the
            // destructor reads too.
            if (current_) current_->Trigger();
            current_ = mine;
        }
        if (session_.joinable()) session_.join();
        // The thread holds its own references to the SSL and the stop signal and owns the socket,
        // so all three last as long as serve runs. The listener must outlive it, which the
        // destructor's join ensures.
        session_ = std::jthread([this, ssl, fd = std::move(own), session, mine]() mutable {
            serve(ssl, std::move(fd), session, mine);
        });
    }
}

void DtlsListener::serve(std::shared_ptr<SSL> sslHolder, UniqueFd fd, int session,
                         std::shared_ptr<StopSignal> mine) {
    SSL* ssl = sslHolder.get();
    auto event = [&](nlohmann::ordered_json e) { event_(session, std::move(e)); };
    const auto start = std::chrono::steady_clock::now();
    auto elapsedMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    // The rest of the handshake.
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, so an old entry could make a
        // plain "want read" look like a failure.
        ERR_clear_error();
        int rc = SSL_accept(ssl);
        if (rc == 1) break;
        int e = SSL_get_error(ssl, rc);
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || elapsedMs() > kHandshakeMs) {
            char buf[256];
            ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
            event({{"event", "dtls-handshake-failed"}, {"reason", std::string(buf)}});
            return;
        }
        timeval tv{};
        int wait = 200;
        // Waits as long as DTLS's retransmission timer has left. The added 1 ms makes up for the
        // rounding down: 999,500 us gives 999 + 1 = 1000 ms, so the wait does not end just before
        // the timer.
        if (DTLSv1_get_timeout(ssl, &tv) == 1)
            wait = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000) + 1;
        if (!waitFor(fd.Get(), e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, stop_, *mine, wait)) {
            if (stop_.Triggered() || mine->Triggered()) return;
            // After a plain time-out this resends the last flight if its timer has run out, since
            // UDP may have lost it.
            DTLSv1_handle_timeout(ssl);
        }
    }
    event({{"event", "dtls-handshake"}, {"cipher", SSL_get_cipher_name(ssl)}});

    // Larger than the 16 KB of plaintext a record can hold, so one read takes a whole record.
    std::string buf(70'000, '\0');
    // Reads one record: its size, 0 when none waits, -1 at the end of the link.
    auto readRecord = [&]() -> int {
        ERR_clear_error();
        int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n > 0) return n;
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
        return -1;
    };
    auto send = [&](std::string_view record) {
        ERR_clear_error();
        return SSL_write(ssl, record.data(), static_cast<int>(record.size())) > 0;
    };

    // The tunnel-mode request: the first record.
    int n = 0;
    while ((n = readRecord()) == 0) {
        // Waits in steps of 200 ms; a step that merely times out goes round again, while a stop or
        // the overall limit ends the session.
        if (elapsedMs() > kHandshakeMs + kRequestMs || !waitFor(fd.Get(), POLLIN, stop_, *mine, 200)) {
            if (stop_.Triggered() || mine->Triggered() || elapsedMs() > kHandshakeMs + kRequestMs) {
                event({{"event", "dtls-closed"}, {"reason", "no request"}});
                return;
            }
        }
    }
    if (n < 0) {
        event({{"event", "dtls-closed"}, {"reason", "no request"}});
        return;
    }
    // The request must fit in one record, as the parser gets no more data than this first one.
    RequestParser parser;
    parser.Append(std::string_view(buf.data(), static_cast<size_t>(n)));
    HttpRequest req;
    std::string problem;
    if (parser.Next(req) != ParseStatus::kDone) {
        problem = "not a tunnel-mode request";
    } else {
        auto record = RequestRecord(req, unixNow());
        record["transport"] = "dtls";
        // Written before the checks, so refused requests appear in the record too.
        requests_.Write(record);
        if (req.method != "CONNECT" || req.target != "localhost:0") {
            problem = "not a tunnel-mode request";
        } else if (req.Header("x-sslvpn-protocol") != kRequestProtocol) {
            problem = "X-SSLVPN-PROTOCOL is not 3.0";
        } else if (req.Header("x-sslvpn-service") != kRequestService) {
            problem = "X-SSLVPN-SERVICE is not KORAVEL";
        } else if (req.Header("proxy-authorization").empty()) {
            // The checks stop at the first problem, whose text becomes both the event's reason and
            // the body of the 403. Unless a session id is configured, any non-empty value passes.
            problem = "no session id in Proxy-Authorization";
        } else if (!options_.faults.session.empty() &&
                   req.Header("proxy-authorization") != options_.faults.session) {
            problem = "unknown session id";
        }
    }
    // A real problem takes precedence: the fault applies only to requests that would have been
    // accepted. With refuse set to 2, valid requests of sessions 1 and 2 get the 403 and session 3
    // gets through.
    const bool fault = problem.empty() && applies(options_.faults.refuse, session);
    if (!problem.empty() || fault) {
        const std::string reason = fault ? "forbidden" : problem;
        event({{"event", fault ? "dtls-fault" : "dtls-refused"}, {"reason", reason}});
        send(BuildResponse(403, {{"Content-Type", "text/plain"}}, reason, true));
        SSL_shutdown(ssl);
        return;
    }
    const bool noPong = applies(options_.faults.noPong, session);
    // 0 turns the drop off. The time runs from the start of serve, so with 3000 ms and a handshake
    // of 200 ms about 2800 ms remain.
    const int dropAfter = options_.faults.dropAfterMs > 0 && applies(options_.faults.dropTimes, session)
                              ? options_.faults.dropAfterMs
                              : 0;
    event({{"event", "dtls-accepted"}, {"noPong", noPong}, {"dropAfterMs", dropAfter}});

    uint64_t recordsIn = 0, recordsOut = 0, pings = 0, pongs = 0, toTun = 0, bad = 0;
    // Counted by the thread that reads the device at the time.
    std::atomic<uint64_t> fromTun{0};
    // Stays "stopped" only when a stop signal ends the loop; every other exit sets its own reason.
    std::string reason = "stopped";
    dgrambatch::WidenReceiveQueue(fd.Get());
    // The records of a turn leave together at its end (one sendmmsg), and the datagrams waiting are
    // read with one recvmmsg, as the client does.
    BIO* batch = dgrambatch::New(SSL_get_rbio(ssl), fd.Get());
    // Without the batch BIO the plain datagram BIO stays in place, and the loop below works
    // without gathering.
    if (batch) {
        SSL_set_bio(ssl, batch, batch);
        dgrambatch::Gather(batch);
    }
    // The TUN device's side runs on a thread of its own, as the stream's does: it reads the device
    // (splitting super-packets of a device with offloads) into batches of frames, each sent here as
    // one record, and writes the packets this loop hands it (merging a TCP flow's segments on such a
    // device). While the device is quiet this loop reads and writes it itself.
    UniqueFd pipeNews(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Declared after fromTun and pipeNews, which its callback and options refer to, so that it is
    // destroyed before them.
    std::unique_ptr<tunpipe::Pipe> pipe;
    if (tunFd_ >= 0 && pipeNews) {
        tunpipe::Options o;
        o.fd = tunFd_;
        ifreq ifr{};
        // Asks the device itself whether its packets carry a virtio-net header, because the
        // descriptor was opened elsewhere and the pipe must know the format.
        o.vnetHdr = ::ioctl(tunFd_, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) != 0;
        o.headroom = 4;
        // Fills the 4 bytes of headroom before each packet with its length, high byte first, so
        // packet and prefix go out without a copy: 1400 bytes get 00 00 05 78. Relaxed order is
        // enough, as the counter guards no other data.
        o.frame = [&fromTun](uint8_t* head, tunpipe::ByteView packet) {
            const auto n = static_cast<uint32_t>(packet.size());
            head[0] = static_cast<uint8_t>(n >> 24);
            head[1] = static_cast<uint8_t>(n >> 16);
            head[2] = static_cast<uint8_t>(n >> 8);
            head[3] = static_cast<uint8_t>(n);
            fromTun.fetch_add(1, std::memory_order_relaxed);
            return true;
        };
        o.notifyFd = pipeNews.Get();
        pipe = std::make_unique<tunpipe::Pipe>(std::move(o));
        // If the pipe cannot start, the session goes on without a device: pings are still answered
        // and packets are discarded.
        if (!pipe->Start()) pipe.reset();
    }
    // Room the device thread keeps for one record's packets before a read.
    constexpr size_t kRecordRoom = 18 * 1024;
    // The frames of this loop's own device reads: room for a super-packet's.
    std::vector<uint8_t> ownFrames(tunoffload::kReadSize + 64 * 4);
    // Sends frames (4-byte length and packet each), one record a frame.
    auto sendFrames = [&](tunpipe::ByteView frames) {
        // Steps from frame to frame by the length in front, so a 1400-byte packet moves pos by
        // 1404. The caller must pass whole frames, since only the 4-byte prefix is checked against
        // the end. A failed send loses that packet and is not counted.
        for (size_t pos = 0; pos + 4 <= frames.size();) {
            const uint8_t* b = frames.data() + pos;
            const size_t len = 4 + (size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3]);
            if (send(std::string_view(reinterpret_cast<const char*>(b), len))) ++recordsOut;
            pos += len;
        }
    };
    tunpipe::PollWait pollWait;
    bool readBlocked = false;  // the device thread has no room for another record's packets
    for (;;) {
        if (dropAfter > 0 && elapsedMs() >= dropAfter) {
            reason = "dropped";  // silent from here on, without close_notify, as a lost link
            break;
        }
        if (pipe) {
            if (pipe->Failure()) {
                reason = "TUN device failed";
                break;
            }
            // Reading resumes only once the device side has room again.
            if (readBlocked && pipe->Reserve(kRecordRoom)) readBlocked = false;
            // Consumed hands the space back, so it comes after the frames are sent and the view is
            // no longer used.
            for (auto out = pipe->Outgoing(); !out.empty(); out = pipe->Outgoing()) {
                sendFrames(out);
                pipe->Consumed(out.size());
            }
        }
        // A socket that took only part of the records keeps the rest until it has room.
        const bool full = batch && !dgrambatch::Flush(batch).value_or(true);
        // While reading is blocked POLLIN is left out, as waiting datagrams would end every poll
        // at once; the pipe's event then wakes the loop. POLLOUT is asked for only when records
        // are held back. poll skips negative descriptors, so a missing pipe needs no special case.
        pollfd p[5] = {{fd.Get(), static_cast<short>((readBlocked ? 0 : POLLIN) | (full ? POLLOUT : 0)), 0},
                       {stop_.Fd(), POLLIN, 0},
                       {mine->Fd(), POLLIN, 0},
                       {pipeNews.Get(), POLLIN, 0},
                       {pipe ? pipe->ReadFd() : -1, POLLIN, 0}};
        // Datagrams already taken from the socket are read without waiting for it.
        const bool unread = !readBlocked && batch && dgrambatch::Unread(batch) > 0;
        // No wait when datagrams are already in the batch, since the socket would not signal them
        // again; 20 ms when a drop is due, so it happens close to its time; otherwise 500 ms.
        int rc = pollWait.Poll(p, 5, unread ? 0 : dropAfter > 0 ? 20 : 500);
        if (rc < 0 && errno != EINTR) {
            reason = "poll failed";
            break;
        }
        if (p[1].revents || p[2].revents) break;
        if (p[3].revents) {
            // Reading resets the eventfd's counter; otherwise it would stay readable and each poll
            // would return at once.
            uint64_t v;
            (void)!::read(pipeNews.Get(), &v, sizeof v);
        }
        if (p[4].fd >= 0 && p[4].revents) {
            auto framed = pipe->ReadHere(ownFrames, pollWait.Slept());
            if (!framed) {
                reason = "TUN device failed";
                break;
            }
            sendFrames(tunpipe::ByteView(ownFrames.data(), *framed));
        }
        if (readBlocked) continue;
        bool ended = false;
        for (;;) {
            // Room is reserved before the read because a decrypted record cannot be put back. If
            // there is none, the record stays queued until a later turn.
            if (pipe && !pipe->Reserve(kRecordRoom)) {
                readBlocked = true;
                break;
            }
            int got = readRecord();
            if (got == 0) break;
            if (got < 0) {
                // The flag is set when the peer's close_notify arrived, which tells an orderly
                // close from a broken link.
                reason = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) ? "client closed" : "link error";
                ended = true;
                break;
            }
            ++recordsIn;
            const auto size = static_cast<size_t>(got);
            const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
            const size_t len =
                size >= 4 ? (size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3]) : 0;
            // The prefix must match the rest of the record exactly: 8 bytes with a length of 4 are
            // good, 8 with a length of 5 are bad. Bad records are counted and skipped without
            // ending the session.
            if (size < 4 || len != size - 4) {
                ++bad;
                continue;
            }
            std::string_view body(buf.data() + 4, len);
            // Cannot be confused with a tunnelled packet: an IP packet starts with version 4 or 6
            // in its high four bits, while "p" is 0x70. With noPong the ping is still counted but
            // gets no answer.
            if (body == "ping") {
                ++pings;
                if (!noPong && send(lv("pong"))) ++pongs;
                continue;
            }
            if (!pipe || body.empty()) continue;
            // A read reserved room for its packets; a packet without room is lost, as on a link.
            (void)pipe->Push(tunpipe::ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        }
        // With nothing else to do, a lone packet goes to the device from here.
        if (pipe && !pipe->Publish(!readBlocked && !(batch && dgrambatch::Unread(batch) > 0) &&
                                   pipe->Outgoing().empty())) {
            reason = "TUN device failed";
            ended = true;
        }
        if (ended) break;
    }
    if (pipe) {
        // Stopped before the counters are read for the closing event.
        pipe->Stop();
        toTun = pipe->PacketsToDevice();
    }
    // Only a stop or a takeover by a newer client says goodbye with close_notify; a simulated drop
    // must stay silent, and the other endings leave without one too.
    if (reason == "stopped") SSL_shutdown(ssl);
    event({{"event", "dtls-closed"},
           {"reason", reason},
           {"recordsIn", recordsIn},
           {"recordsOut", recordsOut},
           {"pings", pings},
           {"pongs", pongs},
           {"packetsToTun", toTun},
           {"packetsFromTun", fromTun.load()},
           {"badRecords", bad}});
}

}  // namespace appliance
