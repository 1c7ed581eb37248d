/*
 * Translates between the text that names a provider and a ProviderRef. of_label removes the prefix
 * or passes the text on to of_key, and label() uses spelled_custom to restore the original
 * spelling.
 */
#include "providers/provider_ref.hpp"

namespace lumivane::providers {

namespace {

constexpr std::string_view kOllamaKey = "ollama";
constexpr std::string_view kLmStudioKey = "lmstudio";

}  // namespace

ProviderRef ProviderRef::of_key(std::string_view key) {
  if (key == kOllamaKey) return ollama();
  if (key == kLmStudioKey) return lmstudio();
  return custom(std::string(key));
}

ProviderRef ProviderRef::of_label(std::string_view label) {
  if (!label.starts_with(kCustomLabelPrefix)) return of_key(label);
  // The rest is not compared with the built-in keys: "custom:ollama" means a custom provider,
  // "ollama" the built-in one.
  ProviderRef ref = custom(std::string(label.substr(kCustomLabelPrefix.size())));
  ref.spelled_custom = true;
  return ref;
}

std::string ProviderRef::key() const {
  switch (kind) {
    case ProviderKind::Ollama:
      return std::string(kOllamaKey);
    case ProviderKind::LmStudio:
      return std::string(kLmStudioKey);
    case ProviderKind::Custom:
      break;
  }
  return id;
}

std::string ProviderRef::label() const {
  if (!spelled_custom) return key();
  std::string text(kCustomLabelPrefix);
  text += id;
  return text;
}

}  // namespace lumivane::providers
