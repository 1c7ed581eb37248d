#pragma once
// The access gate in front of every API route of the local server.
//
// Requests to exactly "/api/health" always pass. A loopback peer passes without a token when
// its Host header names this machine and its Origin (when sent) is a local origin; every
// other request must carry `Authorization: Bearer <api_token>`. A refusal is a bare 401.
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

// The gate's decision for a request, given the live token and public host name.
bool allows(const web::Request& req, std::string_view api_token, std::string_view public_hostname);

// The gate as middleware: checks each request against the live settings' token and public
// host name, then answers 401 or runs `next`.
boost::asio::awaitable<web::Response> gate(state::SharedState state, web::Request request, web::Next next);

// gate() as a layer for Router::route_layer.
web::Layer gate_layer(state::SharedState state);

}  // namespace lumivane::api::auth
