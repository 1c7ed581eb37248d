#pragma once
// What one model can do and how it is configured, for the settings panel of a model:
// GET /api/models/capabilities?provider=...&model=...
//
// Ollama-type servers (the built-in one and Ollama-type custom providers) are asked with
// POST /api/show, LM Studio with its model list. The features come from the model name (and
// Ollama's modelfile), the options from the provider's answer or else from the model's saved
// entry in `model_overrides`, else `model_defaults` and the fixed top_p 0.9 and
// repeat_penalty 1.1. One provider request per call (plus the detection probe of an "auto"
// custom provider); nothing is retried, logged or cached.
//
// Numbers inside `options` and `metadata`: integer settings and counters are JSON integers;
// 32-bit floats are widened to 64 bits before they go in (0.7 is written 0.699999988079071);
// values parsed from Ollama's parameter text are 64-bit floats (4096 is written 4096.0); a
// non-finite float is null. Object keys come out in ascending byte order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "json/reader.hpp"
#include "providers/actions.hpp"
#include "state/status.hpp"
#include "support/result.hpp"

namespace lumivane::providers::capabilities {

// Refusal for the capabilities call on an OpenAI-compatible custom provider.
inline constexpr std::string_view kCapabilitiesNotSupported =
    "Capabilities not supported for OpenAI-compatible custom providers (bridge only)";

// ---- the reply ---------------------------------------------------------------------------

// Written as {"features":[...],"options":...,"metadata":...}; `metadata` is left out when it
// is null (both producers always give an object).
struct ModelCapabilities {
  std::vector<std::string> features;  // "embeddings", "reasoning", "tools", "vision" (sorted)
  nlohmann::json options;
  nlohmann::json metadata;
  bool operator==(const ModelCapabilities&) const = default;
};

// The outcome of the capabilities call as the route still reads it (`value` an optional member,
// `error` a text), built implicitly from the support::Result that fetch() returns. New code takes
// the support::Result itself; to be removed once the route does.
struct CapabilitiesResult {
  std::optional<ModelCapabilities> value;
  std::string error;

  CapabilitiesResult(support::Result<ModelCapabilities> r) {  // NOLINT: implicit on purpose
    if (r)
      value = std::move(*r);
    else
      error = std::move(r).error();
  }
  bool ok() const noexcept { return value.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
};

// The query of the route. Unknown names are ignored; `provider` is checked before `model`.
struct CapabilitiesQuery {
  std::string provider;
  std::string model;
  static const json::Record& json_record();
};

// ---- provider replies --------------------------------------------------------------------
// Every field is optional (missing and null are the same); unknown keys are skipped; a
// repeated key, a value of the wrong type or trailing text fails the whole body; the array
// form needs exactly one element per field.

struct OllamaShowDetails {
  std::optional<std::string> parent_model;
  std::optional<std::string> format;
  std::optional<std::string> family;
  std::optional<std::vector<std::string>> families;
  std::optional<std::string> parameter_size;
  std::optional<std::string> quantization_level;
  static const json::Record& json_record();
};

// POST /api/show
struct OllamaShowResponse {
  std::optional<std::string> modelfile;
  std::optional<std::string> parameters;
  std::optional<std::string> template_text;  // key "template"
  std::optional<OllamaShowDetails> details;
  std::optional<nlohmann::json> model_info;
  static const json::Record& json_record();
};

struct LmLoadedRow {
  std::optional<std::string> id;
  std::optional<std::string> key;
  std::optional<std::string> instance_id;
  std::optional<std::string> state;
  std::optional<std::uint32_t> queue;
  std::optional<bool> processing;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<float> tokens_per_second;
  std::optional<nlohmann::json> load_config;
  std::optional<std::vector<nlohmann::json>> loaded_instances;
  static const json::Record& json_record();
};

// GET /api/v1/models (LM Studio); absent `models` means no rows.
struct LmLoadedResponse {
  std::optional<std::vector<LmLoadedRow>> models;
  static const json::Record& json_record();
};

// ---- pure steps --------------------------------------------------------------------------

// Features named by words in the lower-cased model name (substring matches, so "o1" and
// "r1" match inside other words), plus "tools" / "vision" when the lower-cased `extra`
// contains "tool" or "<tools>" / "vision" or "<image>". Sorted, without repeats.
std::vector<std::string> infer_features(std::string_view name, std::optional<std::string_view> extra = std::nullopt);

// The numeric load parameters of Ollama's parameter text, as 64-bit floats: only the keys
// seed, stop, top_p, tfs_z, num_ctx, num_gpu, mirostat, num_batch, typical_p, num_thread,
// temperature, mirostat_tau, mirostat_eta, repeat_penalty, presence_penalty and
// frequency_penalty (exact case); a value that is no number skips the line; a later line
// replaces an earlier one. Possibly empty.
nlohmann::json parse_ollama_parameters(std::string_view text);

// ---- operations --------------------------------------------------------------------------

// One model of an Ollama-type server at `base` (no trailing "/"). `provider` ("ollama" or a
// custom provider's id) only selects the saved per-model entry. Failures: the HTTP client's
// text, "Ollama show failed: 404 Not Found {body}", or the decoding failure.
boost::asio::awaitable<support::Result<ModelCapabilities>> fetch_ollama_at(config::Settings settings,
                                                                           std::string provider, std::string base,
                                                                           std::optional<std::string> token,
                                                                           std::string model);

// One LM Studio model (the first row whose `key` or `id` equals `model`; a model that is not
// listed still succeeds). Failures as above, with "LM Studio models failed: {status} {body}".
boost::asio::awaitable<support::Result<ModelCapabilities>> fetch_lmstudio(config::Settings settings, std::string model);

// Dispatches by provider: "ollama", "lmstudio" (their enabled switches are not consulted),
// else the first enabled custom provider with that id; kCapabilitiesNotSupported for one that
// is not Ollama-type; "Unknown provider: {provider}" otherwise.
boost::asio::awaitable<support::Result<ModelCapabilities>> fetch(config::Settings settings, std::string provider,
                                                                 std::string model);

}  // namespace lumivane::providers::capabilities

namespace lumivane::json {
template <>
struct Codec<providers::capabilities::ModelCapabilities> {
  static void write(Writer& w, const providers::capabilities::ModelCapabilities& v);
};
}  // namespace lumivane::json
