#pragma once
// Every time limit of the Ollama adapter's requests, in one place. The defaults are the real
// limits; tests hand shorter ones to a Server.
#include <chrono>
#include <optional>

#include "adapters/provider.hpp"

namespace lumivane::adapters::ollama {

struct Limits {
  // The inventory (/api/tags, /api/ps, /api/show, /api/version), and the checks of other code
  // that ask whether a server is Ollama.
  ClientLimits inventory{std::chrono::milliseconds{2000}, std::chrono::milliseconds{8000}};
  // Load, unload and delete: connecting only, since a load takes as long as the provider needs.
  ClientLimits model_calls{std::chrono::milliseconds{5000}, std::nullopt};
  // One check of the wait after an unload (GET /api/ps).
  ClientLimits residency_check{std::nullopt, std::chrono::milliseconds{5000}};
  // How long an unload waits for /api/ps to stop listing the model, and the gap between checks.
  std::chrono::milliseconds unload_wait{3000};
  std::chrono::milliseconds unload_poll_gap{250};
  // The capabilities request (POST /api/show).
  ClientLimits capabilities{std::nullopt, std::chrono::milliseconds{8000}};
};

inline constexpr Limits kLimits{};

}  // namespace lumivane::adapters::ollama
