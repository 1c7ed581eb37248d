#pragma once
// What a native chat stream (Ollama's NDJSON, LM Studio's server-sent events) changes in the
// request's activity, and when it publishes: the accumulators of the adapters parse; this
// copies their live figures into the activity and sends the dashboard's events.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/lmstudio/native_sse_accum.hpp"
#include "adapters/ollama/native_ndjson_accum.hpp"
#include "gateway/sse_accum.hpp"
#include "state/activity.hpp"
#include "state/app_state.hpp"

namespace lumivane::gateway::native_progress {

using adapters::lmstudio::native_sse::accum::LmsNativeAccum;
using adapters::ollama::native_ndjson::accum::OllamaAccum;

// Copies the live figures into the request's activity; the caller holds the write lock of
// the inference map. `first_token_at` is set (to `now`) once tokens were counted.
void apply_ollama_inference_progress(state::InferenceActivity& activity, const OllamaAccum& accum);
void apply_ollama_inference_progress(state::InferenceActivity& activity, const OllamaAccum& accum,
                                     std::chrono::system_clock::time_point now);

// Takes the write lock of the inference map once, applies the progress to the request's
// activity (absent: nothing) and releases it. The accumulator must outlive the await.
boost::asio::awaitable<void> record_ollama_inference_progress(state::SharedState state, std::string inference_id,
                                                              const OllamaAccum& accum);

// After a line has been handled and the activity updated: when the cadence allows, drains a
// generation event, sends it, then publishes the merged status (no lock is held meanwhile).
boost::asio::awaitable<void> publish_ollama_progress_if_due(state::SharedState state,
                                                            sse_accum::PublishCadence& cadence, OllamaAccum& accum,
                                                            std::string provider, std::string model);

// Copies the live figures into the request's activity; the caller holds the write lock of
// the inference map. `first_token_at` is set (to `now`) once tokens were counted; until the
// provider's rate arrives, the rate is the pieces over the time since then (from 50 ms on).
void apply_lms_inference_progress(state::InferenceActivity& activity, const LmsNativeAccum& accum);
void apply_lms_inference_progress(state::InferenceActivity& activity, const LmsNativeAccum& accum,
                                  std::chrono::system_clock::time_point now);

// Takes the write lock of the inference map once, applies the progress to the request's
// activity (absent: nothing) and releases it. The accumulator must outlive the await.
boost::asio::awaitable<void> record_lms_inference_progress(state::SharedState state, std::string inference_id,
                                                           const LmsNativeAccum& accum);

// After a line has been handled and the activity updated: when the cadence allows, drains a
// generation event, sends it, then publishes the merged status (no lock is held meanwhile).
boost::asio::awaitable<void> publish_lms_progress_if_due(state::SharedState state, sse_accum::PublishCadence& cadence,
                                                         LmsNativeAccum& accum, std::string provider,
                                                         std::string model);

}  // namespace lumivane::gateway::native_progress
