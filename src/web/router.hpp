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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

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

// ---- Layers that change only the answer ----
//
// What such a layer does once the handler it wraps has answered: changes the answer in place
// (and gives nullopt), or gives an awaitable whose result stands in for the answer (the step
// moves the answer into it). It runs once, on the thread that awaits the handler's answer.
using AnswerStep = std::function<std::optional<boost::asio::awaitable<Response>>(Response&)>;

// next's answer with `step` run on it: a layer that only changes the answer is a plain
// function that returns this.
//   return [next](Request&& req) { return web::then(next, std::move(req), add_my_header); };
// While the server collects the steps of its service call (AnswerSteps::collect), the step is
// kept there and run by the server once the service has answered, so the layer needs no
// coroutine of its own; otherwise (a handler called directly, a layer reached only once a
// coroutine layer above it runs) a coroutine awaits next and runs the step. Either way the
// steps run innermost first, and none runs when the handler fails with an exception.
boost::asio::awaitable<Response> then(const Next& next, Request&& req, AnswerStep step);

// The steps of the layers that one call of a service runs on its way down. Layers are plain
// functions that run during the call itself (a coroutine starts only when awaited), so a step
// is collected only from layers that the call reaches before any coroutine starts: the answer
// of a coroutine layer's inner handlers is final before that layer sees it, as without steps.
// A plain layer gives next's awaitable or an answer of its own; it never calls next and
// drops what that gives.
//
//   AnswerSteps steps;                                  // kept by the caller, reused
//   Response res = co_await steps.collect([&] { return (*service)(std::move(req)); });
//   while (auto more = steps.next(res)) res = co_await std::move(*more);
//   steps.clear();
class AnswerSteps {
 public:
  // Calls `call` (which gives the service's awaitable) with the steps collected meanwhile.
  template <class Call>
  boost::asio::awaitable<Response> collect(Call&& call) {
    steps_.clear();
    left_ = 0;
    Collecting scope(this);
    boost::asio::awaitable<Response> answer = call();
    left_ = steps_.size();
    return answer;
  }
  // Runs the steps not run yet on `res`, innermost first, up to the first that gives an
  // awaitable, and gives that (nullopt once every step has run).
  std::optional<boost::asio::awaitable<Response>> next(Response& res);
  void clear() noexcept {
    steps_.clear();
    left_ = 0;
  }

  // The steps of the call running on this thread (null when none collects).
  static AnswerSteps* collecting() noexcept { return current_; }
  void add(AnswerStep step) { steps_.push_back(std::move(step)); }

 private:
  struct Collecting {
    explicit Collecting(AnswerSteps* steps) noexcept : before(current_) { current_ = steps; }
    ~Collecting() { current_ = before; }
    AnswerSteps* before;
  };
  // Initialised in place (no dynamic initialisation), so every file reads it directly.
  static inline thread_local AnswerSteps* current_ = nullptr;
  boost::container::small_vector<AnswerStep, 4> steps_;  // a request's layers leave a few
  std::size_t left_ = 0;
};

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
