#pragma once
// Finds a running Ollama server and a running LM Studio server: at the address the user
// configured, at the address in OLLAMA_HOST (Ollama only), or at the usual local addresses.
//
// Every candidate address of both providers is probed at the same time inside the caller's
// task; the first candidate in list order that answers wins, so a configured address beats
// the defaults. Nothing here keeps state, spawns detached tasks, logs or sends a token.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/provider.hpp"
#include "http/client.hpp"
#include "json/reader.hpp"

namespace lumivane::config {
struct Settings;
}

namespace lumivane::providers::discovery {

inline constexpr std::string_view kOllamaDefault1 = "http://127.0.0.1:11434";
inline constexpr std::string_view kOllamaDefault2 = "http://localhost:11434";
inline constexpr std::string_view kLmStudioDefault1 = "http://127.0.0.1:1234";
inline constexpr std::string_view kLmStudioDefault2 = "http://localhost:1234";

// One provider's result. JSON: {"found":..,"url":..,"version":..}, absent values as null.
struct ProviderDiscovery {
  bool found = false;
  std::optional<std::string> url;      // the address that answered, without trailing "/"
  std::optional<std::string> version;  // Ollama's reported version; always none for LM Studio
};

// JSON: {"ollama":{..},"lmstudio":{..}}. Written only, never read.
struct DiscoveryResult {
  ProviderDiscovery ollama;
  ProviderDiscovery lmstudio;
};

// What a probe found at one candidate.
struct ProbeHit {
  std::string base_url;  // the candidate without trailing "/"
  std::optional<std::string> version;
};

// ---- candidates --------------------------------------------------------------------------

// Appends `text` unless an equal text (byte for byte) is already in `list`.
void push_unique(std::vector<std::string>& list, std::string text);

// A configured address as a candidate: Unicode white space trimmed at both ends, every
// trailing "/" removed, "http://" put in front unless it starts with "http://" or
// "https://". None when nothing is left.
std::optional<std::string> normalize_hint(std::string_view hint);

// The raw value of OLLAMA_HOST, or none when it is not set.
std::optional<std::string> ollama_host_from_env();

// The hint, then OLLAMA_HOST (appended even when it repeats the hint), then the two defaults.
// `ollama_host` is the variable's raw value: unset, not valid UTF-8, or blank gives nothing.
std::vector<std::string> ollama_candidate_urls_with_hint(std::string_view hint,
                                                         std::optional<std::string_view> ollama_host);
// Reads OLLAMA_HOST from the environment.
std::vector<std::string> ollama_candidate_urls_with_hint(std::string_view hint);

// The hint, then the two defaults. No environment variable is read.
std::vector<std::string> lmstudio_candidate_urls_with_hint(std::string_view hint);

// ---- probes ------------------------------------------------------------------------------

// GET {base}/api/version, then GET {base}/api/tags. Found when either check passes; the
// version comes from a second GET /api/version when the first one passed.
boost::asio::awaitable<std::optional<ProbeHit>> probe_ollama_at(http::Client client, std::string candidate);
// GET {base}/v1/models, else GET {base}/api/v1/models: any 2xx answer counts; the body is
// not looked at.
boost::asio::awaitable<std::optional<ProbeHit>> probe_lmstudio_at(http::Client client, std::string candidate);

// Probes every candidate at once, waits for all of them, and reports the first in list order
// that answered.
boost::asio::awaitable<ProviderDiscovery> discover_ollama(http::Client client, std::string hint,
                                                          std::optional<std::string> ollama_host);
boost::asio::awaitable<ProviderDiscovery> discover_ollama(http::Client client, std::string hint);
boost::asio::awaitable<ProviderDiscovery> discover_lmstudio(http::Client client, std::string hint);

// The limits of discovery's requests: 1.5 s each in all, no connect limit of their own.
inline constexpr adapters::ClientLimits kDiscoveryLimits{std::nullopt, std::chrono::milliseconds{1500}};

// The client for discovery: kDiscoveryLimits, no default headers (no token is ever sent).
http::Client discovery_client();

// Both providers at the same time over `client`. Never fails. `ollama_host` stands for the
// OLLAMA_HOST value (the overload without it reads the environment).
boost::asio::awaitable<DiscoveryResult> discover_providers_with_hints(http::Client client, std::string ollama_hint,
                                                                      std::string lmstudio_hint,
                                                                      std::optional<std::string> ollama_host);
boost::asio::awaitable<DiscoveryResult> discover_providers_with_hints(http::Client client, std::string ollama_hint,
                                                                      std::string lmstudio_hint);
// Same over discovery_client().
boost::asio::awaitable<DiscoveryResult> discover_providers_with_hints(std::string ollama_hint,
                                                                      std::string lmstudio_hint);

// ---- settings ----------------------------------------------------------------------------

// Lets the settings follow what was found: a provider's URL (`ollama_url`, `lmstudio_url`)
// becomes the found `url` when setup is not complete yet, or when the current URL without
// trailing "/" is exactly one of that provider's two defaults. A provider not found leaves
// its URL; nothing else is touched. True when either URL text changed.
bool apply_discovery_to_settings(config::Settings& settings, const DiscoveryResult& result);

}  // namespace lumivane::providers::discovery

// Written compactly by json::to_json: the reply of GET /api/providers/discover.
namespace lumivane::json {

template <>
struct Codec<providers::discovery::ProviderDiscovery> {
  static void write(Writer& w, const providers::discovery::ProviderDiscovery& v);
};

template <>
struct Codec<providers::discovery::DiscoveryResult> {
  static void write(Writer& w, const providers::discovery::DiscoveryResult& v);
};

}  // namespace lumivane::json
