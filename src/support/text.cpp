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
  if (static_cast<unsigned char>(s.front()) < 0x80) return 0;  // every other space starts past ASCII
  for (auto sp : MULTIBYTE_SPACES) {
    if (s.starts_with(sp)) return sp.size();
  }
  return s.starts_with(IDEOGRAPHIC_SPACE) ? IDEOGRAPHIC_SPACE.size() : 0;
}

std::size_t trailing_space_len(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_white(static_cast<unsigned char>(s.back()))) return 1;
  if (static_cast<unsigned char>(s.back()) < 0x80) return 0;  // and ends with a continuation byte
  for (auto sp : MULTIBYTE_SPACES) {
    if (s.ends_with(sp)) return sp.size();
  }
  return s.ends_with(IDEOGRAPHIC_SPACE) ? IDEOGRAPHIC_SPACE.size() : 0;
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
      const Utf8Unit u = utf8_next(s.substr(run));
      if (!u.valid) break;
      run += u.size;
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

std::string_view trim_unicode(std::string_view s) noexcept {
  while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

std::string trim_unicode_whitespace(std::string_view s) { return std::string(trim_unicode(s)); }

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

std::string to_lower_unicode(std::string_view s) { return case_map(s, CaseMap::Lower); }

std::string to_upper_unicode(std::string_view s) { return case_map(s, CaseMap::Upper); }

}  // namespace lumivane::support
