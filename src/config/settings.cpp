/*
 * Describes to the JSON layer how the settings types map to JSON, and converts whole settings to
 * and from text. Each json_record() pairs member pointers with key names, and the Settings record
 * takes in the smaller ones through its members. The saved file and the bodies of the settings
 * routes share these records, so a changed key affects both. The remaining code supplies default
 * strings and looks up the override for one model.
 */
#include "config/settings.hpp"

namespace lumivane::config {

using json::field;
using json::Presence;
using json::Record;

std::string default_theme() { return "system"; }
std::string default_bridge_provider() { return "ollama"; }
// Copied from the shared constant in config/names.hpp, so the default host name is written down in
// one place only.
std::string default_public_hostname() { return std::string(kDefaultPublicHostname); }

const Record& LaunchSettings::json_record() {
  // Built on the first call and then shared: initialisation of a local static is thread-safe, and
  // it also works when another file's static initialiser asks for the record first. Callers may
  // keep the returned reference. The other records here follow the same pattern.
  static const Record r =
      json::record<LaunchSettings>("LaunchSettings", {
                                                         field<&LaunchSettings::open_app>("open_app"),
                                                         field<&LaunchSettings::open_browser>("open_browser"),
                                                         field<&LaunchSettings::remember_last>("remember_last"),
                                                     });
  return r;
}

const Record& ExitSettings::json_record() {
  // The strings are the keys in the JSON text and are independent of the member names. Renaming a
  // member leaves existing files readable, while changing a string does not.
  static const Record r =
      json::record<ExitSettings>("ExitSettings", {
                                                     field<&ExitSettings::confirm_if_busy>("confirm_if_busy"),
                                                     field<&ExitSettings::stop_providers>("stop_providers"),
                                                 });
  return r;
}

const Record& ModelDefaults::json_record() {
  static const Record r = json::record<ModelDefaults>(
      "ModelDefaults", {
                           field<&ModelDefaults::context_length>("context_length"),
                           field<&ModelDefaults::temperature>("temperature"),
                           field<&ModelDefaults::gpu_offload>("gpu_offload"),
                           field<&ModelDefaults::ttl_seconds>("ttl_seconds"),
                           field<&ModelDefaults::keep_alive_seconds>("keep_alive_seconds"),
                           field<&ModelDefaults::flash_attention>("flash_attention", Presence::Defaulted),
                       });
  return r;
}

const Record& ModelOverride::json_record() {
  // A member that is missing from this list has no key in the JSON, so a new override needs an
  // entry here as well as in the struct.
  static const Record r = json::record<ModelOverride>(
      "ModelOverride", {
                           field<&ModelOverride::context_length>("context_length"),
                           field<&ModelOverride::temperature>("temperature"),
                           field<&ModelOverride::top_p>("top_p"),
                           field<&ModelOverride::repeat_penalty>("repeat_penalty"),
                           field<&ModelOverride::num_gpu>("num_gpu", Presence::Optional),
                           field<&ModelOverride::gpu_offload>("gpu_offload"),
                           field<&ModelOverride::use_ttl>("use_ttl", Presence::Defaulted),
                           field<&ModelOverride::ttl_seconds>("ttl_seconds"),
                           field<&ModelOverride::keep_alive_seconds>("keep_alive_seconds"),
                           field<&ModelOverride::flash_attention>("flash_attention"),
                           field<&ModelOverride::offload_kv_cache_to_gpu>("offload_kv_cache_to_gpu"),
                       });
  return r;
}

const Record& BridgeSettings::json_record() {
  // Both fields are Defaulted, and so is `bridge` itself in the Settings record; the two levels
  // are marked separately, one for the object and one for its contents.
  static const Record r = json::record<BridgeSettings>(
      "BridgeSettings", {
                            field<&BridgeSettings::default_provider>("default_provider", Presence::Defaulted),
                            field<&BridgeSettings::model_provider_map>("model_provider_map", Presence::Defaulted),
                        });
  return r;
}

const Record& CustomProvider::json_record() {
  // `id` and `url` matter beyond this record: when a caller that was shown no tokens saves its
  // settings, a stored token is carried over only to the entry where both are unchanged. `token`
  // is Optional because such a caller sends it as null.
  static const Record r = json::record<CustomProvider>(
      "CustomProvider", {
                            field<&CustomProvider::id>("id"),
                            field<&CustomProvider::name>("name"),
                            field<&CustomProvider::url>("url"),
                            field<&CustomProvider::token>("token", Presence::Optional),
                            field<&CustomProvider::enabled>("enabled"),
                            field<&CustomProvider::api_type>("api_type", Presence::Defaulted),
                        });
  return r;
}

const Record& Settings::json_record() {
  // The marks differ by position. Up to `model_defaults` the fields carry none, apart from the
  // Optional `lmstudio_token`; from `model_overrides` on, each one is Defaulted. Note that
  // `api_token` is Defaulted, unlike the Optional provider tokens.
  static const Record r = json::record<Settings>(
      "Settings", {
                      field<&Settings::setup_complete>("setup_complete"),
                      field<&Settings::server_port>("server_port"),
                      field<&Settings::ollama_url>("ollama_url"),
                      field<&Settings::lmstudio_url>("lmstudio_url"),
                      field<&Settings::lmstudio_token>("lmstudio_token", Presence::Optional),
                      field<&Settings::launch>("launch"),
                      field<&Settings::last_interface>("last_interface"),
                      field<&Settings::exit>("exit"),
                      field<&Settings::locale>("locale"),
                      field<&Settings::model_defaults>("model_defaults"),
                      field<&Settings::model_overrides>("model_overrides", Presence::Defaulted),
                      field<&Settings::ollama_enabled>("ollama_enabled", Presence::Defaulted),
                      field<&Settings::lmstudio_enabled>("lmstudio_enabled", Presence::Defaulted),
                      field<&Settings::theme>("theme", Presence::Defaulted),
                      field<&Settings::bridge>("bridge", Presence::Defaulted),
                      field<&Settings::custom_providers>("custom_providers", Presence::Defaulted),
                      field<&Settings::window_width>("window_width", Presence::Defaulted),
                      field<&Settings::window_height>("window_height", Presence::Defaulted),
                      field<&Settings::window_maximized>("window_maximized", Presence::Defaulted),
                      field<&Settings::public_hostname>("public_hostname", Presence::Defaulted),
                      field<&Settings::tls_enabled>("tls_enabled", Presence::Defaulted),
                      field<&Settings::serve_on_lan>("serve_on_lan", Presence::Defaulted),
                      field<&Settings::public_port>("public_port", Presence::Defaulted),
                      field<&Settings::api_token>("api_token", Presence::Defaulted),
                      field<&Settings::usage_data_enabled>("usage_data_enabled", Presence::Defaulted),
                  });
  return r;
}

// Overrides are keyed by provider and model joined with a colon. The key is put together and never
// split, so a model name may contain colons itself: "ollama" and "llama3:8b" look up
// "ollama:llama3:8b". Only that exact key counts, with no fallback to the model name alone. Null
// means there is no override. The pointer leads into this object's own map, so it must not be used
// after the Settings object is gone or its map has changed.
const ModelOverride* Settings::model_override_for(std::string_view provider, std::string_view model) const {
  std::string key;
  // Room for both names and the colon, so the appends need no further allocation: 6 + 1 + 9 = 16
  // characters for the example above.
  key.reserve(provider.size() + 1 + model.size());
  key.append(provider).append(":").append(model);
  auto it = model_overrides.find(key);
  return it == model_overrides.end() ? nullptr : &it->second;
}

// Nothing is caught here: text that cannot be read leaves as json::ReadError, and the caller has
// to handle it.
Settings settings_from_text(std::string_view text) { return json::read_text<Settings>(text); }
std::string settings_to_json(const Settings& s) { return json::to_json(s); }
// Differs from settings_to_json() in layout only, so settings_from_text() reads the output of
// either.
std::string settings_to_file_text(const Settings& s) { return json::to_json_pretty(s); }

}  // namespace lumivane::config
