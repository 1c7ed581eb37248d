#pragma once
// The access gate in front of every API route of the local server.
//
// Requests to exactly "/api/health" always pass. A loopback peer passes without a token when
// its Host header names this machine and its Origin (when sent) is one the path takes: under
// /api/ only this server's own pages (origin_is_own), elsewhere any local origin
// (origin_is_local). Every other request must carry `Authorization: Bearer <api_token>`, as a
// LAN peer does. A refusal is a bare 401. A state-changing /api/ request (any method but GET,
// HEAD and OPTIONS) from a foreign page must also be sent as `application/json`, which a
// browser never does without asking first; else 415 with kJsonOnlyText.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "web/router.hpp"

namespace lumivane::api::auth {

inline constexpr std::string_view kOpenPath = "/api/health";

// The Host header (port allowed) names this machine: a 127.0.0.0/8 literal, [::1],
// localhost or a name under .localhost, `public_hostname`, or the application's .local
// name. Missing or empty: false.
bool host_is_local(std::string_view host, std::string_view public_hostname);

// `authorization` is exactly "Bearer " followed by `token` (compared in constant time for a
// value of the right length); false for an empty token or a value with a byte that is
// neither a tab nor visible ASCII or blank.
bool bearer_token_matches(std::string_view authorization, std::string_view token);

inline constexpr std::string_view kJsonOnlyText =
    "a request from another site must send Content-Type: application/json";

// Whether a browser page sent the request from an origin the path does not take: an Origin
// header that origin_is_own refuses under /api/, or origin_is_local (with the live public host
// name) refuses elsewhere. No Origin header (a program, not a page): false.
bool foreign_page(const web::Request& req, const state::AppState& state);

// The gate's decision for a request, against the live token and public host name.
bool allows(const web::Request& req, const state::AppState& state);

// False for a state-changing /api/ request from a foreign page whose Content-Type is not
// application/json (parameters allowed, any case).
bool json_or_same_origin(const web::Request& req, const state::AppState& state);

// The gate as middleware: checks each request against the live settings' token and public
// host name, then answers 401 or runs `next`. A plain function: it decides when called (on the
// runtime thread, where the server calls it) and gives `next`'s own awaitable.
boost::asio::awaitable<web::Response> gate(const state::SharedState& state, web::Request&& request,
                                           const web::Next& next);

// gate() as a layer for Router::route_layer.
web::Layer gate_layer(state::SharedState state);

}  // namespace lumivane::api::auth
