#pragma once
// The model API router (/api/models/...) and its read-only handler.
#include <boost/asio/awaitable.hpp>

#include "server/web/router.hpp"

namespace lumivane::server::models_routes {

// The seven model routes, in their fixed order.
web::Router router();

// GET /api/models/installed: the `models` of the stored snapshot, as stored (no merge).
boost::asio::awaitable<web::Response> installed(web::Request req);

}  // namespace lumivane::server::models_routes
