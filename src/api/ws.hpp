#pragma once
// The live channel GET /api/ws: every dashboard gets the merged status once when it connects
// and then every text the status service sends (status snapshots, download jobs, generation
// events), unchanged and in order, written to its socket the moment it is sent (framed once
// for all dashboards). Dashboards report their page visibility back; the
// connection count and the visibility flag pace the status poller.
//
// Mount it as the server's WebSocket route:
//   api::StartHooks hooks;
//   hooks.ws_handler = api::ws::ws_handler;
#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "web/router.hpp"
#include "web/websocket.hpp"

namespace lumivane::api::ws {

// The route handler. A request that is no WebSocket upgrade gets the upgrade's own refusal
// (405 or 400); the access rule is applied once more (a loopback request from this machine
// passes, any other one needs `Authorization: Bearer <api_token>`, else a bare 401); then the
// connection is upgraded and served by handle_socket().
boost::asio::awaitable<web::Response> ws_handler(state::SharedState state, web::Request req);

// Serves one upgraded connection until the client goes away, a write fails or more than
// web::kMaxQueuedBytes wait to be written to it (a client that stopped reading; the others
// never wait for it). Counts the connection in
// `viewers.ws_clients` while it runs and marks the dashboard visible when it starts. The connection is dropped at
// the end without a close frame.
boost::asio::awaitable<void> handle_socket(web::WebSocket socket, state::SharedState state);

}  // namespace lumivane::api::ws
