/*
 * Decides for each request which origin may read the response. With serve_on_lan set the answer is
 * "*"; otherwise the request's own origin is echoed back if origin_is_local accepts it. OPTIONS
 * requests are answered here and never reach the inner handler, while other requests run through
 * it first and have the headers adjusted on the way out.
 */
#include "server/cors.hpp"

#include <boost/url/parse.hpp>

#include "config/settings.hpp"

namespace lumivane::server {

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct CorsConfig {
  bool serve_on_lan = false;
};

// The arguments are taken by value so that the coroutine frame owns them while the inner handler
// is suspended.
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
  // Sent even when no origin was allowed, because a cache must not reuse that answer for a request
  // from another origin.
  res.headers.add("Vary", std::string(kVary));
  co_return res;
}

}  // namespace

bool origin_is_local(std::string_view origin, std::string_view also_host) {
  if (origin.empty()) return false;
  for (unsigned char c : origin)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url || !url->has_authority()) return false;
  std::string scheme = ascii_lower(url->scheme());
  std::string host(url->encoded_host());
  if (scheme == "http" || scheme == "https")
    host = ascii_lower(host);
  else if (scheme != kWebviewScheme)
    return false;
  if (host.empty()) return false;
  if (host == "127.0.0.1" || host == "localhost" || host == kAppLocalHostname ||
      host == config::kDefaultPublicHostname || host == kWebviewLoopbackHost)
    return true;
  return !also_host.empty() && host == ascii_lower(also_host);
}

web::Layer cors_layer(bool serve_on_lan) {
  CorsConfig config{serve_on_lan};
  return [config](web::Handler inner) -> web::Handler {
    // The shared pointer lets every request's coroutine hold the one inner handler without copying
    // it.
    web::Next next = std::make_shared<const web::Handler>(std::move(inner));
    return [config, next](web::Request req) { return cors(config, next, std::move(req)); };
  };
}

}  // namespace lumivane::server
