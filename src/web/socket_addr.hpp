#pragma once
// The remote (or local) end of a TCP connection: an IPv4 or IPv6 address and a port.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumivane::web {

class SocketAddr {
 public:
  SocketAddr() = default;  // 0.0.0.0:0

  static SocketAddr v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddr v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port);
  // "127.0.0.1:8787" or "[::1]:8787"; nullopt for anything else.
  static std::optional<SocketAddr> parse(std::string_view text);

  bool is_v6() const noexcept { return v6_; }
  std::uint16_t port() const noexcept { return port_; }
  // IPv4: the first four bytes; IPv6: all sixteen.
  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

  // An IPv4 address of 127.0.0.0/8, or the IPv6 address ::1. An IPv4 address written in
  // IPv6 form (::ffff:127.0.0.1) is not loopback.
  bool is_loopback() const noexcept;

  // "127.0.0.1", "::1"
  std::string ip_string() const;
  // "127.0.0.1:8787", "[::1]:8787"
  std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::uint16_t port_ = 0;
  bool v6_ = false;
};

}  // namespace lumivane::web
