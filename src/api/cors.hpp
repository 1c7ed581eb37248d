#pragma once
// The cross-origin layer of the local server and the host names it counts as this machine's.
#include <string_view>

#include "web/router.hpp"

namespace lumivane::api {

// The application's own name under .local (its .localhost name is
// config::kDefaultPublicHostname).
inline constexpr std::string_view kAppLocalHostname = "lumivane.local";
// The desktop shell's custom URL scheme and the host its pages are served under.
inline constexpr std::string_view kWebviewScheme = "lumivane";
inline constexpr std::string_view kWebviewLoopbackHost = "localhost";

// The origin rule of the cross-origin layer with LAN serving off: visible ASCII (or tabs), a
// URL whose scheme is http, https or the webview's own, and whose host is exactly
// 127.0.0.1, localhost, the application's .local or .localhost name, or the webview's
// loopback host; the port does not matter. `also_host`, when not empty, is accepted as a
// host too (the access gate passes the configured public host name). "null" never passes.
bool origin_is_local(std::string_view origin, std::string_view also_host = {});

// The cross-origin layer, outermost around the whole server:
// - every OPTIONS request is answered here: 200, empty body, `Access-Control-Allow-Methods: *`,
//   `Access-Control-Allow-Headers: *`, the origin header below and `Vary`; nothing else sees it;
// - every other answer gets `Access-Control-Allow-Origin` (`*` with LAN serving on; with it
//   off, the request's origin echoed when origin_is_local accepts it, else nothing) and
//   `Vary: origin, access-control-request-method, access-control-request-headers`.
web::Layer cors_layer(bool serve_on_lan);

}  // namespace lumivane::api
