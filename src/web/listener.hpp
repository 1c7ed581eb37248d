#pragma once
// Listening sockets for the server, bound before the serve task takes them over.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lumivane::web {

// Connections the kernel completes before they are accepted. It caps this at
// net.core.somaxconn (4096 since Linux 5.4): thousands of clients that connect in the same
// instant wait in the queue instead of having their handshake dropped and retried a second
// later (or reset).
inline constexpr int kListenBacklog = 4096;

// A TCP socket (IPv4, or IPv6 only), bound and listening, owned until handed to the serve task.
class BoundListener {
 public:
  BoundListener() = default;
  BoundListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  ~BoundListener();
  BoundListener(BoundListener&& o) noexcept;
  BoundListener& operator=(BoundListener&& o) noexcept;
  BoundListener(const BoundListener&) = delete;
  BoundListener& operator=(const BoundListener&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Gives up ownership of the descriptor.
  int release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Binds the first candidate that can be bound on `ip` (dotted IPv4 text), with address
// reuse and a backlog of 1024. An address already in use moves on silently; any other error
// logs WARN "bind {addr}:{port} failed: {error}" and moves on. A candidate of 0 lets the
// system choose; the port it gave is the one reported. Binding never waits, so this is an
// ordinary function.
std::optional<BoundListener> bind_and_hold(std::string_view ip, const std::vector<std::uint16_t>& candidates);

// The IPv6 loopback listener beside the IPv4 one: [::1] at `port`, IPv6 only, with address
// reuse and the same backlog. `error` is the errno of a failure (nothing is logged here).
struct LoopbackV6 {
  std::optional<BoundListener> listener;
  int error = 0;
};
LoopbackV6 bind_ipv6_loopback(std::uint16_t port);

// Whether a failure of bind_ipv6_loopback says the machine has no IPv6 loopback at all (no
// IPv6, or no ::1 address), rather than that the port is taken or refused.
bool no_ipv6_loopback(int error);

}  // namespace lumivane::web
