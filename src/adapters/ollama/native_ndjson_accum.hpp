#pragma once
// Follows one streamed answer of Ollama's native chat: turns each NDJSON line into the OpenAI
// chunk events for a streaming client, gathers the whole answer for a non-streaming one, and
// keeps the live figures (phase, tokens, rate, progress) for the request's activity and the
// dashboard's generation events.
//
// One accumulator per upstream stream, owned by the task reading it, never shared. Each line
// is parsed once and each event written once. The answer's text and tool calls are kept only
// as `keeping` allows: the task of a streamed answer turns keeping off.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/openai.hpp"

namespace lumivane::adapters::ollama::native_ndjson::accum {

class OllamaAccum {
 public:
  // One line of the upstream body (bytes: invalid UTF-8 is replaced, one U+FFFD per bad
  // sequence). Returns the events to send to a streaming client (one or more whole
  // "data: ...\n\n" events, in order), or none. Blank lines, text that is not JSON and JSON
  // nested deeper than json::max_depth change nothing. A line with an `error` member gives the
  // error event and is remembered in `error`; the first chunk of the stream carries the role.
  std::optional<std::string> process_line(std::string_view line);

  // Whether the final (`done`) line has arrived.
  bool finished() const { return finish_reason.has_value(); }

  // The `chat.completion` object of everything received (keys in ascending byte order). id
  // and created come from the clock; the accumulator is not changed.
  nlohmann::json build_chat_completion(std::string_view model) const;
  nlohmann::json build_chat_completion(std::string_view model, std::chrono::system_clock::time_point now) const;

  // The generation event for the text received since the last one (at most its last 4000
  // bytes), or none when no text arrived; forgets the pending text either way.
  std::optional<std::string> drain_generation_event(std::string_view provider, std::string_view model);

  openai::TextKeeping keeping;  // content, reasoning and tool_calls are gathered only as it allows
  // Written into every chunk event between `choices` and `object` (see openai::append_delta_sse):
  // the gateway's stamp, so that the events need no stamping after; empty: none.
  std::string chunk_stamp;
  std::string pending_text;
  std::string content;
  std::string reasoning;
  std::vector<nlohmann::json> tool_calls;  // already in OpenAI form
  std::uint64_t tool_call_count = 0;       // every call of the answer, kept or not
  std::optional<std::string> finish_reason;
  std::string_view phase = "processing";  // always one of three static texts
  std::uint64_t completion_tokens = 0;
  std::uint64_t prompt_tokens = 0;
  // Provider time stamp (offset applied) of the first line that carried text.
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> first_created_at;
  std::uint64_t created_count = 0;
  float tokens_per_sec = 0;
  float prompt_progress = 0;  // percent, never decreasing
  float load_progress = 0;    // percent, never decreasing
  bool saw_reasoning = false;
  bool role_sent = false;            // the first chunk (which announces the role) went out
  std::optional<std::string> error;  // the first error the provider reported in the stream
};

}  // namespace lumivane::adapters::ollama::native_ndjson::accum
