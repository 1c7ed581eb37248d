#pragma once
// The providers the settings name, as instances of the provider interface, and the lookup of
// a provider by its reference.
//
// A ProviderSet keeps its instances from one call to the next while their settings are
// unchanged, so that what an instance keeps (the Ollama inventory's /api/show answers) lasts
// across refreshes. The application's set is owned by its state (provider_set(state)); every
// operation of providers/ is given the set it works with.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/custom/limits.hpp"
#include "adapters/lmstudio/limits.hpp"
#include "adapters/ollama/limits.hpp"
#include "adapters/provider.hpp"
#include "config/settings.hpp"
#include "providers/provider_ref.hpp"
#include "state/app_state.hpp"

namespace lumivane::providers {

// "Unknown provider: {label}"
std::string unknown_provider(std::string_view label);

// Why a switched-off built-in provider is not asked: "{display name} is disabled".
inline constexpr std::string_view kOllamaDisabled = "Ollama is disabled";
inline constexpr std::string_view kLmStudioDisabled = "LM Studio is disabled";

// The providers of one settings snapshot.
struct Providers {
  std::shared_ptr<adapters::Provider> ollama;
  std::shared_ptr<adapters::Provider> lmstudio;
  // One per entry of `custom_providers`, disabled ones included, in list order.
  std::vector<std::shared_ptr<adapters::Provider>> custom;

  // The provider `ref` names: a built-in one, else the first enabled custom provider with its
  // id (ids compare exactly); null when there is none.
  std::shared_ptr<adapters::Provider> find(const ProviderRef& ref) const;
};

class ProviderSet {
 public:
  // The limits of every instance the set builds (tests shorten them).
  struct Options {
    adapters::ollama::Limits ollama{};
    adapters::lmstudio::Limits lmstudio{};
    adapters::custom::Limits custom{};
  };

  ProviderSet() = default;
  explicit ProviderSet(Options options) : options_(options) {}

  // The providers of `settings`. An instance of the previous call is used again when its part of
  // the settings is unchanged (the built-in ones: URL, token and switch; a custom one: the whole
  // entry); the others are built anew. Instances no longer named are dropped once nothing holds
  // them (a refresh that is still running keeps its own).
  Providers of(const config::Settings& settings);

 private:
  struct CustomSlot {
    config::CustomProvider entry;
    std::shared_ptr<adapters::Provider> adapter;
  };

  Options options_;
  std::string ollama_url_;
  bool ollama_enabled_ = false;
  std::shared_ptr<adapters::Provider> ollama_;
  std::string lmstudio_url_;
  std::optional<std::string> lmstudio_token_;
  bool lmstudio_enabled_ = false;
  std::shared_ptr<adapters::Provider> lmstudio_;
  std::vector<CustomSlot> custom_;
};

// The set the application state owns, made on first use.
ProviderSet& provider_set(state::AppState& state);

}  // namespace lumivane::providers
