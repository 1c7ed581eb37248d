#pragma once
// Every time limit of the requests to custom providers, in one place. The defaults are the real
// limits; tests pass shorter ones.
#include <chrono>
#include <optional>

#include "adapters/lmstudio/limits.hpp"
#include "adapters/ollama/limits.hpp"
#include "adapters/provider.hpp"

namespace lumivane::adapters::custom {

struct Limits {
  // The OpenAI model list and the "auto" detection request of a refresh.
  ClientLimits fetch{std::chrono::milliseconds{2000}, std::chrono::milliseconds{10000}};
  // The "auto" detection request's own total limit within that client.
  std::chrono::milliseconds auto_probe{5000};
  // An Ollama-type provider's requests; the detection of custom_is_ollama takes their
  // inventory limits.
  ollama::Limits ollama{};
  // The LM Studio check after a successful model list.
  lmstudio::Limits lmstudio{};
};

inline constexpr Limits kLimits{};

}  // namespace lumivane::adapters::custom
