#pragma once
// The accept loop of the local server.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/web/router.hpp"

namespace lumivane::server::web {

// Serves `handler` on `listener_fd`, an IPv4 TCP socket that is bound and listening (taken
// over; closed when serving ends). Every connection runs as a task of its own: HTTP/1.1 with
// keep-alive, the peer address in every request, bodies read on demand, streamed response
// bodies, WebSocket upgrades. Runs until the task is aborted, which also ends every open
// connection at once; returns the error text when accepting fails for good.
boost::asio::awaitable<std::string> serve(int listener_fd, Handler handler);

}  // namespace lumivane::server::web
