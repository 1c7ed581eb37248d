#include "api/cors.hpp"

#include <arpa/inet.h>

#include "api/network.hpp"
#include "config/settings.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace lumivane::api {

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// An origin split into its parts: the scheme in lower case, the host as written (brackets
// kept for an IPv6 literal), the port when one is written.
struct OriginParts {
  std::string scheme;
  std::string_view host;
  std::optional<std::uint16_t> port;
};

// An origin is exactly scheme "://" host [":" port]: no user info, path, query or fragment,
// and a written port of digits only. URL parsers are too lenient here (one reads
// "http://127.0.0.1.evil.com" as host 127.0.0.1 with a path), so the shape is checked on top of
// the plain split, and the host is later compared as a whole.
std::optional<OriginParts> split_origin(std::string_view origin) {
  const std::optional<support::UrlParts> parts = support::split_url(origin);
  if (!parts || !parts->rest.empty() || parts->userinfo || parts->host.empty()) return std::nullopt;
  OriginParts out;
  out.scheme = support::to_lower_ascii(parts->scheme);
  out.host = parts->host;
  if (parts->port) {
    out.port = support::port_number(*parts->port);
    if (!out.port) return std::nullopt;
  }
  return out;
}

bool web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The port of an origin of a web scheme: as written, else the scheme's default.
std::uint16_t effective_port(const OriginParts& o) {
  return o.port ? *o.port : support::default_port(o.scheme).value_or(0);
}

bool webview_origin(const OriginParts& o) { return o.scheme == kWebviewScheme && o.host == kWebviewLoopbackHost; }

// The same origin as the page address `url` (its path, query or fragment are not part of it).
bool same_origin(const OriginParts& o, std::string_view url) {
  const std::optional<support::UrlParts> parts = support::split_url(url);
  if (!parts) return false;
  const std::optional<OriginParts> d = split_origin(url.substr(0, url.size() - parts->rest.size()));
  if (!d || !web_scheme(d->scheme) || d->scheme != o.scheme) return false;
  return support::iequals_ascii(d->host, o.host) && effective_port(*d) == effective_port(o);
}

bool own_parts(const OriginParts& o, const OwnOrigins& own) {
  if (webview_origin(o)) return true;
  if (!web_scheme(o.scheme)) return false;
  if (own.dev && same_origin(o, *own.dev)) return true;
  if (effective_port(o) != own.port) return false;
  const std::string host = support::to_lower_ascii(o.host);
  if (host == "127.0.0.1") return true;
  if (host == "[::1]") return own.ipv6_loopback;
  if (own.lan_ip && host == *own.lan_ip) return true;
  if (!own.host_names) return false;
  return host == "localhost" || host == config::kDefaultPublicHostname || host == kAppLocalHostname ||
         (!own.public_hostname.empty() && support::iequals_ascii(host, own.public_hostname));
}

// The Access-Control-Allow-Origin value a request gets, if any.
std::optional<std::string> allowed_origin(bool serve_on_lan, const state::AppState& state, const web::Request& req) {
  const std::optional<std::string_view> origin = req.header("origin");
  if (is_management_path(req.path)) {
    if (origin && origin_is_own(*origin, state)) return std::string(*origin);
    return std::nullopt;
  }
  if (serve_on_lan) return std::string(1, '*');
  if (origin && origin_is_local(*origin)) return std::string(*origin);
  return std::nullopt;
}

// The answer to a preflight request.
web::Response preflight_answer() {
  web::Response res = web::Response::empty(200);
  res.headers.set("Access-Control-Allow-Methods", "*");
  res.headers.set("Access-Control-Allow-Headers", "*");
  return res;
}

void add_cors_headers(web::Response& res, const std::optional<std::string>& allow_origin) {
  // A refused or absent origin gets no such header, also when a handler (a pass-through
  // answer, say) brought one along.
  if (allow_origin)
    res.headers.set("Access-Control-Allow-Origin", *allow_origin);
  else
    res.headers.erase("Access-Control-Allow-Origin");
  res.headers.add("Vary", std::string(kVary));
}

void add_page_guard_headers(web::Response& res) {
  res.headers.set("X-Frame-Options", "DENY");
  res.headers.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.headers.set("X-Content-Type-Options", "nosniff");
}

// With `guard_page`, page_guard's headers too (both layers in one). A plain function: the
// headers are added to the answer as a step of the layer's.
boost::asio::awaitable<web::Response> cors(bool serve_on_lan, const state::AppState& state, const web::Next& next,
                                           web::Request&& req, bool guard_page) {
  std::optional<std::string> allow_origin = allowed_origin(serve_on_lan, state, req);
  if (req.method == "OPTIONS") {
    web::Response res = preflight_answer();
    add_cors_headers(res, allow_origin);
    if (guard_page) add_page_guard_headers(res);
    return web::answered(std::move(res));
  }
  return web::then(next, std::move(req),
                   [allow_origin = std::move(allow_origin), guard_page](
                       web::Response& res) -> std::optional<boost::asio::awaitable<web::Response>> {
                     add_cors_headers(res, allow_origin);
                     if (guard_page) add_page_guard_headers(res);
                     return std::nullopt;
                   });
}

std::optional<boost::asio::awaitable<web::Response>> page_guard_step(web::Response& res) {
  add_page_guard_headers(res);
  return std::nullopt;
}

}  // namespace

bool origin_is_local(std::string_view origin, std::string_view also_host) {
  const std::optional<OriginParts> o = split_origin(origin);
  if (!o) return false;
  const bool web = web_scheme(o->scheme);
  if (!web && o->scheme != kWebviewScheme) return false;
  const std::string name = web ? support::to_lower_ascii(o->host) : std::string(o->host);
  if (name == "127.0.0.1" || name == "localhost" || name == kAppLocalHostname ||
      name == config::kDefaultPublicHostname || name == kWebviewLoopbackHost)
    return true;
  return !also_host.empty() && name == support::to_lower_ascii(also_host);
}

bool origin_is_own(std::string_view origin, const OwnOrigins& own) {
  const std::optional<OriginParts> o = split_origin(origin);
  return o && own_parts(*o, own);
}

bool origin_is_own(std::string_view origin, const state::AppState& state) {
  const std::optional<OriginParts> o = split_origin(origin);
  if (!o) return false;
  const state::Ipv6Loopback v6 = state.ipv6_loopback.load(std::memory_order_acquire);
  OwnOrigins own;
  own.port = static_cast<std::uint16_t>(state.bound_port.load(std::memory_order_acquire));
  own.public_hostname = state.settings.live().public_hostname;
  own.host_names = v6 != state::Ipv6Loopback::Foreign;
  own.ipv6_loopback = v6 == state::Ipv6Loopback::Served;
  if (own_parts(*o, own)) return true;
  // The slower answers, asked only for an origin the rest refused.
  if (state.serves_lan.load(std::memory_order_acquire)) own.lan_ip = network::local_lan_ip();
  if (state.dev_page_origin) own.dev = state.dev_page_origin();
  return (own.lan_ip || own.dev) && own_parts(*o, own);
}

namespace {

web::Layer cors_layer_guarding(bool serve_on_lan, state::SharedState state, bool guard_page) {
  return [serve_on_lan, state, guard_page](web::Handler inner) -> web::Handler {
    web::Next next = std::make_shared<const web::Handler>(std::move(inner));
    return [serve_on_lan, state, next, guard_page](web::Request&& req) {
      return cors(serve_on_lan, *state, next, std::move(req), guard_page);
    };
  };
}

}  // namespace

web::Layer cors_layer(bool serve_on_lan, state::SharedState state) {
  return cors_layer_guarding(serve_on_lan, std::move(state), false);
}

web::Layer browser_layer(bool serve_on_lan, state::SharedState state) {
  return cors_layer_guarding(serve_on_lan, std::move(state), true);
}

web::Layer page_guard_layer() {
  return [](web::Handler inner) -> web::Handler {
    web::Next next = std::make_shared<const web::Handler>(std::move(inner));
    return [next](web::Request&& req) { return web::then(next, std::move(req), page_guard_step); };
  };
}

}  // namespace lumivane::api
