#pragma once
// The cross-origin layer of the local server and the host names it counts as this machine's.
#include <string_view>

#include "config/names.hpp"

#include "web/router.hpp"

namespace lumivane::api {

using config::kAppLocalHostname;
using config::kWebviewLoopbackHost;
using config::kWebviewScheme;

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
