#pragma once
// Case folding for the registry's matching and sort keys: texts from the Hub and from users
// are mostly ASCII, so those skip the full Unicode mapping.
#include <string>
#include <string_view>

namespace lumivane::registry {

// `s` lower-cased (full Unicode mapping; ASCII texts on a fast path).
std::string lower(std::string_view s);
// `s` upper-cased (full Unicode mapping; ASCII texts on a fast path).
std::string upper(std::string_view s);

inline bool contains(std::string_view haystack, std::string_view needle) noexcept {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace lumivane::registry
