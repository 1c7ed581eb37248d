#pragma once
// The registry's model details route of the model API: GET /api/models/details.
#include <boost/asio/awaitable.hpp>

#include "registry/endpoints.hpp"
#include "web/message.hpp"

namespace lumivane::api::details_routes {

// GET /api/models/details?source=...&id=...[&siblings=a,b]: reads the DetailsQuery (an
// unreadable one gets the framework's 400 naming the key), describes the model against the
// process's registry addresses and answers 200 with the ModelDetails, or 502 with the failure
// as plain text. Takes no shared state.
boost::asio::awaitable<web::Response> details(web::Request req);

// The same against the given addresses.
boost::asio::awaitable<web::Response> details_with(registry::Endpoints endpoints, web::Request req);

}  // namespace lumivane::api::details_routes
