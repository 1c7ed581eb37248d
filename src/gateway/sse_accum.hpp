#pragma once
// Follows a chat answer streamed in the OpenAI chunk format: phase, token counts, a preview of
// the new text for the dashboard ("generation" events on the status channel), and, for a
// client that did not ask for a stream, the finished chat completion object.
//
// One accumulator per upstream stream, owned by the task reading it. Each `data:` payload is
// read once, by a scan that builds no JSON tree (event_scan.hpp); only an event the scan
// declines, and the rare tool-call and usage values, are parsed. The text (content, reasoning, tool calls) is kept only for a non-streaming
// answer, which needs it, and only up to `keeping`'s limit; the task of a streamed answer
// turns keeping off.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/openai.hpp"
#include "gateway/event_scan.hpp"
#include "runtime/clock.hpp"
#include "state/activity.hpp"
#include "state/status_service.hpp"

namespace lumivane::gateway::sse_accum {

using adapters::openai::chat_completion;
using adapters::openai::counted_usage;
using adapters::openai::drain_pending_text;
using adapters::openai::GENERATION_DELTA_MAX_BYTES;
using adapters::openai::generation_event_json;
using adapters::openai::TextKeeping;
using adapters::openai::unix_seconds;

// Tool-call positions at or beyond this are ignored, so one bad `index` cannot grow the list
// without bound.
inline constexpr std::uint64_t TOOL_CALL_INDEX_LIMIT = 1024;

class SseAccum {
 public:
  // payload: the text after "data: ", surrounding white space removed. "[DONE]", text that is
  // not JSON and JSON nested deeper than json::max_depth are ignored. Never fails.
  void process_data_line(std::string_view payload);
  // The same through a full parse of the payload (what process_data_line falls back on for an
  // event its scan declines).
  void process_data_line_parsed(std::string_view payload);

  // The finished chat completion (keys in ascending byte order at every level). When no chunk
  // carried an `id` or `created`, they come from `now`.
  nlohmann::json build_chat_completion(std::string_view model) const;
  nlohmann::json build_chat_completion(std::string_view model, std::chrono::system_clock::time_point now) const;

  // The generation event for the text received since the last one (at most its last 4000
  // bytes), or none when no text arrived; forgets the pending text either way.
  std::optional<std::string> drain_generation_event(std::string_view provider, std::string_view model);

  TextKeeping keeping;  // content, reasoning and tool calls are gathered only as it allows
  std::optional<std::string> id;
  std::optional<std::int64_t> created;
  std::string content;
  std::string reasoning;
  std::string pending_text;
  std::vector<nlohmann::json> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<nlohmann::json> usage;
  std::string phase = "processing";
  std::uint64_t completion_tokens = 0;
  std::uint64_t prompt_tokens = 0;
  bool saw_reasoning = false;

 private:
  void read_scanned(const event_scan::EventScan& scan);
  void count(std::optional<std::uint64_t> usage_completion, std::optional<std::uint64_t> usage_prompt,
             bool reasoning_text, bool content_text);
};

// Copies the accumulator's progress into the request's activity. Sets `first_token_at` (to
// `now`) once tokens were counted.
void apply_inference_progress(state::InferenceActivity& activity, const SseAccum& accum);
void apply_inference_progress(state::InferenceActivity& activity, const SseAccum& accum,
                              std::chrono::system_clock::time_point now);

// Applies the progress to the request's activity in the status service (a request that has
// ended: nothing). Publishes nothing.
void record_inference_progress(state::StatusService& status, const std::string& inference_id, const SseAccum& accum);

// Publication cadence of one stream reader: at most once per 100 ms, the first time at once.
class PublishCadence {
 public:
  static constexpr std::chrono::milliseconds INTERVAL{100};

  explicit PublishCadence(const runtime::Clock& clock = runtime::system_clock());
  // True when INTERVAL has passed since the last publication; then notes now as the last one.
  bool take();

 private:
  const runtime::Clock* clock_;
  runtime::Clock::time_point last_;
};

// Sends an event on the status channel when there is one (no receivers: dropped). True when
// sent.
bool send_generation_event(const state::StatusService& status, std::optional<std::string> event);

// After a line has been handled and the activity updated: when the cadence allows, drains a
// generation event and sends it, then publishes the status.
void publish_progress_if_due(state::StatusService& status, PublishCadence& cadence, SseAccum& accum,
                             std::string_view provider, std::string_view model);

// At the end of the stream (or on its failure), before the activity ends: drains and sends
// the last event without the time condition.
void send_final_generation_event(const state::StatusService& status, SseAccum& accum, std::string_view provider,
                                 std::string_view model);

}  // namespace lumivane::gateway::sse_accum
