#pragma once
// The browser-facing layers of the local server (cross-origin answers, framing and sniffing
// headers) and the origin rules they and the access gate share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/names.hpp"

#include "state/app_state.hpp"
#include "web/router.hpp"

namespace lumivane::api {

using config::kAppLocalHostname;
using config::kWebviewLoopbackHost;
using config::kWebviewScheme;

// The management API's own paths: everything under it takes its callers by the own-origin
// rule; the rest (the gateway under /v1, the dashboard's files) by the local-origin rule.
inline constexpr std::string_view kManagementPrefix = "/api/";
inline bool is_management_path(std::string_view path) { return path.starts_with(kManagementPrefix); }

// The origin rule of the cross-origin layer with LAN serving off: visible ASCII (or tabs), a
// URL whose scheme is http, https or the webview's own, and whose host is exactly
// 127.0.0.1, localhost, the application's .local or .localhost name, or the webview's
// loopback host; the port does not matter. `also_host`, when not empty, is accepted as a
// host too (the access gate passes the configured public host name). "null" never passes.
bool origin_is_local(std::string_view origin, std::string_view also_host = {});

// What makes a browser origin one of this server's own pages.
struct OwnOrigins {
  std::uint16_t port = 0;            // the port the server bound
  std::string_view public_hostname;  // the live public host name
  // Host names (localhost, the application's names, the public host name) reach this server
  // only; false while another program may hold [::1] at the port.
  bool host_names = true;
  bool ipv6_loopback = false;         // [::1] at the port is this server
  std::optional<std::string> lan_ip;  // the LAN address, while serving on every interface
  std::optional<std::string> dev;     // the development server's origin, while it is in use
};

// Whether `origin` (an Origin header: scheme "://" host [":" port], nothing more) is a page of
// this server: http or https at `port` (written or the scheme's default) on 127.0.0.1, [::1]
// (ipv6_loopback), localhost, the application's .localhost or .local name, the public host
// name (those four with host_names) or the LAN address; the webview's own scheme at its
// loopback host; or exactly the development server's origin.
bool origin_is_own(std::string_view origin, const OwnOrigins& own);

// origin_is_own against the running server as `state` holds it: the bound port, who answers
// at [::1], the live public host name, and (only asked when the rest refuses) the LAN address
// and the development server.
bool origin_is_own(std::string_view origin, const state::AppState& state);

// The cross-origin layer, outermost around the whole server:
// - every OPTIONS request is answered here: 200, empty body, `Access-Control-Allow-Methods: *`,
//   `Access-Control-Allow-Headers: *`, the origin header below and `Vary`; nothing else sees it;
// - every other answer gets `Access-Control-Allow-Origin` and
//   `Vary: origin, access-control-request-method, access-control-request-headers`. Under
//   /api/ the request's origin is echoed only when origin_is_own accepts it; elsewhere it is
//   `*` with LAN serving on, and with it off the origin echoed when origin_is_local accepts
//   it. A refused or absent origin gets no such header.
web::Layer cors_layer(bool serve_on_lan, state::SharedState state);

// Every answer, dashboard files and API alike, refuses to be framed or sniffed:
// `X-Frame-Options: DENY`, `Content-Security-Policy: frame-ancestors 'none'` and
// `X-Content-Type-Options: nosniff` (a handler's own values of these are replaced).
web::Layer page_guard_layer();

// page_guard_layer over cors_layer, as one layer (one coroutine per request instead of two):
// the same answers as page_guard_layer()(cors_layer(serve_on_lan, state)(inner)).
web::Layer browser_layer(bool serve_on_lan, state::SharedState state);

}  // namespace lumivane::api
