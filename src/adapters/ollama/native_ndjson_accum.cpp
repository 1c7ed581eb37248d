/*
 * Turns the lines of one Ollama answer stream into OpenAI chunk events while updating the
 * accumulator's text, counts, phase and rate. Each line first goes through a scan that builds no
 * tree; a line the scan cannot read, or one with an error or a tool call list, is parsed in full
 * instead. The two paths repeat the same steps in the same order and must be changed together, or
 * the same line would give different events depending on the path. The final line settles the
 * finish reason and token counts, after which the whole answer can be built as one completion
 * object.
 */
#include "adapters/ollama/native_ndjson_accum.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "adapters/ollama/native_ndjson.hpp"
#include "adapters/ollama/tools.hpp"
#include "adapters/openai.hpp"
#include "json/access.hpp"
#include "json/event_scan.hpp"
#include "json/writer.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace lumivane::adapters::ollama::native_ndjson::accum {
namespace {

using Json = nlohmann::json;
using ::lumivane::json::member;
using ::lumivane::json::non_empty_string;
using ::lumivane::json::unsigned_of;
using std::chrono::nanoseconds;
using std::chrono::sys_time;

// Phases are string views on these constants, so assigning one copies no text and the view stays
// valid for the whole run. Comparing two phases compares their characters.
constexpr std::string_view PROCESSING = "processing";
constexpr std::string_view THINKING = "thinking";
constexpr std::string_view GENERATING = "generating";

// The larger of two values, a NaN counting as missing.
float larger(float a, float b) { return std::fmax(a, b); }

// completed / total * 100, or none when either is missing or the total is 0.
std::optional<float> percent(const Json& root, const char* completed_key, const char* total_key) {
  // Both counts become floats before the division, so 30 of 120 gives 25 and not an integer 0. The
  // zero check keeps infinity and NaN out of the progress fields.
  const auto completed = unsigned_of(member(root, completed_key));
  const auto total = unsigned_of(member(root, total_key));
  if (!completed || !total || *total == 0) return std::nullopt;
  return static_cast<float>(*completed) / static_cast<float>(*total) * 100.0f;
}

// The rate from the provider's time stamps: the first line with text starts the clock, every
// later one counts a token against it.
void note_created_at(OllamaAccum& a, std::string_view created) {
  // A stamp that cannot be parsed leaves the clock, the count and the rate as they were.
  const auto at = support::parse_rfc3339(created);
  if (!at) return;
  if (a.first_created_at) {
    // n is the count before this line, so the first line marks the start and is not measured. With
    // lines at 0, 0.5 and 1 second, the third finds n = 2 and gives 2 / 1.0 = 2 tokens per second.
    const std::uint64_t n = a.created_count;
    a.created_count += 1;
    std::int64_t diff_ns = 0;
    // Stamps very far apart can exceed a signed 64-bit difference. In that case the earlier rate
    // stays, though the line has been counted.
    if (!__builtin_sub_overflow(at->time_since_epoch().count(), a.first_created_at->time_since_epoch().count(),
                                &diff_ns)) {
      // Whole microseconds are used, so a gap under 1000 ns becomes 0. A zero or negative gap, as
      // when stamps run backwards, does not touch the rate.
      const std::int64_t micros = diff_ns / 1000;
      const float secs = static_cast<float>(micros) / 1000000.0f;
      if (secs > 0) a.tokens_per_sec = static_cast<float>(n) / secs;
    }
  } else {
    a.first_created_at = *at;
    a.created_count = 1;
  }
}

// ---- The line read by the scan (no tree) ----

using ::lumivane::json::event_scan::EventScan;
using ::lumivane::json::event_scan::Kind;
using ::lumivane::json::event_scan::Node;

const Node* string_node(const Node* n) { return n != nullptr && n->kind == Kind::String ? n : nullptr; }
// A string's bytes between its quotes are empty exactly when its text is.
const Node* non_empty_string_node(const Node* n) {
  // The range includes both quotes: "" spans 2 bytes and is empty, while "a" spans 3.
  return string_node(n) != nullptr && n->end - n->begin > 2 ? n : nullptr;
}

// The scan's counterpart of the percentage above; both must treat a missing or zero total alike.
std::optional<float> percent(const EventScan& scan, const Node* root, std::string_view completed_key,
                             std::string_view total_key) {
  const Node* c = scan.member(root, completed_key);
  const Node* t = scan.member(root, total_key);
  const auto completed = c == nullptr ? std::nullopt : scan.unsigned_value(*c);
  const auto total = t == nullptr ? std::nullopt : scan.unsigned_value(*t);
  if (!completed || !total || *total == 0) return std::nullopt;
  return static_cast<float>(*completed) / static_cast<float>(*total) * 100.0f;
}

// The events of a line the scan read, exactly as the parsed reading gives them: an object
// without an error and without tool calls (the lines of a stream in progress and its final
// line). Outer nullopt: the line is one of the others and goes to the parsed reading (nothing
// was changed).
std::optional<std::optional<std::string>> process_scanned(OllamaAccum& a, const EventScan& scan) {
  const Node* root = scan.root();
  if (root == nullptr || root->kind != Kind::Object) return std::nullopt;
  // An error of literal null counts as no error. Whatever makes this function decline has to be
  // tested up here, before the first change to the accumulator, because the parsed reading then
  // handles the same line from the start and would count it twice.
  if (const Node* failure = scan.member(root, "error");
      failure != nullptr && !(failure->kind == Kind::Literal && scan.raw(*failure) == "null"))
    return std::nullopt;
  const Node* done_node = scan.member(root, "done");
  const bool done = done_node != nullptr && done_node->kind == Kind::Literal && scan.raw(*done_node) == "true";
  const Node* message = scan.member(root, "message");
  if (message != nullptr && message->kind != Kind::Object) message = nullptr;
  // An empty list is declined as well; its type alone decides.
  if (const Node* calls = scan.member(message, "tool_calls"); calls != nullptr && calls->kind == Kind::Array)
    return std::nullopt;

  // A text holding escapes is decoded here.
  thread_local std::string decoded;

  std::string out;
  // True on the first call of the stream and false from then on. It is called only where an event
  // is being written, so a line that sends nothing does not use up the role.
  const auto first_chunk = [&a] { return !std::exchange(a.role_sent, true); };
  if (const auto p = percent(scan, root, "prompt_eval_completed", "prompt_eval_total")) {
    a.prompt_progress = larger(a.prompt_progress, *p);
    // Text further down in the same line overrides this phase, since the text steps run later.
    if (a.prompt_progress > 0) a.phase = PROCESSING;
  }
  if (const auto p = percent(scan, root, "model_load_completed", "model_load_total")) {
    a.load_progress = larger(a.load_progress, *p);
  }
  bool text = false;
  if (const Node* n = non_empty_string_node(scan.member(message, "thinking"))) {
    // The piece may lie in the decoding buffer, which the next decoded text reuses. It has to be
    // copied wherever it is needed before then.
    const std::string_view piece = scan.text(*n, decoded);
    a.phase = THINKING;
    a.saw_reasoning = true;
    // Keeping limits only the gathered answer. The pending text, the token count and the event
    // below go on without it.
    if (a.keeping.take(piece.size())) a.reasoning += piece;
    a.pending_text += piece;
    // Until the final line brings a real count, each non-empty piece stands for one token. A line
    // with both thinking and content adds two.
    a.completion_tokens += 1;
    append_delta_sse(out, piece, /*reasoning=*/true, first_chunk(), a.chunk_stamp);
    text = true;
  }
  if (const Node* n = non_empty_string_node(scan.member(message, "content"))) {
    const std::string_view piece = scan.text(*n, decoded);
    a.phase = GENERATING;
    if (a.keeping.take(piece.size())) a.content += piece;
    a.pending_text += piece;
    a.completion_tokens += 1;
    append_delta_sse(out, piece, /*reasoning=*/false, first_chunk(), a.chunk_stamp);
    text = true;
  }
  // The final line stays out of the stamp-based rate, because its own duration gives a better
  // figure below.
  if (text && !done) {
    if (const Node* n = string_node(scan.member(root, "created_at"))) note_created_at(a, scan.text(*n, decoded));
  }
  if (done) {
    const auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
      const Node* n = scan.member(root, key);
      return n == nullptr ? std::nullopt : scan.unsigned_value(*n);
    };
    if (const auto n = count("prompt_eval_count")) a.prompt_tokens = *n;
    // This replaces the running estimate and must come before the rate, which divides the settled
    // count.
    if (const auto n = count("eval_count")) a.completion_tokens = *n;
    const auto eval_ns = count("eval_duration");
    if (eval_ns && *eval_ns != 0 && a.completion_tokens != 0) {
      // The duration is in nanoseconds: 120 tokens in 2000000000 ns are 2 seconds, so 60 tokens
      // per second.
      const float secs = static_cast<float>(*eval_ns) / 1000000000.0f;
      if (secs > 0) a.tokens_per_sec = static_cast<float>(a.completion_tokens) / secs;
    }
    const Node* reason = string_node(scan.member(root, "done_reason"));
    const std::string_view reason_text = reason == nullptr ? std::string_view() : scan.text(*reason, decoded);
    // Ollama may report a plain stop after tool calls, but OpenAI clients look for "tool_calls".
    // The count covers calls from earlier lines, including those that were not kept.
    if (reason == nullptr || reason_text == "stop") {
      a.finish_reason = a.tool_call_count == 0 ? "stop" : "tool_calls";
    } else {
      a.finish_reason = std::string(reason_text);
    }
    // An answer that ends without switching to a text phase must not be left showing as
    // processing.
    if (a.phase == PROCESSING) a.phase = a.saw_reasoning ? THINKING : GENERATING;
    // This runs after the counts and finish reason are set, since the event reads them from the
    // accumulator. If no text came before, this event also announces the role.
    append_final_sse(out, a, first_chunk());
  }
  EventScan::trim_scratch(decoded);
  // The outer value is set and the inner one empty: the line was handled but has nothing to send.
  // A bare nullopt here would have the line processed a second time.
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

}  // namespace

std::optional<std::string> OllamaAccum::process_line(std::string_view line) {
  // Declared outside the branch because the line may become a view of it and is used to the end of
  // the function.
  std::string decoded;
  if (!support::is_valid_utf8(line)) {
    decoded = support::utf8_lossy(line);
    line = decoded;
  }
  line = support::trim_ascii_space(line);
  if (line.empty()) return std::nullopt;
  // The lines of text and the final line, nearly all of them, are read by one scan (reused: one
  // runtime thread, no allocation once it has grown); errors, tool calls and what the scan
  // declines are parsed.
  {
    thread_local EventScan scan;
    std::optional<std::optional<std::string>> scanned;
    if (scan.scan(line)) scanned = process_scanned(*this, scan);
    // Runs on both outcomes, before the return. The scanned result owns its text and does not
    // depend on the scan's storage.
    scan.release_large();
    // Tests the outer optional only, so a line that was handled without events also ends here.
    if (scanned) return std::move(*scanned);
  }
  // Starting over is harmless, since a declined scan has left the accumulator unchanged.
  Json root = lumivane::json::parse_payload(line);
  if (root.is_discarded()) return std::nullopt;

  std::string out;
  // The first chunk of the stream announces the role.
  const auto first_chunk = [this] { return !std::exchange(role_sent, true); };

  if (const Json* failure = member(root, "error"); failure != nullptr && !failure->is_null()) {
    // The error does not end the line: its other members are still read, so a line with both an
    // error and done gives the error event followed by the closing one. Later errors are also
    // sent, but the first remains the remembered one.
    std::string text = openai::error_text(*failure);
    openai::append_error_sse(out, text);
    if (!error) error = std::move(text);
  }

  if (const auto p = percent(root, "prompt_eval_completed", "prompt_eval_total")) {
    prompt_progress = larger(prompt_progress, *p);
    if (prompt_progress > 0) phase = PROCESSING;
  }
  if (const auto p = percent(root, "model_load_completed", "model_load_total")) {
    load_progress = larger(load_progress, *p);
  }
  const bool done = ::lumivane::json::bool_of(member(root, "done")).value_or(false);

  bool text = false;
  if (const Json* message = member(root, "message"); message != nullptr && message->is_object()) {
    if (const std::string* piece = non_empty_string(member(*message, "thinking"))) {
      phase = THINKING;
      saw_reasoning = true;
      if (keeping.take(piece->size())) reasoning += *piece;
      pending_text += *piece;
      completion_tokens += 1;
      append_delta_sse(out, *piece, /*reasoning=*/true, first_chunk(), chunk_stamp);
      text = true;
    }
    if (const std::string* piece = non_empty_string(member(*message, "content"))) {
      phase = GENERATING;
      if (keeping.take(piece->size())) content += *piece;
      pending_text += *piece;
      completion_tokens += 1;
      append_delta_sse(out, *piece, /*reasoning=*/false, first_chunk(), chunk_stamp);
      text = true;
    }
    if (const Json* calls = member(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
      // The index comes from a counter over the whole answer, not from the position in this list.
      // Two calls in one line get 0 and 1, and a call in the next line gets 2. The counter moves
      // even if the call is not kept, so the indexes sent to the client have no gaps.
      for (const Json& native : *calls) {
        phase = GENERATING;
        const std::string id = adapters::ollama::tools::fresh_call_id();
        Json call = adapters::ollama::tools::openai_tool_call(tool_call_count++, native, id);
        // The event is written from the call before the call may be moved into the kept list; the
        // other order would write an emptied object.
        const std::size_t written = openai::append_tool_call_delta_sse(out, call, first_chunk(), chunk_stamp);
        // A kept call counts as written, so calls with next to no arguments still add up.
        if (keeping.take(written)) tool_calls.push_back(std::move(call));
      }
    }
  }

  // A line holding nothing but tool calls neither starts the clock nor counts against it.
  if (text && !done) {
    if (const std::string* created = ::lumivane::json::string_member(root, "created_at")) note_created_at(*this, *created);
  }

  if (done) {
    if (const auto n = unsigned_of(member(root, "prompt_eval_count"))) prompt_tokens = *n;
    if (const auto n = unsigned_of(member(root, "eval_count"))) completion_tokens = *n;
    const auto eval_ns = unsigned_of(member(root, "eval_duration"));
    if (eval_ns && *eval_ns != 0 && completion_tokens != 0) {
      const float secs = static_cast<float>(*eval_ns) / 1000000000.0f;
      if (secs > 0) tokens_per_sec = static_cast<float>(completion_tokens) / secs;
    }
    const std::string* reason = ::lumivane::json::string_member(root, "done_reason");
    // The same rule as in the scan: a missing reason or a plain stop becomes "tool_calls" once a
    // call has been counted.
    if (reason == nullptr || *reason == "stop") {
      finish_reason = tool_call_count == 0 ? "stop" : "tool_calls";
    } else {
      finish_reason = *reason;
    }
    if (phase == PROCESSING) phase = saw_reasoning ? THINKING : GENERATING;
    append_final_sse(out, *this, first_chunk());
  }

  if (out.empty()) return std::nullopt;
  return out;
}

nlohmann::json OllamaAccum::build_chat_completion(std::string_view model) const {
  return build_chat_completion(model, std::chrono::system_clock::now());
}

// A single time gives both the id and the created value, so the two agree, and a caller passing a
// fixed time gets a repeatable result. Text and calls that keeping turned away are missing here,
// while the usage still counts them.
nlohmann::json OllamaAccum::build_chat_completion(std::string_view model,
                                                  std::chrono::system_clock::time_point now) const {
  return openai::chat_completion({.content = content,
                                  .reasoning = reasoning,
                                  .tool_calls = tool_calls,
                                  .finish_reason = finish_reason ? std::string_view(*finish_reason) : "stop",
                                  .id = "chatcmpl-" + support::hex_nanos(now),
                                  .created = openai::unix_seconds(now),
                                  .model = model,
                                  .usage = openai::counted_usage(completion_tokens, prompt_tokens)});
}

// The pending text grows with each piece even when keeping is off, and nothing else in this class
// empties it. A reader of a long stream therefore has to call this from time to time.
std::optional<std::string> OllamaAccum::drain_generation_event(std::string_view provider, std::string_view model) {
  return openai::drain_pending_text(pending_text, completion_tokens, phase, provider, model);
}

}  // namespace lumivane::adapters::ollama::native_ndjson::accum
