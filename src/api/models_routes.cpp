#include "api/models_routes.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "api/details_routes.hpp"
#include "api/load_drops.hpp"
#include "api/pull_routes.hpp"
#include "api/registry_routes.hpp"
#include "api/routes.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "providers/actions.hpp"
#include "providers/capabilities.hpp"
#include "providers/provider_ref.hpp"
#include "providers/provider_set.hpp"
#include "providers/refresh.hpp"
#include "runtime/task.hpp"
#include "support/time.hpp"
#include "web/extract.hpp"

namespace lumivane::api::models_routes {

boost::asio::awaitable<web::Response> installed(state::SharedState state, web::Request req) {
  co_return web::Response::json(200, json::to_json(state->status.provider_snapshot().models));
}

boost::asio::awaitable<web::Response> delete_model(state::SharedState state, web::Request req) {
  auto body = co_await web::json_body<providers::DeleteRequest>(req);
  if (!body) co_return std::move(body.rejection);
  providers::DeleteRequest request = std::move(*body);
  const config::Settings settings = state->settings.live();
  const support::Result<nlohmann::json> deleted = co_await providers::delete_model(providers::provider_set(*state), settings, std::move(request));
  if (!deleted) co_return web::Response::text(502, deleted.error());

  // One attempt per provider: the refresh is given no previous report.
  state::StatusSnapshot fresh = co_await providers::refresh_status(providers::provider_set(*state), settings, std::nullopt);
  state->status.replace_provider_snapshot(std::move(fresh), state::Stamp::Keep);
  co_return web::Response::json(200, json::dump(*deleted));
}

boost::asio::awaitable<web::Response> model_capabilities(state::SharedState state, web::Request req) {
  auto query = web::query<providers::capabilities::CapabilitiesQuery>(req);
  if (!query) co_return std::move(query.rejection);
  providers::capabilities::CapabilitiesQuery q = std::move(*query);
  support::Result<adapters::ModelCapabilities> result =
      co_await providers::capabilities::fetch(providers::provider_set(*state), state->settings.live(), std::move(q.provider), std::move(q.model));
  if (!result) co_return web::Response::text(502, std::move(result).error());
  co_return web::Response::json(200, json::to_json(*result));
}

web::Router router(state::SharedState state) {
  using web::not_available;
  web::Router r;
  r.get("/api/models/installed", web::bind(state, installed));
  r.get("/api/models/search", registry_routes::search);
  r.get("/api/models/details", details_routes::details);
  r.post("/api/models/delete", web::bind(state, delete_model));
  r.post("/api/models/pull", web::bind(state, pull_routes::start_pull));
  r.get("/api/models/pull/{id}", web::bind(state, pull_routes::pull_status));
  r.get("/api/models/capabilities", web::bind(state, model_capabilities));
  return r;
}

}  // namespace lumivane::api::models_routes

namespace lumivane::api::routes {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOk = R"({"ok":true})";

// Owns a recorded load activity and its watcher for the load route: release() after the
// route has ended the activity itself; when the route's task ends any other way (it is
// aborted while the provider works), the destructor stops the watcher, ends the activity and
// publishes, so no model stays "loading" in the live view.
class LoadScope {
 public:
  LoadScope(state::SharedState state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}
  ~LoadScope() {
    if (!armed_) return;
    watcher_.abort();
    try {
      state_->status.end_load(key_);
      state_->status.publish();
    } catch (const std::exception&) {
      // Nothing more can be done here; the poller's next pass shows what is left.
    }
  }
  LoadScope(const LoadScope&) = delete;
  LoadScope& operator=(const LoadScope&) = delete;

  void watch(runtime::AbortHandle watcher) { watcher_ = std::move(watcher); }
  // The activity is gone: stop the watcher and disarm.
  void release() {
    armed_ = false;
    watcher_.abort();
  }

 private:
  state::SharedState state_;
  std::string key_;
  runtime::AbortHandle watcher_;
  bool armed_ = true;
};

// The watcher's next percent: the provider's own when it is higher (a NaN on either side
// loses), else one guess step on, up to the ceiling.
float next_percent(float current, std::optional<float> reported) {
  if (reported) return std::fmax(current, *reported);
  if (current < kLoadGuessCeiling) return std::fmin(current + kLoadGuessStep, kLoadGuessCeiling);
  return current;
}

}  // namespace

asio::awaitable<void> load_watcher_task(state::SharedState state, std::string key, std::string provider,
                                        config::Settings settings, std::string model, runtime::Clock& clock) {
  state::StatusService& status = state->status;
  const std::shared_ptr<adapters::Provider> loading =
      providers::provider_set(*state).of(settings).find(providers::ProviderRef::of_key(provider));
  for (;;) {
    if (!status.has_load(key)) co_return;
    std::optional<float> reported;
    if (loading) reported = co_await loading->load_progress(model);
    status.update_load(key, [reported](state::LoadActivity& load) {
      load.progress_percent = next_percent(load.progress_percent, reported);
    });
    status.publish();
    co_await clock.sleep(kLoadWatchPeriod);
  }
}

asio::awaitable<web::Response> load_model(state::SharedState state, web::Request req) {
  co_return co_await load_model(runtime::system_clock(), std::move(state), std::move(req));
}

asio::awaitable<web::Response> load_model(runtime::Clock& clock, state::SharedState state, web::Request req) {
  auto body = co_await web::json_body<providers::LoadRequest>(req);
  if (!body) co_return std::move(body.rejection);
  const providers::LoadRequest request = std::move(*body);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;

  const config::Settings settings = state->settings.live();
  const std::string key = state::load_key(request.provider, request.model);
  // The model is wanted again: an earlier cancelled load of it no longer drops it.
  state->cancelled_loads.forget(request.provider, request.model);
  state->status.begin_load(state::LoadActivity{request.provider, request.model, support::rfc3339_now(), 0.0f});
  LoadScope scope(state, key);
  state->status.publish();
  scope.watch(runtime::spawn(executor, load_watcher_task(state, key, request.provider, settings, request.model, clock))
                  .abort_handle());

  const support::Result<nlohmann::json> loaded = co_await providers::load_model(providers::provider_set(*state), settings, request);

  // No activity left to end: a force-stop cut the load off, and its model is being dropped.
  const bool cut_off = !state->status.end_load(key);
  scope.release();
  if (cut_off) state->cancelled_loads.renew(request.provider, request.model, state->clock->now());
  if (!loaded) {
    state->status.publish();
    co_return web::Response::text(502, loaded.error());
  }
  // The unload sent at the force-stop refreshes once it is through; a refresh now would show
  // the model loaded until then.
  if (!cut_off || load_dropping(request.provider) == LoadDropping::WhenListed) co_await refresh_now(state);
  co_return web::Response::json(200, json::dump(*loaded));
}

asio::awaitable<web::Response> unload_model(state::SharedState state, web::Request req) {
  auto body = co_await web::json_body<providers::UnloadRequest>(req);
  if (!body) co_return std::move(body.rejection);
  const support::Result<void> unloaded = co_await providers::unload_model(providers::provider_set(*state), state->settings.live(), std::move(*body));
  co_await refresh_now(state);
  if (!unloaded) co_return web::Response::text(502, unloaded.error());
  co_return web::Response::json(200, std::string(kOk));
}

asio::awaitable<web::Response> force_stop_model(state::SharedState state, web::Request req) {
  auto body = co_await web::json_body<providers::UnloadRequest>(req);
  if (!body) co_return std::move(body.rejection);
  state::StatusService& status = state->status;
  // Publishes when requests were aborted; the loads' end is published in any case.
  const std::uint64_t aborted = status.force_abort_inferences(body->provider, body->model);
  const std::size_t loads = status.end_loads_of(body->provider, body->model);
  status.publish();
  // The provider goes on loading: it is asked to drop the model once the load is over.
  if (loads > 0) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    drop_after_load(state, std::move(*body), executor);
  }

  nlohmann::json reply = nlohmann::json::object();
  reply["aborted"] = aborted;
  reply["ok"] = true;
  co_return web::Response::json(200, json::dump(reply));
}

asio::awaitable<web::Response> unload_all(state::SharedState state, web::Request req) {
  const support::Result<void> done = co_await providers::unload_all(providers::provider_set(*state), state->settings.live());
  if (!done) co_return web::Response::text(502, done.error());
  co_await refresh_now(state);
  co_return web::Response::json(200, std::string(kOk));
}

}  // namespace lumivane::api::routes
