#pragma once
// The OpenAI chat wire format as the gateway writes it: chunk events, the finished chat
// completion object, and the dashboard's generation events, shared by every translation of a
// provider's native stream and by the pass-through accumulator.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumivane::adapters::openai {

// Most bytes of new text one generation event carries.
inline constexpr std::size_t GENERATION_DELTA_MAX_BYTES = 4000;

// Most bytes of answer text (content, reasoning and tool-call arguments together) an
// accumulator keeps for the chat completion of a collected answer.
inline constexpr std::size_t KEPT_TEXT_LIMIT = 16 * 1024 * 1024;

// What an accumulator keeps of an answer's text for the completion it builds at the end. A
// streamed answer keeps none (`keep` off: its text goes out as it arrives, only the counts and
// the pending text of the generation events are followed). A collected one keeps up to `limit`
// bytes; the first piece past them is not kept, nor any after it, and `over_limit` tells the
// owner that the completion would be cut.
struct TextKeeping {
  bool keep = true;
  std::size_t limit = KEPT_TEXT_LIMIT;
  std::size_t kept = 0;
  bool over_limit = false;

  // Whether a piece of `size` bytes is to be kept; counts it when so.
  bool take(std::size_t size) {
    if (!keep || over_limit) return false;
    if (size > limit - kept) {
      over_limit = true;
      return false;
    }
    kept += size;
    return true;
  }
};

// One server-sent event "data: {chunk}\n\n" carrying `piece` as the delta's `content`, or as
// its `reasoning_content` when `reasoning` is set, appended to `out`. No id, created or model
// (the stamp adds them). `with_role` adds "role":"assistant" to the delta: the first chunk of
// a stream the gateway makes itself announces the role, as OpenAI's streams do (clients such
// as the official SDKs' stream helpers require it).
//
// `stamp`, when given, is written between `choices` and `object`: the members the gateway's stamp
// puts there (`,"created":…,"id":…,"model":…`), so that the event goes out as the stamp would
// make it. The same holds for the tool call and closing events below.
void append_delta_sse(std::string& out, std::string_view piece, bool reasoning, bool with_role = false,
                      std::string_view stamp = {});

// The event of one tool call: delta {tool_calls: [call]}, finish_reason null, index 0; the
// delta also holds "role":"assistant" when `with_role` is set (the first chunk of a stream).
// The appending form gives the size of the call as written in the event.
std::string tool_call_delta_sse(const nlohmann::json& openai_call);
std::size_t append_tool_call_delta_sse(std::string& out, const nlohmann::json& openai_call, bool with_role = false,
                                       std::string_view stamp = {});

// The closing event: the finish reason and the usage counts; the delta is empty, or holds
// only the role when `with_role` is set.
void append_final_sse(std::string& out, std::string_view finish_reason, std::uint64_t completion_tokens,
                      std::uint64_t prompt_tokens, bool with_role = false, std::string_view stamp = {});

// An error reported by the provider in the middle of a stream, as the event OpenAI sends then:
// data: {"error":{"code":502,"message":...,"param":null,"type":"upstream_error"}} and a blank
// line. The stamp passes it unchanged; OpenAI clients raise it as an API error.
void append_error_sse(std::string& out, std::string_view message);

// Text of an error value from a provider: a string as is, an object's string `message`, else
// the compact JSON of the value.
std::string error_text(const nlohmann::json& error);

// The generation event text (compact JSON, keys in ascending byte order).
std::string generation_event_json(std::uint64_t completion_tokens, std::string_view delta, std::string_view phase,
                                  std::string_view provider, std::string_view model);

// The last at most `max_bytes` bytes of `text`, never starting inside a UTF-8 character.
std::string_view utf8_tail(std::string_view text, std::size_t max_bytes);

// Turns the new text in `pending_text` into a generation event (the tail of at most
// GENERATION_DELTA_MAX_BYTES) and empties the buffer, keeping its capacity; nothing when
// there is no new text.
std::optional<std::string> drain_pending_text(std::string& pending_text, std::uint64_t completion_tokens,
                                              std::string_view phase, std::string_view provider,
                                              std::string_view model);

// What an accumulator gathered of a finished answer, for its chat completion.
struct CompletionParts {
  std::string_view content;
  std::string_view reasoning;
  std::span<const nlohmann::json> tool_calls;  // already in OpenAI form
  std::string_view finish_reason;
  std::string id;
  std::int64_t created = 0;
  std::string_view model;
  nlohmann::json usage;
};

// The finished (non-streaming) `chat.completion` object every accumulator answers with (keys in
// ascending byte order at every level): one choice at index 0 with `finish_reason` and the
// assistant's message, whose `content` is the text, null when there is none but tool calls,
// else ""; `reasoning_content` and `tool_calls` only when not empty.
nlohmann::json chat_completion(CompletionParts parts);

// Its usage from the two counts, and its `created` from a clock.
nlohmann::json counted_usage(std::uint64_t completion_tokens, std::uint64_t prompt_tokens);
std::int64_t unix_seconds(std::chrono::system_clock::time_point now);

// Text of a message's content: "" when absent (nullptr) or null, a string as is, the text
// parts of an array joined with no separator, any other value as compact JSON text.
std::string message_content(const nlohmann::json* content);

// Text of one content part: its string `text`, else (only when there is no `text` key)
// its string `content`, else "".
std::string content_part_text(const nlohmann::json& part);

}  // namespace lumivane::adapters::openai
