#pragma once
// Every time limit of the LM Studio adapter's requests, in one place. The defaults are the real
// limits; tests hand shorter ones to a Server.
#include <chrono>
#include <optional>

#include "adapters/provider.hpp"

namespace lumivane::adapters::lmstudio {

struct Limits {
  // The inventory, unloads and load progress (and the shell's unloads at shutdown).
  ClientLimits calls{std::chrono::milliseconds{2000}, std::chrono::milliseconds{8000}};
  // The load request: connecting only, since a load takes as long as LM Studio needs.
  ClientLimits load{std::chrono::milliseconds{5000}, std::nullopt};
  // The check whether an address is an LM Studio server (GET /api/v1/models).
  ClientLimits server_check{std::nullopt, std::chrono::milliseconds{5000}};
  // The capabilities request (GET /api/v1/models).
  ClientLimits capabilities{std::nullopt, std::chrono::milliseconds{8000}};
};

inline constexpr Limits kLimits{};

}  // namespace lumivane::adapters::lmstudio
