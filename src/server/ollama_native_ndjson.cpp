/*
 * Builds the native request body from an empty object, taking over the fields it knows and
 * dropping the rest. Lookups go through member, so a body that is not an object simply yields no
 * fields. Sampling settings are gathered by options_of into a nested object, and the messages are
 * converted by ollama_tools.
 */
#include "server/ollama_native_ndjson.hpp"

#include <nlohmann/json.hpp>

#include "server/ollama_tools.hpp"

namespace lumivane::server::ollama_native_ndjson {
namespace {

using nlohmann::json;

// The pointer refers into `v` and is valid only as long as `v` is unchanged. A key holding null
// gives a non-null pointer, so callers that care must test is_null themselves.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// "format" from `response_format`: "json" for json_object, the schema for json_schema.
const json* schema_of(const json& rf) {
  const json* js = member(rf, "json_schema");
  return js ? member(*js, "schema") : nullptr;
}

json options_of(const json& body) {
  json opts = json::object();
  for (const char* key : {"temperature", "top_p", "top_k", "seed", "presence_penalty", "frequency_penalty"}) {
    const json* v = member(body, key);
    if (v && !v->is_null()) opts[key] = *v;
  }
  if (const json* stop = member(body, "stop")) {
    if (stop->is_string()) {
      // A single string is wrapped, so "END" becomes ["END"]; other types than string and array
      // are left out.
      opts["stop"] = json::array({*stop});
    } else if (stop->is_array()) {
      opts["stop"] = *stop;
    }
  }
  // max_tokens wins when both limits are present.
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
    out["messages"] = ollama_tools::map_messages(*messages);
  }

  const json* choice = member(body, "tool_choice");
  // Only the string "none" withholds the tools. Any other choice keeps them, but the choice itself
  // is not passed on.
  bool tools_off = choice && choice->is_string() && choice->get_ref<const std::string&>() == "none";
  if (!tools_off) {
    const json* tools = member(body, "tools");
    if (tools && tools->is_array() && !tools->empty()) out["tools"] = *tools;
  }

  if (const json* rf = member(body, "response_format")) {
    const json* type = member(*rf, "type");
    if (type && type->is_string()) {
      const std::string& t = type->get_ref<const std::string&>();
      if (t == "json_object") {
        out["format"] = "json";
      } else if (t == "json_schema") {
        if (const json* schema = schema_of(*rf)) out["format"] = *schema;
      }
    }
  }

  json opts = options_of(body);
  if (!opts.empty()) out["options"] = std::move(opts);

  if (const json* think = member(body, "think")) out["think"] = *think;
  return out;
}

}  // namespace lumivane::server::ollama_native_ndjson
