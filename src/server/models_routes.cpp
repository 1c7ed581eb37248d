/*
 * Builds the model router, in which the installed list has a handler of its own and the other six
 * routes get one made by not_available.
 */
#include "server/models_routes.hpp"

#include "json/reader.hpp"
#include "server/routes.hpp"

namespace lumivane::server::models_routes {

boost::asio::awaitable<web::Response> installed(web::Request req) {
  std::vector<state::ModelRecord> models;
  {
    // The list is copied inside this block so that the read guard is gone before the JSON is
    // built, and a writer waits only for the copy.
    auto guard = co_await req.state->status.read();
    models = guard->models;
  }
  co_return web::Response::json(200, json::to_json(models));
}

web::Router router() {
  using routes::not_available;
  web::Router r;
  r.get("/api/models/installed", installed);
  r.get("/api/models/search", not_available("GET", "/api/models/search"));
  r.get("/api/models/details", not_available("GET", "/api/models/details"));
  r.post("/api/models/delete", not_available("POST", "/api/models/delete"));
  r.post("/api/models/pull", not_available("POST", "/api/models/pull"));
  r.get("/api/models/pull/{id}", not_available("GET", "/api/models/pull/{id}"));
  r.get("/api/models/capabilities", not_available("GET", "/api/models/capabilities"));
  return r;
}

}  // namespace lumivane::server::models_routes
