#pragma once
// What a native chat stream (Ollama's NDJSON, LM Studio's server-sent events) changes in the
// request's activity, and when it publishes: the accumulators of the adapters parse; this
// copies their live figures into the activity and sends the dashboard's events.
#include <chrono>
#include <string>
#include <string_view>

#include "adapters/lmstudio/native_sse_accum.hpp"
#include "adapters/ollama/native_ndjson_accum.hpp"
#include "gateway/sse_accum.hpp"
#include "state/activity.hpp"
#include "state/status_service.hpp"

namespace lumivane::gateway::native_progress {

using adapters::lmstudio::native_sse::accum::LmsNativeAccum;
using adapters::ollama::native_ndjson::accum::OllamaAccum;

// Copies the live figures into the request's activity. `first_token_at` is set (to `now`) once
// tokens were counted.
void apply_ollama_inference_progress(state::InferenceActivity& activity, const OllamaAccum& accum);
void apply_ollama_inference_progress(state::InferenceActivity& activity, const OllamaAccum& accum,
                                     std::chrono::system_clock::time_point now);

// Applies the progress to the request's activity in the status service (a request that has
// ended: nothing). Publishes nothing.
void record_ollama_inference_progress(state::StatusService& status, const std::string& inference_id,
                                      const OllamaAccum& accum);

// After a line has been handled and the activity updated: when the cadence allows, drains a
// generation event and sends it, then publishes the status.
void publish_ollama_progress_if_due(state::StatusService& status, sse_accum::PublishCadence& cadence,
                                    OllamaAccum& accum, std::string_view provider, std::string_view model);

// Copies the live figures into the request's activity. `first_token_at` is set (to `now`) once
// tokens were counted; until the provider's rate arrives, the rate is the pieces over the time
// since then (from 50 ms on).
void apply_lms_inference_progress(state::InferenceActivity& activity, const LmsNativeAccum& accum);
void apply_lms_inference_progress(state::InferenceActivity& activity, const LmsNativeAccum& accum,
                                  std::chrono::system_clock::time_point now);

// Applies the progress to the request's activity in the status service (a request that has
// ended: nothing). Publishes nothing.
void record_lms_inference_progress(state::StatusService& status, const std::string& inference_id,
                                   const LmsNativeAccum& accum);

// After a line has been handled and the activity updated: when the cadence allows, drains a
// generation event and sends it, then publishes the status.
void publish_lms_progress_if_due(state::StatusService& status, sse_accum::PublishCadence& cadence,
                                 LmsNativeAccum& accum, std::string_view provider, std::string_view model);

}  // namespace lumivane::gateway::native_progress
