/*
 * Carries the running figures of a native stream's accumulator into the request's activity and
 * sends dashboard events at the pace a cadence allows. For each provider, the record function runs
 * the apply function on the activity held by the status service, and the publish function sends
 * what the accumulator has gathered. Recording comes before publishing for each handled line, so
 * the published status shows the new figures.
 */
#include "gateway/native_progress.hpp"

#include <cmath>

#include "support/time.hpp"

namespace lumivane::gateway::native_progress {

namespace {

// The larger of two values, a NaN counting as missing.
float larger(float a, float b) { return std::fmax(a, b); }

}  // namespace

void apply_ollama_inference_progress(state::InferenceActivity& activity, const OllamaAccum& accum) {
  apply_ollama_inference_progress(activity, accum, std::chrono::system_clock::now());
}

void apply_ollama_inference_progress(state::InferenceActivity& activity, const OllamaAccum& accum,
                                     std::chrono::system_clock::time_point now) {
  activity.phase = accum.phase;
  // The first token's time is written once; later calls leave it alone.
  if (accum.completion_tokens != 0 && !activity.first_token_at) activity.first_token_at = support::rfc3339_utc(now);
  activity.completion_tokens = accum.completion_tokens;
  // A zero count leaves the earlier prompt figure in place, whereas the completion count above is
  // overwritten even by zero.
  if (accum.prompt_tokens != 0) activity.prompt_tokens = accum.prompt_tokens;
  const float p = larger(accum.prompt_progress, accum.load_progress);
  // Progress does not move backwards: after 60, a value of 40 leaves 60. If both inputs are NaN,
  // the comparison is false and nothing changes.
  if (p > 0) activity.progress_percent = larger(activity.progress_percent, p);
  if (accum.tokens_per_sec > 0) activity.tokens_per_sec = accum.tokens_per_sec;
}

void record_ollama_inference_progress(state::StatusService& status, const std::string& inference_id,
                                      const OllamaAccum& accum) {
  status.update_inference(inference_id,
                          [&accum](state::InferenceActivity& a) { apply_ollama_inference_progress(a, accum); });
}

void publish_ollama_progress_if_due(state::StatusService& status, sse_accum::PublishCadence& cadence,
                                    OllamaAccum& accum, std::string_view provider, std::string_view model) {
  // When no event is due, the accumulator is not drained, so its content stays for a later one.
  if (!cadence.take()) return;
  sse_accum::send_generation_event(status, accum.drain_generation_event(provider, model));
  status.publish();
}

void apply_lms_inference_progress(state::InferenceActivity& activity, const LmsNativeAccum& accum) {
  apply_lms_inference_progress(activity, accum, std::chrono::system_clock::now());
}

void apply_lms_inference_progress(state::InferenceActivity& activity, const LmsNativeAccum& accum,
                                  std::chrono::system_clock::time_point now) {
  activity.phase = accum.phase;
  // This must come before the rate below, which measures from `first_token_at`.
  if (accum.completion_tokens != 0 && !activity.first_token_at) activity.first_token_at = support::rfc3339_utc(now);
  activity.completion_tokens = accum.completion_tokens;
  if (accum.prompt_tokens != 0) activity.prompt_tokens = accum.prompt_tokens;

  // The provider's own rate wins over the estimate and replaces one stored by an earlier call.
  if (accum.tokens_per_sec > 0) {
    activity.tokens_per_sec = accum.tokens_per_sec;
  } else if (accum.completion_tokens != 0 && activity.first_token_at) {
    if (const auto first = support::parse_rfc3339(*activity.first_token_at)) {
      // A clock that was set back gives a negative span, which counts as zero and so yields no
      // rate.
      const auto elapsed = std::chrono::floor<std::chrono::milliseconds>(now - *first).count();
      const double secs = static_cast<double>(elapsed < 0 ? 0 : elapsed) / 1000.0;
      // The lower bound also rules out a division by zero. 30 tokens after 1500 ms give 30 / 1.5 =
      // 20 per second; at 40 ms the stored rate stays as it was.
      if (secs >= 0.05)
        activity.tokens_per_sec = static_cast<float>(static_cast<double>(accum.completion_tokens) / secs);
    }
  }

  const float p = larger(accum.load_progress, accum.prompt_progress);
  if (p > 0) activity.progress_percent = larger(activity.progress_percent, p);
}

void record_lms_inference_progress(state::StatusService& status, const std::string& inference_id,
                                   const LmsNativeAccum& accum) {
  // The accumulator is captured by reference, so the callback must run before this call returns.
  status.update_inference(inference_id,
                          [&accum](state::InferenceActivity& a) { apply_lms_inference_progress(a, accum); });
}

void publish_lms_progress_if_due(state::StatusService& status, sse_accum::PublishCadence& cadence,
                                 LmsNativeAccum& accum, std::string_view provider, std::string_view model) {
  if (!cadence.take()) return;
  // Draining changes the accumulator, which is why it is not const here as it is in the record
  // function.
  sse_accum::send_generation_event(status, accum.drain_generation_event(provider, model));
  status.publish();
}

}  // namespace lumivane::gateway::native_progress
