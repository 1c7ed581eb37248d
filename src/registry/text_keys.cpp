/*
 * Sends a text holding any byte of 0x80 or above to the Unicode mapping, and other texts to an
 * ASCII one.
 */
#include "registry/text_keys.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace lumivane::registry {
namespace {

bool is_ascii(std::string_view s) noexcept {
  // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed and would
  // pass as ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string lower(std::string_view s) {
  return is_ascii(s) ? support::to_lower_ascii(s) : support::to_lower_unicode(s);
}

std::string upper(std::string_view s) {
  if (!is_ascii(s)) return support::to_upper_unicode(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace lumivane::registry
