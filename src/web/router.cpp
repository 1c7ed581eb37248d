/*
 * Turns a table of routes into a single handler and runs the answer steps that layers leave
 * behind. Router records entries, layers and a fallback; into_handler compiles them into shared,
 * constant tables. A request then goes through route_dispatch, which picks an endpoint by path,
 * into that endpoint's layers and on to method_dispatch, which picks the handler by method. On the
 * way back, steps passed to then run either from AnswerSteps or in a coroutine of their own.
 */
#include "web/router.hpp"

#include <stdexcept>
#include <unordered_map>

namespace lumivane::web {

boost::asio::awaitable<Response> answered(Response res) { co_return res; }

std::optional<boost::asio::awaitable<Response>> AnswerSteps::next(Response& res) {
  while (left_ != 0) {
    // Counted down before the step runs, so a caller that comes back after awaiting goes on with
    // the next step out. Layers add their steps on the way down, outermost first: with steps A, B
    // and C, left_ starts at 3 and C runs first.
    --left_;
    AnswerStep step = std::move(steps_[left_]);
    if (auto more = step(res)) return more;
  }
  return std::nullopt;
}

namespace {

// Takes its arguments by value because the coroutine starts only when awaited, when the references
// given to then may be gone; its frame keeps them alive.
boost::asio::awaitable<Response> then_awaited(Next next, Request req, AnswerStep step) {
  Response res = co_await (*next)(std::move(req));
  if (auto more = step(res)) res = co_await std::move(*more);
  co_return res;
}

}  // namespace

boost::asio::awaitable<Response> then(const Next& next, Request&& req, AnswerStep step) {
  if (AnswerSteps* steps = AnswerSteps::collecting()) {
    // Added before next is called, so that the steps of inner layers land after this one and are
    // run before it.
    steps->add(std::move(step));
    return (*next)(std::move(req));
  }
  return then_awaited(next, std::move(req), std::move(step));
}

namespace {

// Expects a leading "/". "/a/b" gives "a" and "b", "/a/" gives "a" and an empty segment, and "/"
// gives one empty segment, so a trailing slash makes a different pattern.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segs;
  std::size_t i = 1;  // after the leading "/"
  while (true) {
    auto slash = path.find('/', i);
    segs.emplace_back(path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return segs;
}

// At least one character must stand between the braces: "{}" is a literal segment.
bool is_param(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

struct Router::Entry {
  std::string path;
  std::vector<std::string> segments;
  bool has_params = false;
  std::vector<std::pair<std::string, Handler>> methods;
  std::vector<Layer> layers;  // innermost first
};

// Defaulted here because Entry is incomplete in the header, and the vector needs the full type to
// copy or destroy its elements.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::Router(const Router&) = default;
Router& Router::operator=(const Router&) = default;

Router& Router::route(std::string_view path, std::string_view method, Handler handler) {
  if (path.empty() || path.front() != '/')
    throw std::logic_error("route path must start with '/': " + std::string(path));
  for (auto& e : entries_) {
    if (e.path != path) continue;
    // into_handler puts an entry's layers around all its methods, so a method added now would be
    // wrapped by layers applied before it.
    if (!e.layers.empty()) throw std::logic_error("cannot add a method to a layered route: " + std::string(path));
    for (auto& [m, h] : e.methods)
      if (m == method) throw std::logic_error("duplicate route: " + std::string(method) + " " + std::string(path));
    e.methods.emplace_back(std::string(method), std::move(handler));
    return *this;
  }
  Entry e;
  e.path = std::string(path);
  e.segments = split_path(path);
  for (auto& s : e.segments) e.has_params = e.has_params || is_param(s);
  e.methods.emplace_back(std::string(method), std::move(handler));
  entries_.push_back(std::move(e));
  return *this;
}

Router& Router::merge(Router other) {
  // All paths are compared before an entry moves, so a throw leaves this router as it was.
  for (auto& oe : other.entries_)
    for (auto& e : entries_)
      if (e.path == oe.path) throw std::logic_error("overlapping route: " + e.path);
  for (auto& oe : other.entries_) entries_.push_back(std::move(oe));
  if (other.fallback_ && !fallback_) fallback_ = std::move(other.fallback_);
  return *this;
}

Router& Router::route_layer(const Layer& layer) {
  for (auto& e : entries_) e.layers.push_back(layer);
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

std::vector<std::string> Router::paths() const {
  std::vector<std::string> out;
  for (auto& e : entries_) out.push_back(e.path);
  return out;
}

namespace {

struct Endpoint {
  std::vector<std::string> segments;
  Handler handler;  // method dispatch with its layers
};

struct Compiled {
  std::unordered_map<std::string, std::size_t> literal;  // path -> endpoint
  std::vector<std::size_t> with_params;                  // in declaration order
  std::vector<Endpoint> endpoints;
  Handler fallback;
};

struct Methods {
  std::vector<std::pair<std::string, Handler>> handlers;
  std::string allow;
};

// The dispatchers are plain functions: the awaitable they give is the handler's own, so a
// request goes down (and its answer back up) without a coroutine frame per dispatch. The
// tables they read live as long as the handler that calls them.
boost::asio::awaitable<Response> method_dispatch(const Methods& m, Request&& req) {
  const Handler* head_fallback = nullptr;
  for (const auto& [method, h] : m.handlers) {
    if (method == req.method) return h(std::move(req));
    if (method == "GET") head_fallback = &h;
  }
  // Reached only after the whole list was searched, so a HEAD handler wins wherever it stands.
  if (req.method == "HEAD" && head_fallback) return (*head_fallback)(std::move(req));
  Response r = Response::empty(405);
  r.headers.set("Allow", m.allow);
  return answered(std::move(r));
}

Handler make_method_handler(const std::vector<std::pair<std::string, Handler>>& methods) {
  auto m = std::make_shared<Methods>();
  m->handlers = methods;
  bool has_head = false;
  for (auto& [method, h] : methods) has_head = has_head || method == "HEAD";
  for (auto& [method, h] : methods) {
    if (!m->allow.empty()) m->allow += ", ";
    m->allow += method;
    // GET and PUT without a HEAD handler give "GET, HEAD, PUT".
    if (method == "GET" && !has_head) m->allow += ", HEAD";
  }
  std::shared_ptr<const Methods> cm = m;
  return [cm](Request&& req) { return method_dispatch(*cm, std::move(req)); };
}

// Compares segment by segment and fails when either side has segments left. Values are decoded
// after the split, so for "/x/{id}" the path "/x/a%2Fb" gives the id "a/b".
bool match(const std::vector<std::string>& pattern, std::string_view path, Params& params) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t i = 1;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (i > path.size()) return false;
    auto slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    bool last = k + 1 == pattern.size();
    if (last != (slash == std::string_view::npos)) return false;
    const std::string& p = pattern[k];
    if (is_param(p)) {
      if (seg.empty()) return false;
      params.emplace_back(p.substr(1, p.size() - 2), percent_decode(seg));
    } else if (seg != p) {
      return false;
    }
    i = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
  }
  return true;
}

boost::asio::awaitable<Response> route_dispatch(const Compiled& c, Request&& req) {
  auto it = c.literal.find(req.path);
  if (it != c.literal.end()) return c.endpoints[it->second].handler(std::move(req));
  for (std::size_t idx : c.with_params) {
    // Made anew for each try, since a failed match can leave values behind.
    Params params;
    if (match(c.endpoints[idx].segments, req.path, params)) {
      req.params = std::move(params);
      return c.endpoints[idx].handler(std::move(req));
    }
  }
  if (c.fallback) return c.fallback(std::move(req));
  return answered(Response::empty(404));
}

}  // namespace

Handler Router::into_handler() const {
  auto c = std::make_shared<Compiled>();
  for (const auto& e : entries_) {
    Handler h = make_method_handler(e.methods);
    // Starts from the method dispatch, so a 405 passes through the layers too. With layer A added
    // before B the result is B(A(h)).
    for (const auto& layer : e.layers) h = layer(std::move(h));
    std::size_t idx = c->endpoints.size();
    c->endpoints.push_back(Endpoint{e.segments, std::move(h)});
    if (e.has_params)
      c->with_params.push_back(idx);
    else
      c->literal.emplace(e.path, idx);
  }
  c->fallback = fallback_;
  std::shared_ptr<const Compiled> cc = c;
  return [cc](Request&& req) { return route_dispatch(*cc, std::move(req)); };
}

namespace {
// The shared text is a parameter, so the coroutine's frame holds it even if the handler is gone by
// then.
boost::asio::awaitable<Response> not_available_answer(std::shared_ptr<const std::string> text, Request) {
  co_return Response::text(501, *text);
}
}  // namespace

Handler not_available(std::string method, std::string path) {
  auto text = std::make_shared<const std::string>(method + " " + path + " is not available yet");
  return [text](Request&& req) { return not_available_answer(text, std::move(req)); };
}

}  // namespace lumivane::web
