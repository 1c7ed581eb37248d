#pragma once
// What one model can do and how it is configured, for the settings panel of a model:
// GET /api/models/capabilities?provider=...&model=...
//
// The provider answers through its adapter (adapters/{ollama,lmstudio}/capabilities.hpp): an
// Ollama-type server with POST /api/show, LM Studio with its model list. The options come from
// the provider's answer or else from the model's saved entry in `model_overrides` (under the
// label asked for), else `model_defaults` and the fixed top_p 0.9 and repeat_penalty 1.1. One
// provider request per call (plus the detection probe of an "auto" custom provider); nothing is
// retried, logged or cached.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/capabilities.hpp"
#include "adapters/custom/custom.hpp"
#include "adapters/ollama/capabilities.hpp"
#include "config/settings.hpp"
#include "providers/provider_set.hpp"
#include "json/reader.hpp"
#include "support/result.hpp"

namespace lumivane::providers::capabilities {

using adapters::infer_features;
using adapters::ModelCapabilities;
using adapters::custom::kCapabilitiesNotSupported;
using adapters::ollama::parse_ollama_parameters;

// The query of the route. Unknown names are ignored; `provider` is checked before `model`.
struct CapabilitiesQuery {
  std::string provider;
  std::string model;
  static const json::Record& json_record();
};

// Dispatches by provider: "ollama", "lmstudio" (their enabled switches are not consulted),
// else the first enabled custom provider with that id (kCapabilitiesNotSupported for one that
// is not Ollama-type); "Unknown provider: {provider}" otherwise.
boost::asio::awaitable<support::Result<ModelCapabilities>> fetch(ProviderSet& set, config::Settings settings, std::string provider,
                                                                 std::string model);

}  // namespace lumivane::providers::capabilities
