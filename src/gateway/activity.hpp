#pragma once
// The live activity of one gateway request that runs in a task of its own: its start (which
// publishes it and gives the context the task carries), the registration of the task's abort
// handle (a force-stop ends the task), its progress, and its end.
//
// A task may run on a relay loop (state::RelayLoops) rather than on the runtime thread. What it
// tells the shared state then goes to the runtime thread: end_activity and register_abort are
// posted there (in the order of the calls), and ActivityProgress keeps the figures of every line
// on the relay loop and hands them over with each publication, at most every 100 ms.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gateway/first_tokens.hpp"
#include "gateway/sse_accum.hpp"
#include "runtime/task.hpp"
#include "state/activity.hpp"
#include "state/app_state.hpp"

namespace lumivane::gateway::stream_task {

// What a task serving one request knows about it.
struct StreamContext {
  std::string inference_id;
  std::string provider;   // the provider's key (providers::ProviderRef::key), as its status records have it
  std::string model;      // the route's (provider-side) model name
  std::string requested;  // the model name exactly as the client sent it
  // Held from the request until the stream's first token is out (first_tokens).
  std::shared_ptr<first_tokens::Ticket> first_token;
};

// Records the activity (published at the next turn of the loop, after the request this turn
// sends upstream) and gives the context of its task; `provider` is the key of the provider's
// status records and of force-stop.
StreamContext start_activity(state::AppState& state, std::string provider, std::string model, std::string requested,
                             std::string phase);
// Ends the activity (publishes). Also for an activity that is gone already.
void end_activity(state::AppState& state, const std::string& inference_id);
// Keeps the task's abort handle with the activity, so a force-stop ends it; when the activity
// is gone already the task is aborted at once.
void register_abort(state::AppState& state, const std::string& inference_id, const runtime::TaskHandle& task);

// Runs `fn(state)` on the runtime thread: at once when called there (or when there are no relay
// loops), otherwise posted to it; calls from one relay loop run in their order.
void at_home(state::AppState& state, std::function<void(state::AppState&)> fn);
// Whether the caller runs where the shared state lives (the runtime thread, or anywhere when
// there are no relay loops).
bool at_home_now(const state::AppState& state);

// The progress of one request's activity as its task reads the answer: the figures after every
// line, and a generation event with a status publication at most every 100 ms (the first at
// once; paced by the state's clock). On the runtime thread every line's figures go to the
// activity at once; on a relay loop they are kept here and handed over with each publication
// and at the end. `state` and `ctx` must outlive the object.
class ActivityProgress {
 public:
  ActivityProgress(state::AppState& state, const StreamContext& ctx);

  // After a line: `apply(state::InferenceActivity&)` brings the figures up to date; when a
  // publication is due, `drain()` gives the generation event to send (nullopt: none) and the
  // status is published.
  template <class Apply, class Drain>
  void line(Apply&& apply, Drain&& drain) {
    if (home_) {
      state_.status.update_inference(ctx_.inference_id, apply);
      if (cadence_.take()) {
        sse_accum::send_generation_event(state_.status, drain());
        state_.status.publish();
      }
      return;
    }
    apply(figures_);
    pending_ = true;
    if (cadence_.take()) hand_over(drain(), /*publish=*/true);
  }

  // At the end (before the activity ends): the last figures and `drain()`'s event, without the
  // time condition and without a publication.
  template <class Drain>
  void finish(Drain&& drain) {
    if (home_) {
      sse_accum::send_generation_event(state_.status, drain());
      return;
    }
    hand_over(drain(), /*publish=*/false);
  }

 private:
  void hand_over(std::optional<std::string> event, bool publish);

  state::AppState& state_;
  const StreamContext& ctx_;
  sse_accum::PublishCadence cadence_;
  bool home_;
  // Away from home: the figures as the lines left them, and whether some are not handed over yet.
  state::InferenceActivity figures_;
  bool pending_ = false;
};

}  // namespace lumivane::gateway::stream_task
