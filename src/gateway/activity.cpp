#include "gateway/activity.hpp"

#include <utility>

namespace lumivane::gateway::stream_task {

StreamContext start_activity(state::AppState& state, std::string provider, std::string model,
                             std::string requested, std::string phase) {
  StreamContext ctx;
  ctx.provider = std::move(provider);
  ctx.model = std::move(model);
  ctx.requested = std::move(requested);
  ctx.inference_id = state.status.start_inference(ctx.provider, ctx.model, std::move(phase));
  return ctx;
}

void end_activity(state::AppState& state, const std::string& inference_id) { state.status.end_inference(inference_id); }

void register_abort(state::AppState& state, const std::string& inference_id, const runtime::TaskHandle& task) {
  state.status.attach_abort(inference_id, task.abort_handle());
}

}  // namespace lumivane::gateway::stream_task
