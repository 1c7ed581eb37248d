/*
 * Turns address text into raw network-order bytes, a port and a family flag, and back. A leading
 * bracket selects IPv6 when parsing, and formatting restores it, so printed text parses back to an
 * equal value.
 */
#include "web/socket_addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace lumivane::web {

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddr a;
  // The other twelve bytes stay zero; the defaulted equality compares all sixteen.
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> bytes, std::uint16_t port) {
  SocketAddr a;
  a.bytes_ = bytes;
  a.port_ = port;
  a.v6_ = true;
  return a;
}

namespace {
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five characters cap the value at 99999, so it cannot overflow before the range check: "65535"
  // passes, "65536" fails.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}
}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string ip(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    std::array<std::uint8_t, 16> b{};
    if (!port || inet_pton(AF_INET6, ip.c_str(), b.data()) != 1) return std::nullopt;
    return v6(b, *port);
  }
  // Unbracketed "::1:80" splits into "::1" and "80", and inet_pton then refuses "::1" as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string ip(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  std::array<std::uint8_t, 4> b{};
  if (!port || inet_pton(AF_INET, ip.c_str(), b.data()) != 1) return std::nullopt;
  return v4(b, *port);
}

bool SocketAddr::is_loopback() const noexcept {
  if (!v6_) return bytes_[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  // The buffer fits the longest text of either family; for IPv4 only the first four bytes are
  // read.
  inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  std::string ip = ip_string();
  if (v6_) return "[" + ip + "]:" + std::to_string(port_);
  return ip + ":" + std::to_string(port_);
}

}  // namespace lumivane::web
