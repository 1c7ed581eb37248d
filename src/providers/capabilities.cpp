/*
 * Resolves the provider key against the settings, packs the model name and its configured values
 * into one spec, and hands that spec to the adapter, whose answer is passed on unchanged.
 */
#include "providers/capabilities.hpp"

#include <utility>

#include "providers/provider_set.hpp"

namespace lumivane::providers::capabilities {

const json::Record& CapabilitiesQuery::json_record() {
  static const json::Record r =
      json::record<CapabilitiesQuery>("CapabilitiesQuery", {
                                                               json::field<&CapabilitiesQuery::provider>("provider"),
                                                               json::field<&CapabilitiesQuery::model>("model"),
                                                           });
  return r;
}

boost::asio::awaitable<support::Result<ModelCapabilities>> fetch(ProviderSet& set, config::Settings settings, std::string provider,
                                                                 std::string model) {
  // The shared pointer keeps the adapter alive across the co_await below, even when the set
  // replaces its instance meanwhile.
  const std::shared_ptr<adapters::Provider> target = set.of(settings).find(ProviderRef::of_key(provider));
  if (!target) co_return support::fail(unknown_provider(provider));
  adapters::CapabilitiesSpec spec{std::move(model), std::nullopt, settings.model_defaults};
  // The lookup uses spec.model because `model` has already been moved from.
  if (const config::ModelOverride* saved = settings.model_override_for(provider, spec.model)) spec.saved = *saved;
  co_return co_await target->capabilities(std::move(spec));
}

}  // namespace lumivane::providers::capabilities
