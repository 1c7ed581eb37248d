#pragma once
// Where the local server can be reached: the machine's LAN address, the names its TLS
// certificate must carry, and the NetworkInfo record the dashboard shows (GET /api/network).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "json/reader.hpp"

namespace lumivane::api::network {

// The server's addresses and its TLS, LAN and authentication state. JSON keys in declaration
// order; an absent LAN URL is written as null.
struct NetworkInfo {
  std::string local_base_url;               // scheme://public_hostname[:port]
  std::string bridge_url;                   // local_base_url + "/v1"
  std::string loopback_bridge_url;          // scheme://127.0.0.1[:port]/v1
  std::optional<std::string> lan_base_url;  // only with serve_on_lan and a LAN address
  std::optional<std::string> lan_bridge_url;
  bool tls_enabled = false;
  bool tls_available = true;
  std::uint16_t effective_port = 0;  // the bound port
  bool serve_on_lan = false;
  std::string public_hostname;
  bool requires_auth = false;  // equals serve_on_lan
  static const json::Record& json_record();
  bool operator==(const NetworkInfo&) const = default;
};

// Finds the LAN address; replaceable so tests can pretend any network.
using LanIpSource = std::function<std::optional<std::string>()>;

// The IPv4 address (dotted decimal) of the interface the system would route public internet
// traffic through: a UDP socket "connected" to a public address (which sends nothing) tells
// its local address. None without such a route, for an IPv6 or a 127.x address.
std::optional<std::string> local_lan_ip();

// public_hostname, the application's own host name, "localhost", "127.0.0.1", plus the LAN
// address when serve_on_lan is on and one is found; sorted by bytes, without duplicates.
std::vector<std::string> cert_hostnames(const config::Settings& settings);
std::vector<std::string> cert_hostnames(const config::Settings& settings, const LanIpSource& lan_ip);

// "https" with tls_enabled, else "http"; the port is written unless it is the scheme's
// default (443 for https, 80 for http). The LAN address is looked up only with serve_on_lan.
NetworkInfo build_network_info(const config::Settings& settings, std::uint16_t port);
NetworkInfo build_network_info(const config::Settings& settings, std::uint16_t port, const LanIpSource& lan_ip);

}  // namespace lumivane::api::network
