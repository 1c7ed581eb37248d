/*
 * Keeps the stored status current in an endless loop: a pass gets a new report or falls back on
 * the stored one, publishes, and sleeps for a time chosen from what was just published. The status
 * service holds everything that carries over between passes except the tick count. Both start()
 * and the hook go through spawn(), which stores the handle that an abort needs; calling run()
 * directly stores none.
 */
#include "api/poller.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "api/load_drops.hpp"
#include "api/routes.hpp"
#include "providers/provider_set.hpp"
#include "providers/refresh.hpp"

namespace lumivane::api::poller {

namespace asio = boost::asio;

namespace {

// A fresh report of every provider; none when the refresh throws (it should not), so the
// poller keeps running on the last report.
asio::awaitable<std::optional<state::StatusSnapshot>> refreshed(providers::ProviderSet& set, config::Settings settings,
                                                                state::StatusSnapshot previous,
                                                                providers::scan::Tracker* tracker) {
  std::optional<state::StatusSnapshot> fresh;
  try {
    fresh = co_await providers::refresh_status_tracked(set, std::move(settings), std::move(previous), tracker);
  } catch (const std::exception& e) {
    // An abort arrives as an exception too and has to travel on, or the loop would carry on after
    // it. Other failures leave `fresh` empty.
    if (runtime::is_cancellation(e)) throw;
  }
  co_return fresh;
}

}  // namespace

std::chrono::milliseconds choose_pause(std::uint64_t clients, bool dashboard_visible, bool any_processing,
                                       bool any_loading) {
  // The order decides: without clients the pause is 10 s even while a model loads, and a hidden
  // dashboard gives 15 s even when busy.
  if (clients == 0) return kPauseNoClient;
  if (!dashboard_visible) return kPauseHidden;
  if (any_processing || any_loading) return kPauseBusy;
  return kPauseIdle;
}

asio::awaitable<void> run(state::SharedState state, runtime::Clock& clock) {
  state::StatusService& status = state->status;
  for (std::uint64_t tick = 0;; ++tick) {
    if (state->tasks.shutting_down) co_return;
    const std::uint64_t clients = state->viewers.ws_clients;

    // The providers are asked afresh, except on three of four passes while gateway requests
    // are in flight: then the last report goes out again with the activities of now.
    const bool ask = status.inferences_in_flight() == 0 || tick % kRefreshEvery == 0;
    // With requests in flight throughout, ticks 0, 4 and 8 ask and the ticks between leave this
    // empty, as does a failed refresh.
    std::optional<state::StatusSnapshot> fresh;
    if (ask) {
      // Tick 0 is sure to ask, as 0 % kRefreshEvery is 0, so the scan tracker is handed over
      // exactly once.
      providers::scan::Tracker* tracker = tick == 0 ? &status.scan() : nullptr;
      const config::Settings settings = state->settings.live();
      fresh = co_await refreshed(providers::provider_set(*state), settings, status.provider_snapshot(), tracker);
      if (fresh)
        fresh = co_await routes::settle_cut_off_loads(state, settings, std::move(*fresh), routes::default_status_refresh(*state));
    }
    if (fresh)
      status.replace_provider_snapshot(std::move(*fresh), state::Stamp::Now);
    else
      status.publish();

    // The boot-time provider scan is over after the first pass.
    if (tick == 0) status.scan().finished = true;

    // Read after publishing, so that a load or request that has just begun already shortens this
    // pause.
    const state::ActivitySnapshot& activity = status.view().activity;
    const auto pause =
        choose_pause(clients, state->viewers.dashboard_visible, activity.any_processing, activity.any_loading);
    co_await clock.sleep(pause);
  }
}

asio::awaitable<void> start(state::SharedState state) { co_await start(std::move(state), runtime::system_clock()); }

asio::awaitable<void> start(state::SharedState state, runtime::Clock& clock) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  spawn(executor, std::move(state), clock);
}

runtime::TaskHandle spawn(const asio::any_io_executor& executor, state::SharedState state, runtime::Clock& clock) {
  // `state` is copied into the task, not moved, because the next line still uses it to store the
  // handle.
  runtime::TaskHandle handle = runtime::spawn(executor, run(state, clock));
  state->tasks.poller_task = handle;
  return handle;
}

std::function<void(const state::SharedState&)> start_hook(asio::any_io_executor executor, runtime::Clock& clock) {
  // The returned function keeps only this pointer, so the clock must outlive the function as well
  // as the task it spawns.
  runtime::Clock* paced_by = &clock;
  return [executor, paced_by](const state::SharedState& state) { poller::spawn(executor, state, *paced_by); };
}

}  // namespace lumivane::api::poller
