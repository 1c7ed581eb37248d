/*
 * Builds the adapters for a settings snapshot and reuses those whose settings have not changed.
 * ProviderSet::of compares the settings with the copies it stored last time, renews what differs,
 * and returns shared pointers in a Providers value, which find then searches. That value stays
 * usable after a later call has replaced the set's own instances.
 */
#include "providers/provider_set.hpp"

#include <utility>

#include "adapters/custom/adapter.hpp"
#include "adapters/lmstudio/adapter.hpp"
#include "adapters/ollama/adapter.hpp"

namespace lumivane::providers {

std::string unknown_provider(std::string_view label) {
  std::string text = "Unknown provider: ";
  text += label;
  return text;
}

std::shared_ptr<adapters::Provider> Providers::find(const ProviderRef& ref) const {
  switch (ref.kind) {
    case ProviderKind::Ollama:
      return ollama;
    case ProviderKind::LmStudio:
      return lmstudio;
    case ProviderKind::Custom:
      break;
  }
  // The enabled check applies to custom providers only; a built-in one is returned even when
  // switched off, and callers that care must ask it themselves.
  for (const auto& p : custom)
    if (p->label() == ref.id && p->enabled()) return p;
  return nullptr;
}

Providers ProviderSet::of(const config::Settings& settings) {
  if (!ollama_ || settings.ollama_url != ollama_url_ || settings.ollama_enabled != ollama_enabled_) {
    ollama_ = adapters::ollama::OllamaAdapter::built_in(settings, options_.ollama);
    ollama_url_ = settings.ollama_url;
    ollama_enabled_ = settings.ollama_enabled;
  }
  if (!lmstudio_ || settings.lmstudio_url != lmstudio_url_ || settings.lmstudio_token != lmstudio_token_ ||
      settings.lmstudio_enabled != lmstudio_enabled_) {
    lmstudio_ = adapters::lmstudio::LmStudioAdapter::built_in(settings, options_.lmstudio);
    lmstudio_url_ = settings.lmstudio_url;
    lmstudio_token_ = settings.lmstudio_token;
    lmstudio_enabled_ = settings.lmstudio_enabled;
  }

  // Usually the entries are the ones of the last call: nothing to copy or rebuild then.
  bool same = custom_.size() == settings.custom_providers.size();
  // A slot without an adapter counts as changed, which also covers a rebuild cut short by an
  // exception after adapters were moved out.
  for (std::size_t k = 0; same && k < custom_.size(); ++k)
    same = custom_[k].adapter && custom_[k].entry == settings.custom_providers[k];
  if (!same) {
    std::vector<CustomSlot> custom;
    custom.reserve(settings.custom_providers.size());
    for (const config::CustomProvider& entry : settings.custom_providers) {
      std::shared_ptr<adapters::Provider> adapter;
      // Moving the adapter out marks the slot as used, so two equal entries do not share one
      // instance. Going from entries A, B to B, C reuses B, builds C and lets go of A.
      for (CustomSlot& slot : custom_) {
        if (slot.adapter && slot.entry == entry) {
          adapter = std::move(slot.adapter);
          break;
        }
      }
      if (!adapter) adapter = std::make_shared<adapters::custom::CustomAdapter>(entry, options_.custom);
      custom.push_back(CustomSlot{entry, std::move(adapter)});
    }
    custom_ = std::move(custom);
  }

  Providers out{ollama_, lmstudio_, {}};
  out.custom.reserve(custom_.size());
  for (const CustomSlot& slot : custom_) out.custom.push_back(slot.adapter);
  return out;
}

ProviderSet& provider_set(state::AppState& state) {
  if (!state.providers) state.providers = std::make_shared<ProviderSet>();
  return *state.providers;
}

}  // namespace lumivane::providers
