#include "cli/internal/client/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/internal/client/terminal.h"
#include "common/jsontext/jsontext.h"
#include "common/jsontext/members.h"
#include "common/kv/files.h"
#include "common/kv/send_all.h"
#include "common/kv/socket_table.h"
#include "common/kv/unique_fd.h"
#include "common/tlv/tlv.h"

namespace client {

std::string Port;

namespace {

// The body of ProxyAuthRequest as kvcli has always laid it out; "proxy" gets the credentials.
constexpr std::string_view kProxyAuthBody = "{\n\t\t\"proxy\": {}\n\t}";

// A connection to the service: one exchange (dial, write, read) at a time. Its lock is never held
// during a prompt. Lock order: a connection's mu, then flightMu.
struct Connection {
    std::mutex mu;
    kv::UniqueFd fd;  // dialled at the first request, kept for the life of the process
    // The request whose reply the connection waits for; guarded by flightMu.
    std::optional<constants::Message> inFlight;
};

// The connection of every task, and the interrupt path's own (see UseOwnConnection).
Connection shared;
Connection own;
// Which connection a thread's requests use.
thread_local Connection* current = &shared;

// Guards the shared connection's inFlight and the end of its use (leaf lock).
std::mutex flightMu;
// Set once the interrupt path has taken over: the shared connection takes no new request.
bool sharedClosed = false;
// Never notified: what waits on it waits until the process ends.
std::condition_variable sharedShut;

kv::Result<void> initTCPConnection(Connection& c) {
    if (Port.empty()) Port = fmt::format(":{}", kServicePort);
    auto colon = Port.rfind(':');
    std::string host = colon == std::string::npos ? Port : Port.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : Port.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return std::unexpected(kv::Error(fmt::format("{}: {}", kErrConnect, ::gai_strerror(rc))));
    int lastErr = ECONNREFUSED;
    for (addrinfo* a = res; a; a = a->ai_next) {
        kv::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) {
            lastErr = errno;
            continue;
        }
        if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) == 0) {
            c.fd = std::move(fd);
            ::freeaddrinfo(res);
            return {};
        }
        lastErr = errno;
    }
    ::freeaddrinfo(res);
    return std::unexpected(kv::Error(fmt::format("{}: {}", kErrConnect, kv::ErrnoText(lastErr)), lastErr));
}

// How long the service may take to accept a connection before kvcli gives up telling its owner.
constexpr auto kAcceptWait = std::chrono::seconds(10);

// Checks who holds the other end of a connection to the service's port; a connection to any other
// port (a test's stand-in service) passes unchecked. The error is the text to show the user.
kv::Result<void> checkServiceEnd(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
        return kv::Fail(fmt::format("{}: getpeername: {}", kErrConnect, kv::ErrnoText(errno)));
    std::uint16_t port = 0;
    char host[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
        port = ntohs(a.sin_port);
        ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    } else if (peer.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
        port = ntohs(a.sin6_port);
        ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    }
    if (port != kServicePort) return {};
    const std::string where =
        peer.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);

    kv::SocketTable table;
    const auto deadline = std::chrono::steady_clock::now() + kAcceptWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto end = table.Lookup(fd);
        if (!end) return kv::Fail(fmt::format(kErrPortOwnerUnknown, where, end.error().message));
        if (end->self) return kv::Fail(fmt::format(kErrPortSelf, where));
        if (!end->found)
            return kv::Fail(
                fmt::format(kErrPortOwnerUnknown, where, "the kernel knows no socket at the other end"));
        // Another user's socket, also one still in its listener's queue: kernels that cannot tell the
        // owner of such a socket report 0, never another uid.
        if (end->uid != 0) return kv::Fail(fmt::format(kErrPortHeld, where, end->uid));
        if (end->Held()) return {};
        // Not taken yet: still in the queue of a listener that has not accepted it (and whose owner
        // is not known until it does).
        if (end->inode != 0 || (end->state != TCP_ESTABLISHED && end->state != TCP_SYN_RECV))
            return kv::Fail(fmt::format(kErrPortClosed, where));
        if (std::chrono::steady_clock::now() >= deadline)
            return kv::Fail(fmt::format(kErrPortNotTaken, where, kAcceptWait.count()));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

// Closes a refused connection with a reset (SO_LINGER 0), so that neither end waits in TIME-WAIT.
// An orderly close would leave one there, and when it is the end at the service's port (a
// connection to itself, or a listener that closed its end first) it keeps a new KRService from
// binding the port for a minute: a time-wait socket of a program that did not set SO_REUSEADDR
// blocks the service's bind even with SO_REUSEADDR.
void closeWithReset(kv::UniqueFd& fd) {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.Reset();
}

// The frame key is readable by root and the group "koravel" only. A user who cannot read it signs
// with another key, and the service closes every connection of a user outside the group: the run
// ends at once with a message that says who may use kvcli, in place of a bare read or write error.
void checkFrameKeyReadable() {
    // Opened as the key is read (kv::OpenRegularFile): a FIFO at the path does not hold kvcli up.
    auto key = kv::OpenRegularFile(tlv::kFrameKeyFile);
    if (key || key.error().code != EACCES) return;  // readable, or missing or broken (the built-in key)
    Print(
        fmt::format("Error: only root and members of the group \"koravel\" may use kvcli ({} cannot be "
                    "read: {})\n",
                    tlv::kFrameKeyFile, kv::ErrnoText(EACCES)));
    Exit(1);
}

// Marks the shared connection's exchange of `code` for the interrupt path, for as long as the
// exchange lasts. Once the interrupt path has taken over, a new exchange never starts: the task
// that asks for it waits here until the process ends.
class InFlight {
  public:
    InFlight(Connection& c, constants::Message code) : c_(&c == &shared ? &c : nullptr) {
        if (!c_) return;
        std::unique_lock lock(flightMu);
        sharedShut.wait(lock, [] { return !sharedClosed; });
        c_->inFlight = code;
    }
    ~InFlight() {
        if (!c_) return;
        std::lock_guard lock(flightMu);
        c_->inFlight.reset();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

  private:
    Connection* c_;
};

// One request and its reply on this thread's connection, atomic with respect to the other task.
kv::Result<std::string> exchangeOnce(constants::Message code, std::string_view json) {
    Connection& c = *current;
    std::lock_guard lock(c.mu);
    if (!c.fd) {
        if (&c == &shared) {
            checkFrameKeyReadable();
            if (auto r = initTCPConnection(c); !r) {
                Print(fmt::format("Error: {}\n", r.error().message));
                Exit(1);
            }
        } else if (auto r = initTCPConnection(c); !r) {
            // The interrupt path goes on to its end: the process does not end with status 1 here.
            return std::unexpected(r.error());
        }
        // Nothing is written to a program that is not root's service: the connection is closed
        // unused and the run ends, on the interrupt path too (the terminal as it was first).
        if (auto r = checkServiceEnd(c.fd.Get()); !r) {
            closeWithReset(c.fd);
            if (&c != &shared) RestoreTerminal();
            Print(fmt::format("Error: {}\n", r.error().message));
            Exit(1);
        }
    }
    auto frame = tlv::Encode(static_cast<std::uint8_t>(code), json);
    if (!frame) return std::unexpected(frame.error());
    InFlight flight(c, code);
    // A service that has gone away gives an error, not SIGPIPE.
    if (auto w = kv::SendAll(c.fd.Get(), *frame); !w) return std::unexpected(w.error());
    auto reply = tlv::ReadTlvData(c.fd.Get());
    if (!reply) return std::unexpected(reply.error());
    auto decoded = tlv::Decode(*reply);
    return decoded.text;
}

}  // namespace

std::int64_t StatusOf(std::string_view json) {
    auto j = jsontext::Parse(json);
    if (!j) return 0;
    std::int64_t status = 0;
    jsontext::Members(*j, "reply").Int("status", status);
    return status;
}

kv::Result<std::string> RequestOk(constants::Message code, std::string_view json) {
    auto reply = Request(code, json);
    if (!reply) return reply;
    if (auto status = StatusOf(*reply); status != 0)
        return kv::Fail(constants::String(static_cast<constants::Status>(status)));
    return reply;
}

std::optional<constants::Message> UseOwnConnection() {
    std::lock_guard lock(flightMu);
    sharedClosed = true;
    current = &own;
    return shared.inFlight;
}

[[noreturn]] void Exit(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

kv::Result<std::string> Request(constants::Message code, std::string_view json) {
    // The request repeated after 562 is this exchange's own, never one of the other task.
    const std::string request(json);
    for (;;) {
        auto reply = exchangeOnce(code, request);
        if (!reply) return reply;
        if (StatusOf(*reply) != static_cast<std::int64_t>(constants::Status::API_PROXY_SERV_NEED_AUTH))
            return reply;

        // handleProxyNeedAuth
        Print(kPromptProxy);
        Print(kPromptProxyUser);
        std::string user = ReadWord().value_or("");
        std::string pass = ReadSecret(kPromptProxyPass).value_or("");
        nlohmann::ordered_json cred = {{"tempProxyUsername", user}, {"tempProxyPassword", pass}};
        auto body = jsontext::Set(kProxyAuthBody, "proxy",
                                  cred.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (!body) return std::unexpected(body.error());
        auto authReply = Request(constants::Message::ProxyAuthRequest, *body);
        if (!authReply) return authReply;
        if (StatusOf(*authReply) == 0) continue;
        std::string msg;
        if (auto j = jsontext::Parse(*authReply)) {
            if (const auto* content = jsontext::Members(*j, "reply").Find("content"))
                jsontext::Members(*content, "content").Text("defaultMessage", msg);
        }
        return kv::Fail(msg.empty() ? std::string(kErrProxyAuth) : msg);
    }
}

}  // namespace client
