#pragma once
// Custom providers: servers the user adds by URL, either Ollama servers or servers with an
// OpenAI-compatible API. Ollama-type ones are served by the Ollama adapter with the
// provider's URL, token and id; OpenAI-compatible ones are listed (and routed to by the
// gateway) but never loaded, unloaded or deleted.
//
// Nothing is cached: every refresh, action and probe asks the server again.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/custom/limits.hpp"
#include "adapters/ollama/ollama.hpp"
#include "config/settings.hpp"
#include "json/reader.hpp"

namespace lumivane::adapters::custom {

// Refusals for model actions on an OpenAI-compatible custom provider.
inline constexpr std::string_view kLoadNotSupported =
    "Load not supported for OpenAI-compatible custom providers (bridge only)";
inline constexpr std::string_view kUnloadNotSupported =
    "Unload not supported for OpenAI-compatible custom providers (bridge only)";
inline constexpr std::string_view kDeleteNotSupported =
    "Delete not supported for OpenAI-compatible custom providers (bridge only)";
inline constexpr std::string_view kCapabilitiesNotSupported =
    "Capabilities not supported for OpenAI-compatible custom providers (bridge only)";

// `url` without trailing "/"s.
std::string trim_trailing_slashes(std::string_view url);

// The root of the provider's OpenAI-compatible API: the URL without trailing "/"s, with
// "/v1" appended unless the api type is "as_is" (a URL ending in /v1 is not recognised).
std::string openai_root(std::string_view url, config::CustomApiType api_type);

// The client of a refresh's model list and "auto" detection (limits.fetch: connect 2 s,
// total 10 s; the detection request itself limits.auto_probe, 5 s), no default headers.
http::Client fetch_client(const Limits& limits = kLimits);
// The client of custom_is_ollama's detection: ollama::client with the provider's token
// (limits.ollama.inventory: connect 2 s, total 8 s).
http::Client detection_client(std::optional<std::string_view> token, const Limits& limits = kLimits);

// Whether the provider is treated as an Ollama server: "ollama" yes, "openai" and "as_is"
// no, "auto" when GET {url}/api/tags answers an Ollama tags list. Never fails: no answer
// means no.
boost::asio::awaitable<bool> custom_is_ollama(config::CustomProvider provider, Limits limits = kLimits);
// custom_is_ollama's answer when the api type alone gives it; nullopt for "auto".
std::optional<bool> custom_known_ollama(config::CustomApiType api_type) noexcept;

// One inventory fetch of one custom provider (treated as enabled). Never fails: every
// failure is carried in the status (not connected, the client's error text or
// "HTTP 404 Not Found"). An Ollama-type provider's inventory uses `cache` (see
// ollama::inventory), which must outlive the call.
boost::asio::awaitable<Inventory> fetch_custom_provider(config::CustomProvider provider, Limits limits = kLimits,
                                                        ollama::ShowCache* cache = nullptr);

// The provider test of an unsaved provider: what one fetch reports.
struct CustomProbe {
  bool connected = false;
  std::optional<std::string> error;
  std::uint64_t model_count = 0;
  static const json::Record& json_record();
  bool operator==(const CustomProbe&) const = default;
};

// Normalises the URL, then fetches once as an enabled provider with that URL, token and api
// type; the records are dropped. Never fails.
boost::asio::awaitable<CustomProbe> probe_custom_provider(std::string url, std::optional<std::string> token,
                                                          config::CustomApiType api_type);

}  // namespace lumivane::adapters::custom
