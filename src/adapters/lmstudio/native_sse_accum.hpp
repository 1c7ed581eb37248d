#pragma once
// Follows one streamed answer of LM Studio's native chat: turns each server-sent event into
// the OpenAI chunk event for a streaming client, gathers the whole answer for a non-streaming
// one, and keeps the live figures (phase, tokens, rate, progress) for the request's activity
// and the dashboard's generation events.
//
// One parser and one accumulator per upstream stream, owned by the task reading it, never
// shared. Each `data:` payload is parsed once and each event written once. The answer's text
// is kept only as `keeping` allows: the task of a streamed answer turns keeping off.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "adapters/openai.hpp"

namespace lumivane::adapters::lmstudio::native_sse::accum {

class LmsNativeAccum {
 public:
  // The `chat.completion` object of everything received (keys in ascending byte order): id
  // is the provider's response id when one came, else made from the clock like created; the
  // content is always a string. The accumulator is not changed.
  nlohmann::json build_chat_completion(std::string_view model) const;
  nlohmann::json build_chat_completion(std::string_view model, std::chrono::system_clock::time_point now) const;

  // The generation event for the text received since the last one (at most its last 4000
  // bytes), or none when no text arrived; forgets the pending text either way.
  std::optional<std::string> drain_generation_event(std::string_view provider, std::string_view model);

  openai::TextKeeping keeping;  // content and reasoning are gathered only as it allows
  std::string pending_text;
  std::string content;
  std::string reasoning;
  std::optional<std::string> finish_reason;  // "stop" once the chat has ended
  std::optional<std::string> response_id;
  std::string_view phase = "processing";  // always one of three static texts
  std::uint64_t completion_tokens = 0;
  std::uint64_t prompt_tokens = 0;
  float tokens_per_sec = 0;          // the provider's figure, from the end of the chat
  float load_progress = 0;           // percent, never decreasing
  float prompt_progress = 0;         // percent, never decreasing
  bool role_sent = false;            // the first chunk (which announces the role) went out
  std::optional<std::string> error;  // the first error the provider reported in the stream

  // Whether "chat.end" has arrived.
  bool finished() const { return finish_reason.has_value(); }
};

// Reads the answer line by line: remembers the last `event:` name and acts on each `data:`
// payload, named by its `type` member or else by that remembered name.
class LmsSseLineParser {
 public:
  // One line (bytes: invalid UTF-8 is replaced, one U+FFFD per bad sequence; a trailing "\r"
  // is removed here). Returns the event to send to a streaming client (a delta chunk, the final
  // chunk, or the error event for an "error" event or a payload with an `error` member), or
  // none. Lines that are not `data:` with a JSON payload (nested at most json::max_depth),
  // payloads without a usable name and unknown names change nothing but the name. The first
  // chunk of the stream carries the role.
  std::optional<std::string> handle_line(std::string_view line, LmsNativeAccum& accum);

  std::optional<std::string> event;  // the name given by the last `event:` line
};

// A progress figure as a percentage: above 1 as it is, 1 or below times 100.
float progress_percent(double progress);

}  // namespace lumivane::adapters::lmstudio::native_sse::accum
