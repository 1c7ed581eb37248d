#pragma once
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace lumivane::adapters {

// Outcome of a provider call that answers a JSON value on success: the value, or the
// failure text that is passed on to the user unchanged.
struct JsonResult {
  nlohmann::json value;
  std::optional<std::string> error;

  static JsonResult success(nlohmann::json v) { return JsonResult{std::move(v), std::nullopt}; }
  static JsonResult failure(std::string text) { return JsonResult{nullptr, std::move(text)}; }
  bool ok() const noexcept { return !error.has_value(); }
  bool has_value() const noexcept { return ok(); }
  explicit operator bool() const noexcept { return ok(); }
};

}  // namespace lumivane::adapters
