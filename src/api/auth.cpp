#include "api/auth.hpp"

#include <arpa/inet.h>

#include <string>

#include "api/cors.hpp"
#include "support/text.hpp"

namespace lumivane::api::auth {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The peer may skip the token: a loopback connection whose Host and Origin show that the
// request comes from a page (or program) of this machine and not from a foreign web page.
bool local_request(const web::Request& req, std::string_view public_hostname) {
  if (!req.peer.is_loopback()) return false;
  if (!host_is_local(req.header("host").value_or(""), public_hostname)) return false;
  if (auto origin = req.header("origin")) return origin_is_local(*origin, public_hostname);
  return true;
}

}  // namespace

bool host_is_local(std::string_view host, std::string_view public_hostname) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return false;
    std::string inner(host.substr(1, close - 1));
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, inner.c_str(), bytes) != 1) return false;
    for (int i = 0; i < 15; ++i)
      if (bytes[i] != 0) return false;
    return bytes[15] == 1;
  }
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  const std::string name = support::to_lower_ascii(host);
  if (name.empty()) return false;
  unsigned char v4[4];
  if (inet_pton(AF_INET, name.c_str(), v4) == 1) return v4[0] == 127;
  if (name == "localhost" || name.ends_with(".localhost") || name == kAppLocalHostname) return true;
  return !public_hostname.empty() && support::iequals_ascii(name, public_hostname);
}

bool bearer_token_matches(std::string_view authorization, std::string_view token) {
  if (token.empty() || authorization.empty()) return false;
  for (unsigned char c : authorization)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() != kScheme.size() + token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < kScheme.size(); ++i) diff |= static_cast<unsigned char>(authorization[i] ^ kScheme[i]);
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(authorization[kScheme.size() + i] ^ token[i]);
  return diff == 0;
}

bool allows(const web::Request& req, std::string_view api_token, std::string_view public_hostname) {
  if (req.path == kOpenPath) return true;
  if (local_request(req, public_hostname)) return true;
  if (api_token.empty()) return false;
  auto authorization = req.header("authorization");
  if (!authorization) return false;
  return bearer_token_matches(*authorization, api_token);
}

boost::asio::awaitable<web::Response> gate(state::SharedState state, web::Request request, web::Next next) {
  if (request.path != kOpenPath) {
    const config::Settings& live = state->settings.live();
    if (!allows(request, live.api_token, live.public_hostname)) co_return web::Response::empty(401);
  }
  co_return co_await (*next)(std::move(request));
}

web::Layer gate_layer(state::SharedState state) {
  return [state](web::Handler inner) -> web::Handler {
    web::Next next = std::make_shared<const web::Handler>(std::move(inner));
    return [state, next](web::Request req) { return gate(state, std::move(req), next); };
  };
}

}  // namespace lumivane::api::auth
