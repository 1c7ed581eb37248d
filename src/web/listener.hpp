#pragma once
// Listening sockets for the server, bound before the serve task takes them over.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lumivane::web {

inline constexpr int kListenBacklog = 1024;

// An IPv4 TCP socket, bound and listening, owned until handed to the serve task.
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

}  // namespace lumivane::web
