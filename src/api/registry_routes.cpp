/*
 * Answers a registry search: search() only supplies the process's addresses, and search_with()
 * reads the query before anything else, so an unreadable one is answered without starting a
 * search.
 */
#include "api/registry_routes.hpp"

#include <utility>

#include "api/registry_queries.hpp"
#include "registry/records.hpp"
#include "registry/search.hpp"

namespace lumivane::api::registry_routes {

boost::asio::awaitable<web::Response> search_with(registry::Endpoints endpoints, web::Request req) {
  support::Result<registry::SearchQuery, web::Rejection> query = read_search_query(req.query);
  if (!query) co_return web::Response::rejection(query.error());
  // Query and addresses are moved away here and must not be used afterwards.
  registry::SearchResponse response = co_await registry::search_all(std::move(*query), std::move(endpoints));
  co_return web::Response::json(200, registry::response_json(response));
}

boost::asio::awaitable<web::Response> search(web::Request req) {
  co_return co_await search_with(registry::endpoints(), std::move(req));
}

}  // namespace lumivane::api::registry_routes
