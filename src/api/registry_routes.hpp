#pragma once
// The registry's route of the model API: GET /api/models/search.
#include <boost/asio/awaitable.hpp>

#include "registry/endpoints.hpp"
#include "web/message.hpp"

namespace lumivane::api::registry_routes {

// GET /api/models/search: reads the SearchQuery (an unreadable query gets the framework's 400
// and its text), runs the registry search against the process's registry addresses and
// always answers 200 with the SearchResponse. Takes no shared state.
boost::asio::awaitable<web::Response> search(web::Request req);

// The same against the given addresses.
boost::asio::awaitable<web::Response> search_with(registry::Endpoints endpoints, web::Request req);

}  // namespace lumivane::api::registry_routes
