#pragma once
// The providers the settings name, as instances of the provider interface, and the lookup of
// a provider by its label.
//
// A ProviderSet keeps its instances from one call to the next while their settings are
// unchanged, so that what an instance keeps (the Ollama inventory's /api/show answers) lasts
// across refreshes. Each runtime thread has one set, which every operation of providers/ uses
// (the application has one runtime thread); a composition root may hold a set of its own.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/custom/limits.hpp"
#include "adapters/lmstudio/limits.hpp"
#include "adapters/ollama/limits.hpp"
#include "adapters/provider.hpp"
#include "config/settings.hpp"

namespace lumivane::providers {

// "Unknown provider: {label}"
std::string unknown_provider(std::string_view label);

// The providers of one settings snapshot.
struct Providers {
  std::shared_ptr<adapters::Provider> ollama;
  std::shared_ptr<adapters::Provider> lmstudio;
  // One per entry of `custom_providers`, disabled ones included, in list order.
  std::vector<std::shared_ptr<adapters::Provider>> custom;

  // The provider that a model action or the capabilities call names: "ollama", "lmstudio",
  // else the first enabled custom provider with this id (labels compare exactly); null for
  // anything else.
  std::shared_ptr<adapters::Provider> find(std::string_view label) const;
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

  // The set of the calling thread.
  static ProviderSet& of_this_thread();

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

}  // namespace lumivane::providers
