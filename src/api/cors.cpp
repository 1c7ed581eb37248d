#include "api/cors.hpp"

#include "config/settings.hpp"
#include "support/text.hpp"

namespace lumivane::api {

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

struct CorsConfig {
  bool serve_on_lan = false;
};

boost::asio::awaitable<web::Response> cors(CorsConfig config, web::Next next, web::Request req) {
  std::optional<std::string> allow_origin;
  if (config.serve_on_lan) {
    allow_origin = "*";
  } else if (auto origin = req.header("origin"); origin && origin_is_local(*origin)) {
    allow_origin = std::string(*origin);
  }
  web::Response res;
  if (req.method == "OPTIONS") {
    res = web::Response::empty(200);
    res.headers.set("Access-Control-Allow-Methods", "*");
    res.headers.set("Access-Control-Allow-Headers", "*");
  } else {
    res = co_await (*next)(std::move(req));
  }
  // A refused or absent origin gets no such header, also when a handler (a pass-through
  // answer, say) brought one along.
  if (allow_origin)
    res.headers.set("Access-Control-Allow-Origin", *allow_origin);
  else
    res.headers.erase("Access-Control-Allow-Origin");
  res.headers.add("Vary", std::string(kVary));
  co_return res;
}

}  // namespace

bool origin_is_local(std::string_view origin, std::string_view also_host) {
  // An origin is exactly scheme "://" host [":" port]: no user info, path, query or
  // fragment, and a port of digits only. URL parsers are too lenient here (one reads
  // "http://127.0.0.1.evil.com" as host 127.0.0.1 with a path), so the shape is checked
  // by hand and the host compared as a whole.
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string scheme = support::to_lower_ascii(origin.substr(0, sep));
  const bool web_scheme = scheme == "http" || scheme == "https";
  if (!web_scheme && scheme != kWebviewScheme) return false;
  const std::string_view authority = origin.substr(sep + 3);
  std::string_view host = authority;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
    host = authority.substr(0, colon);
  }
  if (host.empty()) return false;
  const std::string name = web_scheme ? support::to_lower_ascii(host) : std::string(host);
  if (name == "127.0.0.1" || name == "localhost" || name == kAppLocalHostname ||
      name == config::kDefaultPublicHostname || name == kWebviewLoopbackHost)
    return true;
  return !also_host.empty() && name == support::to_lower_ascii(also_host);
}

web::Layer cors_layer(bool serve_on_lan) {
  CorsConfig config{serve_on_lan};
  return [config](web::Handler inner) -> web::Handler {
    web::Next next = std::make_shared<const web::Handler>(std::move(inner));
    return [config, next](web::Request req) { return cors(config, next, std::move(req)); };
  };
}

}  // namespace lumivane::api
