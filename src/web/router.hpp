#pragma once
// Handlers, middleware layers and the router of the local server.
//
//   web::Router r;
//   r.get("/api/health", health)                      // GET (and HEAD) /api/health
//    .route("/api/settings", "PUT", update_settings)  // a second method on a path
//    .get("/api/models/pull/{id}", pull_status);      // req.param("id")
//   r.route_layer(auth::gate_layer(state));           // wraps every route added so far
//   r.fallback(static_files::service(dir));           // paths that no route takes
//   web::Handler h = r.into_handler();
//
// A path that a route declares but whose method it does not list is answered 405 with an
// `Allow` header naming the route's methods. A path that no route declares goes to the
// fallback (a bare 404 without one). Paths are matched on the request's path as sent (still
// percent-encoded), exactly: no trailing-slash or case folding. A literal path wins over a
// path with parameters; a `{name}` segment takes one non-empty segment.
//
// Handlers and layers are plain functions or non-coroutine lambdas that call a named
// coroutine with their captured values as parameters:
//   r.get("/x", [cfg](web::Request req) { return handle_x(cfg, std::move(req)); });
// (a capturing coroutine lambda called on the spot is freed twice by g++ 12).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "web/message.hpp"

namespace lumivane::web {

using Handler = std::function<boost::asio::awaitable<Response>(Request&&)>;
// The rest of the stack as a middleware sees it (shared, so no per-request copy is made).
using Next = std::shared_ptr<const Handler>;
// Middleware: wraps a handler into another one.
using Layer = std::function<Handler(Handler)>;

// An answer given at once, for a handler or layer that is a plain function and answers without
// waiting (one that forwards returns the next handler's awaitable itself).
boost::asio::awaitable<Response> answered(Response res);

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&);
  Router& operator=(const Router&);

  // Adds `handler` for `method` on `path`. A path may take several methods; the same method
  // twice on one path throws std::logic_error. A GET handler also answers HEAD (the server
  // sends its headers without the body) unless the path has a HEAD handler of its own.
  Router& route(std::string_view path, std::string_view method, Handler handler);
  Router& get(std::string_view path, Handler h) { return route(path, "GET", std::move(h)); }
  Router& post(std::string_view path, Handler h) { return route(path, "POST", std::move(h)); }
  Router& put(std::string_view path, Handler h) { return route(path, "PUT", std::move(h)); }
  Router& del(std::string_view path, Handler h) { return route(path, "DELETE", std::move(h)); }

  // Takes every route of `other` (with the layers already applied to them). A path that both
  // routers declare throws std::logic_error.
  Router& merge(Router other);

  // Wraps every route added so far, its 405 answer included, in `layer`; routes added later
  // and the fallback are not wrapped. Later layers wrap earlier ones.
  Router& route_layer(const Layer& layer);

  // Handles requests whose path no route declares.
  Router& fallback(Handler handler);

  // The router as one handler. The routes are compiled once; the router can still be
  // changed and compiled again without affecting earlier results.
  Handler into_handler() const;

  // The declared paths in the order they were first added (tests, diagnostics).
  std::vector<std::string> paths() const;

 private:
  struct Entry;
  std::vector<Entry> entries_;
  Handler fallback_;
};

// `inner` with `layer` applied.
inline Handler layered(Handler inner, const Layer& layer) { return layer(std::move(inner)); }

// A handler that passes `context` (kept in the handler) ahead of the request, so routes get
// what they work on without the framework knowing it:
//   r.get("/api/status", web::bind(state, status));  // status(SharedState, Request)
template <class Context, class F>
Handler bind(Context context, F f) {
  return [context = std::move(context), f](Request&& req) { return f(context, std::move(req)); };
}

// A route that is not built yet: 501 with the text "{METHOD} {path} is not available yet".
Handler not_available(std::string method, std::string path);

}  // namespace lumivane::web
