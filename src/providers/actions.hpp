#pragma once
// Model actions of the management API: load, unload, unload-all and delete, dispatched to
// the right provider, with the guards and their refusal texts and the load value chain
// (request, then `model_defaults`, then the fixed top_p 0.9 and repeat_penalty 1.1; the
// saved per-model overrides are not consulted). And the body of the delete route.
//
// Provider labels: "ollama", "lmstudio" (tested first), else the id of an enabled custom
// provider; anything else is "Unknown provider: {label}". Labels compare exactly. The
// providers are the thread's ProviderSet's instances for the settings given.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "adapters/lmstudio/adapter.hpp"
#include "config/settings.hpp"
#include "providers/provider_set.hpp"
#include "json/reader.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace lumivane::providers {

inline constexpr std::string_view kLmStudioDeleteNote = adapters::lmstudio::kDeleteNote;

// Body of POST /api/models/load.
struct LoadRequest {
  std::string provider;
  std::string model;
  std::optional<std::uint32_t> context_length;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<float> repeat_penalty;
  std::optional<std::int32_t> num_gpu;
  std::optional<std::string> gpu_offload;
  std::optional<bool> use_ttl;
  std::optional<std::uint32_t> ttl_seconds;
  std::optional<std::int64_t> keep_alive_seconds;
  std::optional<bool> flash_attention;
  std::optional<bool> offload_kv_cache_to_gpu;
  static const json::Record& json_record();
  bool operator==(const LoadRequest&) const = default;
};

// Body of POST /api/models/unload and /api/models/force-stop.
struct UnloadRequest {
  std::string provider;
  std::string model;
  std::optional<std::string> instance_id;
  static const json::Record& json_record();
  bool operator==(const UnloadRequest&) const = default;
};

// Body of POST /api/models/delete.
struct DeleteRequest {
  std::string provider;
  std::string model;
  std::optional<std::string> instance_id;
  static const json::Record& json_record();
  bool operator==(const DeleteRequest&) const = default;
};

// Ollama (built-in or custom): {"ok":true,"provider":label}; LM Studio: LM Studio's reply.
// "Ollama is disabled" / "LM Studio is disabled" when the built-in provider is off.
boost::asio::awaitable<support::Result<nlohmann::json>> load_model(ProviderSet& set, config::Settings settings, LoadRequest request);

// No enabled check for the built-in providers; LM Studio unloads by `instance_id`.
boost::asio::awaitable<support::Result<void>> unload_model(ProviderSet& set, config::Settings settings, UnloadRequest request);

// Takes a fresh status first (always), unloads the model when it is loaded, then deletes it.
// LM Studio cannot delete: it only unloads and answers with kLmStudioDeleteNote.
boost::asio::awaitable<support::Result<nlohmann::json>> delete_model(ProviderSet& set, config::Settings settings, DeleteRequest request);

// Unloads every loaded model of a fresh status, one after the other; the failures joined by
// "; " in the order they happened. With `deadline`, the whole of it (the status included)
// ends within that time: the unload running when it passes is cut off (its request is
// cancelled), the ones after it are not started, and one WARN names them all; they count as
// one failure.
boost::asio::awaitable<support::Result<void>> unload_all(ProviderSet& set, config::Settings settings,
                                                         std::optional<std::chrono::milliseconds> deadline = std::nullopt);

}  // namespace lumivane::providers
