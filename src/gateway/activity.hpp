#pragma once
// The live activity of one gateway request that runs in a task of its own: its start (which
// publishes it and gives the context the task carries), the registration of the task's abort
// handle (a force-stop ends the task), and its end.
#include <string>

#include "runtime/task.hpp"
#include "state/app_state.hpp"

namespace lumivane::gateway::stream_task {

// What a task serving one request knows about it.
struct StreamContext {
  std::string inference_id;
  std::string provider;   // the provider's key (providers::ProviderRef::key), as its status records have it
  std::string model;      // the route's (provider-side) model name
  std::string requested;  // the model name exactly as the client sent it
};

// Records the activity (publishes) and gives the context of its task; `provider` is the key of
// the provider's status records and of force-stop.
StreamContext start_activity(state::AppState& state, std::string provider, std::string model,
                             std::string requested, std::string phase);
// Ends the activity (publishes). Also for an activity that is gone already.
void end_activity(state::AppState& state, const std::string& inference_id);
// Keeps the task's abort handle with the activity, so a force-stop ends it; when the activity
// is gone already the task is aborted at once.
void register_abort(state::AppState& state, const std::string& inference_id, const runtime::TaskHandle& task);

}  // namespace lumivane::gateway::stream_task
