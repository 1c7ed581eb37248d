#pragma once
// The status poller: the background task that keeps the stored status current and pushes it
// to every live client.
//
// Each pass asks every provider for its state, drops the models of cut-off loads that the
// report lists (routes::settle_cut_off_loads) and hands the report to the status service,
// which publishes it with the gateway requests and model loads in flight merged in; while
// gateway requests are in flight only every fourth pass asks the providers, the others
// publish the last report again with the activities of now. The first pass also finishes the
// boot-time provider scan. The pause after a pass: 10 s without WebSocket clients, 15 s while
// the dashboard is hidden, 2.5 s while something loads or processes, else 3 s. The task ends
// at the top of a pass once the shutdown has begun (`tasks.shutting_down`), or at once when it
// is aborted through `tasks.poller_task`.
//
// The shell's boot task starts it through the server start:
//   api::StartHooks hooks;
//   hooks.start_poller = api::poller::start_hook(runtime.executor());
#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "state/app_state.hpp"

namespace lumivane::api::poller {

// While gateway requests are in flight, the providers are asked on every this-many-th pass.
inline constexpr std::uint64_t kRefreshEvery = 4;

inline constexpr std::chrono::milliseconds kPauseNoClient{10'000};
inline constexpr std::chrono::milliseconds kPauseHidden{15'000};
inline constexpr std::chrono::milliseconds kPauseBusy{2'500};
inline constexpr std::chrono::milliseconds kPauseIdle{3'000};

// The pause after a pass, given the WebSocket client count read at the top of the pass, the
// dashboard-visible flag and the activity totals of the view just published.
std::chrono::milliseconds choose_pause(std::uint64_t clients, bool dashboard_visible, bool any_processing,
                                       bool any_loading);

// The loop itself, pacing its pauses on `clock`; runs until `shutting_down` is seen or the
// task is aborted. `clock` must outlive the task.
boost::asio::awaitable<void> run(state::SharedState state, runtime::Clock& clock);

// Spawns the loop on the calling coroutine's executor and stores its handle in
// `state->tasks.poller_task` (an earlier handle is replaced, not aborted). Returns once the
// handle is stored; the loop runs on.
boost::asio::awaitable<void> start(state::SharedState state);
boost::asio::awaitable<void> start(state::SharedState state, runtime::Clock& clock);

// The same for callers that cannot await (StartHooks::start_poller; runtime thread): spawns
// the loop on `executor`, stores its handle and returns it.
runtime::TaskHandle spawn(const boost::asio::any_io_executor& executor, state::SharedState state,
                          runtime::Clock& clock = runtime::system_clock());

// A StartHooks::start_poller that calls spawn() on `executor`.
std::function<void(const state::SharedState&)> start_hook(boost::asio::any_io_executor executor,
                                                          runtime::Clock& clock = runtime::system_clock());

}  // namespace lumivane::api::poller
