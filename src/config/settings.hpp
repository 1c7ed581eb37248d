#pragma once
// The persisted configuration: one `Settings` record with its nested records, their JSON
// field tables (json/reader.hpp) and defaults. Default member initialisers are the values a
// reader takes for keys that are absent, and `Settings{}` is the default settings.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <string_view>
#include <unordered_map>
#include <vector>
#include "config/names.hpp"

#include "json/reader.hpp"

namespace lumivane::config {

std::string default_theme();
std::string default_bridge_provider();
std::string default_public_hostname();

struct LaunchSettings {
  bool open_app = true;
  bool open_browser = false;
  bool remember_last = true;
  static const json::Record& json_record();
  bool operator==(const LaunchSettings&) const = default;
};

struct ExitSettings {
  bool confirm_if_busy = true;
  bool stop_providers = false;
  static const json::Record& json_record();
  bool operator==(const ExitSettings&) const = default;
};

struct ModelDefaults {
  std::uint32_t context_length = 8192;
  float temperature = 0.7f;
  std::string gpu_offload = "max";
  std::uint32_t ttl_seconds = 3600;
  std::int64_t keep_alive_seconds = 300;
  bool flash_attention = false;
  static const json::Record& json_record();
  bool operator==(const ModelDefaults&) const = default;
};

// One model's complete saved load settings (no defaults of its own: an entry is stored whole).
struct ModelOverride {
  std::uint32_t context_length = 0;
  float temperature = 0;
  float top_p = 0;
  float repeat_penalty = 0;
  std::optional<std::int32_t> num_gpu;
  std::string gpu_offload;
  bool use_ttl = true;
  std::uint32_t ttl_seconds = 0;
  std::int64_t keep_alive_seconds = 0;
  bool flash_attention = false;
  bool offload_kv_cache_to_gpu = false;
  static const json::Record& json_record();
  bool operator==(const ModelOverride&) const = default;
};

struct BridgeSettings {
  std::string default_provider = default_bridge_provider();
  std::unordered_map<std::string, std::string> model_provider_map;
  static const json::Record& json_record();
  bool operator==(const BridgeSettings&) const = default;
};

enum class CustomApiType { Auto, Ollama, Openai, AsIs };

struct CustomProvider {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> token;
  bool enabled = false;
  CustomApiType api_type = CustomApiType::Auto;
  static const json::Record& json_record();
  bool operator==(const CustomProvider&) const = default;
};

struct Settings {
  bool setup_complete = false;
  std::uint16_t server_port = 8787;
  std::string ollama_url = "http://127.0.0.1:11434";
  std::string lmstudio_url = "http://127.0.0.1:1234";
  std::optional<std::string> lmstudio_token;
  LaunchSettings launch;
  std::string last_interface = "app";
  ExitSettings exit;
  std::string locale = "en";
  ModelDefaults model_defaults;
  // Keyed by provider label, ":" and the model name as the provider lists it.
  std::unordered_map<std::string, ModelOverride> model_overrides;
  bool ollama_enabled = true;
  bool lmstudio_enabled = true;
  std::string theme = default_theme();
  BridgeSettings bridge;
  std::vector<CustomProvider> custom_providers;
  double window_width = 1600.0;
  double window_height = 1000.0;
  bool window_maximized = false;
  std::string public_hostname = default_public_hostname();
  bool tls_enabled = false;
  bool serve_on_lan = false;
  std::uint16_t public_port = 443;
  std::string api_token;
  bool usage_data_enabled = true;

  // The default settings, used when no usable settings file exists.
  static Settings defaults() { return Settings{}; }

  // The saved load settings stored under exactly "{provider}:{model}", if any.
  const ModelOverride* model_override_for(std::string_view provider, std::string_view model) const;

  static const json::Record& json_record();
  bool operator==(const Settings&) const = default;
};

// Readers and writers of the three places settings travel.
// File text -> Settings; throws json::ReadError.
Settings settings_from_text(std::string_view text);
// Compact JSON (API replies and command replies).
std::string settings_to_json(const Settings& s);
// Indented JSON of the settings file (no trailing newline).
std::string settings_to_file_text(const Settings& s);

}  // namespace lumivane::config

namespace lumivane::json {
template <>
struct EnumText<config::CustomApiType> {
  static constexpr std::string_view name = "CustomApiType";
  static constexpr std::array<std::string_view, 4> texts{"auto", "ollama", "openai", "as_is"};
};
}  // namespace lumivane::json
