#include "api/poller.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "json/reader.hpp"
#include "providers/refresh.hpp"
#include "support/time.hpp"

namespace lumivane::api::poller {

namespace asio = boost::asio;

namespace {

// A fresh snapshot of every provider. The refresh does not fail; should it throw all the same,
// the pass goes on with the stored status so the poller keeps running.
asio::awaitable<state::StatusSnapshot> refreshed(config::Settings settings, state::StatusSnapshot previous,
                                                 providers::scan::Tracker* tracker) {
  std::optional<state::StatusSnapshot> fresh;
  try {
    fresh = co_await providers::refresh_status_tracked(std::move(settings), previous, tracker);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return fresh ? std::move(*fresh) : std::move(previous);
}

asio::awaitable<void> store_handle(state::SharedState state, runtime::TaskHandle handle) {
  auto slot = co_await state->poller_task.write();
  *slot = std::move(handle);
}

}  // namespace

std::chrono::milliseconds choose_pause(std::uint64_t clients, bool dashboard_visible, bool any_processing,
                                       bool any_loading) {
  if (clients == 0) return kPauseNoClient;
  if (!dashboard_visible) return kPauseHidden;
  if (any_processing || any_loading) return kPauseBusy;
  return kPauseIdle;
}

asio::awaitable<void> run(state::SharedState state, runtime::Clock& clock) {
  for (std::uint64_t tick = 0;; ++tick) {
    // 1. Stop once the application is shutting down.
    if (state->shutting_down.load()) co_return;
    const std::uint64_t clients = state->ws_clients.load(std::memory_order_acquire);

    // 2., 3. The settings of this pass and the number of gateway requests in flight.
    config::Settings settings = co_await state::settings_snapshot(state);
    std::size_t in_flight = 0;
    {
      auto inferences = co_await state->inferences.read();
      in_flight = inferences->size();
    }

    // 4. The providers' state: asked afresh, or, on three of four passes while requests are
    // in flight, the stored status again.
    state::StatusSnapshot snapshot;
    {
      auto stored = co_await state->status.read();
      snapshot = *stored;
    }
    if (in_flight == 0 || tick % kRefreshEvery == 0) {
      providers::scan::Tracker* tracker = tick == 0 ? &state->provider_scan : nullptr;
      snapshot = co_await refreshed(std::move(settings), std::move(snapshot), tracker);
    }

    // 5., 6. The activities in flight, and the time of this pass.
    {
      auto inferences = co_await state->inferences.read();
      auto loads = co_await state->loads.read();
      state::merge_runtime_overlays(snapshot, *inferences, *loads);
      loads.unlock();
      inferences.unlock();
    }
    snapshot.updated_at = support::rfc3339_now();

    // 7., 8. Store and broadcast (nobody listening is fine).
    {
      auto stored = co_await state->status.write();
      *stored = snapshot;
    }
    std::string text;
    try {
      text = json::to_json(snapshot);
    } catch (const std::exception&) {
      text.clear();
    }
    state->status_tx.send(std::move(text));

    // 9. The boot-time provider scan is over after the first pass.
    if (tick == 0) state->provider_scan.with([](state::ProviderScan& scan) { scan.finished = true; });

    // 11., 12. The pause, from the stored status of now.
    bool any_processing = false;
    bool any_loading = false;
    {
      auto stored = co_await state->status.read();
      any_processing = stored->activity.any_processing;
      any_loading = stored->activity.any_loading;
    }
    const bool visible = state->dashboard_visible.load();
    co_await clock.sleep(choose_pause(clients, visible, any_processing, any_loading));
  }
}

asio::awaitable<void> start(state::SharedState state) { co_await start(std::move(state), runtime::system_clock()); }

asio::awaitable<void> start(state::SharedState state, runtime::Clock& clock) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::TaskHandle handle = runtime::spawn(executor, run(state, clock));
  auto slot = co_await state->poller_task.write();
  *slot = std::move(handle);
}

runtime::TaskHandle spawn(const asio::any_io_executor& executor, state::SharedState state, runtime::Clock& clock) {
  runtime::TaskHandle handle = runtime::spawn(executor, run(state, clock));
  if (auto slot = state->poller_task.try_write()) {
    **slot = handle;
  } else {
    runtime::spawn(executor, store_handle(state, handle));
  }
  return handle;
}

std::function<void(const state::SharedState&)> start_hook(asio::any_io_executor executor, runtime::Clock& clock) {
  runtime::Clock* paced_by = &clock;
  return [executor, paced_by](const state::SharedState& state) { poller::spawn(executor, state, *paced_by); };
}

}  // namespace lumivane::api::poller
