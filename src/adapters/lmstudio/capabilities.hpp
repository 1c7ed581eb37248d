#pragma once
// The capabilities call on LM Studio: its model list, read for the first row whose `key` or
// `id` is the model (a model that is not listed still succeeds). The features come from the
// model name, the options from the row's load configuration, else from the saved entry, else
// from the defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/lmstudio/lmstudio.hpp"
#include "adapters/provider.hpp"
#include "json/reader.hpp"

namespace lumivane::adapters::lmstudio {

// Every field is optional (missing and null are the same); unknown keys are skipped; a
// repeated key, a value of the wrong type or trailing text fails the whole body; the array
// form needs exactly one element per field.
struct CapabilitiesRow {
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

// GET /api/v1/models as the capabilities call reads it; absent `models` means no rows.
struct CapabilitiesList {
  std::optional<std::vector<CapabilitiesRow>> models;
  static const json::Record& json_record();
};

// One model's capabilities. Failures: the HTTP client's text, "LM Studio models failed:
// {status} {body}", or the decoding failure.
boost::asio::awaitable<support::Result<ModelCapabilities>> capabilities(Server server, CapabilitiesSpec spec);

}  // namespace lumivane::adapters::lmstudio
