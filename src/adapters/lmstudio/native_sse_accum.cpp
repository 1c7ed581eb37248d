/*
 * Reads the native answer stream line by line, gathers the answer in an LmsNativeAccum and returns
 * the OpenAI chunks to pass on. An event line only stores its name; a data line is first offered
 * to handle_scanned, which deals with text deltas without building a JSON tree, and otherwise is
 * parsed and goes to act or report_error. Both routes update the same text, counters, phase and
 * role flag, so a change to delta handling belongs in take_piece and handle_scanned alike. The
 * lines of one answer must arrive in order, with the same parser and accumulator throughout. The
 * gathered state then supplies the whole completion and the generation events.
 */
#include "adapters/lmstudio/native_sse_accum.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "adapters/lmstudio/native_sse.hpp"
#include "adapters/openai.hpp"
#include "json/access.hpp"
#include "json/event_scan.hpp"
#include "json/writer.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace lumivane::adapters::lmstudio::native_sse::accum {
namespace {

using Json = nlohmann::json;
using ::lumivane::json::member;
using ::lumivane::json::non_empty_string;
using ::lumivane::json::number_of;
using ::lumivane::json::string_of;
using ::lumivane::json::unsigned_of;

constexpr std::string_view PROCESSING = "processing";
constexpr std::string_view THINKING = "thinking";
constexpr std::string_view GENERATING = "generating";

constexpr std::string_view EVENT_PREFIX = "event: ";
constexpr std::string_view DATA_PREFIX = "data: ";

// The larger of two values, a NaN counting as missing.
float larger(float a, float b) { return std::fmax(a, b); }

// A reasoning or message piece: counted, kept, and sent as one delta chunk.
std::optional<std::string> take_piece(LmsNativeAccum& accum, const Json& payload, bool reasoning) {
  const std::string* piece = non_empty_string(member(&payload, "content"));
  if (piece == nullptr) return std::nullopt;
  // `keeping` decides whether the piece joins the stored answer; the pending text and the outgoing
  // chunk get it either way.
  if (accum.keeping.take(piece->size())) (reasoning ? accum.reasoning : accum.content) += *piece;
  accum.pending_text += *piece;
  // Counts one token per piece as a running estimate, which end_chat replaces when the final
  // statistics hold a total.
  accum.completion_tokens += 1;
  std::string out;
  // The exchange sets the flag and yields its old value, so the role goes out with the first chunk
  // only.
  append_delta_sse(out, *piece, reasoning, !std::exchange(accum.role_sent, true));
  return out;
}

// Progress never moves backwards: after 0.4 has set the field to 40, a later 0.25 (25) leaves it
// at 40. A payload without a numeric `progress` changes nothing.
void take_progress(float& field, const Json& payload) {
  if (const auto p = number_of(member(&payload, "progress"))) field = larger(field, progress_percent(*p));
}

std::string end_chat(LmsNativeAccum& accum, const Json& payload) {
  if (const Json* result = member(&payload, "result")) {
    if (const Json* stats = member(result, "stats")) {
      // Each figure is replaced only when the statistics hold it; otherwise the value gathered so
      // far stands.
      if (const auto n = unsigned_of(member(stats, "input_tokens"))) accum.prompt_tokens = *n;
      if (const auto n = unsigned_of(member(stats, "total_output_tokens"))) accum.completion_tokens = *n;
      if (const auto rate = number_of(member(stats, "tokens_per_second"))) {
        accum.tokens_per_sec = static_cast<float>(*rate);
      }
    }
    if (const std::string* id = string_of(member(result, "response_id"))) accum.response_id = *id;
    const Json* output = member(result, "output");
    // The final output serves as the source of the text only when no message text was stored from
    // deltas; adding it to streamed text would double the message.
    if (accum.keeping.keep && accum.content.empty() && output != nullptr && output->is_array()) {
      for (const Json& item : *output) {
        const std::string* type = string_of(member(&item, "type"));
        const std::string* text = string_of(member(&item, "content"));
        if (type == nullptr || text == nullptr) continue;
        if (*type == "message") {
          if (accum.keeping.take(text->size())) accum.content += *text;
        } else if (*type == "reasoning") {
          if (accum.keeping.take(text->size())) accum.reasoning += *text;
        }
      }
    }
  }
  // Must be set before the closing event is built, since append_final_sse reads it from the
  // accumulator.
  accum.finish_reason = "stop";
  std::string out;
  // When no delta came before, the closing chunk is the first of the stream and carries the role
  // itself.
  append_final_sse(out, accum, !std::exchange(accum.role_sent, true));
  return out;
}

// The phase changes even when the event brings no text. Start events are read like deltas, so
// content they carry is not lost. An unknown name changes nothing and gives no chunk.
std::optional<std::string> act(LmsNativeAccum& accum, std::string_view name, const Json& payload) {
  if (name == "message.delta" || name == "message.start") {
    accum.phase = GENERATING;
    return take_piece(accum, payload, /*reasoning=*/false);
  }
  if (name == "reasoning.delta" || name == "reasoning.start") {
    accum.phase = THINKING;
    return take_piece(accum, payload, /*reasoning=*/true);
  }
  if (name == "prompt_processing.progress" || name == "prompt_processing.start") {
    accum.phase = PROCESSING;
    take_progress(accum.prompt_progress, payload);
  } else if (name == "prompt_processing.end") {
    // The end event sets 100 outright, whether or not any progress was reported before it.
    accum.prompt_progress = 100;
  } else if (name == "model_load.progress") {
    accum.phase = PROCESSING;
    take_progress(accum.load_progress, payload);
  } else if (name == "model_load.end") {
    accum.load_progress = 100;
  } else if (name == "reasoning.end") {
    accum.phase = THINKING;
  } else if (name == "message.end") {
    accum.phase = GENERATING;
  } else if (name == "chat.end") {
    return end_chat(accum, payload);
  }
  return std::nullopt;
}

// The provider's error: the payload's `error` member, else its string `message`, else the
// whole payload.
std::string report_error(LmsNativeAccum& accum, const Json& payload) {
  std::string text;
  if (const Json* failure = member(&payload, "error"); failure != nullptr && !failure->is_null()) {
    text = openai::error_text(*failure);
  } else if (const std::string* message = string_of(member(&payload, "message"))) {
    text = *message;
  } else {
    text = lumivane::json::dump(payload);
  }
  std::string out;
  openai::append_error_sse(out, text);
  // Every error is sent on, but the accumulator keeps the first one. The text is moved only here,
  // after the event has been built from it.
  if (!accum.error) accum.error = std::move(text);
  return out;
}

// ---- A data line read by the scan (no tree) ----

using ::lumivane::json::event_scan::EventScan;
using ::lumivane::json::event_scan::Kind;
using ::lumivane::json::event_scan::Node;

// The delta events (a piece of the message or of the reasoning), nearly every line of an
// answer, exactly as the parsed reading gives them. Outer nullopt: any other line, which goes
// to the parsed reading (nothing was changed).
std::optional<std::optional<std::string>> handle_scanned(LmsNativeAccum& accum, const std::optional<std::string>& event,
                                                         const EventScan& scan) {
  const Node* root = scan.root();
  if (root == nullptr || root->kind != Kind::Object) return std::nullopt;
  // A non-null `error` is left to the parsed reading, which reports it; a literal null is ignored
  // there as well.
  if (const Node* failure = scan.member(root, "error");
      failure != nullptr && !(failure->kind == Kind::Literal && scan.raw(*failure) == "null"))
    return std::nullopt;
  thread_local std::string name_buffer;
  thread_local std::string piece_buffer;
  std::string_view name;
  // The payload's own `type` beats the name from the event line, the same order as in handle_line.
  if (const Node* type = scan.member(root, "type"); type != nullptr && type->kind == Kind::String) {
    name = scan.text(*type, name_buffer);
  } else if (event) {
    name = *event;
  } else {
    return std::nullopt;
  }
  bool reasoning = false;
  if (name == "message.delta" || name == "message.start") {
    // The accumulator is first touched here, once the name is known to be a delta. A change made
    // before a refusal would stay in place when the parsed reading then handles the same line.
    accum.phase = GENERATING;
  } else if (name == "reasoning.delta" || name == "reasoning.start") {
    accum.phase = THINKING;
    reasoning = true;
  } else {
    return std::nullopt;
  }
  const Node* content = scan.member(root, "content");
  // The node's span includes both quotes, so a length of 2 is the empty string and "a" has 3. The
  // inner empty optional means the line is dealt with but yields no chunk, which keeps it from
  // being parsed again.
  if (content == nullptr || content->kind != Kind::String || content->end - content->begin <= 2)
    return std::optional<std::string>();
  const std::string_view piece = scan.text(*content, piece_buffer);
  if (accum.keeping.take(piece.size())) (reasoning ? accum.reasoning : accum.content) += piece;
  accum.pending_text += piece;
  accum.completion_tokens += 1;
  std::string out;
  append_delta_sse(out, piece, reasoning, !std::exchange(accum.role_sent, true));
  // Comes last because `piece` may point into this buffer; by now the text has been copied into
  // the accumulator and the chunk.
  EventScan::trim_scratch(piece_buffer);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

// Exactly 1 still counts as a fraction: 0.42 gives 42, 1 gives 100 and 37 stays 37. Values above
// 100 are not clamped.
float progress_percent(double progress) { return static_cast<float>(progress > 1 ? progress : progress * 100); }

std::optional<std::string> LmsSseLineParser::handle_line(std::string_view line, LmsNativeAccum& accum) {
  // Declared outside the branch because `line` points into it for the rest of the call when
  // invalid bytes had to be replaced.
  std::string decoded;
  if (!support::is_valid_utf8(line)) {
    decoded = support::utf8_lossy(line);
    line = decoded;
  }
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with(EVENT_PREFIX)) {
    const std::string_view name = support::trim_ascii_space(line.substr(EVENT_PREFIX.size()));
    // The name stays in force for all following data lines until another event line replaces it;
    // neither a data line nor a blank one clears it.
    if (event) {
      event->assign(name);  // keeps the buffer of the previous name
    } else {
      event.emplace(name);
    }
    return std::nullopt;
  }
  if (!line.starts_with(DATA_PREFIX)) return std::nullopt;
  const std::string_view text = support::trim_ascii_space(line.substr(DATA_PREFIX.size()));
  // The delta lines, nearly all of them, are read by one scan (reused: one runtime thread, no
  // allocation once it has grown); the rest, and what the scan declines, are parsed.
  {
    thread_local EventScan scan;
    std::optional<std::optional<std::string>> scanned;
    if (scan.scan(text)) scanned = handle_scanned(accum, event, scan);
    // Runs only after handle_scanned has finished reading the nodes; the result owns its string
    // and does not depend on the scan.
    scan.release_large();
    if (scanned) return std::move(*scanned);
  }
  const Json payload = lumivane::json::parse_payload(text);
  // A data line that is not readable JSON is skipped without ending the stream.
  if (payload.is_discarded()) return std::nullopt;
  // Checked before the name, so an error is reported whatever event it arrives under, even with no
  // name at all.
  if (const Json* failure = member(&payload, "error"); failure != nullptr && !failure->is_null()) {
    return report_error(accum, payload);
  }

  std::string_view name;
  if (const std::string* type = string_of(member(&payload, "type"))) {
    name = *type;
  } else if (event) {
    name = *event;
  } else {
    return std::nullopt;
  }
  // Reached when the event is called "error" but has no `error` member; report_error then falls
  // back to `message` or the whole payload.
  if (name == "error") return report_error(accum, payload);
  return act(accum, name, payload);
}

nlohmann::json LmsNativeAccum::build_chat_completion(std::string_view model) const {
  return build_chat_completion(model, std::chrono::system_clock::now());
}

// One time point feeds both the fallback id and `created`, so the two agree. The finish reason is
// "stop" if none was recorded, as in the streamed closing event.
nlohmann::json LmsNativeAccum::build_chat_completion(std::string_view model,
                                                     std::chrono::system_clock::time_point now) const {
  return openai::chat_completion({.content = content,
                                  .reasoning = reasoning,
                                  .tool_calls = {},  // the native chat is taken only without tools
                                  .finish_reason = finish_reason ? std::string_view(*finish_reason) : "stop",
                                  .id = response_id ? *response_id : "chatcmpl-" + support::hex_nanos(now),
                                  .created = openai::unix_seconds(now),
                                  .model = model,
                                  .usage = openai::counted_usage(completion_tokens, prompt_tokens)});
}

// Works from `pending_text`, which receives every streamed piece, so these events do not depend on
// how much of the answer `keeping` lets the accumulator store.
std::optional<std::string> LmsNativeAccum::drain_generation_event(std::string_view provider, std::string_view model) {
  return openai::drain_pending_text(pending_text, completion_tokens, phase, provider, model);
}

}  // namespace lumivane::adapters::lmstudio::native_sse::accum
