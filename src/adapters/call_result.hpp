#pragma once
#include <optional>
#include <string>

namespace lumivane::adapters {

// Outcome of a model call on a provider: success, or the failure text that is passed on
// to the user unchanged.
struct CallResult {
  std::optional<std::string> error;

  static CallResult success() { return {}; }
  static CallResult failure(std::string text) { return CallResult{std::move(text)}; }
  bool ok() const noexcept { return !error.has_value(); }
  bool has_value() const noexcept { return ok(); }
  explicit operator bool() const noexcept { return ok(); }
  bool operator==(const CallResult&) const = default;
};

}  // namespace lumivane::adapters
