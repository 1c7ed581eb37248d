#pragma once
// Text helpers: ASCII case and trims (protocol text), Unicode white space and case (user text).

#include <string>
#include <string_view>

#include "support/utf8.hpp"

namespace lumivane::support {

// ---- ASCII ------------------------------------------------------------------------------------

constexpr char to_lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with the ASCII letters A-Z lower-cased; every other byte unchanged.
std::string to_lower_ascii(std::string_view s);

// Same length and equal when ASCII letters are compared without regard to case; every other
// byte must match exactly.
constexpr bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
  return true;
}
constexpr bool ascii_eq_ignore_case(std::string_view a, std::string_view b) noexcept { return iequals_ascii(a, b); }

// `s` without leading and trailing optional white space of HTTP: space and horizontal tab.
constexpr std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `s` without leading and trailing C white space: space, \t, \n, \v, \f, \r.
constexpr std::string_view trim_ascii_space(std::string_view s) noexcept {
  constexpr auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// `s` without every trailing `ch` ("http://h:1//" with '/' gives "http://h:1").
constexpr std::string_view trim_trailing(std::string_view s, char ch) noexcept {
  while (!s.empty() && s.back() == ch) s.remove_suffix(1);
  return s;
}

// ---- Unicode ----------------------------------------------------------------------------------

// True for the code points with the Unicode White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c) noexcept;

// `s` without leading and trailing Unicode white space. Bytes that are not valid UTF-8
// are never trimmed (a lone 0xA0 byte stays; only the encoded U+00A0, C2 A0, goes).
std::string_view trim_unicode(std::string_view s) noexcept;
// The same, as a new string.
std::string trim_unicode_whitespace(std::string_view s);

// Full Unicode case mapping, independent of any locale (one character may become several:
// "İ" lower-cases to "i̇", "ß" upper-cases to "SS"). Bytes that are not valid UTF-8 are
// copied through unchanged.
std::string to_lower_unicode(std::string_view s);
std::string to_upper_unicode(std::string_view s);

}  // namespace lumivane::support
