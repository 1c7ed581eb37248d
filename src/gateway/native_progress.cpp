#include "gateway/native_progress.hpp"

#include <cmath>

#include "state/inference.hpp"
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
  if (accum.completion_tokens != 0 && !activity.first_token_at) activity.first_token_at = support::rfc3339_utc(now);
  activity.completion_tokens = accum.completion_tokens;
  if (accum.prompt_tokens != 0) activity.prompt_tokens = accum.prompt_tokens;
  const float p = larger(accum.prompt_progress, accum.load_progress);
  if (p > 0) activity.progress_percent = larger(activity.progress_percent, p);
  if (accum.tokens_per_sec > 0) activity.tokens_per_sec = accum.tokens_per_sec;
}

boost::asio::awaitable<void> record_ollama_inference_progress(state::SharedState state, std::string inference_id,
                                                              const OllamaAccum& accum) {
  auto inferences = co_await state->inferences.write();
  auto it = inferences->find(inference_id);
  if (it != inferences->end()) apply_ollama_inference_progress(it->second, accum);
}

boost::asio::awaitable<void> publish_ollama_progress_if_due(state::SharedState state,
                                                            sse_accum::PublishCadence& cadence, OllamaAccum& accum,
                                                            std::string provider, std::string model) {
  if (!cadence.take()) co_return;
  sse_accum::send_generation_event(*state, accum.drain_generation_event(provider, model));
  co_await state::inference::publish_merged_status(state);
}

void apply_lms_inference_progress(state::InferenceActivity& activity, const LmsNativeAccum& accum) {
  apply_lms_inference_progress(activity, accum, std::chrono::system_clock::now());
}

void apply_lms_inference_progress(state::InferenceActivity& activity, const LmsNativeAccum& accum,
                                  std::chrono::system_clock::time_point now) {
  activity.phase = accum.phase;
  if (accum.completion_tokens != 0 && !activity.first_token_at) activity.first_token_at = support::rfc3339_utc(now);
  activity.completion_tokens = accum.completion_tokens;
  if (accum.prompt_tokens != 0) activity.prompt_tokens = accum.prompt_tokens;

  if (accum.tokens_per_sec > 0) {
    activity.tokens_per_sec = accum.tokens_per_sec;
  } else if (accum.completion_tokens != 0 && activity.first_token_at) {
    if (const auto first = support::parse_rfc3339(*activity.first_token_at)) {
      const auto elapsed = std::chrono::floor<std::chrono::milliseconds>(now - *first).count();
      const double secs = static_cast<double>(elapsed < 0 ? 0 : elapsed) / 1000.0;
      if (secs >= 0.05)
        activity.tokens_per_sec = static_cast<float>(static_cast<double>(accum.completion_tokens) / secs);
    }
  }

  const float p = larger(accum.load_progress, accum.prompt_progress);
  if (p > 0) activity.progress_percent = larger(activity.progress_percent, p);
}

boost::asio::awaitable<void> record_lms_inference_progress(state::SharedState state, std::string inference_id,
                                                           const LmsNativeAccum& accum) {
  auto inferences = co_await state->inferences.write();
  auto it = inferences->find(inference_id);
  if (it != inferences->end()) apply_lms_inference_progress(it->second, accum);
}

boost::asio::awaitable<void> publish_lms_progress_if_due(state::SharedState state, sse_accum::PublishCadence& cadence,
                                                         LmsNativeAccum& accum, std::string provider,
                                                         std::string model) {
  if (!cadence.take()) co_return;
  sse_accum::send_generation_event(*state, accum.drain_generation_event(provider, model));
  co_await state::inference::publish_merged_status(state);
}

}  // namespace lumivane::gateway::native_progress
