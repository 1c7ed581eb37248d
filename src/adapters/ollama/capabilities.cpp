/*
 * Asks an Ollama server's /api/show about one model and turns the answer into options, metadata
 * and features. The reply is decoded through the two records, then options_of picks the source of
 * the option values, metadata_of copies the descriptive fields, and the features are inferred from
 * the model name and, when present, the modelfile. A failed request or an undecodable reply ends
 * the call with that error, so no partly filled result is returned.
 */
#include "adapters/ollama/capabilities.hpp"

#include <array>
#include <utility>

#include "json/writer.hpp"

namespace lumivane::adapters::ollama {

using json::field;
using json::Presence;
using Json = nlohmann::json;

// The record is a function-local static: built on the first call, with the returned reference
// valid from then on. All its fields are marked optional.
const json::Record& ShowDetails::json_record() {
  static const json::Record r = json::record<ShowDetails>(
      "OllamaShowDetails", {
                               field<&ShowDetails::parent_model>("parent_model", Presence::Optional),
                               field<&ShowDetails::format>("format", Presence::Optional),
                               field<&ShowDetails::family>("family", Presence::Optional),
                               field<&ShowDetails::families>("families", Presence::Optional),
                               field<&ShowDetails::parameter_size>("parameter_size", Presence::Optional),
                               field<&ShowDetails::quantization_level>("quantization_level", Presence::Optional),
                           });
  return r;
}

// The JSON key "template" maps to `template_text` because `template` is a C++ keyword and cannot
// name a member.
const json::Record& ShowDetailsResponse::json_record() {
  static const json::Record r = json::record<ShowDetailsResponse>(
      "OllamaShowResponse", {
                                field<&ShowDetailsResponse::modelfile>("modelfile", Presence::Optional),
                                field<&ShowDetailsResponse::parameters>("parameters", Presence::Optional),
                                field<&ShowDetailsResponse::template_text>("template", Presence::Optional),
                                field<&ShowDetailsResponse::details>("details", Presence::Optional),
                                field<&ShowDetailsResponse::model_info>("model_info", Presence::Optional),
                            });
  return r;
}

namespace {

// The parameters that parse_ollama_parameters lets through. Their order does not show in the
// result, as a JSON object here sorts its keys.
constexpr std::array<std::string_view, 16> kParameterKeys = {"seed",
                                                             "stop",
                                                             "top_p",
                                                             "tfs_z",
                                                             "num_ctx",
                                                             "num_gpu",
                                                             "mirostat",
                                                             "num_batch",
                                                             "typical_p",
                                                             "num_thread",
                                                             "temperature",
                                                             "mirostat_tau",
                                                             "mirostat_eta",
                                                             "repeat_penalty",
                                                             "presence_penalty",
                                                             "frequency_penalty"};

// Only an absent value becomes null; an empty string or list stays as it is, unlike in
// text_or_null.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json text_or_null(const std::optional<std::string>& v) { return v && !v->empty() ? Json(*v) : Json(nullptr); }

// Takes the option values from one source: the model's own parameters if they hold a listed key,
// else the saved entry, else the defaults. Sources are not merged, apart from the keep-alive. If
// the parameters set only temperature, the result has temperature and keep_alive_seconds, and
// num_ctx is not filled in.
Json options_of(const CapabilitiesSpec& spec, const std::optional<std::string>& parameters) {
  const config::ModelDefaults& d = spec.defaults;
  if (parameters) {
    Json parsed = parse_ollama_parameters(*parameters);
    // Text without a single listed key counts as no parameters at all and falls through to the
    // saved entry or the defaults.
    if (!parsed.empty()) {
      // The keep-alive is not among kParameterKeys, so it has to come from the saved entry or the
      // defaults.
      if (!parsed.contains("keep_alive_seconds"))
        parsed["keep_alive_seconds"] = spec.saved ? spec.saved->keep_alive_seconds : d.keep_alive_seconds;
      return parsed;
    }
  }
  Json out = Json::object();
  if (const auto& entry = spec.saved) {
    out["num_ctx"] = entry->context_length;
    out["temperature"] = widened(entry->temperature);
    out["top_p"] = widened(entry->top_p);
    out["repeat_penalty"] = widened(entry->repeat_penalty);
    // -1 stands in for an unset value, so this branch and the next one write the same six keys.
    out["num_gpu"] = entry->num_gpu.value_or(-1);
    out["keep_alive_seconds"] = entry->keep_alive_seconds;
  } else {
    out["num_ctx"] = d.context_length;
    out["temperature"] = widened(d.temperature);
    // 0.9 and 1.1 repeat the fallbacks in load_options; change them together, or the values
    // reported here will differ from those a load sends.
    out["top_p"] = widened(0.9f);
    out["repeat_penalty"] = widened(1.1f);
    out["num_gpu"] = -1;
    out["keep_alive_seconds"] = d.keep_alive_seconds;
  }
  return out;
}

// Writes every key whatever the reply held, with null for what is missing, so a reader can rely on
// the keys being there.
Json metadata_of(const ShowDetailsResponse& show) {
  // Stands in when the reply has no details. It must outlive `d`, which may refer to it until the
  // end of the function.
  const ShowDetails empty;
  const ShowDetails& d = show.details ? *show.details : empty;
  Json m = Json::object();
  m["format"] = text_or_null(d.format);
  m["family"] = text_or_null(d.family);
  m["families"] = or_null(d.families);
  m["parameter_size"] = text_or_null(d.parameter_size);
  m["quantization"] = text_or_null(d.quantization_level);
  m["parent_model"] = text_or_null(d.parent_model);
  m["modelfile"] = or_null(show.modelfile);
  m["template"] = or_null(show.template_text);
  m["parameters_raw"] = or_null(show.parameters);
  m["model_info"] = or_null(show.model_info);
  return m;
}

}  // namespace

// Returns an object even when nothing matches, which lets options_of test it with empty(). A key
// outside the list, such as top_k, is dropped.
nlohmann::json parse_ollama_parameters(std::string_view text) {
  Json all = parse_show_parameters(text);
  Json out = Json::object();
  for (std::string_view key : kParameterKeys) {
    // Moving the value out of `all` is fine because each key is looked up only once.
    auto it = all.find(std::string(key));
    if (it != all.end()) out[std::string(key)] = std::move(*it);
  }
  return out;
}

// Server and spec are taken by value, so the coroutine owns its copies while suspended and does
// not depend on the caller's objects.
boost::asio::awaitable<support::Result<ModelCapabilities>> capabilities(Server server, CapabilitiesSpec spec) {
  json::Writer body;
  body.begin_object();
  body.key("name");
  body.string(spec.model);
  body.end_object();

  http::Request request;
  request.method = "POST";
  request.url = server.base_url + "/api/show";
  request.headers = bearer_headers(server.token);
  request.headers.set("Content-Type", "application/json");
  request.body = body.take();

  const http::Client client = make_client(server.limits.capabilities);
  support::Result<std::string> answer = co_await fetch_text(client, std::move(request), "Ollama show failed: ");
  if (!answer) co_return support::fail(std::move(answer).error());
  // A request that succeeded can still fail here, when its body does not decode as a show reply.
  const support::Result<ShowDetailsResponse> show = decode_reply<ShowDetailsResponse>(*answer);
  if (!show) co_return support::fail(show.error());

  ModelCapabilities caps;
  caps.options = options_of(spec, show->parameters);
  caps.metadata = metadata_of(*show);
  // Presence decides, not content: an empty modelfile still takes the first form. The view points
  // into `show`, which lives until the coroutine ends.
  caps.features =
      show->modelfile ? infer_features(spec.model, std::string_view(*show->modelfile)) : infer_features(spec.model);
  co_return caps;
}

}  // namespace lumivane::adapters::ollama
