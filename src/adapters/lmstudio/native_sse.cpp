/*
 * Turns an OpenAI chat request body into the native chat body, and pieces of the native answer
 * into OpenAI chunk events. On the way in, the message list collapses into one input text plus a
 * system prompt, while sampling settings are copied under the same keys. The translation does not
 * check for what it leaves out, so native_chat_weakens has to be asked first, or settings such as
 * `stop` and `seed` vanish unnoticed. On the way out, the functions returning a string wrap the
 * appending ones, which hand over to the shared openai helpers. Nothing is kept between calls.
 */
#include "adapters/lmstudio/native_sse.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/lmstudio/native_sse_accum.hpp"
#include "adapters/openai.hpp"
#include "json/access.hpp"

namespace lumivane::adapters::lmstudio::native_sse {
namespace {

using ::lumivane::json::member;
using nlohmann::json;

struct Transcript {
  std::optional<std::string> system_prompt;
  std::string input;
};

// A message without a string role counts as "user"; one whose content is missing, null or yields
// no text is skipped. System text never enters the lines, and a later system message replaces an
// earlier one.
Transcript transcript_of(const json& messages) {
  Transcript t;
  std::vector<std::string> lines;
  for (const json& msg : messages) {
    const std::string* role_v = ::lumivane::json::string_member(msg, "role");
    std::string role = role_v ? *role_v : "user";
    const json* content = member(msg, "content");
    if (!content || content->is_null()) continue;
    std::string text = openai::message_content(content);
    if (text.empty()) continue;
    if (role == "system") {
      t.system_prompt = std::move(text);
      continue;
    }
    lines.push_back(role + ": " + text);
  }
  // A lone user message is sent bare: "user: Hi" becomes "Hi", while a lone "assistant: Hi" keeps
  // its label. With several lines the labels stay to tell the speakers apart: "user:
  // Hi\n\nassistant: Hello".
  if (lines.size() == 1) {
    constexpr std::string_view user_prefix = "user: ";
    std::string_view line = lines.front();
    if (line.substr(0, user_prefix.size()) == user_prefix) line.remove_prefix(user_prefix.size());
    t.input = std::string(line);
  } else {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) t.input += "\n\n";
      t.input += lines[i];
    }
  }
  return t;
}

// An explicit JSON null counts as not given, so `"seed": null` does not rule out the native API.
bool set(const json* v) { return v != nullptr && !v->is_null(); }

bool has_image_part(const json& message) {
  const json* content = member(message, "content");
  if (content == nullptr || !content->is_array()) return false;
  for (const json& part : *content) {
    if (set(member(part, "image_url"))) return true;
    const std::string* type = ::lumivane::json::string_member(part, "type");
    if (type != nullptr && (*type == "image_url" || *type == "input_image" || *type == "image")) return true;
  }
  return false;
}

}  // namespace

bool native_chat_weakens(const json& body) {
  if (const json* rf = member(body, "response_format"); set(rf)) {
    const std::string* type = ::lumivane::json::string_member(*rf, "type");
    if (type == nullptr || *type != "text") return true;
  }
  // An empty `stop` array asks for nothing and passes; any other non-null value counts.
  if (const json* stop = member(body, "stop"); set(stop) && !(stop->is_array() && stop->empty())) return true;
  if (set(member(body, "seed"))) return true;
  if (const json* messages = member(body, "messages"); messages != nullptr && messages->is_array()) {
    for (const json& message : *messages) {
      if (has_image_part(message)) return true;
    }
  }
  return false;
}

json openai_body_to_lms_native(const json& body) {
  json out = json::object();
  if (const json* model = member(body, "model")) out["model"] = *model;
  out["stream"] = true;
  out["store"] = false;

  for (const char* key : {"temperature", "top_p", "top_k", "min_p", "repeat_penalty", "reasoning", "integrations"}) {
    if (const json* v = member(body, key)) out[key] = *v;
  }
  // `max_tokens` wins when both limits are present.
  if (const json* max = member(body, "max_tokens")) {
    out["max_output_tokens"] = *max;
  } else if (const json* mct = member(body, "max_completion_tokens")) {
    out["max_output_tokens"] = *mct;
  }
  if (const json* ctx = member(body, "context_length")) out["context_length"] = *ctx;

  // A `messages` array takes precedence over `input`, even when it yields no text and the input
  // becomes an empty string.
  if (const json* messages = member(body, "messages"); messages && messages->is_array()) {
    Transcript t = transcript_of(*messages);
    if (t.system_prompt) out["system_prompt"] = std::move(*t.system_prompt);
    out["input"] = std::move(t.input);
  } else if (const json* input = member(body, "input")) {
    out["input"] = *input;
  }
  return out;
}

}  // namespace lumivane::adapters::lmstudio::native_sse

namespace lumivane::adapters::lmstudio::native_sse {

void append_delta_sse(std::string& out, std::string_view piece, bool reasoning, bool with_role) {
  openai::append_delta_sse(out, piece, reasoning, with_role);
}

std::string openai_delta_sse(std::string_view piece, bool reasoning) {
  std::string out;
  append_delta_sse(out, piece, reasoning);
  return out;
}

void append_final_sse(std::string& out, const accum::LmsNativeAccum& accum, bool with_role) {
  openai::append_final_sse(out, accum.finish_reason ? std::string_view(*accum.finish_reason) : "stop",
                           accum.completion_tokens, accum.prompt_tokens, with_role);
}

std::string openai_final_sse(const accum::LmsNativeAccum& accum) {
  std::string out;
  append_final_sse(out, accum);
  return out;
}

}  // namespace lumivane::adapters::lmstudio::native_sse
