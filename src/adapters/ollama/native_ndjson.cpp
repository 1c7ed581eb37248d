/*
 * Rewrites an OpenAI chat request body as a native Ollama chat body and wraps pieces of the
 * streamed answer as OpenAI chunk events. The request side copies chosen members one by one, so a
 * key that is not looked up here is dropped without an error. The event side has no format of its
 * own: it hands over to the shared OpenAI writers and takes the finish reason, counts and stamp
 * from the accumulator.
 */
#include "adapters/ollama/native_ndjson.hpp"

#include <nlohmann/json.hpp>

#include "adapters/ollama/native_ndjson_accum.hpp"
#include "adapters/ollama/tools.hpp"
#include "adapters/openai.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"

namespace lumivane::adapters::ollama::native_ndjson {
namespace {

using ::lumivane::json::member;
using nlohmann::json;

// "format" from `response_format`: "json" for json_object, the schema for json_schema.
const json* schema_of(const json& rf) {
  const json* js = member(rf, "json_schema");
  return js ? member(*js, "schema") : nullptr;
}

// Gathers the sampling settings that OpenAI keeps at the top level and Ollama expects under
// "options". Absent settings are left out, so the server's own defaults stay in force.
json options_of(const json& body) {
  json opts = json::object();
  for (const char* key : {"temperature", "top_p", "top_k", "seed", "presence_penalty", "frequency_penalty"}) {
    const json* v = member(body, key);
    if (v && !v->is_null()) opts[key] = *v;
  }
  // A lone string becomes a list of one: "END" gives ["END"]. A stop of another type is dropped.
  if (const json* stop = member(body, "stop")) {
    if (stop->is_string()) {
      opts["stop"] = json::array({*stop});
    } else if (stop->is_array()) {
      opts["stop"] = *stop;
    }
  }
  // max_tokens wins when both limits are given: 256 beside a max_completion_tokens of 512 gives
  // num_predict 256.
  if (const json* max = member(body, "max_tokens")) {
    opts["num_predict"] = *max;
  } else if (const json* mct = member(body, "max_completion_tokens")) {
    opts["num_predict"] = *mct;
  }
  return opts;
}

}  // namespace

json openai_body_to_ollama_chat(const json& body) {
  json out = json::object();
  if (const json* model = member(body, "model")) out["model"] = *model;
  out["stream"] = true;
  out["prompt_eval_progress"] = 100u;

  if (const json* messages = member(body, "messages"); messages && messages->is_array()) {
    out["messages"] = adapters::ollama::tools::map_messages(*messages);
  }

  // Only the string "none" has an effect, and it works by holding the tools back. An object or
  // another string sends the whole tool list.
  const std::string* choice = ::lumivane::json::string_member(body, "tool_choice");
  bool tools_off = choice && *choice == "none";
  if (!tools_off) {
    const json* tools = member(body, "tools");
    if (tools && tools->is_array() && !tools->empty()) out["tools"] = *tools;
  }

  if (const json* rf = member(body, "response_format")) {
    if (const std::string* type = ::lumivane::json::string_member(*rf, "type")) {
      const std::string& t = *type;
      if (t == "json_object") {
        out["format"] = "json";
      } else if (t == "json_schema") {
        // Without a schema inside json_schema no format is set, and the answer is unconstrained.
        if (const json* schema = schema_of(*rf)) out["format"] = *schema;
      }
    }
  }

  json opts = options_of(body);
  if (!opts.empty()) out["options"] = std::move(opts);

  if (const json* think = member(body, "think")) out["think"] = *think;
  return out;
}

}  // namespace lumivane::adapters::ollama::native_ndjson

namespace lumivane::adapters::ollama::native_ndjson {

void append_delta_sse(std::string& out, std::string_view piece, bool reasoning, bool with_role, std::string_view stamp) {
  openai::append_delta_sse(out, piece, reasoning, with_role, stamp);
}

std::string openai_delta_sse(std::string_view piece, bool reasoning) {
  std::string out;
  append_delta_sse(out, piece, reasoning);
  return out;
}

void append_final_sse(std::string& out, const accum::OllamaAccum& accum, bool with_role) {
  openai::append_final_sse(out, accum.finish_reason ? std::string_view(*accum.finish_reason) : "stop",
                           accum.completion_tokens, accum.prompt_tokens, with_role, accum.chunk_stamp);
}

std::string openai_final_sse(const accum::OllamaAccum& accum) {
  std::string out;
  append_final_sse(out, accum);
  return out;
}

}  // namespace lumivane::adapters::ollama::native_ndjson
