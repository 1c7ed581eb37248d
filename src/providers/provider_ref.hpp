#pragma once
// Which provider a label names, read once: the built-in Ollama, the built-in LM Studio, or a
// custom provider by its id.
//
// Two spellings reach the server. Records, activities, settings entries and the model routes
// name a provider by its key: "ollama", "lmstudio", or a custom provider's id as it is. The
// gateway's routing labels (a model map entry, the default provider, the "custom/{id}/{model}"
// model form) may also write a custom provider as "custom:{id}".
#include <cstdint>
#include <string>
#include <string_view>

namespace lumivane::providers {

enum class ProviderKind : std::uint8_t { Ollama, LmStudio, Custom };

// The routing label's spelling of a custom provider: "custom:" followed by its id.
inline constexpr std::string_view kCustomLabelPrefix = "custom:";

struct ProviderRef {
  ProviderKind kind = ProviderKind::Ollama;
  std::string id;  // the custom provider's id; empty for a built-in one
  // The label was written "custom:{id}" (else it named the provider by its key).
  bool spelled_custom = false;

  static ProviderRef ollama() { return {ProviderKind::Ollama, {}, false}; }
  static ProviderRef lmstudio() { return {ProviderKind::LmStudio, {}, false}; }
  static ProviderRef custom(std::string id) { return {ProviderKind::Custom, std::move(id), false}; }

  // A key: "ollama" and "lmstudio" are the built-in providers (whatever custom provider
  // shares the id), anything else is a custom provider's id, compared exactly.
  static ProviderRef of_key(std::string_view key);
  // A routing label: a key, or "custom:{id}".
  static ProviderRef of_label(std::string_view label);

  bool is_ollama() const noexcept { return kind == ProviderKind::Ollama; }
  bool is_lmstudio() const noexcept { return kind == ProviderKind::LmStudio; }
  bool is_custom() const noexcept { return kind == ProviderKind::Custom; }

  // The key: "ollama", "lmstudio" or the custom provider's id.
  std::string key() const;
  // The label as it was written: "custom:{id}" when spelled so, else the key.
  std::string label() const;

  bool operator==(const ProviderRef&) const = default;
};

}  // namespace lumivane::providers
