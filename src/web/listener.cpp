/*
 * Opens listening TCP sockets and hands each one out in a move-only owner that closes it on
 * destruction. The IPv4 and IPv6 entry points build a socket address and share one bind routine,
 * which returns either a listener or an errno. The IPv4 path walks candidate ports and logs
 * unexpected failures, while the IPv6 path passes the errno back to its caller.
 */
#include "web/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "support/log.hpp"

namespace lumivane::web {

namespace {
// Bind failures are the server start's log lines.
constexpr std::string_view kLogTarget = "lumivane::server";
}  // namespace

BoundListener::~BoundListener() {
  if (fd_ >= 0) ::close(fd_);
}

BoundListener::BoundListener(BoundListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}

BoundListener& BoundListener::operator=(BoundListener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
  }
  return *this;
}

// Ownership passes to the caller, who must close the descriptor; the destructor then sees -1 and
// does nothing.
int BoundListener::release() { return std::exchange(fd_, -1); }

namespace {

std::string error_text(int err) { return std::system_category().message(err); }

// Binds one address: the listener, or the errno of the failure.
std::pair<std::optional<BoundListener>, int> try_bind(const sockaddr* sa, socklen_t sa_len, std::uint16_t port) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {std::nullopt, errno};
  const auto fail = [fd] {
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::pair<std::optional<BoundListener>, int>{std::nullopt, err};
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
  // IPv6 only: the IPv4 side has a listener of its own.
  if (sa->sa_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail();
  if (::bind(fd, sa, sa_len) != 0 || ::listen(fd, kListenBacklog) != 0) return fail();
  std::uint16_t bound = port;
  // Port 0 lets the kernel choose, so the real port is read back from the socket. If getsockname
  // fails, the listener still returns, with port 0.
  if (port == 0) {
    sockaddr_storage got{};
    socklen_t len = sizeof got;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0)
      bound = ntohs(got.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&got)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&got)->sin_port);
  }
  return {BoundListener(fd, bound), 0};
}

std::pair<std::optional<BoundListener>, int> try_bind(const in_addr& addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = addr;
  return try_bind(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, port);
}

}  // namespace

std::optional<BoundListener> bind_and_hold(std::string_view ip, const std::vector<std::uint16_t>& candidates) {
  in_addr addr{};
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  std::string ip_text(ip);
  if (::inet_pton(AF_INET, ip_text.c_str(), &addr) != 1) return std::nullopt;
  for (std::uint16_t port : candidates) {
    auto [listener, err] = try_bind(addr, port);
    if (listener) return std::move(listener);
    // A busy port is skipped silently; other errors are logged, and the loop still goes on. With
    // {8080, 8081} and 8080 taken, the result holds 8081.
    if (err == EADDRINUSE) continue;
    support::log_warn(kLogTarget, "bind " + ip_text + ":" + std::to_string(port) + " failed: " + error_text(err));
  }
  return std::nullopt;
}

LoopbackV6 bind_ipv6_loopback(std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_loopback;
  auto [listener, err] = try_bind(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, port);
  return LoopbackV6{std::move(listener), err};
}

// EADDRINUSE gives false: the loopback exists but the port is taken.
bool no_ipv6_loopback(int error) {
  return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT;
}

}  // namespace lumivane::web
