/*
 * Carries what a request's task learns about its inference to the shared status, which belongs to
 * the runtime thread. Calls already on that thread act directly; from a relay loop they are posted
 * to it through at_home. ActivityProgress collects figures there and hand_over sends them as one
 * snapshot. Since posts keep their order, finish has to come before end_activity, or the last
 * figures would arrive after the activity has ended.
 */
#include "gateway/activity.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace lumivane::gateway::stream_task {

StreamContext start_activity(state::AppState& state, std::string provider, std::string model, std::string requested,
                             std::string phase) {
  StreamContext ctx;
  ctx.provider = std::move(provider);
  ctx.model = std::move(model);
  ctx.requested = std::move(requested);
  // Published at the next turn: the chat's upstream request goes out first.
  ctx.inference_id = state.status.start_inference_soon(ctx.provider, ctx.model, std::move(phase));
  return ctx;
}

void end_activity(state::AppState& state, const std::string& inference_id) {
  if (at_home_now(state)) {
    state.status.end_inference(inference_id);
    return;
  }
  at_home(state, [inference_id](state::AppState& home) { home.status.end_inference(inference_id); });
}

void register_abort(state::AppState& state, const std::string& inference_id, const runtime::TaskHandle& task) {
  if (at_home_now(state)) {
    state.status.attach_abort(inference_id, task.abort_handle());
    return;
  }
  // The id and the abort handle are copied, as the caller's references may be gone when the posted
  // function runs.
  at_home(state, [inference_id, handle = task.abort_handle()](state::AppState& home) {
    home.status.attach_abort(inference_id, handle);
  });
}

bool at_home_now(const state::AppState& state) {
  if (!state.relay_loops) return true;
  const auto* home = state.relay_loops.home.target<boost::asio::io_context::executor_type>();
  // An executor that is not an io_context's gives a null target and counts as home, so the work
  // then runs directly.
  return home == nullptr || home->running_in_this_thread();
}

void at_home(state::AppState& state, std::function<void(state::AppState&)> fn) {
  if (at_home_now(state)) {
    fn(state);
    return;
  }
  // The shared pointer keeps the state alive until the posted function has run.
  boost::asio::post(state.relay_loops.home, [keep = state.shared_from_this(), fn = std::move(fn)] { fn(*keep); });
}

// ---- Progress ----

namespace {

// Brings the activity's progress figures to those a relay loop kept (only ever forward: the
// first token's time stays the first one, the progress percentage does not fall).
void take_figures(state::InferenceActivity& activity, const state::InferenceActivity& figures) {
  activity.phase = figures.phase;
  if (!activity.first_token_at) activity.first_token_at = figures.first_token_at;
  activity.completion_tokens = figures.completion_tokens;
  // Zero does not overwrite a prompt count already known; the speed below follows the same rule.
  if (figures.prompt_tokens != 0) activity.prompt_tokens = figures.prompt_tokens;
  if (figures.tokens_per_sec > 0) activity.tokens_per_sec = figures.tokens_per_sec;
  activity.progress_percent = std::fmax(activity.progress_percent, figures.progress_percent);
}

}  // namespace

// Home is decided once, here, so the object has to be built on the thread that will call line and
// finish.
ActivityProgress::ActivityProgress(state::AppState& state, const StreamContext& ctx)
    : state_(state), ctx_(ctx), cadence_(*state.clock), home_(at_home_now(state)) {}

void ActivityProgress::hand_over(std::optional<std::string> event, bool publish) {
  std::optional<state::InferenceActivity> figures;
  // Copied, not moved: figures_ keeps accumulating for later lines while the copy travels.
  if (pending_) figures = figures_;
  pending_ = false;
  if (!figures && !event && !publish) return;
  at_home(state_, [id = ctx_.inference_id, figures = std::move(figures), event = std::move(event),
                   publish](state::AppState& home) mutable {
    // Figures go in before the event and the publication, so the published status already includes
    // them.
    if (figures)
      home.status.update_inference(id, [&figures](state::InferenceActivity& a) { take_figures(a, *figures); });
    sse_accum::send_generation_event(home.status, std::move(event));
    if (publish) home.status.publish();
  });
}

}  // namespace lumivane::gateway::stream_task
