/*
 * Folds the data lines of an OpenAI-style chat stream into one SseAccum, which can be written as a
 * plain chat completion or reported as live progress. A payload is read from a scan, or from a
 * full parse when the scan refuses it; the two readers mirror each other, so a change to one
 * belongs in the other as well. Both pass through count for tokens and phase, let `keeping` decide
 * which text is stored, and gather text in pending_text for the next generation event. While the
 * stream runs, publish_progress_if_due sends at the pace of PublishCadence;
 * send_final_generation_event then sends the remainder.
 */
#include "gateway/sse_accum.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "adapters/openai.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"
#include "support/time.hpp"

namespace lumivane::gateway::sse_accum {
namespace {

using Json = nlohmann::json;
using json::member;
using json::non_empty_string;
using json::string_of;
using json::unsigned_of;

// Element 0 of an array, or the member "0" of an object (JSON pointer "/0").
const Json* first(const Json* v) {
  // Null in gives null out, so lookups can be chained without a check between the steps.
  if (v == nullptr) return nullptr;
  if (v->is_array()) return v->empty() ? nullptr : &(*v)[0];
  return member(v, "0");
}

// The blank entry for an index not seen before. Its empty strings are there for later deltas to
// replace or extend.
Json new_tool_call() {
  Json fn = Json::object();
  fn["name"] = "";
  fn["arguments"] = "";
  Json call = Json::object();
  call["id"] = "";
  call["type"] = "function";
  call["function"] = std::move(fn);
  return call;
}

// Merges one tool-call delta; its arguments are appended only as `keeping` allows.
void merge_tool_call(std::vector<Json>& calls, const Json& element, TextKeeping& keeping) {
  // A delta without a usable index is merged into call 0.
  std::uint64_t index = unsigned_of(member(&element, "index")).value_or(0);
  // Bounds the growth below, which fills every gap up to the index: index 3 on an empty list
  // creates four entries.
  if (index >= TOOL_CALL_INDEX_LIMIT) return;
  while (calls.size() <= index) calls.push_back(new_tool_call());
  Json& entry = calls[static_cast<std::size_t>(index)];
  // An empty id or name in a later delta does not erase the one already received, whereas any
  // string replaces the type. Arguments arrive in pieces and are appended.
  if (const std::string* id = non_empty_string(member(&element, "id"))) entry["id"] = *id;
  if (const std::string* type = string_of(member(&element, "type"))) entry["type"] = *type;
  const Json* fn = member(&element, "function");
  auto entry_fn = entry.find("function");
  if (fn == nullptr || !fn->is_object() || entry_fn == entry.end() || !entry_fn->is_object()) return;
  if (const std::string* name = non_empty_string(member(fn, "name"))) (*entry_fn)["name"] = *name;
  if (const std::string* args = string_of(member(fn, "arguments"))) {
    // A refusal drops this piece of the arguments only; the id, type and name above are already
    // merged.
    if (!keeping.take(args->size())) return;
    Json& target = (*entry_fn)["arguments"];
    if (target.is_string()) {
      target.get_ref<std::string&>().append(*args);
    } else {
      target = *args;
    }
  }
}

}  // namespace

void SseAccum::process_data_line(std::string_view payload) {
  if (payload == "[DONE]") return;
  // The event the stamp scanned just before (the same bytes) is read from that scan.
  if (const event_scan::EventScan* stamped = event_scan::remembered_scan(payload)) {
    read_scanned(*stamped);
    return;
  }
  // One scan per event, reused (one runtime thread: no allocation once it has grown).
  thread_local event_scan::EventScan scan;
  // A payload that the scan cannot take gets the full parse, which makes the final decision on
  // whether it is usable.
  if (!scan.scan(payload)) {
    scan.release_large();
    process_data_line_parsed(payload);
    return;
  }
  // The nodes being read belong to this scan, so release_large has to wait until read_scanned
  // returns.
  read_scanned(scan);
  scan.release_large();
}

// The token counts and the phase after an event: its usage counts when it has them (a count
// before the finish never falls behind one token per event with text), else one token more per
// event with text.
void SseAccum::count(std::optional<std::uint64_t> usage_completion, std::optional<std::uint64_t> usage_prompt,
                     bool reasoning_text, bool content_text) {
  const bool any_text = reasoning_text || content_text;
  if (usage_completion) {
    // With 4 tokens counted, an event with text and a reported count of 3 gives max(3, 5) = 5.
    // Once finish_reason is set, the reported 3 is taken as it is, even though the count drops.
    completion_tokens =
        finish_reason ? *usage_completion : std::max(*usage_completion, completion_tokens + (any_text ? 1 : 0));
  } else if (any_text) {
    completion_tokens += 1;
  }
  if (usage_prompt) prompt_tokens = *usage_prompt;

  // Reasoning wins when an event carries both kinds of text. An event with neither shows
  // "thinking" if reasoning was seen at any time before, because saw_reasoning is not reset here.
  if (reasoning_text) {
    saw_reasoning = true;
    phase = "thinking";
  } else if (content_text) {
    phase = "generating";
  } else {
    phase = saw_reasoning ? "thinking" : "processing";
  }
}

void SseAccum::read_scanned(const event_scan::EventScan& scan) {
  using event_scan::Kind;
  using event_scan::Node;
  const Node* root = scan.root();
  auto string_node = [](const Node* n) { return n != nullptr && n->kind == Kind::String ? n : nullptr; };
  // A string's bytes between its quotes are empty exactly when its text is.
  auto non_empty = [&](const Node* n) { return string_node(n) != nullptr && n->end - n->begin > 2; };
  // A text with escapes is decoded here.
  thread_local std::string decoded;
  // The returned view may refer to `decoded`, which the next call overwrites, so each text is used
  // up before another is read.
  auto text_of = [&](const Node& n) { return scan.text(n, decoded); };

  // The first id and the first usable `created` are kept for the whole answer; finish_reason and
  // usage follow the latest event that has them.
  if (!id) {
    if (const Node* n = string_node(scan.member(root, "id"))) id = std::string(text_of(*n));
  }
  if (!created) {
    if (const Node* c = scan.member(root, "created")) {
      if (const auto v = scan.signed_value(*c)) created = *v;
    }
  }

  // Only the first choice is read; text in further choices is ignored. An event without choices,
  // such as one with usage alone, leaves the lookups below null.
  const Node* choice = scan.first_element(scan.member(root, "choices"));
  // Set before count runs, because count treats the usage of the finishing event as final.
  if (const Node* fr = scan.member(choice, "finish_reason"); non_empty(fr)) finish_reason = std::string(text_of(*fr));

  const Node* delta = scan.member(choice, "delta");
  const Node* content_v = scan.member(delta, "content");
  const Node* reasoning_content_v = scan.member(delta, "reasoning_content");
  const Node* reasoning_v = scan.member(delta, "reasoning");

  const bool reasoning_flag = non_empty(reasoning_content_v) || non_empty(reasoning_v);
  const bool content_flag = non_empty(content_v);

  const Node* usage_v = scan.member(root, "usage");
  auto usage_count = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const Node* n = scan.member(usage_v, key);
    return n == nullptr ? std::nullopt : scan.unsigned_value(*n);
  };
  count(usage_count("completion_tokens"), usage_count("prompt_tokens"), reasoning_flag, content_flag);

  if (const Node* n = string_node(content_v)) {
    const std::string_view s = text_of(*n);
    // `keeping` limits only the stored answer. pending_text receives the text either way, so live
    // events continue after storing has stopped.
    if (keeping.take(s.size())) content.append(s);
    pending_text.append(s);
  }
  const Node* r = string_node(reasoning_content_v);
  // `reasoning` is read only when `reasoning_content` is not a string. The two are never joined,
  // so a provider that sends the same text in both does not have it stored twice.
  if (r == nullptr) r = string_node(reasoning_v);
  if (r != nullptr) {
    const std::string_view s = text_of(*r);
    if (keeping.take(s.size())) reasoning.append(s);
    pending_text.append(s);
  }

  // Tool calls and the usage object are rare (a few per answer): each is parsed on its own.
  const Node* calls = scan.member(delta, "tool_calls");
  if (calls != nullptr && calls->kind == Kind::Array) {
    // Without `keep` the calls are not merged, but the phase below still moves on.
    if (keeping.keep) {
      scan.for_each_child(*calls, [&](const Node& element) {
        merge_tool_call(tool_calls, lumivane::json::parse_payload(scan.raw(element)), keeping);
      });
    }
    // Runs after count, which sets the phase anew for each event. "thinking" is left alone, so a
    // call that follows reasoning does not change it.
    if (phase == "processing") phase = "generating";
  }

  // Many chunks may carry a null usage; skipping it keeps an object received earlier from being
  // overwritten.
  if (usage_v != nullptr && !(usage_v->kind == Kind::Literal && scan.raw(*usage_v) == "null"))
    usage = lumivane::json::parse_payload(scan.raw(*usage_v));
  event_scan::EventScan::trim_scratch(decoded);
}

void SseAccum::process_data_line_parsed(std::string_view payload) {
  if (payload == "[DONE]") return;
  Json root = lumivane::json::parse_payload(payload);
  // A payload that is not JSON changes nothing, and the stream goes on with the next line.
  if (root.is_discarded()) return;

  if (!id) {
    if (const std::string* s = string_of(member(&root, "id"))) id = *s;
  }
  if (!created) {
    const Json* c = member(&root, "created");
    if (c != nullptr && c->is_number_integer()) {
      if (c->is_number_unsigned()) {
        const auto u = c->get<std::uint64_t>();
        // A value above the signed 64-bit maximum would not fit `created`. It is passed over,
        // which leaves the field open for a later event.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          created = static_cast<std::int64_t>(u);
        }
      } else {
        created = c->get<std::int64_t>();
      }
    }
  }

  const Json* choice = first(member(&root, "choices"));
  // As in read_scanned, this has to precede count.
  if (const std::string* fr = non_empty_string(member(choice, "finish_reason"))) finish_reason = *fr;

  const Json* delta = member(choice, "delta");
  const Json* content_v = member(delta, "content");
  const Json* reasoning_content_v = member(delta, "reasoning_content");
  const Json* reasoning_v = member(delta, "reasoning");

  const bool reasoning_flag =
      non_empty_string(reasoning_content_v) != nullptr || non_empty_string(reasoning_v) != nullptr;
  const bool content_flag = non_empty_string(content_v) != nullptr;

  const Json* usage_v = member(&root, "usage");
  count(unsigned_of(member(usage_v, "completion_tokens")), unsigned_of(member(usage_v, "prompt_tokens")),
        reasoning_flag, content_flag);

  if (const std::string* s = string_of(content_v)) {
    if (keeping.take(s->size())) content.append(*s);
    pending_text.append(*s);
  }
  const std::string* r = string_of(reasoning_content_v);
  if (r == nullptr) r = string_of(reasoning_v);
  if (r != nullptr) {
    if (keeping.take(r->size())) reasoning.append(*r);
    pending_text.append(*r);
  }

  const Json* calls = member(delta, "tool_calls");
  if (calls != nullptr && calls->is_array()) {
    if (keeping.keep) {
      for (const Json& element : *calls) merge_tool_call(tool_calls, element, keeping);
    }
    if (phase == "processing") phase = "generating";
  }

  // Last: the usage object is moved out of the parsed chunk, which is not read any further.
  if (usage_v != nullptr && !usage_v->is_null()) usage = std::move(root["usage"]);
}

nlohmann::json SseAccum::build_chat_completion(std::string_view model) const {
  return build_chat_completion(model, std::chrono::system_clock::now());
}

nlohmann::json SseAccum::build_chat_completion(std::string_view model,
                                               std::chrono::system_clock::time_point now) const {
  // The fallback for a stream that never sent a finish_reason: any merged tool call makes it
  // "tool_calls", otherwise it is "stop". A reason that was sent takes precedence.
  std::string_view finish = tool_calls.empty() ? "stop" : "tool_calls";
  if (finish_reason) finish = *finish_reason;
  // Fields the stream did not provide are filled in: the id and `created` from the same `now`,
  // usage from the running counts. A usage object from the provider is used whole, not mixed with
  // those counts.
  return adapters::openai::chat_completion(
      {.content = content,
       .reasoning = reasoning,
       .tool_calls = tool_calls,
       .finish_reason = finish,
       .id = id ? *id : "chatcmpl-" + support::hex_nanos(now),
       .created = created ? *created : adapters::openai::unix_seconds(now),
       .model = model,
       .usage = usage ? *usage : adapters::openai::counted_usage(completion_tokens, prompt_tokens)});
}

std::optional<std::string> SseAccum::drain_generation_event(std::string_view provider, std::string_view model) {
  return adapters::openai::drain_pending_text(pending_text, completion_tokens, phase, provider, model);
}

void apply_inference_progress(state::InferenceActivity& activity, const SseAccum& accum) {
  apply_inference_progress(activity, accum, std::chrono::system_clock::now());
}

void apply_inference_progress(state::InferenceActivity& activity, const SseAccum& accum,
                              std::chrono::system_clock::time_point now) {
  activity.phase = accum.phase;
  // Set once, at the first update that sees a token, so the time is that of the update and not of
  // the token's arrival.
  if (accum.completion_tokens > 0 && !activity.first_token_at) activity.first_token_at = support::rfc3339_utc(now);
  activity.completion_tokens = accum.completion_tokens;
  // Zero means no prompt count has arrived yet, so a value already in the activity is kept.
  if (accum.prompt_tokens > 0) activity.prompt_tokens = accum.prompt_tokens;
}

void record_inference_progress(state::StatusService& status, const std::string& inference_id, const SseAccum& accum) {
  // The lambda holds accum by reference, so accum must live until it has run.
  status.update_inference(inference_id, [&accum](state::InferenceActivity& a) { apply_inference_progress(a, accum); });
}

PublishCadence::PublishCadence(const runtime::Clock& clock)
    : clock_(&clock), last_(clock.now() - std::chrono::seconds(1)) {}

bool PublishCadence::take() {
  const auto now = clock_->now();
  // A refused call leaves last_ alone, so frequent calls cannot push the next success further
  // away.
  if (now - last_ < INTERVAL) return false;
  last_ = now;
  return true;
}

bool send_generation_event(const state::StatusService& status, std::optional<std::string> event) {
  // No event means nothing to send, which is reported as false.
  if (!event) return false;
  return status.send_event(std::move(*event));
}

void publish_progress_if_due(state::StatusService& status, PublishCadence& cadence, SseAccum& accum,
                             std::string_view provider, std::string_view model) {
  // Checked before draining: when it is too early, the text stays in pending_text and goes out
  // with a later event. Once due, the status is published even if there was no event to send.
  if (!cadence.take()) return;
  send_generation_event(status, accum.drain_generation_event(provider, model));
  status.publish();
}

// Bypasses the cadence, since text gathered after the last due event would otherwise never be
// sent. It does not publish the status; that is left to the caller.
void send_final_generation_event(const state::StatusService& status, SseAccum& accum, std::string_view provider,
                                 std::string_view model) {
  send_generation_event(status, accum.drain_generation_event(provider, model));
}

}  // namespace lumivane::gateway::sse_accum
