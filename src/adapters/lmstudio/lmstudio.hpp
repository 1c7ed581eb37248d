#pragma once
// The LM Studio adapter: clients and headers, the readers of LM Studio's native model list
// and the helpers that read load state and progress out of it, the model calls (load,
// unload), load progress, and the check whether an address is an LM Studio server.
// The inventory itself is in adapters/lmstudio/inventory.hpp.
//
// Nothing here keeps state between calls, logs, retries or spawns tasks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/lmstudio/limits.hpp"
#include "http/client.hpp"
#include "json/reader.hpp"
#include "support/result.hpp"

namespace lumivane::config {
struct Settings;
}

namespace lumivane::adapters::lmstudio {

// One LM Studio server as this adapter reaches it.
struct Server {
  std::string base_url;              // without a trailing "/"
  std::optional<std::string> token;  // sent exactly as stored (auth_headers)
  Limits limits{};

  // `lmstudio_url` without trailing "/"s and `lmstudio_token`, with the real limits.
  static Server of(const config::Settings& settings);
};

// ---- clients and headers -----------------------------------------------------------------
// LM Studio clients carry no default headers: every request adds auth_headers() itself.

// Inventory, unloads and other short calls (limits.calls: connect 2 s, total 8 s). Nothing is
// read from the settings.
http::Client client(const config::Settings& settings);
// The model load request (limits.load: connect 5 s, no total limit).
http::Client load_client();

// {"Authorization": "Bearer <token>"} with the token exactly as stored (not trimmed; an empty
// token gives "Bearer "); empty when there is no token or when it cannot be a header value.
http::Headers auth_headers(std::optional<std::string_view> token);
// The same for `lmstudio_token`.
http::Headers auth_headers(const config::Settings& settings);

// `lmstudio_url` without any trailing "/".
std::string base_url(const config::Settings& settings);

// ---- the model list (GET /api/v1/models) -------------------------------------------------
// Every field is optional (a missing key and null are the same); unknown keys are skipped, a
// repeated key, a value of the wrong type or a number out of range fails the whole body. The
// array forms need exactly one element per field.

struct InstanceInfo {
  std::optional<std::string> id;
  std::optional<std::string> state;
  std::optional<std::uint32_t> queue;
  std::optional<bool> processing;
  std::optional<double> progress;
  std::optional<double> load_progress;
  std::optional<double> loading_progress;
  std::optional<nlohmann::json> config;
  static const json::Record& json_record();
};

struct LoadedModel {
  std::optional<std::string> id;
  std::optional<std::string> key;
  std::optional<std::string> instance_id;
  std::optional<std::vector<InstanceInfo>> loaded_instances;
  std::optional<std::string> state;
  std::optional<std::uint32_t> queue;
  std::optional<bool> processing;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<float> tokens_per_second;
  std::optional<nlohmann::json> load_config;
  std::optional<double> progress;
  std::optional<double> load_progress;
  std::optional<double> loading_progress;
  static const json::Record& json_record();

  // The first element of `loaded_instances`, when there is one.
  const InstanceInfo* first_instance() const;
};

struct LoadedResponse {
  std::optional<std::vector<LoadedModel>> models;
  static const json::Record& json_record();
};

// ---- load state and progress -------------------------------------------------------------

// The first of "progress", "load_progress", "loading_progress", "prompt_progress",
// "inference_progress", "processing_progress" that holds a number, as a percentage: values
// up to 1.0 are fractions and are multiplied by 100, larger ones stay. Not clamped. Nothing
// for a value that is not an object or holds none of these keys as a number.
std::optional<float> progress_from_json(const nlohmann::json& value);

// The row's own progress (progress, load_progress, loading_progress), 0 when it has none.
float row_load_percent(const LoadedModel& row);

// "loading" or "load", ignoring ASCII case.
bool is_loading_state(std::optional<std::string_view> state);

// The row's `load_config`, else the first instance's `config`.
std::optional<nlohmann::json> load_config_from_row(const LoadedModel& row);

// "context_length" (or, only when that key is missing, "contextLength") of the row's
// `load_config` when it is a non-negative integer (its low 32 bits); else the same lookup in
// the first instance's `config`.
std::optional<std::uint32_t> context_length_from_row(const LoadedModel& row);

// ---- model calls -------------------------------------------------------------------------

inline constexpr std::string_view kMissingInstanceId = "Missing required field 'instance_id'";
inline constexpr std::string_view kEmptyErrorBody = "Failed to load model.";

// What a load sends besides the model name; the caller has resolved every value already.
struct LoadParams {
  std::string model;
  std::uint32_t context_length = 0;
  std::string gpu_offload;
  bool flash_attention = false;
  bool use_ttl = true;
  std::uint32_t ttl_seconds = 0;
  std::optional<bool> offload_kv_cache_to_gpu;
};

// The body of POST /api/v1/models/load. Embedding models (lower-cased name containing
// "embed", "nomic-embed", "bge" or "e5-") get neither "flash_attention" nor
// "offload_kv_cache_to_gpu"; without an explicit KV cache flag it follows the GPU offload
// text ("0"/"off" false, "max"/"0.5" true, a number above 0 true, another number false),
// and a text that is no number leaves the key out.
nlohmann::json build_load_body(std::string_view model, std::uint32_t context_length, std::string_view gpu_offload,
                               bool flash_attention, bool use_ttl, std::uint32_t ttl_seconds,
                               std::optional<bool> offload_kv_cache_to_gpu);

// Loads a model; LM Studio's JSON reply, or the failure text ("Cannot reach LM Studio at
// {url} — is LM Studio running with the server enabled?" when connecting fails or times out).
boost::asio::awaitable<support::Result<nlohmann::json>> load(Server server, LoadParams params);
boost::asio::awaitable<support::Result<nlohmann::json>> load(const config::Settings& settings, LoadParams params);

// Unloads one loaded instance (the identifier is trimmed; none or a blank one fails with
// kMissingInstanceId before any request).
boost::asio::awaitable<support::Result<void>> unload(Server server, std::optional<std::string> instance_id);
boost::asio::awaitable<support::Result<void>> unload(const config::Settings& settings,
                                                     std::optional<std::string> instance_id);

// The message of an LM Studio failure body: error.message, else message, else the trimmed
// text; "Failed to load model." for a blank body.
std::string format_lmstudio_api_error(std::string_view text);

// The progress of a load in progress of `model` (exact name), read from the model list.
// Nothing on any failure.
boost::asio::awaitable<std::optional<float>> fetch_load_progress(Server server, std::string model);

// The client of is_lmstudio_at (limits.server_check: total 5 s), the token trimmed as a bearer
// header.
http::Client server_check_client(std::optional<std::string_view> token, const Limits& limits = kLimits);

// Whether GET {url}/api/v1/models answers a 2xx LM Studio model list. Never fails.
boost::asio::awaitable<bool> is_lmstudio_at(std::string url, std::optional<std::string> token, Limits limits = kLimits);

// "models" is an array whose every element is an object with a text "key" (empty: true).
bool is_lmstudio_models_body(const nlohmann::json& value);

}  // namespace lumivane::adapters::lmstudio
