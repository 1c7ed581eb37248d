#pragma once
// One change of a download job: the fields it sets, every other field keeping its value.
#include <cstdint>
#include <optional>
#include <string>

#include "state/status.hpp"

namespace lumivane::registry::pull {

struct JobChange {
  std::optional<std::string> status;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<float> percent;
  std::optional<std::string> message;
  std::optional<std::string> error;

  // Sets the fields this change holds; `updated_at` is the caller's.
  void apply_to(state::PullJob& job) const;
  bool operator==(const JobChange&) const = default;
};

// `part` of `whole` in percent, computed in 32-bit floating point from both counts, not
// clamped. `whole` must not be 0.
inline float percent_of(std::uint64_t part, std::uint64_t whole) {
  return static_cast<float>(part) / static_cast<float>(whole) * 100.0f;
}

}  // namespace lumivane::registry::pull
