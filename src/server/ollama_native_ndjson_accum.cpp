/*
 * Turns the lines of one streamed answer into OpenAI events and keeps the running totals of that
 * answer. process_line is fed one line at a time in arrival order; it updates the accumulator's
 * fields and returns the event text to send. build_chat_completion reads the same fields to form a
 * single non-streamed reply. The apply, record and publish functions carry phase, counts and speed
 * over to the shared activity record, and drain_generation_event passes on the text gathered since
 * it was last drained.
 */
#include "server/ollama_native_ndjson_accum.hpp"
#include "server/json_access.hpp"
#include "server/ollama_tools.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "server/ollama_native_ndjson.hpp"
#include "server/sse_accum.hpp"
#include "state/inference.hpp"
#include "support/time.hpp"

namespace lumivane::server::ollama_native_ndjson::accum {
namespace {

using Json = nlohmann::json;
using json_access::member;
using json_access::non_empty_string;
using json_access::unsigned_of;
using std::chrono::nanoseconds;
using std::chrono::sys_time;

constexpr std::string_view PROCESSING = "processing";
constexpr std::string_view THINKING = "thinking";
constexpr std::string_view GENERATING = "generating";

// The larger of two values, a NaN counting as missing.
float larger(float a, float b) { return std::fmax(a, b); }

// completed / total * 100, or none when either is missing or the total is 0.
std::optional<float> percent(const Json& root, const char* completed_key, const char* total_key) {
  const auto completed = unsigned_of(member(root, completed_key));
  const auto total = unsigned_of(member(root, total_key));
  if (!completed || !total || *total == 0) return std::nullopt;
  // 30 of 120 gives 25. The result is not capped at 100.
  return static_cast<float>(*completed) / static_cast<float>(*total) * 100.0f;
}

// Reads exactly `n` decimal digits at `pos`. The length test comes first, so callers may pass a
// position past the end, and `out` is written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = pos; k < pos + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Accepts a whole timestamp with a zone and nothing after it, and returns it in UTC. For example
// "2024-05-01T12:00:00.25+02:00" is 10:00:00.25 UTC; without "Z" or an offset the result is none.
std::optional<sys_time<nanoseconds>> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test must stand before the single-character tests, since these index up to position
  // 16 without a check of their own.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; the arithmetic below carries it into the next
  // minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t fraction_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first_digit = pos;
    // Value of the next digit in nanoseconds. ".25" adds 2 * 100000000 and 5 * 10000000, which
    // makes 250000000; after nine digits the scale has reached 0.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction_ns += (s[pos] - '0') * scale;  // digits past the ninth add 0
      scale /= 10;
      ++pos;
    }
    if (pos == first_digit) return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The test for the colon's position guards the index that follows it, as the text may end
    // right after the hour digits.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // "+02:00" gives 7200, which is subtracted below because local time runs ahead of UTC there.
    offset_seconds = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // The largest count of seconds that still fits when expressed as 64-bit nanoseconds, less one
  // second, which leaves space for the fraction of under a second added at the end.
  constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (secs > LIMIT || secs < -LIMIT) return std::nullopt;
  return sys_time<nanoseconds>(nanoseconds(secs * 1000000000 + fraction_ns));
}

// Blank lines and lines that are not JSON are skipped without touching any state. The order inside
// matters: progress comes first so that text in the same line can override the phase, and the
// closing event comes last because it reads the totals.
std::optional<std::string> OllamaAccum::process_line(std::string_view line) {
  line = json_access::trim_ascii(line);
  if (line.empty()) return std::nullopt;
  Json root = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return std::nullopt;

  if (const auto p = percent(root, "prompt_eval_completed", "prompt_eval_total")) {
    // Progress never falls, even if a later line reports a smaller share.
    prompt_progress = larger(prompt_progress, *p);
    if (prompt_progress > 0) phase = PROCESSING;
  }
  // Loading the model is tracked apart and leaves the phase alone; the two figures are merged when
  // the activity is updated.
  if (const auto p = percent(root, "model_load_completed", "model_load_total")) {
    load_progress = larger(load_progress, *p);
  }
  const Json* done_v = member(root, "done");
  const bool done = done_v != nullptr && done_v->is_boolean() && done_v->get<bool>();

  std::string out;
  bool text = false;
  if (const Json* message = member(root, "message"); message != nullptr && message->is_object()) {
    if (const std::string* piece = non_empty_string(member(*message, "thinking"))) {
      phase = THINKING;
      saw_reasoning = true;
      reasoning += *piece;
      pending_text += *piece;
      // Until the final line brings a real count, each non-empty piece counts as one token.
      completion_tokens += 1;
      append_delta_sse(out, *piece, /*reasoning=*/true);
      text = true;
    }
    // Handled after thinking, so a line carrying both sends the reasoning event first and ends in
    // the generating phase.
    if (const std::string* piece = non_empty_string(member(*message, "content"))) {
      phase = GENERATING;
      content += *piece;
      pending_text += *piece;
      completion_tokens += 1;
      append_delta_sse(out, *piece, /*reasoning=*/false);
      text = true;
    }
    if (const Json* calls = member(*message, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const Json& native : *calls) {
        phase = GENERATING;
        const std::string id = "call_" + support::hex_nanos(std::chrono::system_clock::now());
        // The number of calls stored so far is passed along, so this must run before the push_back
        // below.
        Json call = ollama_tools::openai_tool_call(tool_calls.size(), native, id);
        ollama_tools::append_tool_call_delta_sse(out, call);
        tool_calls.push_back(std::move(call));
      }
    }
  }

  // Estimates the speed while text is arriving. The first dated text line only starts the clock;
  // each later one divides the dated lines before it by the time since the first. Lines at 0, 0.5
  // and 1 second give 2 / 1 = 2 at the third. The done line is left out because it brings its own
  // figures.
  if (text && !done) {
    const Json* created_v = member(root, "created_at");
    if (created_v != nullptr && created_v->is_string()) {
      if (const auto at = parse_rfc3339(created_v->get_ref<const std::string&>())) {
        if (first_created_at) {
          const std::uint64_t n = created_count;
          created_count += 1;
          std::int64_t diff_ns = 0;
          // Two dates that each fit in 64 bits can lie further apart than 64 bits can hold. In
          // that case the former speed is kept, though the line has been counted.
          if (!__builtin_sub_overflow(at->time_since_epoch().count(), first_created_at->time_since_epoch().count(),
                                      &diff_ns)) {
            const std::int64_t micros = diff_ns / 1000;
            const float secs = static_cast<float>(micros) / 1000000.0f;
            if (secs > 0) tokens_per_sec = static_cast<float>(n) / secs;
          }
        } else {
          first_created_at = *at;
          created_count = 1;
        }
      }
    }
  }

  // Counts from the final line replace the estimates where present. An eval_count of 50 with an
  // eval_duration of 2000000000 nanoseconds gives 25 tokens per second.
  if (done) {
    if (const auto n = unsigned_of(member(root, "prompt_eval_count"))) prompt_tokens = *n;
    if (const auto n = unsigned_of(member(root, "eval_count"))) completion_tokens = *n;
    const auto eval_ns = unsigned_of(member(root, "eval_duration"));
    if (eval_ns && *eval_ns != 0 && completion_tokens != 0) {
      const float secs = static_cast<float>(*eval_ns) / 1000000000.0f;
      if (secs > 0) tokens_per_sec = static_cast<float>(completion_tokens) / secs;
    }
    const Json* reason = member(root, "done_reason");
    // A plain or missing reason becomes "tool_calls" when calls were gathered, as OpenAI clients
    // look for that value. Any other reason, such as "length", passes through unchanged.
    if (reason == nullptr || !reason->is_string() || reason->get_ref<const std::string&>() == "stop") {
      finish_reason = tool_calls.empty() ? "stop" : "tool_calls";
    } else {
      finish_reason = reason->get<std::string>();
    }
    // An answer that ended without text or calls after the last prompt progress must not stay in
    // the processing phase.
    if (phase == PROCESSING) phase = saw_reasoning ? THINKING : GENERATING;
    // Must follow the updates above, since the closing event takes its finish reason and usage
    // from this object.
    append_final_sse(out, *this);
  }

  if (out.empty()) return std::nullopt;
  return out;
}

nlohmann::json OllamaAccum::build_chat_completion(std::string_view model) const {
  return build_chat_completion(model, std::chrono::system_clock::now());
}

nlohmann::json OllamaAccum::build_chat_completion(std::string_view model,
                                                  std::chrono::system_clock::time_point now) const {
  Json message = Json::object();
  // Content is null when there are only tool calls, and an empty string when there is neither text
  // nor a call, so the key is present in all cases.
  if (!content.empty()) {
    message["content"] = content;
  } else if (!tool_calls.empty()) {
    message["content"] = nullptr;
  } else {
    message["content"] = "";
  }
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  message["role"] = "assistant";
  if (!tool_calls.empty()) message["tool_calls"] = tool_calls;

  Json choice = Json::object();
  choice["finish_reason"] = finish_reason ? *finish_reason : std::string("stop");
  choice["index"] = 0;
  choice["message"] = std::move(message);

  return sse_accum::chat_completion_object(std::move(choice), "chatcmpl-" + support::hex_nanos(now),
                                           sse_accum::unix_seconds(now), model,
                                           sse_accum::counted_usage(completion_tokens, prompt_tokens));
}

// The pending text holds thinking and content pieces joined in arrival order, so both reach the
// event without a mark between them.
std::optional<std::string> OllamaAccum::drain_generation_event(std::string_view provider, std::string_view model) {
  return sse_accum::drain_pending_text(pending_text, completion_tokens, phase, provider, model);
}

void apply_ollama_inference_progress(state::InferenceActivity& activity, const OllamaAccum& accum) {
  apply_ollama_inference_progress(activity, accum, std::chrono::system_clock::now());
}

// May be called repeatedly for one answer. The first-token time is set once and then kept,
// progress only rises, and a prompt count or speed of 0 means not yet known and leaves the stored
// value. The completion count is always overwritten, because the final count may be lower than the
// estimate.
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

// `accum` is held by reference, so the caller must keep it alive until this has been awaited. An
// id that is no longer in the map is ignored rather than added again.
boost::asio::awaitable<void> record_ollama_inference_progress(state::SharedState state, std::string inference_id,
                                                              const OllamaAccum& accum) {
  auto inferences = co_await state->inferences.write();
  auto it = inferences->find(inference_id);
  if (it != inferences->end()) apply_ollama_inference_progress(it->second, accum);
}

boost::asio::awaitable<void> publish_ollama_progress_if_due(state::SharedState state,
                                                            sse_accum::PublishCadence& cadence, OllamaAccum& accum,
                                                            std::string provider, std::string model) {
  // When the cadence says no, nothing is drained, and the pending text waits for a later call.
  if (!cadence.take()) co_return;
  sse_accum::send_generation_event(*state, accum.drain_generation_event(provider, model));
  co_await state::inference::publish_merged_status(state);
}

}  // namespace lumivane::server::ollama_native_ndjson::accum
