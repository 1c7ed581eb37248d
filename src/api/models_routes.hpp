#pragma once
// The model API router (/api/models/...) and its read-only handler; and the model actions of
// the management router: load, unload, force-stop and unload-all (routes::router() mounts
// them under /api/models/).
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"
#include "web/router.hpp"

namespace lumivane::api::models_routes {

// The seven model routes, in their fixed order.
web::Router router(state::SharedState state);

// GET /api/models/installed: the `models` of the providers' last report, without the
// activities in flight.
boost::asio::awaitable<web::Response> installed(state::SharedState state, web::Request req);
// POST /api/models/delete (body DeleteRequest) and GET /api/models/capabilities (query
// provider, model).
boost::asio::awaitable<web::Response> delete_model(state::SharedState state, web::Request req);
boost::asio::awaitable<web::Response> model_capabilities(state::SharedState state, web::Request req);

}  // namespace lumivane::api::models_routes

namespace lumivane::api::routes {

// Pace of the load watcher.
inline constexpr std::chrono::milliseconds kLoadWatchPeriod{300};
// Without a percent of the provider's own, the watcher moves the load on by this much per
// pass, up to kLoadGuessCeiling.
inline constexpr float kLoadGuessStep = 1.5f;
inline constexpr float kLoadGuessCeiling = 95.0f;

// POST /api/models/load (body LoadRequest). Forgets a cancelled earlier load of the model (it is
// not dropped any more), records a load activity under "{provider}:{model}" and publishes,
// starts load_watcher_task, loads the model through the provider adapters; when the provider
// has answered the activity is ended and the watcher stopped, then a success refreshes every
// provider (refresh_now) and answers 200 with the load's JSON value, a failure publishes (the
// model's record no longer "loading", its load percent back to the providers' own) and answers
// 502 with its text. Should the request task end early (aborted), the activity is still ended,
// the watcher stopped and the status published. A load that a force-stop cut off answers the
// same way, but its model is on its way out (load_drops.hpp): its drop is kept for another
// CancelledLoads::kKeepFor, and a success refreshes only for a provider that drops when listed.
boost::asio::awaitable<web::Response> load_model(state::SharedState state, web::Request req);
// The same, with the watcher paced on `clock` (which must outlive the watcher).
boost::asio::awaitable<web::Response> load_model(runtime::Clock& clock, state::SharedState state, web::Request req);

// One pass at once, then one every kLoadWatchPeriod on `clock`, while a load is recorded
// under `key`: takes the provider's own percent (its load_progress, when it reports one) if
// it is higher, else adds kLoadGuessStep up to kLoadGuessCeiling, and publishes on every pass.
boost::asio::awaitable<void> load_watcher_task(state::SharedState state, std::string key, std::string provider,
                                               config::Settings settings, std::string model, runtime::Clock& clock);

// POST /api/models/unload (body UnloadRequest): the provider's unload, then refresh_now
// whatever its outcome; 200 {"ok":true} or 502 with the unload's text.
boost::asio::awaitable<web::Response> unload_model(state::SharedState state, web::Request req);

// POST /api/models/force-stop (body UnloadRequest): aborts the gateway requests in flight on
// exactly this provider and model (published when there were any), ends the model's load
// activities and publishes (the model's record no longer "loading"). When it ended a load, the
// provider is asked to drop the model once the load is over (drop_after_load, which does not
// wait for it). 200 {"aborted":n,"ok":true}.
boost::asio::awaitable<web::Response> force_stop_model(state::SharedState state, web::Request req);

// POST /api/models/unload-all (no body): unloads every model a fresh inventory shows loaded,
// one after the other. 200 {"ok":true} after refresh_now, or 502 with every failure text
// joined by "; " (then nothing is refreshed or published).
boost::asio::awaitable<web::Response> unload_all(state::SharedState state, web::Request req);

}  // namespace lumivane::api::routes
