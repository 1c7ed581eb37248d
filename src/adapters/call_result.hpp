#pragma once
// The outcome of a model call as the routes outside the providers still read it: `error` an
// optional text, `value` a member. Built implicitly from the support::Result that every provider
// operation returns, so `const adapters::JsonResult r = co_await providers::load_model(...)` keeps
// working; new code takes the support::Result itself. To be removed once no caller names these.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace lumivane::adapters {

struct CallResult {
  std::optional<std::string> error;

  CallResult() = default;
  CallResult(support::Result<void> r) {  // NOLINT: implicit on purpose
    if (!r) error = std::move(r).error();
  }
  bool has_value() const noexcept { return !error.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
};

struct JsonResult {
  nlohmann::json value;
  std::optional<std::string> error;

  JsonResult(support::Result<nlohmann::json> r) {  // NOLINT: implicit on purpose
    if (r)
      value = std::move(*r);
    else
      error = std::move(r).error();
  }
  bool has_value() const noexcept { return !error.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
};

}  // namespace lumivane::adapters
