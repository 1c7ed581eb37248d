/*
 * Serves model details: details supplies the process's endpoints, and details_with parses the
 * query, awaits the registry and maps each outcome to a response.
 */
#include "api/details_routes.hpp"

#include <string>
#include <utility>
#include <vector>

#include "api/registry_queries.hpp"
#include "json/reader.hpp"
#include "registry/details.hpp"

namespace lumivane::api::details_routes {

// Both parameters are taken by value so the coroutine frame owns them across the co_await.
boost::asio::awaitable<web::Response> details_with(registry::Endpoints endpoints, web::Request req) {
  support::Result<registry::DetailsQuery, web::Rejection> query = read_details_query(req.query);
  if (!query) co_return web::Response::rejection(query.error());
  // Built from the query before its source and id are moved out below.
  std::vector<std::string> siblings = registry::sibling_list(query->siblings);
  support::Result<registry::ModelDetails> found = co_await registry::fetch_model_details(
      std::move(query->source), std::move(query->id), std::move(siblings), std::move(endpoints));
  if (!found) co_return web::Response::text(502, std::move(found.error()));
  co_return web::Response::json(200, json::to_json(*found));
}

boost::asio::awaitable<web::Response> details(web::Request req) {
  co_return co_await details_with(registry::endpoints(), std::move(req));
}

}  // namespace lumivane::api::details_routes
