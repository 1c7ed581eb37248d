#pragma once
// Tracking of gateway requests in flight and publication of the merged status.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/task.hpp"
#include "state/app_state.hpp"

namespace lumivane::state::inference {

// Registers a request (phase "processing", "embedding" or "rerank"), publishes, returns its id.
boost::asio::awaitable<std::string> mark_inference_start(SharedState state, std::string provider, std::string model,
                                                         std::string phase);
// Attaches the abort handle of the task reading the request's upstream answer. A request
// that already ended has its task aborted at once.
boost::asio::awaitable<void> register_inference_abort(SharedState state, std::string id, runtime::AbortHandle handle);
// Removes the request (its task is finishing by itself) and publishes.
boost::asio::awaitable<void> mark_inference_end(SharedState state, std::string id);
// Aborts and removes every request of exactly this provider and model; publishes once when
// any was found; returns how many.
boost::asio::awaitable<std::uint64_t> force_abort_inferences(SharedState state, std::string provider,
                                                             std::string model);
// Merges the activities into a copy of the stored status, stores it and broadcasts it.
boost::asio::awaitable<void> publish_merged_status(SharedState state);
// The merged view, without storing or broadcasting (updated_at unchanged).
boost::asio::awaitable<StatusSnapshot> status_with_active_inferences(SharedState state);

}  // namespace lumivane::state::inference
