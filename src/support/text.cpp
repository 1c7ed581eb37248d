#include "support/text.hpp"

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

namespace lumivane::support {

namespace {

// UTF-8 encodings of every White_Space code point above U+007F.
constexpr std::array<std::string_view, 18> MULTIBYTE_SPACES = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view IDEOGRAPHIC_SPACE = "\xE3\x80\x80";

bool is_ascii_white(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// Length of the white-space character that `s` starts with, or 0. Every encoding matched
// here begins with a lead byte, so a match is always a whole, valid character.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_white(static_cast<unsigned char>(s.front()))) return 1;
  for (auto sp : MULTIBYTE_SPACES) {
    if (s.starts_with(sp)) return sp.size();
  }
  return s.starts_with(IDEOGRAPHIC_SPACE) ? IDEOGRAPHIC_SPACE.size() : 0;
}

std::size_t trailing_space_len(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_white(static_cast<unsigned char>(s.back()))) return 1;
  for (auto sp : MULTIBYTE_SPACES) {
    if (s.ends_with(sp)) return sp.size();
  }
  return s.ends_with(IDEOGRAPHIC_SPACE) ? IDEOGRAPHIC_SPACE.size() : 0;
}

// Length of the well-formed UTF-8 character at the start of `s` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when it is not one.
std::size_t utf8_char_len(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (at(i) & 0xC0) == 0x80; };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (s.size() < 3 || !cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && at(1) < 0xA0) return 0;  // overlong
    if (b0 == 0xED && at(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (s.size() < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && at(1) < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && at(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

enum class CaseMap { Lower, Upper };

void append_case_mapped(std::string& out, std::string_view valid, CaseMap map) {
  if (std::all_of(valid.begin(), valid.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : valid) {
      if (map == CaseMap::Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (map == CaseMap::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      out += c;
    }
    return;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  if (map == CaseMap::Lower) {
    u.toLower(icu::Locale::getRoot());
  } else {
    u.toUpper(icu::Locale::getRoot());
  }
  u.toUTF8String(out);
}

std::string case_map(std::string_view s, CaseMap map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // Longest run of valid UTF-8, mapped as one piece so context-dependent mappings
    // (the final sigma) see their neighbours.
    std::size_t run = 0;
    while (run < s.size()) {
      const std::size_t n = utf8_char_len(s.substr(run));
      if (n == 0) break;
      run += n;
    }
    if (run > 0) append_case_mapped(out, s.substr(0, run), map);
    if (run < s.size()) {
      out += s[run];  // an invalid byte, kept as it is
      ++run;
    }
    s.remove_prefix(run);
  }
  return out;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_unicode_whitespace(std::string_view s) {
  while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return std::string(s);
}

bool ascii_eq_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower_unicode(std::string_view s) { return case_map(s, CaseMap::Lower); }

std::string to_upper_unicode(std::string_view s) { return case_map(s, CaseMap::Upper); }

}  // namespace lumivane::support

namespace lumivane::support {

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp, min;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace lumivane::support
