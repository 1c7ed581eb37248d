/*
 * Works out the addresses the server can be reached under. The LAN address comes from the system's
 * own choice of route, read off a UDP socket; the certificate names and the network record take it
 * through a replaceable source, and the overloads without one pass local_lan_ip. Both ask that
 * source only with serve_on_lan and simply go on without a LAN entry when it finds nothing. No
 * result is kept between calls, so a changed network shows on the next one.
 */
#include "api/network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace lumivane::api::network {

namespace {

// Any routable public address picks the route; no packet is sent to it.
constexpr const char* kRouteProbeAddress = "1.1.1.1";
constexpr std::uint16_t kRouteProbePort = 80;

// Closes the socket on whichever return local_lan_ip takes. Copying is deleted because two owners
// would close the same descriptor twice; a negative descriptor, from a failed socket call, is left
// alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string base_url(const std::string& scheme, const std::string& host, std::uint16_t port) {
  const bool default_port = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  std::string url = scheme + "://" + host;
  if (!default_port) url += ":" + std::to_string(port);
  return url;
}

}  // namespace

const json::Record& NetworkInfo::json_record() {
  using json::Presence;
  // Built once, on the first call, and shared by the later ones. The two LAN fields are the only
  // ones marked Optional, matching the std::optional members.
  static const json::Record r = json::record<NetworkInfo>(
      "NetworkInfo", {
                         json::field<&NetworkInfo::local_base_url>("local_base_url"),
                         json::field<&NetworkInfo::bridge_url>("bridge_url"),
                         json::field<&NetworkInfo::loopback_bridge_url>("loopback_bridge_url"),
                         json::field<&NetworkInfo::lan_base_url>("lan_base_url", Presence::Optional),
                         json::field<&NetworkInfo::lan_bridge_url>("lan_bridge_url", Presence::Optional),
                         json::field<&NetworkInfo::tls_enabled>("tls_enabled"),
                         json::field<&NetworkInfo::tls_available>("tls_available"),
                         json::field<&NetworkInfo::effective_port>("effective_port"),
                         json::field<&NetworkInfo::serve_on_lan>("serve_on_lan"),
                         json::field<&NetworkInfo::public_hostname>("public_hostname"),
                         json::field<&NetworkInfo::requires_auth>("requires_auth"),
                     });
  return r;
}

std::optional<std::string> local_lan_ip() {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  // The wildcard address and port 0 leave the choice to the system; the connect below then
  // replaces the wildcard with the source address of the chosen route.
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kRouteProbePort);
  if (::inet_pton(AF_INET, kRouteProbeAddress, &target.sin_addr) != 1) return std::nullopt;
  // For a datagram socket this only sets the peer and looks up the route, so it fails when there
  // is none, and the caller gets no address.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  if (local.ss_family != AF_INET) return std::nullopt;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
  const std::uint32_t host_order = ntohl(v4->sin_addr.s_addr);
  if ((host_order >> 24) == 127) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

std::vector<std::string> cert_hostnames(const config::Settings& settings) {
  return cert_hostnames(settings, local_lan_ip);
}

std::vector<std::string> cert_hostnames(const config::Settings& settings, const LanIpSource& lan_ip) {
  std::vector<std::string> names{settings.public_hostname, std::string(config::kDefaultPublicHostname), "localhost",
                                 "127.0.0.1"};
  if (settings.serve_on_lan) {
    // An empty source counts as no address; calling an empty std::function would throw.
    if (std::optional<std::string> ip = lan_ip ? lan_ip() : std::nullopt) {
      if (std::find(names.begin(), names.end(), *ip) == names.end()) names.push_back(std::move(*ip));
    }
  }
  // Sorting must come first, since std::unique removes only neighbouring duplicates. These arise
  // when public_hostname equals one of the fixed names.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

NetworkInfo build_network_info(const config::Settings& settings, std::uint16_t port) {
  return build_network_info(settings, port, local_lan_ip);
}

NetworkInfo build_network_info(const config::Settings& settings, std::uint16_t port, const LanIpSource& lan_ip) {
  const std::string scheme = settings.tls_enabled ? "https" : "http";
  NetworkInfo info;
  info.local_base_url = base_url(scheme, settings.public_hostname, port);
  info.bridge_url = info.local_base_url + "/v1";
  info.loopback_bridge_url = base_url(scheme, "127.0.0.1", port) + "/v1";
  if (settings.serve_on_lan && lan_ip) {
    // Both LAN URLs are set together or not at all, the second being derived from the first.
    if (std::optional<std::string> ip = lan_ip()) {
      info.lan_base_url = base_url(scheme, *ip, port);
      info.lan_bridge_url = *info.lan_base_url + "/v1";
    }
  }
  info.tls_enabled = settings.tls_enabled;
  info.tls_available = true;
  info.effective_port = port;
  info.serve_on_lan = settings.serve_on_lan;
  info.public_hostname = settings.public_hostname;
  info.requires_auth = settings.serve_on_lan;
  return info;
}

}  // namespace lumivane::api::network
