#include "providers/capabilities.hpp"

#include <array>
#include <chrono>
#include <cmath>

#include "adapters/custom/custom.hpp"
#include "adapters/lmstudio/lmstudio.hpp"
#include "adapters/ollama/ollama.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "json/writer.hpp"
#include "support/text.hpp"

namespace lumivane::providers::capabilities {

using json::field;
using json::Presence;
using Json = nlohmann::json;

// ---- records -----------------------------------------------------------------------------

const json::Record& CapabilitiesQuery::json_record() {
  static const json::Record r =
      json::record<CapabilitiesQuery>("CapabilitiesQuery", {
                                                               field<&CapabilitiesQuery::provider>("provider"),
                                                               field<&CapabilitiesQuery::model>("model"),
                                                           });
  return r;
}

const json::Record& OllamaShowDetails::json_record() {
  static const json::Record r = json::record<OllamaShowDetails>(
      "OllamaShowDetails", {
                               field<&OllamaShowDetails::parent_model>("parent_model", Presence::Optional),
                               field<&OllamaShowDetails::format>("format", Presence::Optional),
                               field<&OllamaShowDetails::family>("family", Presence::Optional),
                               field<&OllamaShowDetails::families>("families", Presence::Optional),
                               field<&OllamaShowDetails::parameter_size>("parameter_size", Presence::Optional),
                               field<&OllamaShowDetails::quantization_level>("quantization_level", Presence::Optional),
                           });
  return r;
}

const json::Record& OllamaShowResponse::json_record() {
  static const json::Record r = json::record<OllamaShowResponse>(
      "OllamaShowResponse", {
                                field<&OllamaShowResponse::modelfile>("modelfile", Presence::Optional),
                                field<&OllamaShowResponse::parameters>("parameters", Presence::Optional),
                                field<&OllamaShowResponse::template_text>("template", Presence::Optional),
                                field<&OllamaShowResponse::details>("details", Presence::Optional),
                                field<&OllamaShowResponse::model_info>("model_info", Presence::Optional),
                            });
  return r;
}

const json::Record& LmLoadedRow::json_record() {
  static const json::Record r = json::record<LmLoadedRow>(
      "LmLoadedRow", {
                         field<&LmLoadedRow::id>("id", Presence::Optional),
                         field<&LmLoadedRow::key>("key", Presence::Optional),
                         field<&LmLoadedRow::instance_id>("instance_id", Presence::Optional),
                         field<&LmLoadedRow::state>("state", Presence::Optional),
                         field<&LmLoadedRow::queue>("queue", Presence::Optional),
                         field<&LmLoadedRow::processing>("processing", Presence::Optional),
                         field<&LmLoadedRow::prompt_tokens>("prompt_tokens", Presence::Optional),
                         field<&LmLoadedRow::completion_tokens>("completion_tokens", Presence::Optional),
                         field<&LmLoadedRow::tokens_per_second>("tokens_per_second", Presence::Optional),
                         field<&LmLoadedRow::load_config>("load_config", Presence::Optional),
                         field<&LmLoadedRow::loaded_instances>("loaded_instances", Presence::Optional),
                     });
  return r;
}

const json::Record& LmLoadedResponse::json_record() {
  static const json::Record r = json::record<LmLoadedResponse>(
      "LmLoadedResponse", {
                              field<&LmLoadedResponse::models>("models", Presence::Optional),
                          });
  return r;
}

// ---- features and parameters -------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 7> kReasoningWords = {"deepseek-r1", "qwq", "qwen3", "reason",
                                                             "think",       "o1",  "r1"};
constexpr std::array<std::string_view, 3> kToolWords = {"tool", "function", "hermes"};
constexpr std::array<std::string_view, 6> kVisionWords = {"vision",  "llava",    "moondream",
                                                          "pixtral", "bakllava", "minicpm-v"};
constexpr std::array<std::string_view, 4> kEmbeddingWords = {"embed", "nomic-embed", "bge", "e5-"};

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

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::vector<std::string> infer_features(std::string_view name, std::optional<std::string_view> extra) {
  const std::string lower = support::to_lower_unicode(name);
  bool embeddings = contains_any(lower, kEmbeddingWords);
  bool reasoning = contains_any(lower, kReasoningWords);
  bool tools = contains_any(lower, kToolWords);
  bool vision = contains_any(lower, kVisionWords);
  if (extra) {
    const std::string extra_lower = support::to_lower_unicode(*extra);
    tools = tools || extra_lower.find("tool") != std::string::npos || extra_lower.find("<tools>") != std::string::npos;
    vision =
        vision || extra_lower.find("vision") != std::string::npos || extra_lower.find("<image>") != std::string::npos;
  }
  // Pushed in ascending byte order.
  std::vector<std::string> out;
  if (embeddings) out.emplace_back("embeddings");
  if (reasoning) out.emplace_back("reasoning");
  if (tools) out.emplace_back("tools");
  if (vision) out.emplace_back("vision");
  return out;
}

nlohmann::json parse_ollama_parameters(std::string_view text) {
  Json all = adapters::ollama::parse_show_parameters(text);
  Json out = Json::object();
  for (std::string_view key : kParameterKeys) {
    auto it = all.find(std::string(key));
    if (it != all.end()) out[std::string(key)] = std::move(*it);
  }
  return out;
}

// ---- provider calls ----------------------------------------------------------------------

namespace {

// A 32-bit float widened to 64 bits; null when it is not finite.
Json widened(float v) { return std::isfinite(v) ? Json(static_cast<double>(v)) : Json(nullptr); }

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json text_or_null(const std::optional<std::string>& v) { return v && !v->empty() ? Json(*v) : Json(nullptr); }

// Sends the request and reads the whole answer: its body on a 2xx status, else the failure
// "{prefix}{code} {reason} {body}" (a body that cannot be read counts as empty).
boost::asio::awaitable<support::Result<std::string>> fetch_body(adapters::ClientLimits limits, http::Request request,
                                                                std::string prefix) {
  const http::Client c = adapters::make_client(limits);
  auto streamed = co_await c.stream(std::move(request));
  if (!streamed) co_return support::fail(std::move(streamed).error().text);
  auto read = co_await streamed->read_all();
  if (!streamed->is_success())
    co_return support::fail(adapters::status_failure(prefix, streamed->status(), read ? *read : std::string()));
  if (!read) co_return support::fail(std::move(read).error().text);
  co_return std::move(*read);
}

template <class T>
support::Result<T> decode(const std::string& text) {
  try {
    return json::read_text<T>(text);
  } catch (const json::ReadError& e) {
    return support::fail(adapters::decoding_failure(e));
  }
}

Json ollama_options(const config::Settings& settings, const std::string& provider, const std::string& model,
                    const std::optional<std::string>& parameters) {
  const config::ModelOverride* entry = settings.model_override_for(provider, model);
  const config::ModelDefaults& d = settings.model_defaults;
  if (parameters) {
    Json parsed = parse_ollama_parameters(*parameters);
    if (!parsed.empty()) {
      if (!parsed.contains("keep_alive_seconds"))
        parsed["keep_alive_seconds"] = entry ? entry->keep_alive_seconds : d.keep_alive_seconds;
      return parsed;
    }
  }
  Json out = Json::object();
  if (entry) {
    out["num_ctx"] = entry->context_length;
    out["temperature"] = widened(entry->temperature);
    out["top_p"] = widened(entry->top_p);
    out["repeat_penalty"] = widened(entry->repeat_penalty);
    out["num_gpu"] = entry->num_gpu.value_or(-1);
    out["keep_alive_seconds"] = entry->keep_alive_seconds;
  } else {
    out["num_ctx"] = d.context_length;
    out["temperature"] = widened(d.temperature);
    out["top_p"] = widened(0.9f);
    out["repeat_penalty"] = widened(1.1f);
    out["num_gpu"] = -1;
    out["keep_alive_seconds"] = d.keep_alive_seconds;
  }
  return out;
}

Json ollama_metadata(const OllamaShowResponse& show) {
  const OllamaShowDetails empty;
  const OllamaShowDetails& d = show.details ? *show.details : empty;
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

Json lmstudio_options(const config::Settings& settings, const std::string& model, const LmLoadedRow* row) {
  if (row && row->load_config) return *row->load_config;
  Json out = Json::object();
  if (const config::ModelOverride* entry = settings.model_override_for("lmstudio", model)) {
    out["context_length"] = entry->context_length;
    out["flash_attention"] = entry->flash_attention;
    out["offload_kv_cache_to_gpu"] = entry->offload_kv_cache_to_gpu;
    out["ttl_seconds"] = entry->ttl_seconds;
    out["gpu"] = entry->gpu_offload;
  } else {
    const config::ModelDefaults& d = settings.model_defaults;
    out["context_length"] = d.context_length;
    out["flash_attention"] = d.flash_attention;
    out["offload_kv_cache_to_gpu"] = true;
    out["ttl_seconds"] = d.ttl_seconds;
  }
  return out;
}

Json lmstudio_metadata(const LmLoadedRow* row) {
  const LmLoadedRow empty;
  const LmLoadedRow& r = row ? *row : empty;
  Json m = Json::object();
  m["instance_id"] = or_null(r.instance_id);
  m["state"] = or_null(r.state);
  m["queue"] = or_null(r.queue);
  m["processing"] = or_null(r.processing);
  m["prompt_tokens"] = or_null(r.prompt_tokens);
  m["completion_tokens"] = or_null(r.completion_tokens);
  m["tokens_per_second"] = r.tokens_per_second ? widened(*r.tokens_per_second) : Json(nullptr);
  m["loaded_instances"] = or_null(r.loaded_instances);
  m["load_config"] = or_null(r.load_config);
  return m;
}

}  // namespace

boost::asio::awaitable<support::Result<ModelCapabilities>> fetch_ollama_at(config::Settings settings,
                                                                           std::string provider, std::string base,
                                                                           std::optional<std::string> token,
                                                                           std::string model) {
  json::Writer body;
  body.begin_object();
  body.key("name");
  body.string(model);
  body.end_object();

  http::Request request;
  request.method = "POST";
  request.url = base + "/api/show";
  request.headers = adapters::ollama::bearer_headers(token);
  request.headers.set("Content-Type", "application/json");
  request.body = body.take();

  support::Result<std::string> answer =
      co_await fetch_body(adapters::ollama::kLimits.capabilities, std::move(request), "Ollama show failed: ");
  if (!answer) co_return support::fail(std::move(answer).error());
  const support::Result<OllamaShowResponse> show = decode<OllamaShowResponse>(*answer);
  if (!show) co_return support::fail(show.error());

  ModelCapabilities caps;
  caps.options = ollama_options(settings, provider, model, show->parameters);
  caps.metadata = ollama_metadata(*show);
  caps.features = show->modelfile ? infer_features(model, std::string_view(*show->modelfile)) : infer_features(model);
  co_return caps;
}

boost::asio::awaitable<support::Result<ModelCapabilities>> fetch_lmstudio(config::Settings settings,
                                                                          std::string model) {
  http::Request request;
  request.url = adapters::lmstudio::base_url(settings) + "/api/v1/models";
  request.headers = adapters::lmstudio::auth_headers(settings);

  support::Result<std::string> answer =
      co_await fetch_body(adapters::lmstudio::kLimits.capabilities, std::move(request), "LM Studio models failed: ");
  if (!answer) co_return support::fail(std::move(answer).error());
  const support::Result<LmLoadedResponse> list = decode<LmLoadedResponse>(*answer);
  if (!list) co_return support::fail(list.error());

  const LmLoadedRow* row = nullptr;
  if (list->models) {
    for (const LmLoadedRow& r : *list->models) {
      if (r.key == model || r.id == model) {
        row = &r;
        break;
      }
    }
  }
  ModelCapabilities caps;
  caps.options = lmstudio_options(settings, model, row);
  caps.metadata = lmstudio_metadata(row);
  caps.features = infer_features(model);
  co_return caps;
}

boost::asio::awaitable<support::Result<ModelCapabilities>> fetch(config::Settings settings, std::string provider,
                                                                 std::string model) {
  if (provider == "ollama") {
    std::string base = adapters::custom::trim_trailing_slashes(settings.ollama_url);
    co_return co_await fetch_ollama_at(std::move(settings), std::move(provider), std::move(base), std::nullopt,
                                       std::move(model));
  }
  if (provider == "lmstudio") co_return co_await fetch_lmstudio(std::move(settings), std::move(model));

  const config::CustomProvider* found = nullptr;
  for (const config::CustomProvider& p : settings.custom_providers) {
    if (p.id == provider && p.enabled) {
      found = &p;
      break;
    }
  }
  if (!found) co_return support::fail("Unknown provider: " + provider);
  const config::CustomProvider entry = *found;
  if (!co_await adapters::custom::custom_is_ollama(entry))
    co_return support::fail(std::string(kCapabilitiesNotSupported));
  std::string base = adapters::custom::trim_trailing_slashes(entry.url);
  co_return co_await fetch_ollama_at(std::move(settings), std::move(provider), std::move(base), entry.token,
                                     std::move(model));
}

}  // namespace lumivane::providers::capabilities

namespace lumivane::json {

void Codec<providers::capabilities::ModelCapabilities>::write(Writer& w,
                                                              const providers::capabilities::ModelCapabilities& v) {
  w.begin_object();
  w.key("features");
  w.begin_array();
  for (const std::string& f : v.features) w.string(f);
  w.end_array();
  w.key("options");
  w.value(v.options);
  if (!v.metadata.is_null()) {
    w.key("metadata");
    w.value(v.metadata);
  }
  w.end_object();
}

}  // namespace lumivane::json
