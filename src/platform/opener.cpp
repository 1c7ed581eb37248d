/*
 * Judges an address by its text alone: the scheme first, then every byte.
 */
#include <string>

#include "platform/platform.hpp"

namespace lumivane::platform {

bool openable_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") return false;
  if ((scheme == "http" || scheme == "https") && !url.substr(colon).starts_with("://")) return false;
  // Unsigned, so UTF-8 bytes from 0x80 up pass; a signed char would make them negative and refuse
  // them.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // Something must follow the colon: "mailto:" has size 7 and colon 6, so it fails.
  return url.size() > colon + 1;
}

}  // namespace lumivane::platform
