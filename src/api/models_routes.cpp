#include "api/models_routes.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "adapters/lmstudio/lmstudio.hpp"
#include "api/registry_routes.hpp"
#include "api/routes.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "providers/actions.hpp"
#include "providers/capabilities.hpp"
#include "providers/refresh.hpp"
#include "runtime/task.hpp"
#include "state/inference.hpp"
#include "state/overlay.hpp"
#include "support/time.hpp"
#include "web/extract.hpp"

namespace lumivane::api::models_routes {

boost::asio::awaitable<web::Response> installed(state::SharedState state, web::Request req) {
  std::vector<state::ModelRecord> models;
  {
    auto guard = co_await state->status.read();
    models = guard->models;
  }
  co_return web::Response::json(200, json::to_json(models));
}

boost::asio::awaitable<web::Response> delete_model(state::SharedState state, web::Request req) {
  auto body = co_await web::json_body<providers::DeleteRequest>(req);
  if (!body) co_return std::move(body.rejection);
  providers::DeleteRequest request = std::move(*body);
  config::Settings settings = co_await state::settings_snapshot(state);
  const adapters::JsonResult deleted = co_await providers::delete_model(settings, std::move(request));
  if (!deleted) co_return web::Response::text(502, *deleted.error);

  state::StatusSnapshot snap = co_await providers::refresh_status(settings, std::nullopt);
  {
    auto inferences = co_await state->inferences.read();
    auto loads = co_await state->loads.read();
    state::merge_runtime_overlays(snap, *inferences, *loads);
    loads.unlock();
    inferences.unlock();
  }
  {
    auto stored = co_await state->status.write();
    *stored = snap;
  }
  state->status_tx.send(state::snapshot_to_json(snap));
  co_return web::Response::json(200, json::dump(deleted.value));
}

boost::asio::awaitable<web::Response> model_capabilities(state::SharedState state, web::Request req) {
  auto query = web::query<providers::capabilities::CapabilitiesQuery>(req);
  if (!query) co_return std::move(query.rejection);
  providers::capabilities::CapabilitiesQuery q = std::move(*query);
  config::Settings settings = co_await state::settings_snapshot(state);
  providers::capabilities::CapabilitiesResult result =
      co_await providers::capabilities::fetch(std::move(settings), std::move(q.provider), std::move(q.model));
  if (!result) co_return web::Response::text(502, std::move(result.error));
  co_return web::Response::json(200, json::to_json(*result.value));
}

web::Router router(state::SharedState state) {
  using web::not_available;
  web::Router r;
  r.get("/api/models/installed", web::bind(state, installed));
  r.get("/api/models/search", registry_routes::search);
  r.get("/api/models/details", not_available("GET", "/api/models/details"));
  r.post("/api/models/delete", web::bind(state, delete_model));
  r.post("/api/models/pull", not_available("POST", "/api/models/pull"));
  r.get("/api/models/pull/{id}", not_available("GET", "/api/models/pull/{id}"));
  r.get("/api/models/capabilities", web::bind(state, model_capabilities));
  return r;
}

}  // namespace lumivane::api::models_routes

namespace lumivane::api::routes {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOk = R"({"ok":true})";

// Publishes the merged status once loads of `provider`/`model` have ended. Merging sets the
// `loading` flag and the load percent of a record but never clears them (they stay until the
// next provider refresh builds the records anew), so the model's record has both cleared
// first; a load of it that is still recorded sets them again in the merge.
asio::awaitable<void> publish_load_ended(state::SharedState state, std::string provider, std::string model) {
  state::StatusSnapshot merged;
  {
    auto stored = co_await state->status.read();
    merged = *stored;
  }
  {
    auto inferences = co_await state->inferences.read();
    auto loads = co_await state->loads.read();
    for (auto& r : merged.models)
      if (r.provider == provider && r.name == model) {
        r.loading = false;
        r.load_percent = 0.0f;
      }
    state::merge_runtime_overlays(merged, *inferences, *loads);
    loads.unlock();
    inferences.unlock();
  }
  merged.updated_at = support::rfc3339_now();
  std::string text;
  try {
    text = json::to_json(merged);
  } catch (const std::exception&) {
    text.clear();
  }
  {
    auto stored = co_await state->status.write();
    *stored = std::move(merged);
  }
  if (!text.empty()) state->status_tx.send(std::move(text));
}

// Removes the load activity stored under `key`, whatever it holds by now.
asio::awaitable<void> remove_load(state::SharedState state, std::string key) {
  auto loads = co_await state->loads.write();
  loads->erase(key);
}

// Cleanup of a load whose request task ended before the provider answered.
asio::awaitable<void> drop_abandoned_load(state::SharedState state, std::string key, std::string provider,
                                          std::string model) {
  co_await remove_load(state, std::move(key));
  co_await publish_load_ended(state, std::move(provider), std::move(model));
}

// Owns a recorded load activity and its watcher for the load route: release() after the
// route has removed the activity itself; when the route's task ends any other way (it is
// aborted while the provider works), the destructor stops the watcher and leaves the removal
// and a publication to a task of its own, so no model stays "loading" in the live view.
class LoadScope {
 public:
  LoadScope(state::SharedState state, const providers::LoadRequest& request, asio::any_io_executor executor)
      : state_(std::move(state)),
        key_(state::load_key(request.provider, request.model)),
        provider_(request.provider),
        model_(request.model),
        executor_(std::move(executor)) {}
  ~LoadScope() {
    if (!armed_) return;
    watcher_.abort();
    try {
      runtime::spawn(executor_, drop_abandoned_load(state_, key_, provider_, model_));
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
  std::string provider_;
  std::string model_;
  asio::any_io_executor executor_;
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
  for (;;) {
    {
      auto loads = co_await state->loads.read();
      if (loads->find(key) == loads->end()) co_return;
    }
    std::optional<float> reported;
    if (provider == "lmstudio") reported = co_await adapters::lmstudio::fetch_load_progress(settings, model);
    {
      auto loads = co_await state->loads.write();
      auto it = loads->find(key);
      if (it != loads->end()) it->second.progress_percent = next_percent(it->second.progress_percent, reported);
    }
    co_await state::inference::publish_merged_status(state);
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

  const config::Settings settings = co_await state::settings_snapshot(state);
  const std::string key = state::load_key(request.provider, request.model);
  {
    auto loads = co_await state->loads.write();
    (*loads)[key] = state::LoadActivity{request.provider, request.model, support::rfc3339_now(), 0.0f};
  }
  LoadScope scope(state, request, executor);
  co_await state::inference::publish_merged_status(state);
  scope.watch(runtime::spawn(executor, load_watcher_task(state, key, request.provider, settings, request.model, clock))
                  .abort_handle());

  const adapters::JsonResult loaded = co_await providers::load_model(settings, request);

  co_await remove_load(state, key);
  scope.release();
  if (!loaded) {
    co_await publish_load_ended(state, request.provider, request.model);
    co_return web::Response::text(502, *loaded.error);
  }
  co_await refresh_now(state);
  co_return web::Response::json(200, json::dump(loaded.value));
}

asio::awaitable<web::Response> unload_model(state::SharedState state, web::Request req) {
  auto body = co_await web::json_body<providers::UnloadRequest>(req);
  if (!body) co_return std::move(body.rejection);
  config::Settings settings = co_await state::settings_snapshot(state);
  const adapters::CallResult unloaded = co_await providers::unload_model(std::move(settings), std::move(*body));
  co_await refresh_now(state);
  if (!unloaded) co_return web::Response::text(502, *unloaded.error);
  co_return web::Response::json(200, std::string(kOk));
}

asio::awaitable<web::Response> force_stop_model(state::SharedState state, web::Request req) {
  auto body = co_await web::json_body<providers::UnloadRequest>(req);
  if (!body) co_return std::move(body.rejection);
  const std::string provider = body->provider;
  const std::string model = body->model;

  const std::uint64_t aborted = co_await state::inference::force_abort_inferences(state, provider, model);
  {
    auto loads = co_await state->loads.write();
    for (auto it = loads->begin(); it != loads->end();) {
      if (it->second.provider == provider && it->second.model == model)
        it = loads->erase(it);
      else
        ++it;
    }
  }
  co_await publish_load_ended(state, provider, model);

  nlohmann::json reply = nlohmann::json::object();
  reply["aborted"] = aborted;
  reply["ok"] = true;
  co_return web::Response::json(200, json::dump(reply));
}

asio::awaitable<web::Response> unload_all(state::SharedState state, web::Request req) {
  config::Settings settings = co_await state::settings_snapshot(state);
  const adapters::CallResult done = co_await providers::unload_all(std::move(settings));
  if (!done) co_return web::Response::text(502, *done.error);
  co_await refresh_now(state);
  co_return web::Response::json(200, std::string(kOk));
}

}  // namespace lumivane::api::routes
